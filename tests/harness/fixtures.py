"""The pytest fixtures of every suite here (a plugin, loaded by tests/conftest.py): the options a
CTest entry passes, the work folder, an X display of the session's own (display.py), Wine prefixes
(wine.py) and the signed fixture programs of the Windows unit tests (pki.py)."""
import os
import shutil
import signal
import tempfile

import pytest

from . import pki
from .display import Display
from .wine import Prefix, gtest_cases


def pytest_addoption(parser):
    group = parser.getgroup("kestrelpix", "the program under test and its fixtures")
    group.addoption("--release-port", type=int, help="the port of the compiled-in release address")
    group.addoption("--pki", help="the test certificates")
    group.addoption("--workdir", help="the folder for each case's files and the screenshots")
    group.addoption("--binary", help="Linux: the program")
    group.addoption("--exe", help="Windows: the program")
    group.addoption("--injector", help="Windows: the crash injector")
    group.addoption("--installer", help="Windows: the test installer, unsigned (the suite signs copies)")
    group.addoption("--trust-tool", help="Windows: the program that adds a root certificate")
    group.addoption("--window-tool", help="Windows: the program that reads and signals the program's windows")
    group.addoption("--msaa-client", help="Windows: the screen reader's view through MSAA (msaa_client.cpp)")
    group.addoption("--gtest-exe", help="Windows: a GoogleTest binary, each case run under Wine")
    group.addoption("--fixture-programs", nargs=2, metavar=("PROGRAM", "CRASH_PROBE"),
                    help="Windows: the tiny test program (signed copies of it are made) and the crash probe")


def _interrupted(signum, frame):
    raise KeyboardInterrupt("signal %d" % signum)


def pytest_configure(config):
    # A runner's time-out ends the run with SIGTERM: pytest then tears the fixtures down as after
    # Ctrl-C, so no Xvfb, Wine server or prefix outlives the run.
    signal.signal(signal.SIGTERM, _interrupted)


class Options:
    """The runner's options; asking for one it did not pass fails the test that needs it."""

    def __init__(self, config):
        self._config = config

    def __getattr__(self, name):
        value = self._config.getoption(name)
        if value is None:
            pytest.fail("--%s is needed" % name.replace("_", "-"), pytrace=False)
        return value


@pytest.fixture(scope="session")
def options(pytestconfig):
    return Options(pytestconfig)


def _fresh_folder(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


@pytest.fixture(scope="session")
def workdir(options):
    return _fresh_folder(options.workdir)


@pytest.fixture(scope="session")
def display():
    with Display() as d:
        yield d


class WineSession:
    """An Xvfb display and a fresh Wine prefix booted on it, for the Windows unit tests: made once
    per run, when the cases of the binary are first listed (which needs the prefix), and closed
    when pytest ends."""

    def __init__(self, config):
        self.display = Display()
        try:
            self.prefix = Prefix.create(tempfile.mkdtemp(prefix="kp-wine."), display=self.display.name)
        except BaseException:
            self.display.close()
            raise
        self._cases = {}

    def cases(self, exe):
        if exe not in self._cases:
            listed = self.prefix.wine([exe, "--gtest_list_tests"], self.display.name, timeout=120)
            if listed.returncode != 0:
                raise RuntimeError("%s --gtest_list_tests: status %d\n%s" % (
                    exe, listed.returncode, listed.stderr.decode("utf-8", "replace")[-3000:]))
            self._cases[exe] = gtest_cases(listed.stdout.decode("utf-8", "replace"))
        return self._cases[exe]

    def close(self):
        self.prefix.close()
        self.display.close()


_wine_session_key = pytest.StashKey[WineSession]()


def wine_session(config):
    """The run's WineSession, made on first use."""
    if _wine_session_key not in config.stash:
        session = WineSession(config)
        config.stash[_wine_session_key] = session
        config.add_cleanup(session.close)
    return config.stash[_wine_session_key]


@pytest.fixture(scope="session")
def wine(pytestconfig):
    return wine_session(pytestconfig)


@pytest.fixture(scope="session")
def windows_fixtures(options, workdir):
    """(folder, publisher pin): the signed, altered and unsigned copies of the tiny test program
    and the crash probe, as the Windows unit tests expect them (pki.windows_test_programs)."""
    folder = _fresh_folder(os.path.join(workdir, "fixtures"))
    program, crash_probe = options.fixture_programs
    return folder, pki.windows_test_programs(folder, program, crash_probe)


def wine_path(path):
    """A Linux path as Windows programs under Wine see it (Z: is the Linux root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")
