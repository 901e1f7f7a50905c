"""What the program's window shows, sampled a few times a second while a slow download runs: the
progress bar's pixels (whether the fill moved, how wide it is) and whether the failure screen's
button is there. Read straight from the X server (XGetImage of two small boxes), so sampling four
times a second costs next to nothing and the same watch serves the Linux program and the Windows
program under Wine, which both draw into X windows on the test's Xvfb."""
import hashlib
import threading
import time

from Xlib import X, display as xdisplay

from .display import WINDOW_TITLE

# Boxes (x, y, width, height) in the window at 100 %, with a margin: the progress bar (on both
# screens) and the failure screen's button.
BAR_BOX = (20, 262, 660, 24)
BUTTON_BOX = (300, 320, 100, 46)
# The bar's fill and the button at rest (red, green, blue).
FILL = (91, 140, 234)
BUTTON = (34, 121, 206)
# So many button pixels and the failure screen is showing (the button has about 4000).
BUTTON_SHOWN = 500


def _pixel(data, stride, x, y):
    """(red, green, blue) at (x, y) of a 32-bit ZPixmap (blue, green, red, pad in memory)."""
    at = y * stride + 4 * x
    return data[at + 2], data[at + 1], data[at]


def _near(pixel, colour, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def fill_columns(data, width, height):
    """The bar's columns that hold the fill colour (anti-aliased edges count when near it)."""
    stride = len(data) // height if height else 0
    return sum(1 for x in range(width) if any(_near(_pixel(data, stride, x, y), FILL, 24) for y in range(height)))


def button_pixels(data, width, height, step=3):
    """About how many pixels have the button's colour: every `step`-th pixel each way is looked at."""
    stride = len(data) // height if height else 0
    seen = sum(1 for y in range(0, height, step) for x in range(0, width, step)
               if _near(_pixel(data, stride, x, y), BUTTON, 5))
    return seen * step * step


class Sample:
    """One look: when (time.monotonic()), a digest of the bar's pixels (b"": not seen), the
    fill's width in columns, and about how many pixels have the button's colour."""

    def __init__(self, at, bar, fill_columns, button_pixels):
        self.at, self.bar, self.fill_columns, self.button_pixels = at, bar, fill_columns, button_pixels


def _viewable_named(window, name):
    """The first viewable window called `name` in the tree under `window`, or None."""
    try:
        if window.get_wm_name() == name and window.get_attributes().map_state == X.IsViewable:
            return window
        children = window.query_tree().children
    except Exception:  # a window that went away while we looked
        return None
    for child in children:
        found = _viewable_named(child, name)
        if found is not None:
            return found
    return None


class WindowWatch:
    """Looks at the program's window (the viewable one titled `name`) every `interval` seconds
    from a thread of its own, with a connection of its own to `display_name`, until stop() or
    `limit` seconds. Its place is asked for at each look, and it is looked for again after a
    failed look: a window may move after it maps, and Wine may make a new X window for one."""

    def __init__(self, display_name, name=WINDOW_TITLE, interval=0.25, limit=600.0):
        self.display_name, self.name = display_name, name
        self.interval, self.limit = interval, limit
        self.samples = []
        self.errors = 0  # looks that failed (the window gone, an X error), the first one in `error`
        self.error = None
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(10)

    @staticmethod
    def _grab(root, origin, box):
        x, y, width, height = box
        return bytes(root.get_image(origin[0] + x, origin[1] + y, width, height, X.ZPixmap, 0xFFFFFFFF).data)

    def _look(self, connection, window):
        """(the bar's pixels, button pixels) as `window` shows them now."""
        root = connection.screen().root
        at_root = window.translate_coords(root, 0, 0)
        origin = (-at_root.x, -at_root.y)
        bar = self._grab(root, origin, BAR_BOX)
        return bar, button_pixels(self._grab(root, origin, BUTTON_BOX), *BUTTON_BOX[2:])

    def _run(self):
        connection = window = None
        deadline = time.monotonic() + self.limit
        last_bar, columns = None, 0
        while not self._stop.is_set() and time.monotonic() < deadline:
            at = time.monotonic()
            try:
                # A connection of its own, made again after a failed look: an X error may leave
                # python-xlib's connection unusable.
                connection = connection or xdisplay.Display(self.display_name)
                window = window or _viewable_named(connection.screen().root, self.name)
                if window is None:
                    raise LookupError("no viewable window called %r" % self.name)
                bar, button = self._look(connection, window)
            except Exception as error:  # the window went away, or X had an error
                bar, button = b"", 0
                self.errors += 1
                self.error = self.error or repr(error)
                connection = window = self._close(connection)
            if bar != last_bar:  # counted only when the bar changed: most looks cost a compare
                columns = fill_columns(bar, *BAR_BOX[2:]) if bar else 0
                last_bar = bar
            with self._lock:
                digest = hashlib.blake2b(bar, digest_size=16).digest() if bar else b""
                self.samples.append(Sample(at, digest, columns, button))
            self._stop.wait(max(0.0, at + self.interval - time.monotonic()))
        self._close(connection)

    @staticmethod
    def _close(connection):
        try:
            if connection is not None:
                connection.close()
        except Exception:  # the server already gone
            pass
        return None

    def copy(self):
        with self._lock:
            return list(self.samples)

    def failure_screen_since(self):
        """When the failure screen was first seen, or None."""
        return next((s.at for s in self.copy() if s.button_pixels >= BUTTON_SHOWN), None)

    def wait_for_failure_screen(self, timeout, ended=lambda: False):
        """When the failure screen showed, or None once `timeout` passed or `ended()` held."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not ended():
            seen = self.failure_screen_since()
            if seen is not None:
                return seen
            time.sleep(self.interval)
        return self.failure_screen_since()

    def fill_moves(self, after, until):
        """The times in [after, until] at which the bar's pixels differed from the look before."""
        samples = self.copy()
        return [b.at for a, b in zip(samples, samples[1:]) if after <= b.at <= until and b.bar != a.bar and b.bar]

    def longest_still(self, spans):
        """The longest time within the spans (start, end) that the bar was seen not to move, from
        the look that first showed a fill to the last look that still showed it (a lower bound:
        a watch that is itself held up cannot make the bar look still for longer than it was); and
        where it was (start, end)."""
        longest, where = 0.0, None
        samples = [s for s in self.copy() if s.bar]
        for start, end in spans:
            shown_since, before = None, None
            for s in samples:
                if s.at > end:
                    break
                if before is None or s.bar != before.bar:
                    shown_since = s.at
                before = s
                if s.at >= start:
                    since = max(shown_since, start)
                    if s.at - since > longest:
                        longest, where = s.at - since, (since, s.at)
        return longest, where

    def longest_between_moves(self, spans):
        """The longest time within the spans between two looks that saw the bar move (the span's
        edges counted as moves): an upper bound of how long it stood still."""
        longest = 0.0
        for start, end in spans:
            marks = [start] + self.fill_moves(start, end) + [end]
            longest = max([longest] + [b - a for a, b in zip(marks, marks[1:])])
        return longest

    def save(self, path, origin):
        """Every look as a line: seconds since `origin`, the fill's columns, button pixels, and
        whether the bar moved since the look before."""
        samples = self.copy()
        with open(path, "w") as f:
            f.write("seconds fill_columns button_pixels moved\n")
            for i, s in enumerate(samples):
                moved = i > 0 and s.bar != samples[i - 1].bar
                f.write("%.3f %d %d %d%s\n" % (s.at - origin, s.fill_columns, s.button_pixels, moved,
                                                "" if s.bar else " not-seen"))

    def fill_columns(self):
        samples = self.copy()
        return samples[-1].fill_columns if samples else 0
