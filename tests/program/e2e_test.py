"""End-to-end: the real program under Xvfb against loopback servers.

The program (--binary) is a build whose compiled-in release address is
http://127.0.0.1:<release-port>/release/, whose crash-report address points at the same server,
and whose trust anchors are the test CA in <pki>. Each case checks log lines, exit status, files
left behind and the window itself. Run by CTest (program_end_to_end, see e2e.cmake)."""
import fcntl
import os
import signal
import time

import pytest
from Xlib import X, Xatom, display as xdisplay

from harness.images import blue_button_pixels, ring_pixels
from harness.program import (INSTALLS_PRODUCT, FakeBrowser, check_successful_run_log, linux_env, sign_installer,
                             temp_dirs, wait_until)
from harness.servers import product_running


@pytest.fixture(scope="session", autouse=True)
def motif_atom(display):
    display.make_motif_atom()


class Program:
    """Starts the program of --binary in a case."""

    def __init__(self, case, options):
        self.case, self.options = case, options

    def env(self, run_dir=None, tmpdir=None):
        return linux_env(run_dir or self.case.dir, self.case.display.name, tmpdir)

    def start(self, env, run_dir=None, stdout_reader_gone=False):
        return self.case.runs.start([self.options.binary], env, run_dir or self.case.dir,
                                    stdout_reader_gone=stdout_reader_gone)

    def signed_installer(self, body, name="installer"):
        script = os.path.join(self.case.dir, name + ".sh")
        with open(script, "w") as f:
            f.write(body)
            # Size so that the download shows several progress steps; the shell never reads past exit.
            f.write("# padding\n" * 30000)
        out = sign_installer(self.options.pki, script, os.path.join(self.case.dir, name + ".bin"))
        with open(out, "rb") as f:
            return f.read()

    def start_download(self, pace_seconds, stdout_reader_gone=False):
        """Serves a signed installer that installs the product, starts the program, waits for its window."""
        self.case.script.installer = self.signed_installer(INSTALLS_PRODUCT)
        self.case.script.pace_seconds = pace_seconds
        env = self.env()
        run = self.start(env, stdout_reader_gone=stdout_reader_gone)
        return env, run, self.window()

    def window(self):
        windows = self.case.display.wait_for_windows(1)
        assert len(windows) == 1, "the window did not map"
        return windows[0]

    def expect_failure_screen_then_close(self, run, window, shot_name):
        """The failure screen shows its button; a close request then ends the program with 0."""
        time.sleep(0.7)
        assert blue_button_pixels(self.case.screenshot(shot_name)) > 500, "no button on the failure screen"
        self.case.display.close_request(window)
        assert run.wait(10) == 0, "exit status"


@pytest.fixture
def program(case, options):
    return Program(case, options)


def check_product_launched(env):
    launched = os.path.join(env["XDG_DATA_HOME"], "Programs", "Kestrelpix", "launched")
    assert wait_until(lambda: os.path.exists(launched), 5), "the installed product was not started"


def test_full_run(case, program):
    env, run, window = program.start_download(pace_seconds=3.0)
    geometry = window.get_geometry()
    assert (geometry.width, geometry.height) == (700, 450), "window size %dx%d" % (geometry.width, geometry.height)
    hints = window.get_full_property(case.display.x.intern_atom("_MOTIF_WM_HINTS"), X.AnyPropertyType)
    assert hints is not None and (hints.value[0] & 2) and hints.value[2] == 0, "window asks for decorations"
    normal = window.get_wm_normal_hints()
    assert normal.min_width == normal.max_width == 700 and normal.min_height == normal.max_height == 450, \
        "window is resizable"
    time.sleep(1.5)
    shot = case.screenshot("progress-screen.png")
    status = run.wait(60)
    assert status == 0, "exit status %r, stderr %r" % (status, run.stderr())
    messages = check_successful_run_log(run, "/new.bin")
    frames = [m for m in messages if m.startswith("Frames drawn: ")]
    assert len(frames) == 1 and int(frames[0][len("Frames drawn: "):]) > 0, "frame count lines %r" % frames
    assert any(m.startswith("Available Space in temp_dir: ") and m.endswith(" bytes") for m in messages), \
        "no free-space line"
    assert temp_dirs(env["TMPDIR"]) == [], "temporary directory left after success"
    check_product_launched(env)
    assert blue_button_pixels(shot) == 0, "a button on the progress screen"


def test_product_running(case, program):
    with product_running():
        env = program.env()
        run = program.start(env)
        window = program.window()
        time.sleep(0.7)
        assert blue_button_pixels(case.screenshot("product-running-screen.png")) > 500, \
            "no button on the failure screen"
        started = time.time()
        case.display.close_request(window)
        status = run.wait(10)
        assert status == 0, "exit status %r after a close request" % status
        assert time.time() - started < 5, "closing took too long"
        assert case.script.requests == [], "the release endpoint was asked: %r" % case.script.requests
        assert "URL set." not in [m for _, _, m in run.messages()], "the pipeline ran"
        dirs = temp_dirs(env["TMPDIR"])
        assert len(dirs) == 1, "temporary directories %r" % dirs
        assert os.path.getsize(os.path.join(env["TMPDIR"], dirs[0], "new.bin")) == 0, "new.bin not empty"


def test_two_instances(case, program):
    with product_running():
        tmp = case.subdir("shared-tmp")
        runs = []
        for n in range(2):
            sub = case.subdir("run%d" % n)
            runs.append(program.start(program.env(sub, tmpdir=tmp), sub))
        windows = case.display.wait_for_windows(2)
        assert len(windows) == 2, "%d windows" % len(windows)
        for window in windows:
            case.display.close_request(window)
        assert [r.wait(10) for r in runs] == [0, 0], "exit statuses"
        dirs = temp_dirs(tmp)
        assert len(dirs) == 2, "temporary directories %r" % dirs


COUNTS_RUNS = """#!/bin/sh
echo run >> "$HOME/installer-runs"
""" + INSTALLS_PRODUCT.split("\n", 1)[1]


@pytest.mark.parametrize("runtime_dir", [True, False], ids=["runtime-dir", "cache-folder"])
def test_second_start_while_one_runs(case, program, runtime_dir):
    """A second start by the same user while the first downloads ends at once with 0 and one INFO
    line, before its own lookup: one window, one lookup, one installer run, one temporary folder.
    The lock is in $XDG_RUNTIME_DIR when there is one, else in the cache folder."""
    case.script.installer = program.signed_installer(COUNTS_RUNS)
    case.script.pace_seconds = 3.0
    env = program.env()
    if runtime_dir:
        env["XDG_RUNTIME_DIR"] = case.subdir("runtime")
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
    first = program.start(env)
    program.window()
    assert first.wait_for_message("Download Started"), "the first start did not download"
    second = program.start(env, case.subdir("second"))
    started = time.time()
    assert second.wait(10) == 0, "exit status of the second start, stderr %r" % second.stderr()
    assert time.time() - started < 5, "the second start took too long to end"
    assert second.messages() == [("INFO", "kestrelpix_installer", "Already running; ending.")], \
        "second start's log %r" % second.messages()
    assert len(case.display.windows_named()) == 1, "a second window opened"
    lock_folder = env["XDG_RUNTIME_DIR"] if runtime_dir else os.path.join(env["XDG_CACHE_HOME"], "kestrelpix")
    assert os.path.exists(os.path.join(lock_folder, "kestrelpix-downloader.lock")), "no lock file there"
    assert first.wait(60) == 0, "exit status of the first start"
    check_successful_run_log(first, "/new.bin")
    lookups = [p for p in case.script.requests if p.startswith("/release/")]
    assert len(lookups) == 1, "release lookups %r" % lookups
    with open(os.path.join(env["HOME"], "installer-runs")) as f:
        assert f.read().splitlines() == ["run"], "the installer ran more than once"
    assert temp_dirs(env["TMPDIR"]) == [], "the second start left a temporary folder"
    # Once the first has ended, a new start runs as usual: the claim died with its process.
    case.script.reset()
    case.script.installer = program.signed_installer(COUNTS_RUNS)
    third = program.start(env, case.subdir("third"))
    assert third.wait(60) == 0, "exit status of a later start"
    check_successful_run_log(third, "/new.bin")


def test_second_start_raises_the_window(case, program):
    """Where a window manager takes _NET_ACTIVE_WINDOW requests, a second start asks it to
    activate the running instance's window, as a user's request (source 2), and says so."""
    manager = xdisplay.Display(case.display.name)  # what a window manager would be told
    root = manager.screen().root
    active = manager.intern_atom("_NET_ACTIVE_WINDOW")
    supported = manager.intern_atom("_NET_SUPPORTED")
    try:
        root.change_property(supported, Xatom.ATOM, 32, [active])
        root.change_attributes(event_mask=X.SubstructureNotifyMask)
        manager.sync()
        env, first, window = program.start_download(pace_seconds=60.0)
        assert first.wait_for_message("Download Started"), "the first start did not download"
        second = program.start(env, case.subdir("second"))
        assert second.wait(10) == 0, "exit status of the second start"
        assert second.messages() == [("INFO", "kestrelpix_installer",
                                      "Already running: brought its window to the front; ending.")], \
            "second start's log %r" % second.messages()
        requests = []
        deadline = time.time() + 5
        while time.time() < deadline and not requests:
            while manager.pending_events():
                event = manager.next_event()
                if event.type == X.ClientMessage and event.client_type == active:
                    requests.append((event.window.id, event.data[1][0]))
            time.sleep(0.05)
        assert requests == [(window.id, 2)], "activation requests %r for window 0x%x" % (requests, window.id)
    finally:
        root.delete_property(supported)
        manager.close()
    case.display.close_request(window)
    assert first.wait(10) == 0, "exit status of the first start"


@pytest.mark.parametrize("named", ["missing", "foreign"])
def test_second_start_raises_only_a_window_of_the_program(case, program, named):
    """The claim is held and its lock file names a window that does not exist, or one of another
    program: a second start asks the window manager for nothing and does not say it raised one."""
    manager = xdisplay.Display(case.display.name)
    root = manager.screen().root
    active = manager.intern_atom("_NET_ACTIVE_WINDOW")
    supported = manager.intern_atom("_NET_SUPPORTED")
    foreign = root.create_window(0, 0, 10, 10, 0, X.CopyFromParent)
    try:
        root.change_property(supported, Xatom.ATOM, 32, [active])
        root.change_attributes(event_mask=X.SubstructureNotifyMask)
        manager.sync()
        env = program.env()
        env["XDG_RUNTIME_DIR"] = case.subdir("runtime")
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        window = foreign.id if named == "foreign" else 0x7ffffff1
        with open(os.path.join(env["XDG_RUNTIME_DIR"], "kestrelpix-downloader.lock"), "w") as lock:
            lock.write("%d %d\n" % (window, os.getpid()))
            lock.flush()
            fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)  # conflicts with the program's own lock
            second = program.start(env)
            assert second.wait(10) == 0, "exit status of the second start"
        assert second.messages() == [("INFO", "kestrelpix_installer", "Already running; ending.")], \
            "second start's log %r" % second.messages()
        time.sleep(0.5)
        manager.sync()
        requests = []
        while manager.pending_events():
            event = manager.next_event()
            if event.type == X.ClientMessage and event.client_type == active:
                requests.append(event.window.id)
        assert requests == [], "activation requests %r" % requests
    finally:
        root.delete_property(supported)
        foreign.destroy()
        manager.close()


@pytest.mark.parametrize("name", ["SIGTERM", "SIGHUP"])
def test_end_of_session_signal(case, program, name):
    """SIGTERM (the session manager, systemd) and SIGHUP (the terminal or session gone) end the
    program as a closed window does, within 2 seconds: status 0, nothing run, the folder kept."""
    env, run, window = program.start_download(pace_seconds=60.0)
    assert run.wait_for_message("Download Started"), "the download did not start"
    time.sleep(0.5)
    started = time.time()
    run.proc.send_signal(getattr(signal, name))
    status = run.wait(10)
    assert status == 0, "exit status %r after %s" % (status, name)
    assert time.time() - started < 2.0, "ending took %.1f s" % (time.time() - started)
    messages = [m for _, _, m in run.messages()]
    assert "Download Finished" not in messages and "Application Launched" not in messages, "ran on: %r" % messages
    assert len(temp_dirs(env["TMPDIR"])) == 1, "the temporary directory should stay"


def test_unwritable_temp(case, program):
    blocker = os.path.join(case.dir, "not-a-directory")
    open(blocker, "w").close()
    run = program.start(program.env(tmpdir=blocker))
    status = run.wait(20)
    assert status == 1, "exit status %r" % status
    lines = run.stderr().splitlines()
    assert len(lines) == 1 and lines[0].startswith("Error: "), "stderr %r" % lines
    assert case.display.windows_named() == [], "a window opened"


def test_no_display(case, program):
    """DISPLAY naming no X server: the shell cannot open the window, and the program ends with 1
    and an "Error: " line naming the window, within seconds, not running on unseen."""
    number = next(n for n in range(90, 200) if not os.path.exists("/tmp/.X11-unix/X%d" % n)
                  and not os.path.exists("/tmp/.X%d-lock" % n))
    env = program.env()
    env["DISPLAY"] = ":%d" % number
    case.script.installer = b"x" * 1000
    started = time.time()
    run = program.start(env)
    status = run.wait(15)
    assert status == 1, "exit status %r (None: still running after 15 s)" % status
    assert time.time() - started < 10, "ending took too long"
    # (libwayland may say first that it found no XDG_RUNTIME_DIR.)
    lines = run.stderr().splitlines()
    errors = [line for line in lines if line.startswith("Error: ")]
    assert len(errors) == 1 and lines[-1] == errors[0], "stderr %r" % lines
    assert errors[0].startswith("Error: the window could not be created"), "stderr %r" % lines


def test_close_mid_download(case, program):
    env, run, window = program.start_download(pace_seconds=60.0)
    run.wait_for_message("Download Started")
    time.sleep(0.5)
    started = time.time()
    case.display.close_request(window)
    status = run.wait(10)
    assert status == 0, "exit status %r" % status
    assert time.time() - started < 5, "closing mid-download took too long"
    messages = [m for _, _, m in run.messages()]
    assert "Application Launched" not in messages and "Download Finished" not in messages, "ran on: %r" % messages
    assert len(temp_dirs(env["TMPDIR"])) == 1, "the temporary directory should stay"


def test_refused_installer(case, program):
    case.script.installer = b"<html>404 - this is not an installer</html>\n"
    env = program.env()
    run = program.start(env)
    window = program.window()
    run.wait_for_message("Setting Install state")
    program.expect_failure_screen_then_close(run, window, "refused-installer-screen.png")
    assert "Installation finished." not in [m for _, _, m in run.messages()], "an unsigned file ran"
    reasons = [m for level, target, m in run.messages() if (level, target) == ("DEBUG", "kestrelpix_installer::download")]
    assert any(m.startswith("Installer refused: no signature") for m in reasons), "no reason logged: %r" % reasons
    assert len(temp_dirs(env["TMPDIR"])) == 1, "the temporary directory should stay after a failure"


def test_error_is_reported(case, program):
    """An ERROR event reaches the crash-report service with the machine and user tags."""
    case.script.installer = b"x" * 1000
    case.script.installer_delay = 2.0
    env = program.env()
    run = program.start(env)
    window = program.window()
    run.wait_for_message("URL set.")
    # While the download request waits, put a directory where the installer file must go.
    dirs = temp_dirs(env["TMPDIR"])
    assert len(dirs) == 1, "temporary directories %r" % dirs
    installer = os.path.join(env["TMPDIR"], dirs[0], "new.bin")
    os.remove(installer)
    os.mkdir(installer)
    run.wait_for_message("Couldn't create the file in temp_dir")
    program.expect_failure_screen_then_close(run, window, "error-screen.png")
    levels = [(level, message) for level, _, message in run.messages()]
    assert ("ERROR", "Couldn't create the file in temp_dir") in levels, "no ERROR line"
    events = case.script.envelope_events()
    assert [path for path, _ in events] == ["/api/13/envelope/"], "envelopes sent to %r" % events
    event = events[0][1]
    assert event["exception"]["values"][0]["value"] == "Couldn't create the file in temp_dir", "exception value"
    assert event["level"] == "error", "level"
    assert isinstance(event["tags"], dict) and list(event["tags"].keys()) == \
        ["OS", "ARCH", "RAM", "User", "Version", "CPU"], "tags %r" % event.get("tags")
    assert event["tags"]["Version"] == "0.3.5" and event["tags"]["User"] == "e2e", "tag values"
    assert event["user"]["id"] == "e2e", "user id"
    crumbs = [c["message"] for c in event.get("breadcrumbs", {}).get("values", [])]
    assert "URL set." in crumbs, "breadcrumbs %r" % crumbs


def test_stdout_reader_gone(case, program):
    """As with `kestrelpix-installer | true`: no log line can be written, the job still gets done."""
    env, run, _ = program.start_download(pace_seconds=0.5, stdout_reader_gone=True)
    status = run.wait(60)
    assert status == 0, "exit status %r, stderr %r" % (status, run.stderr())
    assert temp_dirs(env["TMPDIR"]) == [], "the installer did not run to its end"
    check_product_launched(env)


# ---------------------------------------------------------------- keyboard and mouse

# The failure screen's button in the window, with a margin.
BUTTON_BOX = (300, 320, 100, 46)


def failure_screen_while_product_runs(case, program, shot_name):
    with product_running():
        run = program.start(program.env())
        window = program.window()
        time.sleep(0.7)
        assert blue_button_pixels(case.screenshot(shot_name)) > 500, "no button on the failure screen"
    return run, window


def lookup_seen(case, timeout=10):
    return wait_until(lambda: any(p.startswith("/release/") for p in case.script.requests), timeout)


@pytest.mark.parametrize("key", ["Return", "space", "KP_Enter"])
def test_keyboard_presses_the_button(case, program, key):
    """The failure screen's one button has the keyboard's focus; Tab keeps it there. Its focus
    ring shows once the keyboard is used, not before."""
    run, window = failure_screen_while_product_runs(case, program, "keyboard-%s.png" % key)
    x, y, _, _ = case.display.window_box(window)
    case.display.move_pointer(x + 40, y + 40)  # the mouse alone keeps the look at rest
    assert ring_pixels(case.screenshot("keyboard-%s-rest.png" % key), case.workdir) < 20, \
        "a focus ring before the keyboard was used"
    case.display.key("Tab", over=(x + 40, y + 40))
    assert wait_until(lambda: ring_pixels(case.screenshot("keyboard-%s-tab.png" % key), case.workdir) > 200, 5), \
        "no focus ring after Tab"
    case.display.key(key)
    assert lookup_seen(case), "%s on the failure screen started no new run" % key
    case.display.close_request(window)
    assert run.wait(10) == 0, "exit status"


def test_keyboard_opens_the_manual_download(case, program):
    browser = FakeBrowser(case.subdir("browser"))
    case.script.installer = b"<html>404 - this is not an installer</html>\n"
    env = program.env()
    env["PATH"] = browser.folder + os.pathsep + env["PATH"]
    run = program.start(env)
    window = program.window()
    run.wait_for_message("Setting Install state")
    time.sleep(0.7)
    assert blue_button_pixels(case.screenshot("manual-download.png")) > 500, "no button on the failure screen"
    x, y, _, _ = case.display.window_box(window)
    case.display.key("Return", over=(x + 40, y + 40))
    assert wait_until(lambda: browser.opened(), 10), "no address reached the browser"
    assert browser.opened() == [case.release.base_url + "/installer.bin"], "opened %r" % browser.opened()
    case.display.close_request(window)
    assert run.wait(10) == 0, "exit status"


def test_drag(case, program):
    """The background drags the window; the button does not."""
    run, window = failure_screen_while_product_runs(case, program, "drag.png")
    x, y, _, _ = case.display.window_box(window)
    case.display.drag((x + 60, y + 60), (x + 160, y + 90))
    assert wait_until(lambda: case.display.window_box(window)[:2] == (x + 100, y + 30), 5), \
        "dragging the background moved the window from %r to %r" % ((x, y), case.display.window_box(window)[:2])
    x, y, _, _ = case.display.window_box(window)
    start = (x + BUTTON_BOX[0] + BUTTON_BOX[2] // 2, y + BUTTON_BOX[1] + BUTTON_BOX[3] // 2)
    case.display.drag(start, (start[0] + 120, start[1] + 60))
    time.sleep(0.5)
    assert case.display.window_box(window)[:2] == (x, y), "dragging the button moved the window"
    case.display.close_request(window)
    assert run.wait(10) == 0, "exit status"
