"""Runs of the program under test: its environment, its process, its log."""
import os
import re
import subprocess
import time
from datetime import datetime

from . import pki

_ANSI = re.compile(r"\x1b\[[0-9;]*m")
_LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z (TRACE|DEBUG| INFO| WARN|ERROR) (\S+): (.*)$")


# A Linux installer's script: it "installs" the product, a script that notes its launch in the
# product's folder (launched), and ends with 0.
INSTALLS_PRODUCT = """#!/bin/sh
dest="$XDG_DATA_HOME/Programs/Kestrelpix"
mkdir -p "$dest"
printf '#!/bin/sh\\ntouch "%s/launched"\\n' "$dest" > "$dest/Kestrelpix"
chmod 700 "$dest/Kestrelpix"
exit 0
"""


def linux_env(run_dir, display=None, tmpdir=None, user="e2e"):
    """A private home under `run_dir` (and a temporary folder, unless `tmpdir` names one), so a
    run installs nothing into the real home and leaves all it writes where a test can look."""
    home = os.path.join(run_dir, "home")
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "USER": user,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "TMPDIR": tmpdir or os.path.join(run_dir, "tmp"),
    }
    os.makedirs(env["XDG_DATA_HOME"], exist_ok=True)
    if tmpdir is None:
        os.makedirs(env["TMPDIR"], exist_ok=True)
    if display:
        env["DISPLAY"] = display
    return env


class Run:
    """One start of the program (`command`, e.g. [binary] or ["wine", exe]) with its standard
    output and error in files under `run_dir`. With stdout_reader_gone, standard output is a pipe
    whose reader has already gone."""

    def __init__(self, command, env, run_dir, stdout_reader_gone=False):
        self.dir = run_dir
        self.stdout_path = os.path.join(run_dir, "stdout.log")
        self.stderr_path = os.path.join(run_dir, "stderr.log")
        if stdout_reader_gone:
            reader, stdout = os.pipe()
            os.close(reader)
        else:
            stdout = open(self.stdout_path, "wb")
        with open(self.stderr_path, "wb") as stderr:
            # subprocess gives the child the default SIGPIPE disposition back, as a shell would.
            self.proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
        if stdout_reader_gone:
            os.close(stdout)
        else:
            stdout.close()

    @property
    def pid(self):
        return self.proc.pid

    def wait(self, timeout):
        """The exit status, or None when the program had to be killed after `timeout` seconds."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def log_text(self):
        try:
            with open(self.stdout_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def messages(self):
        """(level, target, message) of every log line; anything that is not a log line fails."""
        out = []
        for line in _ANSI.sub("", self.log_text()).splitlines():
            match = _LOG_LINE.match(line)
            if not match:
                raise AssertionError("not a log line: %r" % line)
            out.append((match.group(2).strip(), match.group(3), match.group(4)))
        return out

    def message_times(self):
        """message -> time (seconds since the epoch) of its first log line; other lines are skipped."""
        times = {}
        for line in _ANSI.sub("", self.log_text()).splitlines():
            match = _LOG_LINE.match(line)
            if match and match.group(4) not in times:
                times[match.group(4)] = datetime.fromisoformat(match.group(1) + "+00:00").timestamp()
        return times

    def wait_for_message(self, text, timeout=20.0):
        """Whether `text` shows up in the log within `timeout` seconds."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.log_text():
                return True
            time.sleep(0.1)
        return text in self.log_text()


def wait_until(predicate, timeout, interval=0.1):
    """Whether `predicate()` became true within `timeout` seconds."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return bool(predicate())


def temp_dirs(folder):
    """The program's private temporary directories in `folder`."""
    if not os.path.isdir(folder):
        return []
    return sorted(d for d in os.listdir(folder) if d.startswith(".tmp"))


def check_successful_run_log(run, installer_suffix):
    """The log of a whole successful run: the start-up lines first, then the pipeline's in order.
    Returns the messages."""
    messages = [m for _, _, m in run.messages()]
    assert messages[0].startswith("Sentry initialization took "), "first line %r" % messages[0]
    assert messages[1].startswith("Temp path is ") and messages[1].endswith(installer_suffix), messages[1]
    assert messages[2:4] == ["Installer version: 0.3.5", "Temp path set."], messages[2:4]
    expected = ["false", "URL set.", "Response received.", "Download Started", "Download Finished",
                "Setting Install state", "Installation finished.", "Temp files cleaned", "Application Launched"]
    seen = [m for m in messages if m in expected]
    assert seen == expected, "pipeline lines %r" % seen
    return messages


class Runs:
    """The runs a test starts; kill_all() makes sure none outlives it."""

    def __init__(self):
        self._runs = []

    def start(self, command, env, run_dir, **kwargs):
        run = Run(command, env, run_dir, **kwargs)
        self._runs.append(run)
        return run

    def kill_all(self):
        for run in self._runs:
            run.kill()
        self._runs.clear()


def sign_installer(pki_folder, source, out):
    """Appends a CMS signature by the test signer in `pki_folder` to `source`, as `out` (Linux)."""
    return pki.append_signature(source, out, os.path.join(pki_folder, "signer.pem"),
                                os.path.join(pki_folder, "signer.key"))


class FakeBrowser:
    """An `xdg-open` in `folder` that notes each address it is given instead of opening it; put
    the folder first on the program's search path."""

    def __init__(self, folder):
        self.folder = folder
        self.log = os.path.join(folder, "opened.txt")
        opener = os.path.join(folder, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.log)
        os.chmod(opener, 0o755)

    def opened(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()
