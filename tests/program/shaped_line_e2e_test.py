"""End-to-end on shaped lines: the real program against a release service whose installer comes as
users' lines deliver it (tests/harness/shaped.py): slow after a fast start, silent half-way,
reset, late, pausing, through a proxy. The same cases run on both systems: the Linux program
(--binary) under Xvfb, or the Windows .exe (--exe) under Wine, as e2e_test.py and
wine_e2e_test.py start them, with their options.

What a user sees is watched from the X server (tests/harness/window_watch.py): the progress
bar's pixels four times a second and the failure screen's button. Each CTest entry runs some of
these cases in a network namespace of its own (shaped_line.cmake), so the long, idle cases of
both systems overlap although every build has one compiled-in release port.

Each case appends its figures (how long the job took, the longest time the bar stood still,
when a silent body ended) to figures.txt in the work folder."""
import os
import shutil
import ssl
import tempfile
import time

import pytest

from harness import pki
from harness.program import INSTALLS_PRODUCT, check_successful_run_log, linux_env, sign_installer, temp_dirs, wait_until
from harness.shaped import ForwardProxy, Shape, ShapedService
from harness.wine import Prefix
from harness.window_watch import WindowWatch

MIB = 1024 * 1024
# A real installer's size: long enough at a user's rate to outlast every connect limit.
INSTALLER_SIZE = 4_500_000
# The rate of an ordinary slow line, in bytes per second.
SLOW_RATE = 56_000
# Progress must reach the window at least once a second while bytes flow: the bar may be seen
# still (the same pixels look after look, four looks a second) for a second at the most.
STILL_LIMIT = 1.0
# The download's limit without a byte, and how far from it a silent body may end.
SILENCE_LIMIT, SILENCE_MARGIN = 60.0, 10.0
TARGET_NET = "kestrelpix_installer::net"

def proxy_port(options):
    return options.release_port + 1


# ---------------------------------------------------------------- the two systems

class System:
    """A system's program and its installer (INSTALLER_SIZE, signed), made in `workdir`."""

    def __init__(self, options, workdir):
        self.options = options
        folder = os.path.join(workdir, "installer")
        os.makedirs(folder)
        with open(self.signed_installer(folder), "rb") as f:
            self.installer = f.read()


class LinuxSystem(System):
    """The Linux program of --binary; libcurl makes a connection for each request."""

    name = "linux"
    reuses_lookup_connection = False
    log_suffix = "/new.bin"

    def signed_installer(self, folder):
        script = os.path.join(folder, "installer.sh")
        with open(script, "w") as f:
            f.write(INSTALLS_PRODUCT)
            line = "# padding the installer to a real one's size; the shell never reads past exit\n"
            f.write(line * (INSTALLER_SIZE // len(line)))
        return sign_installer(self.options.pki, script, os.path.join(folder, "installer.bin"))

    def start(self, case, proxy=None):
        env = linux_env(case.dir, case.display.name)
        if proxy:
            env["http_proxy"] = "http://localhost:%d" % proxy.server_address[1]
        return case.runs.start([self.options.binary], env, case.dir), env

    def window_timeout(self):
        return 30.0

    def product_launched(self, env):
        return os.path.exists(os.path.join(env["XDG_DATA_HOME"], "Programs", "Kestrelpix", "launched"))

    def temp_dirs(self, env):
        return temp_dirs(env["TMPDIR"])

    def keep_reports(self, folder):
        return []

    def close(self):
        pass


class WindowsSystem(System):
    """The Windows program of --exe in a Wine prefix of the session's own; WinHTTP keeps the
    lookup's connection for the download (as Windows does). Its proxy comes from the Internet
    Options, named otherwise than the servers (Wine 8 sends a plain GET to a proxy whose host
    name is the target's)."""

    name = "windows"
    reuses_lookup_connection = True
    log_suffix = "\\new.bin"

    def __init__(self, options, workdir):
        super().__init__(options, workdir)
        self.prefix = Prefix.create(tempfile.mkdtemp(prefix="kp-wine-shaped."),
                                    trusted_roots=[os.path.join(options.pki, "tls-trusted-ca.pem")],
                                    root_installer=options.trust_tool)

    def start(self, case, proxy=None):
        self.prefix.set_system_proxy("localhost:%d" % proxy.server_address[1] if proxy else None, case.display.name)
        for d in self.temp_dirs(None):
            shutil.rmtree(os.path.join(self.prefix.temp_folder, d), ignore_errors=True)
        shutil.rmtree(self.product_folder, ignore_errors=True)
        return case.runs.start(["wine", self.options.exe], self.prefix.env(case.display.name), case.dir), None

    def signed_installer(self, folder):
        unsigned = os.path.join(folder, "installer-unsigned.exe")
        shutil.copy(self.options.installer, unsigned)
        with open(unsigned, "ab") as f:  # beyond its sections, which the signature's digest covers
            f.write(os.urandom(max(0, INSTALLER_SIZE - os.path.getsize(unsigned))))
        pem, key = (os.path.join(self.options.pki, name) for name in ("signer.pem", "signer.key"))
        return pki.authenticode(unsigned, os.path.join(folder, "installer.exe"), pem, key, description="Kestrelpix")

    @property
    def product_folder(self):
        return os.path.join(self.prefix.local_data, "Programs", "Kestrelpix")

    def window_timeout(self):
        return 60.0

    def product_launched(self, env):
        return os.path.exists(os.path.join(self.product_folder, "launched.log"))

    def temp_dirs(self, env):
        return temp_dirs(self.prefix.temp_folder)

    def keep_reports(self, folder):
        """Copies the crash reports waiting in the program's outbox to `folder`; their names."""
        outbox = os.path.join(self.prefix.local_data, "kestrelpix-installer", "outbox")
        reports = [os.path.join(base, f) for base, _, files in os.walk(outbox) for f in files]
        for report in reports:
            shutil.copy(report, folder)
        return [os.path.basename(r) for r in reports]

    def close(self):
        self.prefix.close()


@pytest.fixture(scope="session")
def system(pytestconfig, options, workdir):
    made = (WindowsSystem if pytestconfig.getoption("exe") else LinuxSystem)(options, workdir)
    yield made
    made.close()


@pytest.fixture(scope="session")
def release_tls(pytestconfig, options):
    """The Windows program's addresses are https, from the test CA that its prefix trusts."""
    if not pytestconfig.getoption("exe"):
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(options.pki, "tls-trusted-server.pem"),
                            os.path.join(options.pki, "tls-trusted-server.key"))
    return context


@pytest.fixture(scope="session")
def release(options, release_tls):
    with ShapedService(options.release_port, release_tls) as service:
        yield service


@pytest.fixture
def proxy(options):
    with ForwardProxy(proxy_port(options)) as p:
        yield p


def note_figures(workdir, system, case, text):
    with open(os.path.join(workdir, "figures.txt"), "a") as f:
        f.write("%s %s: %s\n" % (system.name, case.dir.rsplit(os.sep, 1)[-1], text))


# ---------------------------------------------------------------- a run on a shaped line

class ShapedRun:
    """The program started against `shape`, its window watched from the moment it maps."""

    def __init__(self, case, system, shape, proxy=None):
        self.case, self.system = case, system
        case.release.shape = shape
        case.script.installer = system.installer
        self.started = time.monotonic()
        self.run, self.env = system.start(case, proxy)
        windows = case.display.wait_for_windows(1, timeout=system.window_timeout())
        assert len(windows) == 1, "the window did not map; stderr %r" % self.run.stderr()[-2000:]
        self.window = windows[0]
        self.watch = WindowWatch(case.display.name)
        self.watch.start()

    def end(self, timeout):
        """Waits until the program ends or shows the failure screen: ("exit", status) or
        ("failure screen", when), or ("running", None) after `timeout`."""
        seen = self.watch.wait_for_failure_screen(timeout, ended=lambda: self.run.proc.poll() is not None)
        if self.run.proc.poll() is not None:
            return "exit", self.run.wait(5)
        return ("failure screen", seen) if seen is not None else ("running", None)

    def close_window(self):
        """A close request to the window (as found now: Wine may have made a new X window for it)."""
        for window in self.case.display.windows_named() or [self.window]:
            self.case.display.close_request(window)
        return self.run.wait(30)

    def stop_watching(self):
        """Stops looking at the window; what was seen is kept in the case's folder (bar.txt)."""
        self.watch.stop()
        self.watch.save(os.path.join(self.case.dir, "bar.txt"), self.started)

    def installer_deliveries(self):
        return self.case.release.deliveries()

    def connections_of(self, path):
        return [c for c, p in self.case.release.requests() if p == path]

    def net_debug(self, prefix):
        """The messages of the program's DEBUG lines from the network layer that start with `prefix`."""
        return [m for level, target, m in self.run.messages() if (level, target) == ("DEBUG", TARGET_NET)
                and m.startswith(prefix)]

    def story(self):
        """What happened, for a failure message."""
        return "deliveries: %s; requests %r; bar %d columns, %d looks failed (%s); exit status %r; crash reports %r" % (
            "; ".join(d.summary() for d in self.installer_deliveries()), self.case.release.requests(),
            self.watch.fill_columns(), self.watch.errors, self.watch.error, self.run.proc.poll(),
            self.system.keep_reports(self.case.dir))


@pytest.fixture
def shaped(case, system):
    made = []

    def start(shape, proxy=None):
        made.append(ShapedRun(case, system, shape, proxy))
        return made[-1]
    yield start
    for r in made:
        r.stop_watching()


def check_job_done(r, outcome):
    """The program ended by itself with 0 after a whole successful job."""
    assert outcome == ("exit", 0), "%r; %s" % (outcome, r.story())
    check_successful_run_log(r.run, r.system.log_suffix)
    assert wait_until(lambda: r.system.product_launched(r.env), 20), "the installed product was not started"
    assert r.system.temp_dirs(r.env) == [], "temporary directory left after success"


def bytes_before_failure(r):
    """N of each DEBUG line "Body read failed after N bytes: <reason>" that has a reason."""
    counts = []
    for message in r.net_debug("Body read failed after "):
        number, _, reason = message[len("Body read failed after "):].partition(" bytes: ")
        if number.isdigit() and reason.strip():
            counts.append(int(number))
    return counts


# ---------------------------------------------------------------- cases

# (bytes per second after the fast part, how many bytes come at that rate, the least the
# download takes from the request to its last byte)
SLOW_PARTS = {
    "56kBps": (SLOW_RATE, INSTALLER_SIZE - INSTALLER_SIZE // 2, 30.0),
    "16kBps": (16_000, 16_000 * 15, 14.0),  # the slowest line the bar must follow, for 15 s
}


@pytest.mark.parametrize("line", list(SLOW_PARTS))
def test_slow_after_a_fast_start(case, system, shaped, workdir, line):
    """A real installer from the host that served the release record, at full speed and then
    slow: the first half and then 56 kB/s (about 40 s in all), or all but 240 kB and then the
    slowest rate the bar must follow. The whole job succeeds, over the lookup's connection where
    the system keeps it, and while the slow part flows the bar moves at least once a second."""
    rate, slow_bytes, least = SLOW_PARTS[line]
    r = shaped(Shape(fast_prefix=INSTALLER_SIZE - slow_bytes, rate=rate))
    outcome = r.end(180)
    r.stop_watching()
    deliveries = r.installer_deliveries()
    assert len(deliveries) == 1, "installer requests: %s" % r.story()
    d = deliveries[0]
    note_figures(workdir, system, case, "%s; outcome %r" % (d.summary(), outcome))
    lookup, installer = r.connections_of("/release/"), r.connections_of("/installer.bin")
    if system.reuses_lookup_connection:
        assert lookup == installer == [d.connection], "the installer did not come over the lookup's connection: %s" % \
            r.story()
    check_job_done(r, outcome)
    assert d.end == "complete" and d.last_byte - d.requested >= least, "the download was not slow: %s" % d.summary()

    # While the slow part flows (from two seconds after it began, once the fast part has been
    # taken from the sockets' buffers, to its last byte).
    spans = d.flowing(d.prefix_sent + 2.0, d.last_byte)
    flowing = sum(b - a for a, b in spans)
    longest, where = r.watch.longest_still(spans)
    between = r.watch.longest_between_moves(spans)
    moves = r.watch.fill_moves(d.prefix_sent + 2.0, d.last_byte)
    note_figures(workdir, system, case, "job %.1f s (request to last byte), bar moved %d times in %.1f s of flow; "
                 "seen still at most %.2f s%s, at most %.2f s between two looks that saw it move" % (
                     d.last_byte - d.requested, len(moves), flowing, longest,
                     "" if where is None else " (from %.1f s after the request)" % (where[0] - d.requested), between))
    assert flowing > least - 5.0, "the slow part flowed only %.1f s: %s" % (flowing, d.summary())
    assert longest <= STILL_LIMIT, "the bar stood still %.2f s (from %.1f s after the request) while bytes flowed" % (
        longest, where[0] - d.requested)


def test_silent_body(case, system, shaped, workdir):
    """A body that goes silent after 1 MiB, the connection held open: the program gives up when
    the download's limit without a byte has passed since the last byte (not sooner), shows the
    internet-connection screen, does not ask again (a failed body read is final), and says why
    at DEBUG."""
    r = shaped(Shape(silent_after=MIB))
    outcome = r.end(SILENCE_LIMIT + 60)
    r.stop_watching()
    deliveries = r.installer_deliveries()
    assert len(deliveries) == 1, "installer requests: %s" % r.story()
    d = deliveries[0]
    assert outcome[0] == "failure screen", "%r; %s" % (outcome, r.story())
    after = outcome[1] - d.last_byte
    closed = (d.ended - d.last_byte) if d.end == "silent" else None
    note_figures(workdir, system, case, "failure screen %.1f s after the last byte; the connection closed by the "
                 "program %s s after it; %s" % (after, None if closed is None else round(closed, 1), d.summary()))
    assert d.sent == MIB and d.last_byte - d.requested < 10, "the first MiB did not go out at once: %s" % d.summary()
    assert abs(after - SILENCE_LIMIT) <= SILENCE_MARGIN, \
        "the silent body ended %.1f s after its last byte, not %.0f" % (after, SILENCE_LIMIT)
    time.sleep(1.0)
    assert r.close_window() == 0, "exit status after a close request"
    assert len(r.connections_of("/installer.bin")) == 1, "a failed body read was retried: %s" % r.story()
    # The bytes the program had taken: the whole MiB, less what a read still waiting for more held.
    counts = bytes_before_failure(r)
    assert len(counts) == 1 and MIB - 64 * 1024 <= counts[0] <= MIB, \
        "reasons for the failed body read at DEBUG: %r" % r.net_debug("")


@pytest.mark.parametrize("where", ["mid-body", "before-response"])
def test_reset(case, system, shaped, workdir, where):
    """A connection reset mid-body is a failed body read: the internet-connection screen at once,
    no second request. One reset before any byte of the response is a failed request, which is
    retried; the retry's first byte then comes 20 s late (more than the connect limit, less than
    the one without a byte) and the job succeeds. Either way the reason is logged at DEBUG."""
    if where == "mid-body":
        reset_at = MIB + 500_000
        r = shaped(Shape(fast_prefix=MIB, rate=500_000, reset_after=reset_at))
        outcome = r.end(60)
        r.stop_watching()
        d = r.installer_deliveries()[0]
        assert d.end == "reset", r.story()
        assert outcome[0] == "failure screen", "%r; %s" % (outcome, r.story())
        note_figures(workdir, system, case, "failure screen %.1f s after the reset" % (outcome[1] - d.ended))
        assert outcome[1] - d.ended < 10, "the failure screen came %.1f s after the reset" % (outcome[1] - d.ended)
        time.sleep(1.0)
        assert r.close_window() == 0, "exit status after a close request"
        assert len(r.connections_of("/installer.bin")) == 1, "a failed body read was retried: %s" % r.story()
        counts = bytes_before_failure(r)
        assert len(counts) == 1 and 0 < counts[0] <= reset_at, \
            "reasons for the failed body read at DEBUG: %r" % r.net_debug("")
    else:
        r = shaped(Shape(reset_requests=1, first_byte_delay=20.0))
        outcome = r.end(120)
        r.stop_watching()
        deliveries = r.installer_deliveries()
        note_figures(workdir, system, case, "outcome %r; %s" % (outcome, r.story()))
        assert [d.end for d in deliveries] == ["reset", "complete"], r.story()
        check_job_done(r, outcome)
        assert deliveries[1].headers_sent - deliveries[1].requested >= 19.9, deliveries[1].summary()
        assert len(r.net_debug("Request failed: ")) == 1, \
            "no reason (or more than one) for the failed request at DEBUG: %r" % r.net_debug("")


def test_long_pause_through_a_proxy(case, system, shaped, proxy, workdir):
    """A 50 s pause in the body, through the system's proxy: the job waits it out and succeeds;
    the lookup and the download reached the server only through the proxy."""
    r = shaped(Shape(pauses=[(2 * MIB, 50.0)]), proxy=proxy)
    outcome = r.end(180)
    r.stop_watching()
    deliveries = r.installer_deliveries()
    note_figures(workdir, system, case, "outcome %r; %s; proxy saw %r" % (outcome, r.story(), proxy.seen()))
    assert len(deliveries) == 1, "installer requests: %s" % r.story()
    d = deliveries[0]
    check_job_done(r, outcome)
    assert d.end == "complete" and [round(e - s) for _, s, e in d.pauses] == [50], d.summary()
    seen = proxy.seen()
    assert seen, "nothing went through the proxy"
    assert case.release.connections == proxy.upstream_connections(), \
        "%d connections to the server, %d through the proxy: %r" % (
            case.release.connections, proxy.upstream_connections(), seen)
    paths = [p for _, p in case.release.requests()]
    assert paths == ["/release/", "/installer.bin"], "requests %r" % paths
