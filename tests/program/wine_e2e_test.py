"""End-to-end on Windows: the real .exe under Wine, on an Xvfb display, against loopback servers.

The program (--exe) is a Windows build whose compiled-in release and crash-report addresses point
at https://127.0.0.1:<release-port>/ and whose publisher pin names the test signer; the servers'
test CA is in the prefix's trusted roots. The installers are a small Windows program
(tests/program/windows/test_installer.cpp, --installer) that "installs" the product under the local
application-data folder, signed here with osslsigncode. Run by CTest in the Windows build
(tests/program/windows/CMakeLists.txt builds the programs and makes the certificates); this suite
signs the installers and makes the Wine prefix.

Wine's WinVerifyTrust checks the file's digest but accepts any root; the pin is what refuses a
file signed by someone else here. WinHTTP under Wine checks server certificates against the
prefix's roots (test_untrusted_certificate) but matches host names against DNS names only, so the
test server's certificate names 127.0.0.1 both ways (tests/harness/pki.py).
"""
import json
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import time

import pytest

from harness import pki
from harness.images import blue_button_pixels, colour_pixels, crop, ring_pixels
from harness.program import FakeBrowser, check_successful_run_log, temp_dirs, wait_until
from harness.servers import LogonProxy, TextServer, TunnelProxy, product_running
from harness.wine import Prefix, foreign_imports



def proxy_port(options):
    """The loopback proxies' port, beside the release service's."""
    return options.release_port + 1


def tls_context(pki, ca):
    """The loopback servers' TLS: a certificate for 127.0.0.1 from the test CA the prefix trusts
    ("trusted") or from one it has never seen ("untrusted")."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(pki, "tls-%s-server.pem" % ca), os.path.join(pki, "tls-%s-server.key" % ca))
    return context


@pytest.fixture(scope="session")
def release_tls(options):
    return tls_context(options.pki, "trusted")


@pytest.fixture(scope="session")
def installers(options, workdir):
    """The test installer unsigned, signed by the pinned signer, by another publisher, and signed
    with one byte of its code changed afterwards, which the signature's digest covers."""
    folder = os.path.join(workdir, "installers")
    os.makedirs(folder)
    unsigned = os.path.join(folder, "installer-unsigned.exe")
    shutil.copy(options.installer, unsigned)
    for signer, name in (("signer", "installer-signed.exe"), ("other", "installer-other-publisher.exe")):
        pki.authenticode(unsigned, os.path.join(folder, name), os.path.join(options.pki, signer + ".pem"),
                         os.path.join(options.pki, signer + ".key"), description="Kestrelpix")
    shutil.copy(os.path.join(folder, "installer-signed.exe"), os.path.join(folder, "installer-tampered.exe"))
    pki.change_code_byte(os.path.join(folder, "installer-tampered.exe"))
    return folder


@pytest.fixture(scope="session")
def prefix(options):
    p = Prefix.create(tempfile.mkdtemp(prefix="kp-wine-e2e."),
                      trusted_roots=[os.path.join(options.pki, "tls-trusted-ca.pem")],
                      root_installer=options.trust_tool)
    yield p
    p.close()


class WindowsProgram:
    """The .exe of --exe in the case's prefix, and what it leaves there."""

    def __init__(self, case, options, prefix, installers):
        self.case, self.options, self.prefix, self.installers = case, options, prefix, installers

    @property
    def product_folder(self):
        return os.path.join(self.prefix.local_data, "Programs", "Kestrelpix")

    def temp_dirs(self):
        return temp_dirs(self.prefix.temp_folder)

    def outbox_reports(self):
        outbox = os.path.join(self.prefix.local_data, "kestrelpix-installer", "outbox")
        return [os.path.join(base, f) for base, _, files in os.walk(outbox) for f in files]

    def clean_slate(self):
        """No product, no temporary directories left by an earlier case."""
        shutil.rmtree(self.product_folder, ignore_errors=True)
        for d in self.temp_dirs():
            shutil.rmtree(os.path.join(self.prefix.temp_folder, d), ignore_errors=True)

    def fixture(self, name):
        with open(os.path.join(self.installers, name), "rb") as f:
            return f.read()

    def start(self, run_dir=None, path_first=None):
        """The program started through `wine`: the unix process is the Windows process itself, so
        its exit status is the program's (the low eight bits of it). `path_first`: a folder put
        before the search path (Wine's browser opener looks for xdg-open on it)."""
        env = self.prefix.env(self.case.display.name)
        if path_first:
            env["PATH"] = path_first + os.pathsep + env["PATH"]
        return self.case.runs.start(["wine", self.options.exe], env, run_dir or self.case.dir)

    def window(self):
        windows = self.case.display.wait_for_windows(1, timeout=60.0)
        assert len(windows) == 1, "the window did not map"
        return windows[0]

    def start_with_installer(self, installer, pace_seconds=0.0, delay=0.0):
        script = self.case.script
        script.installer = installer
        script.pace_seconds = pace_seconds
        script.installer_delay = delay
        run = self.start()
        return run, self.window()

    def failure_screen_shown(self, shot_name, timeout=15.0):
        """Whether the failure screen's button shows within `timeout`: under Wine a window can take
        a moment to show what it drew, so the screen is looked at until it does."""
        return wait_until(lambda: blue_button_pixels(self.case.screenshot(shot_name)) > 500, timeout)

    def window_state(self, run, window):
        """What X knows of the program's window, and whether the program still runs, for a
        failure message."""
        display = self.case.display
        named = ["0x%x" % w.id for w in display.windows_named()]
        try:
            seen = "map state %d, box %r" % (window.get_attributes().map_state, display.window_box(window))
        except Exception as error:  # the window may be gone
            seen = "gone (%s)" % type(error).__name__
        reports = self.outbox_reports()
        for report in reports:  # a crash's report, kept for reading
            shutil.copy(report, self.case.dir)
        return "window 0x%x %s; viewable windows named as ours: %r; program exit status %r; reports %r" % (
            window.id, seen, named, run.proc.poll(), [os.path.basename(r) for r in reports])


@pytest.fixture
def program(case, options, prefix, installers):
    p = WindowsProgram(case, options, prefix, installers)
    p.clean_slate()
    return p


def lines_of(path):
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace").splitlines()


def envelope_events(script):
    events = script.envelope_events()
    for path, _ in events:
        assert path == "/api/13/envelope/", "envelope sent to %r" % path
    return [event for _, event in events]


# ---------------------------------------------------------------- cases

def test_imports_only_windows_dlls(options):
    """Hardened DLL loading takes DLLs from the system folder only: the program may import no other."""
    assert foreign_imports(options.exe) == []


def test_full_run(case, program):
    run, window = program.start_with_installer(program.fixture("installer-signed.exe"), pace_seconds=4.0)
    geometry = window.get_geometry()
    assert (geometry.width, geometry.height) == (700, 450), "window size %dx%d" % (geometry.width, geometry.height)
    run.wait_for_message("Download Started", timeout=30)
    time.sleep(1.5)
    shot = case.screenshot("wine-progress-screen.png")
    screen = crop(shot, os.path.join(case.workdir, "wine-progress-window.png"), case.display.window_box(window))
    status = run.wait(90)
    assert status == 0, "exit status %r, stderr %r" % (status, run.stderr()[-2000:])

    messages = check_successful_run_log(run, "\\new.bin")
    frames = [m for m in messages if m.startswith("Frames drawn: ")]
    assert len(frames) == 1 and int(frames[0][len("Frames drawn: "):]) > 0, "frame count lines %r" % frames
    assert not any(level == "ERROR" for level, _, _ in run.messages()), "an ERROR line: %r" % messages

    assert lines_of(os.path.join(program.product_folder, "installs.log")) == ["installed"], \
        "the installer did not run once"
    assert envelope_events(case.script) == [], "a successful run sent reports: %r" % envelope_events(case.script)
    assert program.temp_dirs() == [], "temporary directory left after success: %r" % program.temp_dirs()
    assert wait_until(lambda: os.path.exists(os.path.join(program.product_folder, "launched.log")), 20), \
        "the installed product was not started"

    # The progress screen: the logo (rust wings, blue-grey head and tail) in the top middle, the
    # blue bar partly filled, the status line in white, and no button.
    def part(name, box):
        return crop(screen, os.path.join(case.workdir, name), box)
    logo = part("wine-logo.png", (290, 120, 120, 120))
    assert colour_pixels(logo, "rgb(205,110,50)", "15%") > 300, "no rust wings in the logo area"
    assert colour_pixels(logo, "rgb(90,130,190)", "15%") > 150, "no blue in the logo area"
    assert colour_pixels(part("wine-bar.png", (20, 262, 660, 24)), "rgb(91,140,234)", "10%") > 200, \
        "no filled progress bar"
    assert colour_pixels(part("wine-status.png", (20, 300, 660, 40)), "rgb(255,255,255)", "20%") > 200, \
        "no status text"
    assert blue_button_pixels(screen) == 0, "a button on the progress screen"


def test_second_start_while_one_runs(case, program):
    """A second start while the first downloads ends at once with 0 and one INFO line, having
    found the first one's window to bring forward: one window, one lookup, one installer run."""
    run, window = program.start_with_installer(program.fixture("installer-signed.exe"), pace_seconds=4.0)
    assert run.wait_for_message("Download Started", timeout=30), "the first start did not download"
    second = program.start(case.subdir("second"))
    assert second.wait(30) == 0, "exit status of the second start, stderr %r" % second.stderr()[-2000:]
    assert second.messages() == [("INFO", "kestrelpix_installer",
                                  "Already running: brought its window to the front; ending.")], \
        "second start's log %r" % second.messages()
    assert len(case.display.windows_named()) == 1, "a second window opened"
    assert run.wait(90) == 0, "exit status of the first start, stderr %r" % run.stderr()[-2000:]
    check_successful_run_log(run, "\\new.bin")
    lookups = [p for p in case.script.requests if p.startswith("/release/")]
    assert len(lookups) == 1, "release lookups %r" % lookups
    assert lines_of(os.path.join(program.product_folder, "installs.log")) == ["installed"], \
        "the installer did not run exactly once"
    assert program.temp_dirs() == [], "temporary folders left: %r" % program.temp_dirs()


def test_end_of_session(case, program, prefix, options):
    """Log-off: WM_QUERYENDSESSION is answered yes and WM_ENDSESSION ends the program as a
    closed window does, within 2 seconds: status 0, the download stopped, nothing installed."""
    run, window = program.start_with_installer(program.fixture("installer-signed.exe"), pace_seconds=60.0)
    assert run.wait_for_message("Download Started", timeout=30), "the download did not start"
    asked = prefix.wine([options.window_tool, "end-session", "KestrelpixShellWindow"], case.display.name)
    ended = time.time()
    assert asked.returncode == 0, "no program window to send the end of the session to"
    assert asked.stdout.decode().split() == ["yes"], "answer to WM_QUERYENDSESSION: %r" % asked.stdout
    status = run.wait(10)
    assert status == 0, "exit status %r" % status
    assert time.time() - ended < 2.0, "ending took %.1f s after WM_ENDSESSION" % (time.time() - ended)
    messages = [m for _, _, m in run.messages()]
    assert "Download Finished" not in messages, "the download ran on: %r" % messages
    assert lines_of(os.path.join(program.product_folder, "installs.log")) == [], "the installer ran"


def test_startup_failure_shows_a_message_box(case, program, prefix, options):
    """A start-up failure (a temporary folder that cannot be used) shows the "Error: " line's text
    in a message box titled as the program; once it is dismissed the program ends with 1."""
    temp = prefix.temp_folder
    kept = temp + ".kept"
    os.rename(temp, kept)
    open(temp, "w").close()  # a file where the folder was: no directory can be made in it
    try:
        run = program.start()
        text = None
        deadline = time.time() + 60
        while time.time() < deadline and run.proc.poll() is None:
            shown = prefix.wine([options.window_tool, "text", "Kestrelpix Downloader"], case.display.name)
            if shown.returncode == 0:
                text = shown.stdout.decode("utf-8", "replace").strip()
                break
            time.sleep(0.5)
        assert text is not None, "no message box; exit status %r, stderr %r" % (run.proc.poll(), run.stderr()[-2000:])
        case.screenshot("wine-startup-failure.png")
        assert run.proc.poll() is None, "the program ended before the box was dismissed"
        for box in case.display.windows_named():
            case.display.close_request(box)
        status = run.wait(30)
    finally:
        os.remove(temp)
        os.rename(kept, temp)
    assert status == 1, "exit status %r" % status
    errors = [line.rstrip("\r") for line in run.stderr().splitlines() if line.startswith("Error: ")]
    assert errors == [text], "the box says %r, standard error %r" % (text, errors)
    assert case.script.requests == [], "the release service was asked: %r" % case.script.requests


@pytest.mark.parametrize("fixture", ["installer-unsigned.exe", "installer-tampered.exe",
                                     "installer-other-publisher.exe"])
def test_refused(case, program, fixture):
    run, window = program.start_with_installer(program.fixture(fixture))
    run.wait_for_message("Setting Install state", timeout=30)
    assert program.failure_screen_shown("wine-refused-%s.png" % fixture), \
        "no button on the failure screen (%s)" % program.window_state(run, window)
    case.display.close_request(window)
    assert run.wait(20) == 0, "exit status"
    assert "Installation finished." not in [m for _, _, m in run.messages()], "a refused file ran"
    assert not os.path.exists(os.path.join(program.product_folder, "installs.log")), "a refused file ran"
    assert len(program.temp_dirs()) == 1, "the temporary directory should stay after a failure"


def test_product_running(case, program):
    with product_running():
        run = program.start()
        window = program.window()
        assert program.failure_screen_shown("wine-product-running.png"), "no button on the failure screen"
        case.display.close_request(window)
        assert run.wait(20) == 0, "exit status after a close request"
        assert case.script.requests == [], "the release endpoint was asked: %r" % case.script.requests


def test_untrusted_certificate(case, program, options):
    """The release server's certificate comes from a CA the system does not trust: the lookup
    fails as a network failure, and nothing is asked for. WinHTTP checks the certificate after
    the handshake, so the server sees connections but no request."""
    case.release.tls = tls_context(options.pki, "untrusted")
    run, window = program.start_with_installer(program.fixture("installer-signed.exe"))
    assert program.failure_screen_shown("wine-untrusted.png"), "no button on the failure screen"
    case.display.close_request(window)
    assert run.wait(20) == 0, "exit status"
    assert case.release.connections >= 1, "the program never tried the server"
    assert case.script.requests == [], "requests got through: %r" % case.script.requests
    assert "URL set." not in [m for _, _, m in run.messages()], "the pipeline ran"


def test_revoked_certificate(case, program, options):
    """The release server's certificate comes from the trusted CA, which has revoked it: the
    program's own revocation check of the server's chain refuses the answer (a network failure),
    and no TLS failure makes it try without the check."""
    case.release.tls = tls_context(options.pki, "revoked")
    run, window = program.start_with_installer(program.fixture("installer-signed.exe"))
    assert program.failure_screen_shown("wine-revoked.png"), "no button on the failure screen"
    case.display.close_request(window)
    assert run.wait(20) == 0, "exit status"
    messages = [m for _, _, m in run.messages()]
    assert "URL set." not in messages, "the pipeline ran"
    assert any("revoked" in m for m in messages), "no revocation in the log: %r" % messages[-20:]


def whole_job_through(case, program, proxy, options):
    """Runs the whole job and checks that every connection to the release server, the lookup's
    and the download's, was a CONNECT tunnel through `proxy`."""
    run, _ = program.start_with_installer(program.fixture("installer-signed.exe"))
    status = run.wait(90)
    assert status == 0, "exit status %r, stderr %r" % (status, run.stderr()[-2000:])
    check_successful_run_log(run, "\\new.bin")
    tunnels = proxy.seen()
    target = "127.0.0.1:%d" % options.release_port
    assert tunnels and all(t == ("CONNECT", target) for t in tunnels), "proxy requests %r" % tunnels
    paths = [p.split("?")[0] for p in case.script.requests]
    assert paths == ["/release/", "/installer.bin"], "requests %r" % paths
    assert case.release.connections == len(tunnels), \
        "%d connections, %d through the proxy" % (case.release.connections, len(tunnels))


def test_system_proxy(case, program, prefix, options):
    """The Internet Options name a proxy and no proxy variable is set: the lookup and the download
    reach the server only through it."""
    with TunnelProxy(proxy_port(options)) as proxy:
        try:
            # Named otherwise than the servers: Wine 8 sends a plain GET, not CONNECT, to a proxy
            # whose host name is the target's.
            prefix.set_system_proxy("localhost:%d" % proxy_port(options), case.display.name)
            whole_job_through(case, program, proxy, options)
        finally:
            prefix.set_system_proxy(None, case.display.name)


def test_configuration_script(case, program, prefix, options):
    """The Internet Options name a configuration script (PAC) and nothing else: the script is
    fetched, and the lookup and the download go through the proxy it names, while the
    running-product probe still goes straight to 127.0.0.1 (the proxy sees nothing but the
    tunnels to the release server)."""
    pac = "function FindProxyForURL(url, host) { return 'PROXY localhost:%d'; }\n" % proxy_port(options)
    script_port = proxy_port(options) + 1
    with TunnelProxy(proxy_port(options)) as proxy, TextServer(script_port, pac) as script:
        try:
            prefix.set_system_proxy(None, case.display.name,
                                    script="http://127.0.0.1:%d/proxy.pac" % script_port)
            whole_job_through(case, program, proxy, options)
            assert "/proxy.pac" in script.seen(), "the script was never fetched: %r" % script.seen()
        finally:
            prefix.set_system_proxy(None, case.display.name)


def test_proxy_asking_for_a_password(case, program, prefix, options):
    """A proxy that offers only Basic logon (a password the program never has): the lookup ends on
    the network failure screen, after a bounded number of tries."""
    with LogonProxy(proxy_port(options)) as proxy:
        try:
            prefix.set_system_proxy("localhost:%d" % proxy_port(options), case.display.name)
            run = program.start()
            window = program.window()
            assert program.failure_screen_shown("wine-proxy-logon.png"), \
                "no button on the failure screen (%s)" % program.window_state(run, window)
            time.sleep(2.0)
            seen = proxy.seen()
            assert 1 <= len(seen) <= 3, "the proxy was asked %d times: %r" % (len(seen), seen)
            assert case.script.requests == [], "requests got past the proxy: %r" % case.script.requests
            case.display.close_request(window)
            assert run.wait(20) == 0, "exit status"
        finally:
            prefix.set_system_proxy(None, case.display.name)


def test_retry_after(case, program):
    """A 503 with Retry-After on the download: the next try waits at least that long (the
    policy's own first wait is under 3 seconds), and the job then finishes."""
    case.script.installer_refusals = [(503, {"Retry-After": "4"})]
    run, _ = program.start_with_installer(program.fixture("installer-signed.exe"))
    status = run.wait(90)
    assert status == 0, "exit status %r, stderr %r" % (status, run.stderr()[-2000:])
    tries = [t for p, t in case.script.request_times if p == "/installer.bin"]
    assert len(tries) == 2, "installer requests at %r" % tries
    assert tries[1] - tries[0] >= 3.9, "the second try came %.2f s after the 503" % (tries[1] - tries[0])


def test_error_is_reported(case, program):
    run, window = program.start_with_installer(b"x" * 1000, delay=4.0)
    run.wait_for_message("URL set.", timeout=30)
    dirs = program.temp_dirs()
    assert len(dirs) == 1, "temporary directories %r" % dirs
    installer = os.path.join(program.prefix.temp_folder, dirs[0], "new.bin")
    os.remove(installer)
    os.mkdir(installer)
    run.wait_for_message("Couldn't create the file in temp_dir", timeout=30)
    assert wait_until(lambda: envelope_events(case.script), 15), "no envelope arrived"
    time.sleep(1.0)
    case.display.close_request(window)
    assert run.wait(20) == 0, "exit status"
    events = envelope_events(case.script)
    assert len(events) == 1, "%d envelopes: %r" % (len(events), [(e.get("level"), e.get("exception", e.get("message")))
                                                               for e in events])
    event = events[0]
    assert event["exception"]["values"][0]["value"] == "Couldn't create the file in temp_dir", "exception value"
    assert event["level"] == "error", "level"
    assert event["tags"]["OS"].startswith("Windows") or "Windows" in json.dumps(event.get("contexts", {})), \
        "not a Windows report: %r" % event["tags"]


def test_crash_reported_at_next_start(case, program, options):
    # The download waits, so the program is idle in its window when the crash comes.
    run, window = program.start_with_installer(b"x" * 1000, delay=30.0)
    run.wait_for_message("URL set.", timeout=30)
    injected = program.prefix.wine([options.injector, "kestrelpix-installer.exe"], case.display.name)
    assert injected.returncode == 0, "the crash was not injected: %r" % injected.stdout
    status = run.wait(30)
    assert status == 0xC0000005 & 0xFF, "exit status %r, want the access violation's code" % status
    assert len(program.outbox_reports()) >= 1, "no report written: %r" % program.outbox_reports()

    # The next start sends it; the product is running, so that run does nothing else.
    with case.script.lock:
        case.script.envelopes.clear()
    with product_running():
        second = program.start(case.subdir("second"))
        windows = case.display.wait_for_windows(1, timeout=60.0)
        assert len(windows) == 1, "the window did not map on the second start"
        assert wait_until(lambda: envelope_events(case.script), 20), "the crash report was not sent"
        case.display.close_request(windows[0])
        assert second.wait(20) == 0, "exit status of the second start"
    events = envelope_events(case.script)
    crashes = [e for e in events if e.get("level") == "fatal"]
    assert len(crashes) == 1, "crash events %r" % [e.get("level") for e in events]
    text = json.dumps(crashes[0])
    assert "EXCEPTION_ACCESS_VIOLATION" in text or "0xc0000005" in text.lower(), "not an access violation"
    assert program.outbox_reports() == [], "reports left in the outbox: %r" % program.outbox_reports()


# ---------------------------------------------------------------- display scale, keyboard, mouse

# Boxes (x, y, width, height) in the window at 100 %: the failure screen's button and sentence,
# and the progress screen's logo, bar and status line, each with a margin.
BUTTON_BOX = (300, 320, 100, 46)
SENTENCE_BOX = (20, 270, 660, 36)
LOGO_BOX = (290, 120, 120, 120)
BAR_BOX = (20, 262, 660, 24)
STATUS_BOX = (20, 300, 660, 40)


def scaled(box, scale):
    return tuple(int(round(v * scale)) for v in box)


def centre(window_box, box):
    """The root-window point at the middle of `box` (window coordinates)."""
    return (window_box[0] + box[0] + box[2] // 2, window_box[1] + box[1] + box[3] // 2)


def product_running_screen(case, program, shot_name):
    """Starts the program while the product runs: the failure screen with "Try again". Returns
    the run, its window and the cropped screenshot of the window."""
    with product_running():
        run = program.start()
        window = program.window()
        assert program.failure_screen_shown(shot_name), \
            "no button on the failure screen (%s)" % program.window_state(run, window)
    screen = crop(case.screenshot(shot_name), os.path.join(case.workdir, "window-" + shot_name),
                  case.display.window_box(window))
    return run, window, screen


def lookup_seen(case, timeout=20):
    return wait_until(lambda: any(p.startswith("/release/") for p in case.script.requests), timeout)


@pytest.fixture
def display_dpi(case, prefix):
    """Sets the prefix's display scale for the case, and puts it back afterwards."""
    yield lambda dpi: prefix.set_display_dpi(dpi, case.display.name)
    prefix.set_display_dpi(None, case.display.name)


@pytest.mark.parametrize("dpi", [144, 192])
def test_display_scale(case, program, display_dpi, dpi):
    """At 150 % and 200 % the window, every drawing and the mouse's hit-testing are scaled alike:
    the button is where the layout puts it, a click on it starts a new run, and that run's
    progress screen shows the logo, the bar and the status line at their scaled places."""
    scale = dpi / 96
    display_dpi(dpi)
    run, window, screen = product_running_screen(case, program, "wine-failure-%d.png" % dpi)
    geometry = window.get_geometry()
    assert (geometry.width, geometry.height) == (round(700 * scale), round(450 * scale)), \
        "window size %dx%d at %d DPI" % (geometry.width, geometry.height, dpi)
    # The window's small and big icons are set at this scale's sizes (the icon resource holds an
    # image drawn at each of them: tests/assets, ProgramIcon).
    # Wine hands the window's icons to X as _NET_WM_ICON: width, height and pixels of each.
    hint = window.get_full_property(case.display.x.intern_atom("_NET_WM_ICON"), 0)
    values, sizes = list(hint.value) if hint is not None else [], []
    while len(values) >= 2:
        sizes.append((values[0], values[1]))
        values = values[2 + values[0] * values[1]:]
    side = round(16 * scale)
    assert (side, side) in sizes and (2 * side, 2 * side) in sizes, "window icons %r at %d DPI" % (sizes, dpi)
    button = scaled(BUTTON_BOX, scale)
    in_button = blue_button_pixels(crop(screen, os.path.join(case.workdir, "button-%d.png" % dpi), button))
    assert in_button > 500 * scale * scale, "the button is not at its scaled place (%d pixels)" % in_button
    assert blue_button_pixels(screen) - in_button < 50, "button colour outside the button's scaled place"
    sentence = crop(screen, os.path.join(case.workdir, "sentence-%d.png" % dpi), scaled(SENTENCE_BOX, scale))
    assert colour_pixels(sentence, "rgb(255,255,255)", "20%") > 200 * scale, "no sentence at its scaled place"

    # The product has gone; the click on the visible button runs the whole job again.
    case.script.installer = program.fixture("installer-signed.exe")
    case.script.pace_seconds = 5.0
    case.display.click(*centre(case.display.window_box(window), button))
    assert lookup_seen(case), "the click on the button started no new run"
    run.wait_for_message("Download Started", timeout=30)
    time.sleep(2.0)
    progress = crop(case.screenshot("wine-progress-%d.png" % dpi),
                    os.path.join(case.workdir, "wine-progress-window-%d.png" % dpi), case.display.window_box(window))

    def part(name, box):
        return crop(progress, os.path.join(case.workdir, "%s-%d.png" % (name, dpi)), scaled(box, scale))
    logo = part("logo", LOGO_BOX)
    assert colour_pixels(logo, "rgb(205,110,50)", "15%") > 300 * scale * scale, "no rust wings in the logo area"
    assert colour_pixels(part("bar", BAR_BOX), "rgb(91,140,234)", "10%") > 200 * scale, "no filled progress bar"
    assert colour_pixels(part("status", STATUS_BOX), "rgb(255,255,255)", "20%") > 200 * scale, "no status text"
    status = run.wait(90)
    assert status == 0, "exit status %r, stderr %r" % (status, run.stderr()[-2000:])


@pytest.fixture
def keyboard_cues(case, prefix):
    """Sets Windows' "underline access keys" (the keyboard cues, the focus ring among them) for
    the case's programs, and puts the prefix's default back afterwards. Windows' default mask
    (9E 1E 07 80 ...) hides the cues until the keyboard is used; Wine's default shows them."""
    def set_cues(shown):
        mask = ("be" if shown else "9e") + "1e078012000000"
        done = prefix.wine(["reg", "add", r"HKCU\Control Panel\Desktop", "/v", "UserPreferencesMask",
                            "/t", "REG_BINARY", "/d", mask, "/f"], case.display.name)
        assert done.returncode == 0, "reg add: %r" % done.stderr[-500:]
    yield set_cues
    prefix.wine(["reg", "delete", r"HKCU\Control Panel\Desktop", "/v", "UserPreferencesMask", "/f"],
                case.display.name)


def test_keyboard_cues_show_the_focus_ring_from_the_start(case, program, keyboard_cues):
    """With the keyboard cues on, the focus ring shows before any key."""
    keyboard_cues(True)
    run, window, _ = product_running_screen(case, program, "wine-cues.png")
    assert ring_pixels(case.screenshot("wine-cues-rest.png"), case.workdir) > 200, "no focus ring with the cues on"
    case.display.close_request(window)
    assert run.wait(20) == 0, "exit status"


@pytest.mark.parametrize("key", ["Return", "space", "KP_Enter"])
def test_keyboard_presses_the_button(case, program, keyboard_cues, key):
    """The failure screen's one button has the keyboard's focus: Enter, Space and keypad Enter
    press "Try again"; Tab keeps the focus on it. With Windows' default settings its focus ring
    shows once the keyboard is used (Tab), not before: the mouse alone keeps the look at rest."""
    keyboard_cues(False)
    run, window, _ = product_running_screen(case, program, "wine-keyboard-%s.png" % key)
    over = (case.display.window_box(window)[0] + 40, case.display.window_box(window)[1] + 40)
    case.display.move_pointer(*over)
    assert ring_pixels(case.screenshot("wine-keyboard-%s-rest.png" % key), case.workdir) < 20, \
        "a focus ring before the keyboard was used"
    case.display.key("Tab", over=over)
    assert wait_until(lambda: ring_pixels(case.screenshot("wine-keyboard-%s-tab.png" % key), case.workdir) > 200, 10), \
        "no focus ring after Tab"
    case.display.key(key)
    assert lookup_seen(case), "%s on the failure screen started no new run" % key
    case.display.close_request(window)
    assert run.wait(20) == 0, "exit status"


def test_keyboard_opens_the_manual_download(case, program):
    """Enter on "Download manually" hands the installer's address to the browser."""
    browser = FakeBrowser(case.subdir("browser"))
    case.script.installer = program.fixture("installer-unsigned.exe")
    run = program.start(path_first=browser.folder)
    window = program.window()
    run.wait_for_message("Setting Install state", timeout=30)
    assert program.failure_screen_shown("wine-manual.png"), "no button on the failure screen"
    box = case.display.window_box(window)
    case.display.key("Return", over=(box[0] + 40, box[1] + 40))
    assert wait_until(lambda: browser.opened(), 30), "no address reached the browser"
    assert browser.opened() == [case.release.base_url + "/installer.bin"], "opened %r" % browser.opened()
    case.display.close_request(window)
    assert run.wait(20) == 0, "exit status"


def test_drag(case, program):
    """The background drags the window; the button does not."""
    run, window, _ = product_running_screen(case, program, "wine-drag.png")
    x, y, _, _ = case.display.window_box(window)
    case.display.drag((x + 60, y + 60), (x + 160, y + 90))
    assert wait_until(lambda: case.display.window_box(window)[:2] == (x + 100, y + 30), 5), \
        "dragging the background moved the window from %r to %r" % ((x, y), case.display.window_box(window)[:2])
    x, y, _, _ = case.display.window_box(window)
    start = centre((x, y), BUTTON_BOX)
    case.display.drag(start, (start[0] + 120, start[1] + 60))
    time.sleep(1.0)
    assert case.display.window_box(window)[:2] == (x, y), "dragging the button moved the window"
    case.display.close_request(window)
    assert run.wait(20) == 0, "exit status"


# ---------------------------------------------------------------- screen readers (MSAA)

ROLE_CLIENT, ROLE_GRAPHIC, ROLE_STATICTEXT, ROLE_PUSHBUTTON, ROLE_PROGRESSBAR = 10, 40, 41, 43, 48
STATE_FOCUSABLE = 0x100000
EVENT_SYSTEM_ALERT, EVENT_OBJECT_REORDER = 0x2, 0x8004
NODE = re.compile(r"^node (\d+) role=(\d+) state=0x([0-9a-f]+) name=(.*) value=(.*) action=(.*) box=(-?\d+),(-?\d+),(\d+),(\d+)"
                  r" description=(.*)$")


def msaa_view(case, program, options, *args, timeout=120):
    """What the oleacc client in the program's prefix saw: the trees it read (a list of
    {id: (role, state, name, value, action, box)}) and its other lines."""
    client = subprocess.run(["wine", options.msaa_client, *args], env=program.prefix.env(case.display.name),
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    lines = client.stdout.decode("utf-8", "replace").replace("\r", "").splitlines()
    assert client.returncode == 0 and lines[-1:] == ["end"], "the client failed: %r" % lines
    trees, other = [], []
    for line in lines:
        if line.startswith("children "):
            trees.append({})
        elif (m := NODE.match(line)):
            trees[-1][int(m.group(1))] = (int(m.group(2)), int(m.group(3), 16), m.group(4), m.group(5), m.group(6),
                                          tuple(int(m.group(i)) for i in range(7, 11)), m.group(11))
        else:
            other.append(line)
    return trees, other


def test_screen_reader_reads_the_progress(case, program, options):
    """From another process, as NVDA would: the client object named by the title, the logo, the
    bar with its value and the status line with the same percentage, each where it is drawn."""
    run, window = program.start_with_installer(program.fixture("installer-signed.exe"), pace_seconds=10.0)
    run.wait_for_message("Download Started", timeout=30)
    time.sleep(2.0)
    trees, other = msaa_view(case, program, options)
    tree = trees[0]
    assert [tree[i][0] for i in sorted(tree)] == [ROLE_CLIENT, ROLE_GRAPHIC, ROLE_PROGRESSBAR, ROLE_STATICTEXT], tree
    assert tree[0][2] == "Kestrelpix Downloader"
    assert tree[2][2] == "Download progress" and tree[2][6] == "Downloading", tree[2]
    status = re.match(r"^Summoning your personal Unicorns: \(Downloading\)\.\.\. (\d+)%$", tree[3][2])
    assert status, "status line %r" % tree[3][2]
    value = re.match(r"^(\d+)%$", tree[2][3])
    assert value and 0 < int(value.group(1)) <= int(status.group(1)), "bar %r, status %r" % (tree[2][3], tree[3][2])
    x, y, width, height = case.display.window_box(window)
    assert tree[0][5] == (x, y, width, height), "the client area is not where the window is"
    assert ["hit %d %d" % (i, i) for i in (1, 2, 3)] == [l for l in other if l.startswith("hit ")]
    assert "nav first=1 next-of-1=2 last=3" in other
    assert run.wait(90) == 0, "exit status"


def test_screen_reader_presses_try_again(case, program, options):
    """The button through accDoDefaultAction: the release endpoint is asked again, the screen's
    change and the new failure sentence reach a WinEvent hook out of context."""
    run, window, _ = product_running_screen(case, program, "wine-msaa.png")
    case.script.installer = program.fixture("installer-unsigned.exe")  # the new run fails again
    trees, other = msaa_view(case, program, options, "press", "10")
    before, after = trees
    assert [before[i][:3] for i in sorted(before)][1:] == [
        (ROLE_GRAPHIC, before[1][1], ""), (ROLE_PROGRESSBAR, before[2][1], "Download progress"),
        (ROLE_STATICTEXT, before[3][1], "Please close Kestrelpix and try again."),
        (ROLE_PUSHBUTTON, before[4][1], "Try again")], before
    assert before[4][4] == "Press" and before[4][1] & STATE_FOCUSABLE, before[4]
    assert before[2][3] == "0%", "the failure screen's bar"
    assert before[4][6] == "Please close Kestrelpix and try again.", "the button's description %r" % before[4][6]
    assert "pressed 0x0" in other, other
    assert lookup_seen(case), "the default action started no new run"
    events = [l for l in other if l.startswith("event ")]
    assert "event 0x%x 0" % EVENT_OBJECT_REORDER in events, events
    assert "event 0x%x 3" % EVENT_SYSTEM_ALERT in events, events
    assert after[3][2] == "Something went wrong. Try downloading Kestrelpix from the button below", after[3]
    case.display.close_request(window)
    assert run.wait(20) == 0, "exit status"
