#!/usr/bin/python3
"""The Orca suite's positive control: a small GTK 3 window of the same shape as the program's
screens, read by the same Orca in the same session. `progress`: a bar that advances one percent
a second, with a status line; `failure`: a sentence and a focused button whose presses are
written to standard output."""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def main(screen):
    window = Gtk.Window(title="GTK Control")
    window.set_default_size(700, 450)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=30, margin=40)
    window.add(box)
    bar = Gtk.ProgressBar()
    box.pack_start(bar, False, False, 0)
    if screen == "progress":
        status = Gtk.Label(label="Working... 0%")
        box.pack_start(status, False, False, 0)

        def advance():
            fraction = min(bar.get_fraction() + 0.01, 1.0)
            bar.set_fraction(fraction)
            status.set_text("Working... %d%%" % round(fraction * 100))
            return fraction < 1.0
        GLib.timeout_add(1000, advance)
    else:
        box.pack_start(Gtk.Label(label="Check the control's connection and try again."), False, False, 0)
        button = Gtk.Button(label="Try again")
        button.get_accessible().set_description("Check the control's connection and try again.")

        def pressed(_):
            print("pressed", flush=True)
        button.connect("clicked", pressed)
        box.pack_start(button, False, False, 0)
        button.grab_focus()
        window.set_focus(button)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "progress")
