"""What a real screen reader says: Debian's Orca, already running in a private desktop session
(harness/orca.py) when the program starts, as a blind user's reader runs all day. Its debug log's
"SPEECH OUTPUT" lines are what it says; a small GTK window read by the same Orca is the positive
control. Options as e2e_test.py's."""
import os
import re
import subprocess
import time

import pytest

from harness.orca import OrcaSession
from harness.program import INSTALLS_PRODUCT, linux_env, sign_installer, wait_until
from harness.servers import ReleaseService, product_running

HERE = os.path.dirname(os.path.abspath(__file__))
FRAME = "Kestrelpix Downloader frame."
RUN = "Available Space in temp_dir"  # logged as each download run begins

@pytest.fixture(scope="module")
def orca(workdir):
    with OrcaSession(workdir) as session:
        yield session


class Program:
    """The program started in the session as its user, in a folder of its own."""

    def __init__(self, orca, binary, name):
        self.dir = os.path.join(orca.dir, name)
        env = linux_env(self.dir)
        for key in [k for k in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR") if k in env]:
            os.makedirs(env[key], exist_ok=True)
        subprocess.run(["chown", "-R", "%d:%d" % (orca.uid, orca.uid), self.dir], check=True)
        self.env = env
        self.stdout_path = os.path.join(self.dir, "stdout.log")
        with open(self.stdout_path, "wb") as out:
            self.proc = orca.start([binary], env=env, stdout=out, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.stdout_path, "rb") as f:
            return re.sub(r"\x1b\[[0-9;]*m", "", f.read().decode("utf-8", "replace"))

    def runs(self):
        return self.log().count(RUN)

    def end(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def gtk_control(orca, screen):
    return orca.start(["/usr/bin/python3", os.path.join(HERE, "orca", "gtk_control.py"), screen],
                      stdout=subprocess.PIPE)


def says(said, text):
    """Whether one utterance is `text` (Orca ends a sentence without a full stop with one)."""
    return any(s == text or s == text + "." for s in said)


def heard(orca, since, *texts, timeout=30):
    """What Orca said from `since` on, once it has said each of `texts`; fails with it otherwise."""
    said = orca.wait_said(lambda s: all(says(s, t) for t in texts), timeout, since)
    assert said is not None, "Orca did not say %r; it said %r\n%s" % (
        [t for t in texts if not says(orca.said(since), t)], orca.said(since), orca.log_tail())
    return said


def percentages(said):
    return [s for s in said if s.endswith(" percent.") and s[:-len(" percent.")].isdigit()]


def test_the_gtk_control_is_heard(orca):
    """The reference: what Orca says for a toolkit's window of the same shape."""
    since = orca.mark()
    control = gtk_control(orca, "progress")
    try:
        said = heard(orca, since, "GTK Control frame.")
        assert orca.wait_said(lambda s: percentages(s), 20, since), orca.said(since)
    finally:
        control.terminate()
        control.wait(10)

    since = orca.mark()
    control = gtk_control(orca, "failure")
    try:
        heard(orca, since, "GTK Control frame.", "Try again push button.",
              "Check the control's connection and try again.")
        since = orca.mark()
        orca.key("KP_Enter")  # Orca's "where am I"
        heard(orca, since, "Try again push button Check the control's connection and try again.")
    finally:
        control.terminate()
        out = control.communicate(timeout=10)[0]
    assert out == b"", "KP_Enter reached the GTK window: %r" % out
    del said


def test_a_failure_is_heard_and_orcas_own_keys_are_orcas(orca, options):
    # No release service yet: the lookup at start-up fails with the network's sentence.
    since = orca.mark()
    program = Program(orca, options.binary, "network")
    try:
        heard(orca, since, FRAME, "Try again push button.", "Check you internet connection and try again.")
        since = orca.mark()
        orca.key("KP_Enter")
        heard(orca, since, "Try again push button Check you internet connection and try again.")
        # Orca took the key: the button was not pressed, no run began.
        time.sleep(1)
        assert program.runs() == 0, "KP_Enter pressed the button"
        assert not says(orca.said(since), FRAME)
        # Its own modifier reaches it too: Insert+T says the time.
        since = orca.mark()
        orca.key("Insert+t")
        assert orca.wait_said(lambda s: any(re.fullmatch(r"\d?\d:\d\d(:\d\d)?( [AP]M)?\.?", t) for t in s), 10, since), \
            orca.said(since)
        assert program.runs() == 0, "Insert+T reached the window"
        # A key Orca does not take is the window's: Return presses the focused button, and the
        # progress screen, then the failure again, are heard.
        since = orca.mark()
        orca.key("Return")
        assert wait_until(lambda: program.runs() == 1, 10), "Return did not press the button"
        heard(orca, since, FRAME, "Check you internet connection and try again.")
    finally:
        program.end()
    assert "Ignoring defunct object: [frame | Kestrelpix" not in orca.log_text()


@pytest.fixture(scope="module")
def release(options, orca):
    with ReleaseService(options.release_port) as service:
        yield service


def serve_installer(release, options, folder, script, pace_seconds):
    source = os.path.join(folder, "installer.sh")
    with open(source, "w") as f:
        f.write(script + "# padding\n" * 30000)  # several progress steps
    with open(sign_installer(options.pki, source, os.path.join(folder, "installer.bin")), "rb") as f:
        release.script.installer = f.read()
    release.script.pace_seconds = pace_seconds


def test_a_download_is_heard_from_start_to_end(orca, options, release):
    release.reset()
    folder = os.path.join(orca.dir, "download-installer")
    os.makedirs(folder)
    serve_installer(release, options, folder, INSTALLS_PRODUCT, pace_seconds=8.0)
    since = orca.mark()
    program = Program(orca, options.binary, "download")
    try:
        heard(orca, since, FRAME)
        said = orca.wait_said(lambda s: percentages(s), 20, since)
        assert said, "no percentage: %r" % orca.said(since)
        # The stage changes when the download ends and the installer runs.
        heard(orca, since, "Installing", timeout=40)
        assert program.proc.wait(60) == 0, "exit status"
    finally:
        program.end()
    said = orca.said(since)
    installing = next(i for i, text in enumerate(said) if says([text], "Installing"))
    assert said.index(FRAME) < said.index(percentages(said)[0]) < installing, said
    assert "Ignoring defunct object: [frame | Kestrelpix" not in orca.log_text()


def test_each_failure_screen_is_heard_as_it_comes(orca, options, release):
    release.reset()
    since = orca.mark()
    with product_running():
        program = Program(orca, options.binary, "screens")
        try:
            heard(orca, since, FRAME, "Try again push button.", "Please close Kestrelpix and try again.")
        except BaseException:
            program.end()
            raise
    try:
        # The product has gone; the new run fetches a file that is no installer and fails again:
        # the other sentence, heard as the screen comes (still "Try again": the lookup at
        # start-up failed, so no address is known to open).
        release.script.installer = b"<html>404 - this is not an installer</html>\n"
        since = orca.mark()
        orca.key("Return")
        heard(orca, since, "Something went wrong. Try downloading Kestrelpix from the button below")
        assert any(s.startswith("Try again push button") for s in orca.said(since)), orca.said(since)
    finally:
        program.end()
