#!/usr/bin/python3
"""An X display of our own: Xvfb picks a free display number itself and writes it to a pipe
(-displayfd), so two suites never race for the same number."""
import os
import select
import subprocess
import sys
import time

from Xlib import X, display as xdisplay, protocol

WINDOW_TITLE = "Kestrelpix Downloader"


class Display:
    """A private Xvfb screen and a client connection to it; close() (or `with`) ends both."""

    # Room for the window at 200 % display scale (1400x900).
    def __init__(self, size="1600x1024x24", timeout=30.0):
        read_end, write_end = os.pipe()
        try:
            self._xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.close(write_end)
        try:
            number = self._read_number(read_end, timeout)
        finally:
            os.close(read_end)
        if not number:
            self._stop()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        self.x = xdisplay.Display(self.name)

    @staticmethod
    def _read_number(fd, timeout):
        deadline = time.time() + timeout
        number = b""
        while not number.endswith(b"\n"):
            left = deadline - time.time()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return ""
            byte = os.read(fd, 1)
            if not byte:  # Xvfb ended without naming a display
                return ""
            number += byte
        return number.decode().strip()

    def _stop(self):
        if self._xvfb.poll() is None:
            self._xvfb.terminate()
        try:
            self._xvfb.wait(10)
        except subprocess.TimeoutExpired:
            self._xvfb.kill()
            self._xvfb.wait()

    def close(self):
        try:
            self.x.close()
        except Exception:
            pass  # the server may already be gone
        self._stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def make_motif_atom(self):
        """SDL sets the borderless hint only when a window manager has made this atom; make it, as
        a window manager would, so the hint can be checked."""
        self.x.intern_atom("_MOTIF_WM_HINTS")
        self.x.flush()

    def windows_named(self, name=WINDOW_TITLE):
        """The viewable windows with this title, anywhere in the tree."""
        found = []

        def walk(window):
            try:
                if window.get_wm_name() == name and window.get_attributes().map_state == X.IsViewable:
                    found.append(window)
                for child in window.query_tree().children:
                    walk(child)
            except Exception:
                pass  # a window that went away while we looked

        walk(self.x.screen().root)
        return found

    def wait_for_windows(self, count, timeout=30.0, name=WINDOW_TITLE):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.windows_named(name)
            if len(found) >= count:
                return found
            time.sleep(0.1)
        return self.windows_named(name)

    def close_request(self, window):
        """What a window manager sends when the user closes the window."""
        wm_protocols = self.x.intern_atom("WM_PROTOCOLS")
        wm_delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=wm_protocols,
                                             data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event)
        self.x.flush()

    def window_box(self, window):
        """The window's place on the root window (x, y, width, height), for cropping a screenshot."""
        geometry = window.get_geometry()
        at = window.translate_coords(self.x.screen().root, 0, 0)
        return (-at.x, -at.y, geometry.width, geometry.height)

    # Input as a user gives it, through the XTEST extension (xdotool): real key and button
    # events, which toolkits treat as the user's own (unlike sent events). Points are on the
    # root window.
    def _xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=dict(os.environ, DISPLAY=self.name),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=30)

    def move_pointer(self, x, y):
        self._xdotool("mousemove", x, y)

    def click(self, x, y):
        self._xdotool("mousemove", x, y, "sleep", 0.2, "click", 1)

    def key(self, name, over=None):
        """Presses and releases a key (an X keysym name such as Return or KP_Enter). With no window
        manager the keyboard follows the pointer, which `over` (a point) puts on the window."""
        if over:
            self.move_pointer(*over)
        self._xdotool("key", name)

    def drag(self, start, end, steps=10):
        """Button 1 pressed at `start`, moved to `end` in steps, released there."""
        self._xdotool("mousemove", *start, "sleep", 0.2, "mousedown", 1)
        for i in range(1, steps + 1):
            self._xdotool("mousemove", start[0] + (end[0] - start[0]) * i // steps,
                          start[1] + (end[1] - start[1]) * i // steps, "sleep", 0.05)
        self._xdotool("mouseup", 1)

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.name, "-window", "root", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        return path


def main(argv):
    """display.py -- COMMAND [ARG...]: runs COMMAND with DISPLAY naming a fresh Xvfb of its own,
    which ends with it; exits with COMMAND's status. For shell scripts such as scripts/demo."""
    if len(argv) < 3 or argv[1] != "--":
        sys.stderr.write(main.__doc__ + "\n")
        return 2
    with Display() as display:
        return subprocess.run(argv[2:], env=dict(os.environ, DISPLAY=display.name)).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
