"""End-to-end through a screen reader's interface on Linux: the real program under Xvfb in a
private D-Bus session, read and pressed from this process with the system's pyatspi over the
accessibility bus (which the session bus starts on demand, as on a desktop). Same options and
fixtures as e2e_test.py, in the same run."""
import os
import re
import signal
import subprocess
import time

import pytest

from harness.program import INSTALLS_PRODUCT, linux_env, sign_installer, wait_until
from harness.servers import product_running
from harness.session_bus import private_session_bus

TITLE = "Kestrelpix Downloader"
STATUS = re.compile(r"^Summoning your personal Unicorns: \((Downloading|Installing)\)\.\.\. (\d+)%$")

@pytest.fixture(scope="module")
def atspi(workdir):
    """A private session bus for this module, and pyatspi connected to its accessibility bus.
    The bus and what it starts (the accessibility bus launcher, its bus, the registry) share one
    process group, which goes at the end."""
    bus = private_session_bus(workdir)
    address = bus.stdout.readline().decode().strip()
    assert address, "dbus-daemon gave no address"
    saved = {k: os.environ.get(k) for k in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "DISPLAY")}
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
    os.environ.pop("AT_SPI_BUS_ADDRESS", None)
    os.environ.pop("DISPLAY", None)  # the bus's address comes from the session bus, not an X property
    import pyatspi
    yield pyatspi, address
    os.killpg(bus.pid, signal.SIGTERM)
    bus.wait(10)
    for key, value in saved.items():
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value


def pump(seconds=0.05):
    """Lets pyatspi's events arrive (they come through GLib's default main context)."""
    from gi.repository import GLib
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while context.iteration(False):
            pass
        if time.monotonic() >= end:
            return
        time.sleep(0.02)


def until(predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        pump()
        value = predicate()
        if value:
            return value
    return predicate()


class Events:
    """What the program announces: (type, role of the source, its name, the event's text)."""

    TYPES = ["object:children-changed", "object:announcement", "object:property-change:accessible-value",
             "object:property-change:accessible-name", "object:state-changed:focused"]

    def __init__(self, pyatspi):
        self.pyatspi, self.seen = pyatspi, []
        for kind in self.TYPES:
            pyatspi.Registry.registerEventListener(self._on, kind)

    def _on(self, event):
        try:
            source = event.source
            self.seen.append((event.type, source.getRoleName(), source.name, str(event.any_data)))
        except Exception:  # a source already gone
            self.seen.append((event.type, None, None, None))

    def of(self, prefix):
        return [e for e in self.seen if e[0].startswith(prefix)]

    def close(self):
        for kind in self.TYPES:
            self.pyatspi.Registry.deregisterEventListener(self._on, kind)


@pytest.fixture
def events(atspi):
    e = Events(atspi[0])
    yield e
    e.close()


def start(case, options, atspi, installer=None, pace_seconds=0.0):
    """The program in the private session; `installer`: a script to sign and serve."""
    if installer is not None:
        script = os.path.join(case.dir, "installer.sh")
        with open(script, "w") as f:
            f.write(installer + "# padding\n" * 30000)  # several progress steps
        with open(sign_installer(options.pki, script, os.path.join(case.dir, "installer.bin")), "rb") as f:
            case.script.installer = f.read()
        case.script.pace_seconds = pace_seconds
    env = linux_env(case.dir, case.display.name)
    env["DBUS_SESSION_BUS_ADDRESS"] = atspi[1]
    run = case.runs.start([options.binary], env, case.dir)
    windows = case.display.wait_for_windows(1)
    assert len(windows) == 1, "the window did not map"
    return run, windows[0]


def frame_of(pyatspi, timeout=20):
    """The program's frame on the accessibility bus, once it has children."""
    def find():
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == TITLE and app.childCount == 1 and app[0].childCount > 0:
                return app[0]
        return None
    frame = until(find, timeout)
    assert frame is not None, "the program is not on the accessibility bus"
    return frame


def outline(frame):
    return [(child.getRoleName(), child.name) for child in frame]


def states(accessible):
    return set(accessible.getState().getStates())


def test_a_screen_reader_follows_the_download(case, options, atspi, events):
    pyatspi = atspi[0]
    run, _ = start(case, options, atspi, INSTALLS_PRODUCT, pace_seconds=6.0)
    frame = frame_of(pyatspi)
    assert frame.name == TITLE
    assert frame.getRole() == pyatspi.ROLE_FRAME
    assert [role for role, _ in outline(frame)] == ["image", "progress bar", "label"], outline(frame)
    image, bar, status = frame[0], frame[1], frame[2]
    assert image.name == "", "the logo is decorative"
    assert bar.name == "Download progress"
    # From its first moment on the bus the window is there, not defunct; its stage as described.
    assert {pyatspi.STATE_SHOWING, pyatspi.STATE_VISIBLE, pyatspi.STATE_ENABLED} <= states(frame)
    assert pyatspi.STATE_DEFUNCT not in states(frame)
    assert frame.description in ("Downloading", "Installing")
    value = bar.queryValue()
    assert (value.minimumValue, value.maximumValue) == (0.0, 100.0)

    # Somewhere along the way: the status line says the percentage the bar holds.
    def in_step():
        before = value.currentValue
        line = STATUS.match(frame[2].name)
        after = value.currentValue
        return line and 0 < before <= int(line.group(2)) <= after and (before, line.group(2), after)
    assert until(in_step, 20), "status %r, bar %r" % (frame[2].name, value.currentValue)
    extents = bar.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    window = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    assert (window.width, window.height) == (700, 450)
    assert window.x <= extents.x and extents.x + extents.width <= window.x + window.width, "the bar lies outside"

    # Events are read while the program still runs: their sources are asked for their roles.
    until(lambda: run.proc.poll() is not None, 60)
    assert run.wait(5) == 0, "exit status"
    values = [e for e in events.of("object:property-change:accessible-value") if e[1] == "progress bar"]
    assert len(values) >= 3, "value changes %r" % values
    names = [e[2] for e in events.of("object:property-change:accessible-name") if e[1] == "label"]
    assert any(STATUS.match(n or "") for n in names), "status line changes %r" % names
    messages = [m for level, _, m in run.messages() if level in ("WARN", "ERROR")]
    assert messages == [], "warnings in the log: %r" % messages


def test_a_screen_reader_presses_try_again(case, options, atspi, events):
    pyatspi = atspi[0]
    with product_running():
        run, window = start(case, options, atspi)
        frame = frame_of(pyatspi)
    assert outline(frame) == [("image", ""), ("progress bar", "Download progress"),
                              ("label", "Please close Kestrelpix and try again."), ("push button", "Try again")]
    button = frame[3]
    # The sentence is the button's description: a reader says it with the focused button.
    assert button.description == "Please close Kestrelpix and try again."
    assert frame.description == "", "the failure screen's window names no stage"
    bar = frame[1]
    assert pyatspi.STATE_FOCUSABLE in states(button)
    action = button.queryAction()
    assert [action.getName(i) for i in range(action.nActions)] == ["click"]
    assert frame[1].queryValue().currentValue == 0.0, "the failure screen's bar is empty"

    # The product has gone; the new run fetches a file that is no installer and fails again.
    case.script.installer = b"<html>404 - this is not an installer</html>\n"
    events.seen.clear()
    assert action.doAction(0)
    assert wait_until(lambda: any(p.startswith("/release/") for p in case.script.requests), 10), \
        "pressing through AT-SPI asked the release endpoint nothing"
    sentence = "Something went wrong. Try downloading Kestrelpix from the button below"
    assert until(lambda: any(e[3] == sentence for e in events.of("object:announcement")), 20), \
        "no announcement of the new failure: %r" % events.seen
    # The bar stood where it stands on every screen: the same object throughout.
    assert bar.name == "Download progress" and pyatspi.STATE_DEFUNCT not in states(bar)
    assert until(lambda: frame_of(pyatspi)[1] == bar, 5), "the bar was replaced"
    assert events.of("object:children-changed"), "no children-changed event"
    # Still "Try again": the lookup at start-up failed, so no address is known to open.
    assert until(lambda: outline(frame_of(pyatspi))[2:] == [("label", sentence), ("push button", "Try again")], 10), \
        outline(frame_of(pyatspi))
    case.display.close_request(window)
    assert run.wait(10) == 0, "exit status"
