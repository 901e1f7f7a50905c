"""A private D-Bus session bus for a test, as a desktop session has one."""
import os
import subprocess
import tempfile


def private_session_bus(folder):
    """dbus-daemon for a session, in a process group of its own (what it starts on demand, the
    accessibility bus among them, goes with the group). Its runtime folder, made in `folder`, is
    its own too: the accessibility bus puts its socket there, and without one every such bus of
    the user would take the same path under ~/.cache. Its address is the first line it prints."""
    runtime = tempfile.mkdtemp(prefix="runtime-", dir=folder)
    return subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                            env=dict(os.environ, XDG_RUNTIME_DIR=runtime), stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, start_new_session=True)
