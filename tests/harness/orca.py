"""A private desktop session with a real screen reader already running in it, as a blind user's
desktop has: an Xvfb display, a window manager (metacity), a session bus with the accessibility
bus it starts on demand, speech-dispatcher with espeak-ng into ALSA's null device, and Orca
writing its debug log, whose "SPEECH OUTPUT" lines are what it says.

Orca runs once per user (a second one refuses to start, and --replace would end every other one
of the user), so each session takes a user id of its own from a small pool, claimed with a lock
file, and runs every process of the session (the programs under test too) as that user: suites
on one machine never meet. Without root the session runs as the current user, one at a time."""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import tty

from .display import Display

POOL_BASE = 64100  # user ids 64100..64115: no account, nothing else runs as them
POOL_SIZE = 16
LOCK_DIR = "/tmp"
# "SPEECH OUTPUT: 'text'", then perhaps a voice's name or its settings.
_SPOKEN = re.compile(r"SPEECH OUTPUT: '(.*)'(?: voice=\S+)?(?: ?\{.*\})?[ \t]*$", re.MULTILINE)


def _claim_user():
    """(uid, lock file) of a free pool slot, or the current user's, waiting for it if need be."""
    if os.getuid() != 0:
        lock = open(os.path.join(LOCK_DIR, "kestrelpix-orca-%d.lock" % os.getuid()), "w")
        fcntl.flock(lock, fcntl.LOCK_EX)  # one session of this user at a time
        return os.getuid(), lock
    deadline = time.monotonic() + 600
    while True:
        for slot in range(POOL_SIZE):
            lock = open(os.path.join(LOCK_DIR, "kestrelpix-orca-slot-%d.lock" % slot), "w")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                lock.close()
                continue
            uid = POOL_BASE + slot
            _end_processes_of(uid)  # what a killed earlier session of this slot left behind
            return uid, lock
        if time.monotonic() > deadline:
            raise RuntimeError("no free user for an Orca session")
        time.sleep(1)


def _end_processes_of(uid):
    """Ends the processes of a pool user, by id: only the session holding the user's lock runs
    as it, and what its bus and Orca started on demand (the accessibility bus, speech-dispatcher)
    is found only this way."""
    if uid < POOL_BASE or uid >= POOL_BASE + POOL_SIZE:
        return
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.stat("/proc/" + entry).st_uid == uid:
                os.kill(int(entry), signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError):
            pass


class OrcaSession:
    """The session, Orca started in it first; close() (or `with`) ends every process of it."""

    def __init__(self, workdir, size="1600x1024x24", orca_settings=None):
        self.uid, self._lock = _claim_user()
        self.dir = tempfile.mkdtemp(prefix="orca-session-", dir=workdir)
        self.home = os.path.join(self.dir, "home")
        self.log_path = os.path.join(self.dir, "orca-debug.log")
        self._procs = []
        self.display = None
        try:
            self._prepare_home(orca_settings or {})
            self.display = Display(size)
            self.env = self._session_env()
            self._start_bus()
            self._start_window_manager()
            self._start_orca()
        except BaseException:
            self.close()
            raise

    # --- the session's parts ---

    def _prepare_home(self, orca_settings):
        config = os.path.join(self.home, ".config")
        runtime = os.path.join(self.dir, "runtime")
        for folder in (config, os.path.join(self.home, ".local", "share", "orca"), os.path.join(self.home, ".cache"),
                       os.path.join(config, "speech-dispatcher"), runtime):
            os.makedirs(folder, exist_ok=True)
        os.chmod(runtime, 0o700)
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write("pcm.!default { type null }\n")
        with open(os.path.join(config, "speech-dispatcher", "speechd.conf"), "w") as f:
            f.write('AudioOutputMethod "alsa"\n'
                    'AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"\n'
                    'DefaultModule espeak-ng\n'
                    'LanguageDefaultModule "en" "espeak-ng"\n'
                    'DefaultLanguage "en"\n'
                    'Timeout 0\n')
        if orca_settings:
            import json
            with open(os.path.join(self.home, ".local", "share", "orca", "user-settings.conf"), "w") as f:
                json.dump({"general": orca_settings, "profiles": {"default": {"profile": ["Default", "default"]}},
                           "pronunciations": {}, "keybindings": {}}, f)
        if self.uid != os.getuid():
            # The pool's users have no account; D-Bus and GLib look theirs up, and find it here.
            with open(os.path.join(self.dir, "passwd"), "w") as f:
                f.write("root:x:0:0:root:/root:/bin/sh\norca-session:x:%d:%d:Orca session:%s:/bin/sh\n"
                        % (self.uid, self.uid, self.home))
            with open(os.path.join(self.dir, "group"), "w") as f:
                f.write("root:x:0:\norca-session:x:%d:\n" % self.uid)
        for base, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                os.lchown(os.path.join(base, name), self.uid, self.uid)
        os.chown(self.dir, self.uid, self.uid)

    def _session_env(self):
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.home,
            "USER": "orca-session",
            "LANG": "C.UTF-8",
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "runtime"),
            "XDG_SESSION_TYPE": "x11",
            "DISPLAY": self.display.name,
            "GSETTINGS_BACKEND": "memory",
        }
        if self.uid != os.getuid():
            env.update({"LD_PRELOAD": "libnss_wrapper.so", "NSS_WRAPPER_PASSWD": os.path.join(self.dir, "passwd"),
                        "NSS_WRAPPER_GROUP": os.path.join(self.dir, "group")})
        return env

    def start(self, command, env=None, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=None):
        """A process of the session, as its user, in its environment (plus `env`)."""
        full = dict(self.env)
        full.update(env or {})
        kwargs = {}
        if os.getuid() == 0:
            kwargs = {"user": self.uid, "group": self.uid, "extra_groups": []}
        proc = subprocess.Popen(command, env=full, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                cwd=cwd or self.home, start_new_session=True, **kwargs)
        self._procs.append(proc)
        return proc

    def _start_bus(self):
        bus = self.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise RuntimeError("dbus-daemon gave no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _start_window_manager(self):
        log = os.path.join(self.dir, "metacity.log")
        wm = self.start(["metacity", "--replace", "--compositor=none"], stdout=open(log, "w"), stderr=subprocess.STDOUT)
        # A window manager says it is there through _NET_SUPPORTING_WM_CHECK on the root window.
        x = self.display.x
        atom = x.intern_atom("_NET_SUPPORTING_WM_CHECK")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if x.screen().root.get_full_property(atom, 0) is not None:
                return
            if wm.poll() is not None:
                break
            time.sleep(0.1)
        with open(log) as f:
            raise RuntimeError("metacity did not start (status %r): %s" % (wm.poll(), f.read()[-2000:]))

    def _start_orca(self):
        # Orca writes its debug log through a buffer that a regular file fills 8 kB at a time; a
        # terminal gets every line as it is written, so the log is a pseudo-terminal's, copied
        # from its other end.
        self._log = []
        self._log_lock = threading.Lock()
        master, slave = os.openpty()
        tty.setraw(slave)
        terminal = os.ttyname(slave)
        os.chown(terminal, self.uid, self.uid)
        self._log_reader = threading.Thread(target=self._copy_log, args=(master,), daemon=True)
        self._log_reader.start()
        self.orca = self.start(["orca", "--debug-file=" + terminal],
                               stdout=open(os.path.join(self.dir, "orca.out"), "w"), stderr=subprocess.STDOUT)
        # Kept open while Orca runs: with no end open a terminal's reads fail, and the copy ends.
        self._log_terminal = slave
        if not self.wait_for_log("ORCA: Starting ATSPI registry.", 60):
            raise RuntimeError("Orca did not start: %s" % self.log_tail())
        # Its own greeting is said before it listens; what comes later is the programs'.
        if self.wait_said(lambda said: "Screen reader on." in said, 30) is None:
            raise RuntimeError("Orca did not speak: %s" % self.log_tail())

    def _copy_log(self, master):
        with open(self.log_path, "wb") as out:
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # every writer has gone
                    break
                if not chunk:
                    break
                out.write(chunk)
                out.flush()
                with self._log_lock:
                    self._log.append(chunk.decode("utf-8", "replace"))
        os.close(master)

    # --- what Orca said and did ---

    def log_text(self):
        with self._log_lock:
            if len(self._log) > 1:
                self._log[:] = ["".join(self._log)]
            return self._log[0] if self._log else ""

    def log_tail(self, chars=4000):
        return self.log_text()[-chars:]

    def mark(self):
        """A place in the log: said(since=mark) gives only what came after it."""
        return len(self.log_text())

    def said(self, since=0):
        """Every utterance, in order, from `since` on."""
        return [m.group(1) for m in _SPOKEN.finditer(self.log_text()[since:])]

    def wait_for_log(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log_text():
                return True
            if self.orca.poll() is not None:
                return False
            time.sleep(0.1)
        return text in self.log_text()

    def wait_said(self, predicate, timeout, since=0):
        """The utterances once `predicate(utterances)` holds, else None after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            said = self.said(since)
            if predicate(said):
                return said
            if time.monotonic() > deadline or self.orca.poll() is not None:
                return None
            time.sleep(0.2)

    def key(self, name):
        """A key pressed and released on the focused window (XTEST, as a user's keyboard)."""
        subprocess.run(["xdotool", "key", name], env=dict(os.environ, DISPLAY=self.display.name),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=30)

    def close(self):
        for proc in reversed(self._procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for proc in reversed(self._procs):
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        # What the bus started on demand (the accessibility bus, speech-dispatcher) lives on in
        # process groups of its own.
        _end_processes_of(self.uid)
        if getattr(self, "_log_terminal", None) is not None:
            os.close(self._log_terminal)
            self._log_terminal = None
            self._log_reader.join(10)
        if self.display is not None:
            self.display.close()
        if self._lock is not None:
            self._lock.close()
            self._lock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
