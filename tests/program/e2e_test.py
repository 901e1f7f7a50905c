#!/usr/bin/python3
"""End-to-end: the real program under Xvfb against loopback servers.

The program is a build whose compiled-in release address is http://127.0.0.1:<release-port>/release/,
whose crash-report address points at the same server, and whose trust anchors are the test CA
in <pki>. Each case checks log lines, exit status, files left behind and the window itself.
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from Xlib import X, Xatom, display as xdisplay, protocol

ARGS = None
RESULTS = []


# ---------------------------------------------------------------- loopback servers

class Script:
    """What the release server does; the cases change it."""

    def __init__(self):
        self.installer = b""
        self.pace_seconds = 0.0
        self.installer_delay = 0.0
        self.requests = []
        self.envelopes = []
        self.lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        script = self.server.script
        with script.lock:
            script.requests.append(self.path)
        if self.path.startswith("/release/"):
            base = "%s://127.0.0.1:%d" % ("https" if self.server.tls else "http", self.server.server_address[1])
            body = json.dumps({"macM1": base + "/m1", "windows": base + "/installer.bin",
                               "macIntel": base + "/intel"}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/installer.bin":
            time.sleep(script.installer_delay)
            data = script.installer
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            steps = 50 if script.pace_seconds > 0 else 1
            step = max(1, len(data) // steps)
            try:
                for offset in range(0, len(data), step):
                    self.wfile.write(data[offset:offset + step])
                    self.wfile.flush()
                    if script.pace_seconds > 0:
                        time.sleep(script.pace_seconds / steps)
            except (BrokenPipeError, ConnectionResetError):
                pass
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with self.server.script.lock:
            self.server.script.envelopes.append((self.path, body))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """Plain http, or https with the ssl.SSLContext in `tls` (a case may swap it between requests).
    Connections are counted, and handshakes refused by a client too, not raised."""
    daemon_threads = True
    allow_reuse_address = True
    tls = None
    refused_handshakes = 0
    connections = 0

    def finish_request(self, request, client_address):
        self.connections += 1
        tls = self.tls
        if tls:
            # In the request's own thread: a client that stalls its handshake holds up no other.
            request.settimeout(30)
            try:
                request = tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                self.refused_handshakes += 1
                return
        super().finish_request(request, client_address)


class ProductListener(http.server.BaseHTTPRequestHandler):
    """Stands in for a running product on the fixed local port."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Length", "9")
        self.end_headers()
        self.wfile.write(b"not found")


def serve(handler, port, tls=None):
    server = Server(("127.0.0.1", port), handler)
    server.tls = tls
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# ---------------------------------------------------------------- X helpers

def start_xvfb():
    for n in range(140, 240):
        if os.path.exists("/tmp/.X%d-lock" % n):
            continue
        proc = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                return proc, ":%d" % n, xdisplay.Display(":%d" % n)
            except Exception:
                if proc.poll() is not None:
                    break
                time.sleep(0.05)
        proc.kill()
    raise RuntimeError("no Xvfb display could be started")


def windows_named(disp, name):
    found = []

    def walk(window):
        try:
            if window.get_wm_name() == name:
                attrs = window.get_attributes()
                if attrs.map_state == X.IsViewable:
                    found.append(window)
            for child in window.query_tree().children:
                walk(child)
        except Exception:
            pass

    walk(disp.screen().root)
    return found


def wait_for_windows(disp, count, timeout=30.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = windows_named(disp, "Kestrelpix Downloader")
        if len(found) >= count:
            return found
        time.sleep(0.1)
    return windows_named(disp, "Kestrelpix Downloader")


def close_request(disp, window):
    wm_protocols = disp.intern_atom("WM_PROTOCOLS")
    wm_delete = disp.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=window, client_type=wm_protocols,
                                         data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event)
    disp.flush()


def screenshot(display_name, path):
    subprocess.run(["import", "-display", display_name, "-window", "root", path],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return path


def colour_pixels(path, colour, fuzz):
    """Counts the pixels of an image within `fuzz` of `colour`."""
    out = subprocess.run(["convert", path, "-alpha", "off", "-fuzz", fuzz, "-fill", "black", "+opaque", colour,
                          "-fill", "white", "-opaque", colour, "-colorspace", "gray",
                          "-format", "%[fx:mean*w*h]", "info:"],
                         capture_output=True, text=True, check=False).stdout
    try:
        return int(round(float(out.strip())))
    except ValueError:
        return 0


def blue_button_pixels(path):
    """Counts pixels of the at-rest button colour in a screenshot."""
    return colour_pixels(path, "rgb(34,121,206)", "2%")


# ---------------------------------------------------------------- the program

LIVE_RUNS = []


class Run:
    def __init__(self, env, case_dir, stdout_reader_gone=False):
        """With stdout_reader_gone, standard output is a pipe whose reader has already gone."""
        self.stdout_path = os.path.join(case_dir, "stdout.log")
        self.stderr_path = os.path.join(case_dir, "stderr.log")
        if stdout_reader_gone:
            reader, stdout = os.pipe()
            os.close(reader)
        else:
            stdout = open(self.stdout_path, "wb")
        # subprocess gives the child the default SIGPIPE disposition back, as a shell would.
        self.proc = subprocess.Popen([ARGS.binary], env=env, stdin=subprocess.DEVNULL,
                                     stdout=stdout, stderr=open(self.stderr_path, "wb"))
        if stdout_reader_gone:
            os.close(stdout)
        LIVE_RUNS.append(self)

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def messages(self):
        """The log lines' messages, colour sequences and timestamps removed."""
        import re
        text = open(self.stdout_path, "rb").read().decode("utf-8", "replace")
        plain = re.sub(r"\x1b\[[0-9;]*m", "", text)
        out = []
        for line in plain.splitlines():
            match = re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (\S+): (.*)$", line)
            if not match:
                raise AssertionError("not a log line: %r" % line)
            out.append((match.group(1).strip(), match.group(2), match.group(3)))
        return out

    def stderr(self):
        return open(self.stderr_path, "rb").read().decode("utf-8", "replace")


def program_env(case_dir, display_name=None, tmpdir=None):
    home = os.path.join(case_dir, "home")
    os.makedirs(home, exist_ok=True)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "USER": "e2e",
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "TMPDIR": tmpdir or os.path.join(case_dir, "tmp"),
    }
    os.makedirs(env["TMPDIR"], exist_ok=True) if tmpdir is None else None
    if display_name:
        env["DISPLAY"] = display_name
    return env


def signed_installer(case_dir, body, name="installer"):
    script = os.path.join(case_dir, name + ".sh")
    with open(script, "w") as f:
        f.write(body)
        # Size so that the download shows several progress steps; the shell never reads past exit.
        f.write("# padding\n" * 30000)
    out = os.path.join(case_dir, name + ".bin")
    subprocess.run([ARGS.sign, script, out, os.path.join(ARGS.pki, "signer.pem"),
                    os.path.join(ARGS.pki, "signer.key")], check=True)
    return open(out, "rb").read()


INSTALLS_PRODUCT = """#!/bin/sh
dest="$XDG_DATA_HOME/Programs/Kestrelpix"
mkdir -p "$dest"
printf '#!/bin/sh\\ntouch "%s/launched"\\n' "$dest" > "$dest/Kestrelpix"
chmod 700 "$dest/Kestrelpix"
exit 0
"""


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def start_download_run(ctx, pace_seconds, stdout_reader_gone=False):
    """Serves a signed installer that installs the product, starts the program, waits for its window."""
    script = ctx["script"]
    script.installer = signed_installer(ctx["dir"], INSTALLS_PRODUCT)
    script.pace_seconds = pace_seconds
    env = program_env(ctx["dir"], ctx["display"])
    run = Run(env, ctx["dir"], stdout_reader_gone)
    windows = wait_for_windows(ctx["x"], 1)
    check(len(windows) == 1, "the window did not map")
    return env, run, windows[0]


def wait_for_message(run, text, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline and text not in open(run.stdout_path, "rb").read().decode("utf-8", "replace"):
        time.sleep(0.1)


def expect_failure_screen_then_close(ctx, run, window, shot_name):
    """The failure screen shows its button; a close request then ends the program with 0."""
    time.sleep(0.7)
    shot = screenshot(ctx["display"], os.path.join(ARGS.workdir, shot_name))
    check(blue_button_pixels(shot) > 500, "no button on the failure screen")
    close_request(ctx["x"], window)
    check(run.wait(10) == 0, "exit status")


def check_product_launched(env):
    launched = os.path.join(env["XDG_DATA_HOME"], "Programs", "Kestrelpix", "launched")
    for _ in range(50):
        if os.path.exists(launched):
            break
        time.sleep(0.1)
    check(os.path.exists(launched), "the installed product was not started")


def temp_dirs(tmp):
    return sorted(d for d in os.listdir(tmp) if d.startswith(".tmp"))


def check_successful_run_log(run, installer_suffix):
    """The log of a whole successful run: the start-up lines first, then the pipeline's in order."""
    messages = [m for _, _, m in run.messages()]
    check(messages[0].startswith("Sentry initialization took "), "first line %r" % messages[0])
    check(messages[1].startswith("Temp path is ") and messages[1].endswith(installer_suffix), messages[1])
    check(messages[2:4] == ["Installer version: 0.3.5", "Temp path set."], messages[2:4])
    expected = ["false", "URL set.", "Response received.", "Download Started", "Download Finished",
                "Setting Install state", "Installation finished.", "Temp files cleaned", "Application Launched"]
    seen = [m for m in messages if m in expected]
    check(seen == expected, "pipeline lines %r" % seen)
    return messages


# ---------------------------------------------------------------- cases

def case_full_run(ctx):
    env, run, window = start_download_run(ctx, pace_seconds=3.0)
    windows = [window]
    geometry = windows[0].get_geometry()
    check((geometry.width, geometry.height) == (700, 450), "window size %dx%d" % (geometry.width, geometry.height))
    hints = windows[0].get_full_property(ctx["x"].intern_atom("_MOTIF_WM_HINTS"), X.AnyPropertyType)
    check(hints is not None and (hints.value[0] & 2) and hints.value[2] == 0, "window asks for decorations")
    normal = windows[0].get_wm_normal_hints()
    check(normal.min_width == normal.max_width == 700 and normal.min_height == normal.max_height == 450,
          "window is resizable")
    time.sleep(1.5)
    shot = screenshot(ctx["display"], os.path.join(ARGS.workdir, "progress-screen.png"))
    status = run.wait(60)
    check(status == 0, "exit status %r, stderr %r" % (status, run.stderr()))
    messages = check_successful_run_log(run, "/new.bin")
    check(any(m.startswith("Available Space in temp_dir: ") and m.endswith(" bytes") for m in messages),
          "no free-space line")
    check(temp_dirs(env["TMPDIR"]) == [], "temporary directory left after success")
    check_product_launched(env)
    check(blue_button_pixels(shot) == 0, "a button on the progress screen")


def case_stdout_reader_gone(ctx):
    """As with `kestrelpix-installer | true`: no log line can be written, the job still gets done."""
    env, run, _ = start_download_run(ctx, pace_seconds=0.5, stdout_reader_gone=True)
    status = run.wait(60)
    check(status == 0, "exit status %r, stderr %r" % (status, run.stderr()))
    check(temp_dirs(env["TMPDIR"]) == [], "the installer did not run to its end")
    check_product_launched(env)


def case_product_running(ctx):
    listener = serve(ProductListener, 43936)
    try:
        env = program_env(ctx["dir"], ctx["display"])
        run = Run(env, ctx["dir"])
        windows = wait_for_windows(ctx["x"], 1)
        check(len(windows) == 1, "the window did not map")
        time.sleep(0.7)
        shot = screenshot(ctx["display"], os.path.join(ARGS.workdir, "product-running-screen.png"))
        check(blue_button_pixels(shot) > 500, "no button on the failure screen")
        started = time.time()
        close_request(ctx["x"], windows[0])
        status = run.wait(10)
        check(status == 0, "exit status %r after a close request" % status)
        check(time.time() - started < 5, "closing took too long")
        check(ctx["script"].requests == [], "the release endpoint was asked: %r" % ctx["script"].requests)
        messages = [m for _, _, m in run.messages()]
        check("URL set." not in messages, "the pipeline ran")
        dirs = temp_dirs(env["TMPDIR"])
        check(len(dirs) == 1, "temporary directories %r" % dirs)
        check(os.path.getsize(os.path.join(env["TMPDIR"], dirs[0], "new.bin")) == 0, "new.bin not empty")
    finally:
        listener.shutdown()
        listener.server_close()


def case_two_instances(ctx):
    listener = serve(ProductListener, 43936)
    try:
        tmp = os.path.join(ctx["dir"], "shared-tmp")
        os.makedirs(tmp)
        runs = []
        for n in range(2):
            sub = os.path.join(ctx["dir"], "run%d" % n)
            os.makedirs(sub)
            runs.append(Run(program_env(sub, ctx["display"], tmpdir=tmp), sub))
        windows = wait_for_windows(ctx["x"], 2)
        check(len(windows) == 2, "%d windows" % len(windows))
        for window in windows:
            close_request(ctx["x"], window)
        check([r.wait(10) for r in runs] == [0, 0], "exit statuses")
        dirs = temp_dirs(tmp)
        check(len(dirs) == 2, "temporary directories %r" % dirs)
    finally:
        listener.shutdown()
        listener.server_close()


def case_unwritable_temp(ctx):
    blocker = os.path.join(ctx["dir"], "not-a-directory")
    open(blocker, "w").close()
    env = program_env(ctx["dir"], ctx["display"], tmpdir=blocker)
    run = Run(env, ctx["dir"])
    status = run.wait(20)
    check(status == 1, "exit status %r" % status)
    lines = run.stderr().splitlines()
    check(len(lines) == 1 and lines[0].startswith("Error: "), "stderr %r" % lines)
    check(windows_named(ctx["x"], "Kestrelpix Downloader") == [], "a window opened")


def case_close_mid_download(ctx):
    env, run, window = start_download_run(ctx, pace_seconds=60.0)
    wait_for_message(run, "Download Started")
    time.sleep(0.5)
    started = time.time()
    close_request(ctx["x"], window)
    status = run.wait(10)
    check(status == 0, "exit status %r" % status)
    check(time.time() - started < 5, "closing mid-download took too long")
    messages = [m for _, _, m in run.messages()]
    check("Application Launched" not in messages and "Download Finished" not in messages, "ran on: %r" % messages)
    check(len(temp_dirs(env["TMPDIR"])) == 1, "the temporary directory should stay")


def case_refused_installer(ctx):
    script = ctx["script"]
    script.installer = b"<html>404 - this is not an installer</html>\n"
    script.pace_seconds = 0
    env = program_env(ctx["dir"], ctx["display"])
    marker = os.path.join(ctx["dir"], "ran")
    run = Run(env, ctx["dir"])
    windows = wait_for_windows(ctx["x"], 1)
    check(len(windows) == 1, "the window did not map")
    wait_for_message(run, "Setting Install state")
    expect_failure_screen_then_close(ctx, run, windows[0], "refused-installer-screen.png")
    messages = [m for _, _, m in run.messages()]
    check("Installation finished." not in messages, "an unsigned file ran")
    reasons = [m for level, target, m in run.messages() if (level, target) == ("DEBUG", "kestrelpix_installer::download")]
    check(any(m.startswith("Installer refused: no signature") for m in reasons), "no reason logged: %r" % reasons)
    check(not os.path.exists(marker), "an unsigned file ran")
    check(len(temp_dirs(env["TMPDIR"])) == 1, "the temporary directory should stay after a failure")


def case_error_is_reported(ctx):
    """An ERROR event reaches the crash-report service with the machine and user tags."""
    script = ctx["script"]
    script.installer = b"x" * 1000
    script.installer_delay = 2.0
    env = program_env(ctx["dir"], ctx["display"])
    run = Run(env, ctx["dir"])
    windows = wait_for_windows(ctx["x"], 1)
    check(len(windows) == 1, "the window did not map")
    wait_for_message(run, "URL set.")
    # While the download request waits, put a directory where the installer file must go.
    dirs = temp_dirs(env["TMPDIR"])
    check(len(dirs) == 1, "temporary directories %r" % dirs)
    installer = os.path.join(env["TMPDIR"], dirs[0], "new.bin")
    os.remove(installer)
    os.mkdir(installer)
    wait_for_message(run, "Couldn't create the file in temp_dir")
    expect_failure_screen_then_close(ctx, run, windows[0], "error-screen.png")
    levels = [(level, message) for level, _, message in run.messages()]
    check(("ERROR", "Couldn't create the file in temp_dir") in levels, "no ERROR line")
    with script.lock:
        envelopes = list(script.envelopes)
    check([path for path, _ in envelopes] == ["/api/13/envelope/"], "envelopes sent to %r" % envelopes)
    lines = envelopes[0][1].split(b"\n")
    event = json.loads(lines[2])
    check(event["exception"]["values"][0]["value"] == "Couldn't create the file in temp_dir", "exception value")
    check(event["level"] == "error", "level")
    check(list(event["tags"].keys()) == ["OS", "ARCH", "RAM", "User", "Version", "CPU"]
          if isinstance(event["tags"], dict) else False, "tags %r" % event.get("tags"))
    check(event["tags"]["Version"] == "0.3.5" and event["tags"]["User"] == "e2e", "tag values")
    check(event["user"]["id"] == "e2e", "user id")
    crumbs = [c["message"] for c in event.get("breadcrumbs", {}).get("values", [])]
    check("URL set." in crumbs, "breadcrumbs %r" % crumbs)


CASES = [case_full_run, case_product_running, case_two_instances, case_unwritable_temp,
         case_close_mid_download, case_refused_installer, case_error_is_reported, case_stdout_reader_gone]


def run_suite(cases, selected, workdir, release_port, before_case=None, on_x=None, tls=None):
    """Runs the cases on a fresh Xvfb display against the loopback release server (https with the
    ssl.SSLContext `tls`); each case gets a folder of its own under `workdir`. Returns the exit
    status: 1 when a case failed."""
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    xvfb, display_name, disp = start_xvfb()
    if on_x:
        on_x(disp)
    script = Script()
    server = serve(Handler, release_port, tls)
    server.script = script
    passed = failed = 0
    try:
        for case in cases:
            if selected and case.__name__ not in selected:
                continue
            case_dir = os.path.join(workdir, case.__name__)
            os.makedirs(case_dir)
            with script.lock:
                script.requests.clear()
                script.envelopes.clear()
            script.installer_delay = 0.0
            server.tls = tls
            server.refused_handshakes = server.connections = 0
            if before_case:
                before_case()
            ctx = {"dir": case_dir, "display": display_name, "x": disp, "script": script, "server": server}
            try:
                case(ctx)
                passed += 1
                print("ok   %s" % case.__name__, flush=True)
            except Exception:
                failed += 1
                print("FAIL %s\n%s" % (case.__name__, traceback.format_exc()), flush=True)
                for base, _, files in os.walk(case_dir):
                    for name in sorted(files):
                        if name.endswith(".log"):
                            path = os.path.join(base, name)
                            print("--- %s\n%s" % (path, open(path, "rb").read().decode("utf-8", "replace")[-3000:]))
            finally:
                # A failed case must not leave its program running into the next one.
                for run in LIVE_RUNS:
                    if run.proc.poll() is None:
                        run.proc.kill()
                        run.proc.wait()
                LIVE_RUNS.clear()
    finally:
        server.shutdown()
        xvfb.send_signal(signal.SIGTERM)
        xvfb.wait()
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


def make_motif_atom(disp):
    # SDL sets the borderless hint only when a window manager has made this atom; make it, as
    # a window manager would, so the hint can be checked.
    disp.intern_atom("_MOTIF_WM_HINTS")
    disp.flush()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--release-port", type=int, required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--sign", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("cases", nargs="*")
    ARGS = parser.parse_args()
    return run_suite(CASES, ARGS.cases, ARGS.workdir, ARGS.release_port, on_x=make_motif_atom)


if __name__ == "__main__":
    sys.exit(main())
