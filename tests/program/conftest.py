"""Fixtures of the end-to-end suites, beside those of harness/fixtures.py (options, work folder,
display): one release service per session, and a `case` per test that owns the test's folder and
the programs it started."""
import os

import pytest

from harness.program import Runs
from harness.servers import ReleaseService


@pytest.fixture(scope="session")
def release_tls():
    """The release service's ssl.SSLContext; None: plain http. A suite overrides it."""
    return None


@pytest.fixture(scope="session")
def release(options, release_tls):
    with ReleaseService(options.release_port, release_tls) as service:
        yield service


class Case:
    """One test's world: its folder, the display, the release service (as it was started) and the
    programs it starts, none of which outlives it."""

    def __init__(self, name, workdir, display, release):
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir)
        self.workdir = workdir
        self.display = display
        self.release = release
        self.script = release.script
        self.runs = Runs()
        release.reset()

    def subdir(self, name):
        path = os.path.join(self.dir, name)
        os.makedirs(path)
        return path

    def screenshot(self, name):
        """A screenshot of the whole display, kept in the work folder under `name`."""
        return self.display.screenshot(os.path.join(self.workdir, name))

    def logs(self):
        """(path, last 3000 characters) of every log the case's programs wrote."""
        found = []
        for base, _, files in os.walk(self.dir):
            for name in sorted(files):
                if name.endswith(".log"):
                    path = os.path.join(base, name)
                    with open(path, "rb") as f:
                        found.append((path, f.read().decode("utf-8", "replace")[-3000:]))
        return found


@pytest.fixture
def case(request, workdir, display, release):
    c = Case(request.node.name, workdir, display, release)
    yield c
    c.runs.kill_all()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed case shows the logs of the programs it ran."""
    outcome = yield
    report = outcome.get_result()
    c = getattr(item, "funcargs", {}).get("case")
    if report.when == "call" and report.failed and isinstance(c, Case):
        for path, text in c.logs():
            report.sections.append(("log " + os.path.relpath(path, c.dir), text))
