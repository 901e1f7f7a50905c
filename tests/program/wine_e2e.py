#!/usr/bin/python3
"""End-to-end on Windows: the real .exe under Wine, on an Xvfb display, against loopback servers.

The program is a Windows build whose compiled-in release and crash-report addresses point at
https://127.0.0.1:<release-port>/ and whose publisher pin names the test signer; the servers' test
CA is in the prefix's trusted roots. The installers are
a small Windows program (tests/program/windows/test_installer.cpp) signed with osslsigncode, which
"installs" the product under the local application-data folder. The loopback servers, the X helpers
and the log parsing are the Linux suite's (e2e_test.py); run by tests/program/windows/run, which
builds everything, makes the fixtures and prepares a fresh Wine prefix.

Wine's WinVerifyTrust checks the file's digest but accepts any root; the pin is what refuses a
file signed by someone else here. Wine's Schannel does not validate server certificates at all
(see case_untrusted_certificate).
"""
import argparse
import json
import os
import select
import shutil
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as e2e  # noqa: E402
from e2e_test import check  # noqa: E402

ARGS = None
PROXY_PORT = 47822
WINDOW_TITLE = "Kestrelpix Downloader"


class WineRun(e2e.Run):
    """The program started through `wine`; the unix process is the Windows process itself, so its
    exit status is the program's (the low eight bits of it)."""

    def __init__(self, env, case_dir):
        self.stdout_path = os.path.join(case_dir, "stdout.log")
        self.stderr_path = os.path.join(case_dir, "stderr.log")
        self.proc = subprocess.Popen(["wine", ARGS.exe], env=env, stdin=subprocess.DEVNULL,
                                     stdout=open(self.stdout_path, "wb"), stderr=open(self.stderr_path, "wb"))
        e2e.LIVE_RUNS.append(self)


def user_folder():
    return os.path.join(ARGS.prefix, "drive_c", "users", os.environ.get("USER", "root"))


def local_data():
    return os.path.join(user_folder(), "AppData", "Local")


def product_folder():
    return os.path.join(local_data(), "Programs", "Kestrelpix")


def temp_folder():
    # A fresh Wine prefix's %TEMP%.
    return os.path.join(user_folder(), "Temp")


def temp_dirs():
    folder = temp_folder()
    if not os.path.isdir(folder):
        return []
    return sorted(d for d in os.listdir(folder) if d.startswith(".tmp"))


def outbox_reports():
    outbox = os.path.join(local_data(), "kestrelpix-installer", "outbox")
    found = []
    for base, _, files in os.walk(outbox):
        found.extend(os.path.join(base, f) for f in files)
    return found


def wine_env(display_name):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.environ.get("HOME", "/root"),
        "USER": os.environ.get("USER", "root"),
        "WINEPREFIX": ARGS.prefix,
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
        "DISPLAY": display_name,
    }
    return env


def tls_context(ca):
    """The loopback servers' TLS: a certificate for 127.0.0.1 from the test CA the prefix trusts
    ("trusted") or from one it has never seen ("untrusted")."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(ARGS.pki, "tls-%s-server.crt" % ca),
                            os.path.join(ARGS.pki, "tls-%s-server.key" % ca))
    return context


def fixture(name):
    return open(os.path.join(ARGS.fixtures, name), "rb").read()


def lines_of(path):
    if not os.path.exists(path):
        return []
    return open(path, "rb").read().decode("utf-8", "replace").splitlines()


def wait_until(predicate, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def clean_slate():
    """Each case starts with no product, no temporary directories and no queued reports."""
    shutil.rmtree(product_folder(), ignore_errors=True)
    for d in temp_dirs():
        shutil.rmtree(os.path.join(temp_folder(), d), ignore_errors=True)


def crop(path, out, box):
    x, y, w, h = box
    subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", out],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out


def colour_count(path, colour, fuzz="12%"):
    return e2e.colour_pixels(path, colour, fuzz)


def window_box(window):
    """The window's place on the root window, for cropping a screenshot."""
    geometry = window.get_geometry()
    at = window.translate_coords(ARGS.x.screen().root, 0, 0)
    return (-at.x, -at.y, geometry.width, geometry.height)


def window_state(ctx, run, window):
    """What X knows of the program's window, and whether the program still runs, for a failure
    message."""
    named = ["0x%x" % w.id for w in e2e.windows_named(ctx["x"], WINDOW_TITLE)]
    try:
        seen = "map state %d, box %r" % (window.get_attributes().map_state, window_box(window))
    except Exception as error:  # the window may be gone
        seen = "gone (%s)" % type(error).__name__
    status = run.proc.poll()
    reports = outbox_reports()
    for report in reports:  # a crash's report, kept for reading
        shutil.copy(report, ctx["dir"])
    return "window 0x%x %s; viewable windows named %r: %r; program exit status %r; reports %r" % (
        window.id, seen, WINDOW_TITLE, named, status, [os.path.basename(r) for r in reports])


def failure_screen_shown(ctx, shot_name, timeout=15.0):
    """Whether the failure screen's button shows within `timeout`: under Wine a window can take a
    moment to show what it drew, so the screen is looked at until it does."""
    path = os.path.join(ARGS.workdir, shot_name)
    return wait_until(lambda: e2e.blue_button_pixels(e2e.screenshot(ctx["display"], path)) > 500, timeout)

def start_with_installer(ctx, installer, pace_seconds=0.0, delay=0.0):
    script = ctx["script"]
    script.installer = installer
    script.pace_seconds = pace_seconds
    script.installer_delay = delay
    run = WineRun(wine_env(ctx["display"]), ctx["dir"])
    windows = e2e.wait_for_windows(ctx["x"], 1, timeout=60.0)
    check(len(windows) == 1, "the window did not map")
    return run, windows[0]


# ---------------------------------------------------------------- cases

def case_full_run(ctx):
    run, window = start_with_installer(ctx, fixture("installer-signed.exe"), pace_seconds=4.0)
    geometry = window.get_geometry()
    check((geometry.width, geometry.height) == (700, 450), "window size %dx%d" % (geometry.width, geometry.height))
    e2e.wait_for_message(run, "Download Started", timeout=30)
    time.sleep(1.5)
    shot = e2e.screenshot(ctx["display"], os.path.join(ARGS.workdir, "wine-progress-screen.png"))
    box = window_box(window)
    screen = crop(shot, os.path.join(ARGS.workdir, "wine-progress-window.png"), box)
    status = run.wait(90)
    check(status == 0, "exit status %r, stderr %r" % (status, run.stderr()[-2000:]))

    messages = e2e.check_successful_run_log(run, "\\new.bin")
    check(not any(level == "ERROR" for level, _, _ in run.messages()), "an ERROR line: %r" % messages)

    check(lines_of(os.path.join(product_folder(), "installs.log")) == ["installed"], "the installer did not run once")
    check(envelope_events(ctx["script"]) == [], "a successful run sent reports: %r" % envelope_events(ctx["script"]))
    check(temp_dirs() == [], "temporary directory left after success: %r" % temp_dirs())
    check(wait_until(lambda: os.path.exists(os.path.join(product_folder(), "launched.log")), 20),
          "the installed product was not started")

    # The progress screen: the logo (rust wings, blue-grey head and tail) in the top middle, the
    # blue bar partly filled, the status line in white, and no button.
    logo = crop(screen, os.path.join(ARGS.workdir, "wine-logo.png"), (290, 120, 120, 120))
    check(colour_count(logo, "rgb(205,110,50)", "15%") > 300, "no rust wings in the logo area")
    check(colour_count(logo, "rgb(90,130,190)", "15%") > 150, "no blue in the logo area")
    bar = crop(screen, os.path.join(ARGS.workdir, "wine-bar.png"), (20, 262, 660, 24))
    check(colour_count(bar, "rgb(91,140,234)", "10%") > 200, "no filled progress bar")
    status_text = crop(screen, os.path.join(ARGS.workdir, "wine-status.png"), (20, 300, 660, 40))
    check(colour_count(status_text, "rgb(255,255,255)", "20%") > 200, "no status text")
    check(e2e.blue_button_pixels(screen) == 0, "a button on the progress screen")


def refused(ctx, name):
    run, window = start_with_installer(ctx, fixture(name))
    e2e.wait_for_message(run, "Setting Install state", timeout=30)
    check(failure_screen_shown(ctx, "wine-refused-%s.png" % name),
          "no button on the failure screen (%s)" % window_state(ctx, run, window))
    e2e.close_request(ctx["x"], window)
    check(run.wait(20) == 0, "exit status")
    messages = [m for _, _, m in run.messages()]
    check("Installation finished." not in messages, "a refused file ran")
    check(not os.path.exists(os.path.join(product_folder(), "installs.log")), "a refused file ran")
    check(len(temp_dirs()) == 1, "the temporary directory should stay after a failure")


def case_refused_unsigned(ctx):
    refused(ctx, "installer-unsigned.exe")


def case_refused_changed_byte(ctx):
    refused(ctx, "installer-tampered.exe")


def case_refused_other_publisher(ctx):
    refused(ctx, "installer-other-publisher.exe")


def case_product_running(ctx):
    listener = e2e.serve(e2e.ProductListener, 43936)
    try:
        run = WineRun(wine_env(ctx["display"]), ctx["dir"])
        windows = e2e.wait_for_windows(ctx["x"], 1, timeout=60.0)
        check(len(windows) == 1, "the window did not map")
        e2e.wait_for_message(run, "true", timeout=20)
        check(failure_screen_shown(ctx, "wine-product-running.png"), "no button on the failure screen")
        e2e.close_request(ctx["x"], windows[0])
        check(run.wait(20) == 0, "exit status after a close request")
        check(ctx["script"].requests == [], "the release endpoint was asked: %r" % ctx["script"].requests)
    finally:
        listener.shutdown()
        listener.server_close()


def case_untrusted_certificate(ctx):
    """The release server's certificate comes from a CA the system does not trust: the lookup
    fails as a network failure, and nothing is asked for.

    Held out of the default run: Wine 8's Schannel completes the handshake without validating the
    server's certificate at all (it ignores SCH_CRED_AUTO_CRED_VALIDATION), so under Wine the whole
    job goes through. Run it by name to see that."""
    server = ctx["server"]
    server.tls = tls_context("untrusted")
    run, window = start_with_installer(ctx, fixture("installer-signed.exe"))
    check(failure_screen_shown(ctx, "wine-untrusted.png"), "no button on the failure screen")
    e2e.close_request(ctx["x"], window)
    check(run.wait(20) == 0, "exit status")
    check(server.refused_handshakes >= 1, "the program never tried the server")
    check(ctx["script"].requests == [], "requests got through: %r" % ctx["script"].requests)
    check("URL set." not in [m for _, _, m in run.messages()], "the pipeline ran")


class TunnelHandler(socketserver.StreamRequestHandler):
    """One CONNECT request: noted, then relayed both ways until either side closes or all is
    quiet for a while."""

    def handle(self):
        request_line = self.rfile.readline(8192).decode("latin-1").split()
        while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
            pass
        with self.server.lock:
            self.server.requests.append(tuple(request_line[:2]))
        if len(request_line) < 2 or request_line[0] != "CONNECT" or not request_line[1].startswith("127.0.0.1:"):
            self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", int(request_line[1].split(":")[1])), timeout=10)
        with upstream:
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            ends = [self.connection, upstream]
            while True:
                ready, _, _ = select.select(ends, [], [], 30)
                if not ready:
                    return
                for end in ready:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is self.connection else self.connection).sendall(data)


class TunnelProxy(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """A loopback HTTP proxy that tunnels CONNECT requests to loopback ports and notes each one."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port):
        super().__init__(("127.0.0.1", port), TunnelHandler)
        self.requests = []
        self.lock = threading.Lock()
        threading.Thread(target=self.serve_forever, daemon=True).start()


INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"


def set_system_proxy(ctx, server):
    """Sets the Internet Options' proxy, as the settings dialog stores it: the connection settings
    record (version 0x46, flags "direct" and "proxy"), then the server, the bypass list and the
    configuration script address, each a length and its text. None removes the record."""
    if server is None:
        command = ["reg", "delete", INTERNET_SETTINGS, "/v", "DefaultConnectionSettings", "/f"]
    else:
        record = struct.pack("<III", 0x46, 0, 0x3)
        for text in (server.encode(), b"", b""):
            record += struct.pack("<I", len(text)) + text
        command = ["reg", "add", INTERNET_SETTINGS, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY",
                   "/d", record.hex(), "/f"]
    done = subprocess.run(["wine"] + command, env=wine_env(ctx["display"]), capture_output=True, timeout=60)
    # Removing a record that was never written fails, and may.
    check(done.returncode == 0 or server is None, "reg add: %r" % done.stderr[-500:])


def case_system_proxy(ctx):
    """The Internet Options name a proxy and no proxy variable is set: the lookup and the download
    reach the server only through it."""
    proxy = TunnelProxy(PROXY_PORT)
    try:
        set_system_proxy(ctx, "127.0.0.1:%d" % PROXY_PORT)
        run, _ = start_with_installer(ctx, fixture("installer-signed.exe"))
        status = run.wait(90)
        check(status == 0, "exit status %r, stderr %r" % (status, run.stderr()[-2000:]))
        e2e.check_successful_run_log(run, "\\new.bin")
        with proxy.lock:
            tunnels = list(proxy.requests)
        target = "127.0.0.1:%d" % ARGS.release_port
        check(tunnels and all(t == ("CONNECT", target) for t in tunnels), "proxy requests %r" % tunnels)
        paths = [p.split("?")[0] for p in ctx["script"].requests]
        check(paths == ["/release/", "/installer.bin"], "requests %r" % paths)
        check(ctx["server"].connections == len(tunnels),
              "%d connections, %d through the proxy" % (ctx["server"].connections, len(tunnels)))
    finally:
        set_system_proxy(ctx, None)
        proxy.shutdown()
        proxy.server_close()


def envelope_events(script):
    with script.lock:
        envelopes = list(script.envelopes)
    events = []
    for path, body in envelopes:
        check(path == "/api/13/envelope/", "envelope sent to %r" % path)
        lines = body.split(b"\n")
        events.append(json.loads(lines[2]))
    return events


def case_error_is_reported(ctx):
    script = ctx["script"]
    run, window = start_with_installer(ctx, b"x" * 1000, delay=4.0)
    e2e.wait_for_message(run, "URL set.", timeout=30)
    dirs = temp_dirs()
    check(len(dirs) == 1, "temporary directories %r" % dirs)
    installer = os.path.join(temp_folder(), dirs[0], "new.bin")
    os.remove(installer)
    os.mkdir(installer)
    e2e.wait_for_message(run, "Couldn't create the file in temp_dir", timeout=30)
    check(wait_until(lambda: envelope_events(script), 15), "no envelope arrived")
    time.sleep(1.0)
    e2e.close_request(ctx["x"], window)
    check(run.wait(20) == 0, "exit status")
    events = envelope_events(script)
    check(len(events) == 1, "%d envelopes: %r" % (len(events), [(e.get("level"), e.get("exception", e.get("message")))
                                                            for e in events]))
    event = events[0]
    check(event["exception"]["values"][0]["value"] == "Couldn't create the file in temp_dir", "exception value")
    check(event["level"] == "error", "level")
    check(event["tags"]["OS"].startswith("Windows") or "Windows" in json.dumps(event.get("contexts", {})),
          "not a Windows report: %r" % event["tags"])


def case_crash_reported_at_next_start(ctx):
    script = ctx["script"]
    # The download waits, so the program is idle in its window when the crash comes.
    run, window = start_with_installer(ctx, b"x" * 1000, delay=30.0)
    e2e.wait_for_message(run, "URL set.", timeout=30)
    injected = subprocess.run(["wine", ARGS.injector, "kestrelpix-installer.exe"], env=wine_env(ctx["display"]),
                              capture_output=True, timeout=60)
    check(injected.returncode == 0, "the crash was not injected: %r" % injected.stdout)
    status = run.wait(30)
    check(status == 0xC0000005 & 0xFF, "exit status %r, want the access violation's code" % status)
    check(len(outbox_reports()) >= 1, "no report written: %r" % outbox_reports())

    # The next start sends it; the product is running, so that run does nothing else.
    with script.lock:
        script.envelopes.clear()
    listener = e2e.serve(e2e.ProductListener, 43936)
    try:
        second_dir = os.path.join(ctx["dir"], "second")
        os.makedirs(second_dir)
        second = WineRun(wine_env(ctx["display"]), second_dir)
        windows = e2e.wait_for_windows(ctx["x"], 1, timeout=60.0)
        check(len(windows) == 1, "the window did not map on the second start")
        check(wait_until(lambda: envelope_events(script), 20), "the crash report was not sent")
        e2e.close_request(ctx["x"], windows[0])
        check(second.wait(20) == 0, "exit status of the second start")
    finally:
        listener.shutdown()
        listener.server_close()
    events = envelope_events(script)
    crashes = [e for e in events if e.get("level") == "fatal"]
    check(len(crashes) == 1, "crash events %r" % [e.get("level") for e in events])
    text = json.dumps(crashes[0])
    check("EXCEPTION_ACCESS_VIOLATION" in text or "0xc0000005" in text.lower(), "not an access violation")
    check(outbox_reports() == [], "reports left in the outbox: %r" % outbox_reports())


# Cases run only when named: see each one's note.
HELD_OUT = [case_untrusted_certificate]

CASES = [case_full_run, case_refused_unsigned, case_refused_changed_byte, case_refused_other_publisher,
         case_product_running, case_system_proxy, case_error_is_reported, case_crash_reported_at_next_start]


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--injector", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--release-port", type=int, required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("cases", nargs="*")
    ARGS = parser.parse_args()
    e2e.ARGS = ARGS

    def keep_display(disp):
        ARGS.x = disp

    cases = CASES + [case for case in HELD_OUT if case.__name__ in ARGS.cases]
    return e2e.run_suite(cases, ARGS.cases, ARGS.workdir, ARGS.release_port,
                         before_case=clean_slate, on_x=keep_display, tls=tls_context("trusted"))


if __name__ == "__main__":
    sys.exit(main())
