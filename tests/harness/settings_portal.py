#!/usr/bin/python3
"""A stand-in for the desktop's settings portal on a session bus: org.freedesktop.portal.Desktop
answering org.freedesktop.portal.Settings.Read for the org.freedesktop.appearance keys given on
the command line (settings_portal.py contrast=1 color-scheme=0), each value a uint32 wrapped
twice in a variant, as the portal's Read has long answered. It prints "ready" once it owns its
name, and runs until it is ended."""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
  </interface>
</node>
"""


def main(argv):
    values = dict(arg.split("=", 1) for arg in argv[1:])
    loop = GLib.MainLoop()

    def call(connection, sender, path, interface, method, parameters, invocation):
        namespace, key = parameters.unpack()
        if namespace != "org.freedesktop.appearance" or key not in values:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
            return
        value = GLib.Variant("v", GLib.Variant("u", int(values[key])))
        invocation.return_value(GLib.Variant("(v)", (value,)))

    def acquired(connection, name):
        print("ready", flush=True)

    def bus_acquired(connection, name):
        info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
        connection.register_object("/org/freedesktop/portal/desktop", info, call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                     bus_acquired, acquired, lambda *a: loop.quit())
    loop.run()


if __name__ == "__main__":
    main(sys.argv)
