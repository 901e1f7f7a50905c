#!/usr/bin/python3
"""The real program against `curl -o`, on one loopback server that sends files with sendfile.

    program_bench.py --binary PROGRAM --port PORT --pki DIR --workdir DIR
                     [--size-mib N] [--rounds N] [--stalled-runs N]

PROGRAM is built like the end-to-end tests build it: release address http://127.0.0.1:PORT/release/,
crash reports to the same server, the test CA in DIR compiled in. It runs under a private Xvfb
(the display, server and program runs of the test harness, tests/harness), downloads a signed
installer of N MiB, runs it and launches the product it installs. curl downloads the same file into the same folder; the two take
turns, and the side that goes first alternates from round to round.

Figures per round, medians reported:
- download span: "Download Started" to "Download Finished" in the program's log; curl's is its
  time_total minus time_starttransfer (first byte to end), as curl reports them itself.
- peak resident memory of the whole run (start to "Application Launched"): the kernel's high-water
  mark VmHWM, sampled from /proc/PID/status until the process ends, cross-checked against the
  ru_maxrss that wait4 returns.
- GUI thread CPU during the download: utime + stime of /proc/PID/task/PID/stat (the main thread is
  the GUI thread) at the last sample before "Download Started" and the first after "Download
  Finished".
- signature check: "Setting Install state" in the log to the moment the installer's first command
  runs (it writes a time stamp), so it includes starting the installer; against `sha256sum` of
  the same file, timed right after.
- frames drawn: the window's "Frames drawn: N" line (DEBUG), logged before the program ends.
And, in runs of their own whose server sends the headers and then nothing: resident memory
(VmRSS) with the window up and the download stalled.
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from harness.display import Display  # noqa: E402
from harness.program import Run, linux_env, sign_installer  # noqa: E402
from harness.servers import ReleaseService  # noqa: E402

CLOCK_TICK = os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------- helpers

def make_installer(args, work):
    """A signed installer of about size-mib MiB: a script that records when it starts, installs
    the product (which records its own start), and exits before the padding."""
    path = os.path.join(work, "installer-%d.bin" % args.size_mib)
    if os.path.exists(path):
        return path
    script = path + ".sh"
    with open(script, "wb") as f:
        f.write(b"""#!/bin/sh
date +%s.%N > "$XDG_DATA_HOME/installer-started"
dest="$XDG_DATA_HOME/Programs/Kestrelpix"
mkdir -p "$dest"
printf '#!/bin/sh\\ndate +%%s.%%N > "%s/launched"\\n' "$dest" > "$dest/Kestrelpix"
chmod 700 "$dest/Kestrelpix"
exit 0
""")
        left = args.size_mib << 20
        with open("/dev/urandom", "rb") as random:
            while left > 0:
                block = random.read(min(left, 1 << 22))
                f.write(block)
                left -= len(block)
    sign_installer(args.pki, script, path + ".part")
    os.remove(script)
    os.rename(path + ".part", path)
    return path


def read_status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                fields[key] = int(value.split()[0])  # kB
    return fields


def thread_cpu_seconds(pid, tid):
    with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
        # The command name may hold spaces; the fields after it are fixed.
        rest = f.read().rsplit(")", 1)[1].split()
    return (int(rest[11]) + int(rest[12])) / CLOCK_TICK  # utime, stime


class Sampler(threading.Thread):
    """Samples a process every `interval` seconds until it ends."""

    def __init__(self, pid, interval=0.01):
        super().__init__(daemon=True)
        self.pid, self.interval = pid, interval
        self.samples = []  # (time, VmHWM kB, VmRSS kB, GUI thread CPU seconds)
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                status = read_status(self.pid)
                cpu = thread_cpu_seconds(self.pid, self.pid)
                self.samples.append((time.time(), status.get("VmHWM", 0), status.get("VmRSS", 0), cpu))
            except (OSError, IndexError, ValueError):
                pass  # gone, or a zombie without memory
            time.sleep(self.interval)


def start_program(args, run_dir, display):
    env = linux_env(run_dir, display.name, user="bench")
    return Run([args.binary], env, run_dir), env


def wait_rusage(proc, timeout):
    """Waits for the process with wait4, so its own peak (ru_maxrss, kB) comes back too."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return proc.returncode, usage.ru_maxrss
        time.sleep(0.02)
    proc.kill()
    proc.wait()
    raise RuntimeError("the program did not end within %d s" % timeout)


def cpu_between(samples, start, end):
    before = [s for s in samples if s[0] <= start]
    after = [s for s in samples if s[0] >= end]
    if not before or not after:
        return None
    return after[0][3] - before[-1][3]


def run_program(args, round_dir, display, installer):
    run, env = start_program(args, round_dir, display)
    sampler = Sampler(run.pid)
    sampler.start()
    status, maxrss = wait_rusage(run.proc, 300)
    sampler.done.set()
    sampler.join()
    if status != 0:
        raise RuntimeError("the program ended with %r; see %s" % (status, round_dir))
    times = run.message_times()
    for needed in ("Download Started", "Download Finished", "Setting Install state", "Application Launched"):
        if needed not in times:
            raise RuntimeError("no %r in the program's log; see %s" % (needed, round_dir))
    with open(os.path.join(env["XDG_DATA_HOME"], "installer-started")) as f:
        installer_started = float(f.read())
    span = times["Download Finished"] - times["Download Started"]
    started = time.time()
    subprocess.run(["sha256sum", installer], stdout=subprocess.DEVNULL, check=True)
    sha = time.time() - started
    frames = [int(m) for m in re.findall(r"Frames drawn: (\d+)", run.log_text())]
    return {
        "frames": frames[-1] if frames else None,
        "span": span,
        "peak_hwm_mib": max(s[1] for s in sampler.samples) / 1024,
        "maxrss_mib": maxrss / 1024,
        "gui_cpu": cpu_between(sampler.samples, times["Download Started"], times["Download Finished"]),
        "check": installer_started - times["Setting Install state"],
        "sha256sum": sha,
    }


def run_curl(round_dir, url, size):
    os.makedirs(os.path.join(round_dir, "tmp"), exist_ok=True)
    target = os.path.join(round_dir, "tmp", "curl.bin")  # the folder the program writes into
    out = subprocess.run(["curl", "--silent", "--show-error", "--fail", "-o", target, "-w",
                          "%{time_starttransfer} %{time_total}", url],
                         capture_output=True, text=True, check=True).stdout.split()
    if os.path.getsize(target) != size:
        raise RuntimeError("curl wrote %d bytes, not %d" % (os.path.getsize(target), size))
    os.remove(target)
    return float(out[1]) - float(out[0])


def stalled_memory(args, run_dir, display, script):
    """VmRSS once the window is up and the download has started but receives nothing."""
    script.release.clear()
    script.stall.set()
    run, _ = start_program(args, run_dir, display)
    try:
        deadline = time.time() + 60
        while "Download Started" not in run.message_times():
            if time.time() > deadline or run.proc.poll() is not None:
                raise RuntimeError("the stalled run never started its download; see %s" % run_dir)
            time.sleep(0.05)
        time.sleep(2.0)  # the first frames are drawn; nothing else is coming
        return read_status(run.pid)["VmRSS"] / 1024
    finally:
        run.proc.send_signal(signal.SIGTERM)  # the shell ends its loop on it, like a close request
        run.wait(20)  # killed if it does not end by then
        script.stall.clear()
        script.release.set()


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--stalled-runs", type=int, default=3)
    args = parser.parse_args()
    work = os.path.abspath(args.workdir)
    os.makedirs(work, exist_ok=True)
    installer = make_installer(args, work)
    size = os.path.getsize(installer)

    ours, curls, ratios, stalled = [], [], [], []
    with ReleaseService(args.port) as server, Display() as display:
        server.script.installer_path = installer
        url = server.base_url + "/installer.bin"
        subprocess.run(["cat", installer], stdout=subprocess.DEVNULL, check=True)  # into the page cache
        for i in range(args.rounds):
            for side in ((0, 1) if i % 2 == 0 else (1, 0)):
                round_dir = os.path.join(work, "runs", "%d-%s" % (i, "program" if side == 0 else "curl"))
                subprocess.run(["rm", "-rf", round_dir], check=True)
                os.makedirs(round_dir)
                if side == 0:
                    ours.append(run_program(args, round_dir, display, installer))
                else:
                    curls.append(run_curl(round_dir, url, size))
            ratios.append(ours[-1]["span"] / curls[-1])
            r = ours[-1]
            print("round %d: program %.3f s, curl %.3f s, ratio %.3f; peak %.1f MiB; GUI CPU %.3f s; "
                  "check %.3f s, sha256sum %.3f s" % (i + 1, r["span"], curls[-1], ratios[-1], r["peak_hwm_mib"],
                                                     r["gui_cpu"] if r["gui_cpu"] is not None else float("nan"),
                                                     r["check"], r["sha256sum"]), flush=True)
        for i in range(args.stalled_runs):
            run_dir = os.path.join(work, "runs", "stalled-%d" % i)
            subprocess.run(["rm", "-rf", run_dir], check=True)
            os.makedirs(run_dir)
            stalled.append(stalled_memory(args, run_dir, display, server.script))

    span = median([r["span"] for r in ours])
    gui = median([r["gui_cpu"] / r["span"] for r in ours if r["gui_cpu"] is not None])
    print()
    print("installer: %d MiB signed (%d bytes), loopback HTTP from a sendfile server; %d interleaved rounds, "
          "medians; load average at the end: %s" % (args.size_mib, size, args.rounds,
                                                    " ".join(open("/proc/loadavg").read().split()[:3])))
    print("| figure | measured | goal |")
    print("| --- | --- | --- |")
    print("| peak resident memory, start to product launched (VmHWM) | %.1f MiB (wait4 ru_maxrss %.1f MiB) | < 64 MiB |"
          % (median([r["peak_hwm_mib"] for r in ours]), median([r["maxrss_mib"] for r in ours])))
    print("| resident memory, window up, download stalled (VmRSS) | %.1f MiB | < 48 MiB |" % median(stalled))
    print("| download span / curl first byte to end | %.3f (%.3f s / %.3f s) | <= 1.05 |"
          % (median(ratios), span, median(curls)))
    print("| signature check (to the installer's start) / sha256sum | %.2f (%.3f s / %.3f s) | <= 1.2 |"
          % (median([r["check"] / r["sha256sum"] for r in ours]), median([r["check"] for r in ours]),
             median([r["sha256sum"] for r in ours])))
    print("| GUI thread CPU during the download / its wall time | %.1f %% (%.3f s) | < 10 %% |"
          % (100 * gui, median([r["gui_cpu"] for r in ours])))
    frames = [r["frames"] for r in ours if r["frames"] is not None]
    # The progress bar fills the 700-pixel window less the frame's 20 and the column's 10 a side.
    print("| frames drawn in a whole run, at 1x | %s | <= 740 (bar width 640 + 100) |"
          % ("%d" % median(frames) if frames else "n/a (no \"Frames drawn\" line in the log)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
