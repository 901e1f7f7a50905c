#!/usr/bin/python3
"""The Windows program under Wine against a plain synchronous WinHTTP loop over the same file,
in the same prefix and the same run.

    wine_bench.py --exe PROGRAM.exe --loop winhttp_loop.exe --installer SIGNED.exe --port PORT
                  --workdir DIR [--rounds N]

PROGRAM.exe is a Windows build whose release address is http://127.0.0.1:PORT/release/ and whose
publisher pin names the installer's signer (scripts/bench builds both). One loopback server sends
the installer with sendfile; the two take turns, the side that goes first alternating by round.

Figures per round, medians reported:
- the program's download span: "Download Started" to "Download Finished" in its log;
- the loop's: its response's first byte to its last, as it measures itself (bench/winhttp_loop.cpp),
  writing to a file in the prefix's temporary folder as the program does;
- the frames the program's window drew, from its "Frames drawn: N" line (DEBUG, when the window
  closes), against the goal: the bar's width in device pixels plus 100.
"""
import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from harness.display import Display  # noqa: E402
from harness.program import Run  # noqa: E402
from harness.servers import ReleaseService  # noqa: E402
from harness.wine import Prefix  # noqa: E402

# The progress bar fills the 700-pixel window less the frame's 20 and the column's 10 on each side.
BAR_LOGICAL_WIDTH = 700 - 2 * 20 - 2 * 10
FRAMES = re.compile(r"Frames drawn: (\d+)")


def run_program(args, prefix, display, round_dir):
    run = Run(["wine", args.exe], prefix.env(display.name), round_dir)
    status = run.wait(600)
    if status != 0:
        raise RuntimeError("the program ended with %r; see %s" % (status, round_dir))
    times = run.message_times()
    for needed in ("Download Started", "Download Finished"):
        if needed not in times:
            raise RuntimeError("no %r in the program's log; see %s" % (needed, round_dir))
    frames = [int(m.group(1)) for m in FRAMES.finditer(run.log_text())]
    return times["Download Finished"] - times["Download Started"], (frames[-1] if frames else None)


def run_loop(args, prefix, url, size):
    target = os.path.join(prefix.temp_folder, "winhttp-loop.bin")
    done = prefix.wine([args.loop, url, "C:\\users\\%s\\Temp\\winhttp-loop.bin" % prefix.user], timeout=600)
    if done.returncode != 0:
        raise RuntimeError("the WinHTTP loop failed with %r: %r" % (done.returncode, done.stderr[-2000:]))
    seconds, count = done.stdout.decode().split()
    if int(count) != size:
        raise RuntimeError("the loop read %s bytes, not %d" % (count, size))
    os.remove(target)
    return float(seconds)


def clean(prefix):
    """No product and no temporary folders from the last round, so each run installs afresh."""
    shutil.rmtree(os.path.join(prefix.local_data, "Programs", "Kestrelpix"), ignore_errors=True)
    for name in os.listdir(prefix.temp_folder):
        if name.startswith(".tmp"):
            shutil.rmtree(os.path.join(prefix.temp_folder, name), ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    for name in ("--exe", "--loop", "--installer", "--workdir"):
        parser.add_argument(name, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    work = os.path.abspath(args.workdir)
    os.makedirs(work, exist_ok=True)
    size = os.path.getsize(args.installer)

    ours, loops, ratios, frames = [], [], [], []
    prefix = Prefix.create(tempfile.mkdtemp(prefix="kp-wine-bench."))
    try:
        with ReleaseService(args.port) as server, Display() as display:
            server.script.installer_path = args.installer
            url = server.base_url + "/installer.bin"
            with open(args.installer, "rb") as f:  # into the page cache
                while f.read(1 << 22):
                    pass
            for i in range(args.rounds):
                for side in ((0, 1) if i % 2 == 0 else (1, 0)):
                    clean(prefix)
                    if side == 0:
                        round_dir = os.path.join(work, "runs", "%d-program" % i)
                        shutil.rmtree(round_dir, ignore_errors=True)
                        os.makedirs(round_dir)
                        span, drawn = run_program(args, prefix, display, round_dir)
                        ours.append(span)
                        frames.append(drawn)
                    else:
                        loops.append(run_loop(args, prefix, url, size))
                ratios.append(ours[-1] / loops[-1])
                print("round %d: program %.3f s, WinHTTP loop %.3f s, ratio %.2f; frames drawn %s"
                      % (i + 1, ours[-1], loops[-1], ratios[-1], frames[-1] if frames[-1] is not None else "n/a"),
                      flush=True)
    finally:
        prefix.close()

    counted = [f for f in frames if f is not None]
    print()
    print("installer: %d bytes, loopback HTTP from a sendfile server, under Wine (%s); %d interleaved rounds, "
          "medians" % (size, os.popen("wine --version").read().strip(), args.rounds))
    print("| figure | measured | goal |")
    print("| --- | --- | --- |")
    print("| Wine: program's download span / plain WinHTTP loop's | %.2f (%.3f s / %.3f s) | <= 1.2 |"
          % (statistics.median(ratios), statistics.median(ours), statistics.median(loops)))
    print("| Wine: frames drawn in a whole run, at 96 DPI | %s | <= %d (bar width %d + 100) |"
          % ("%d" % statistics.median(counted) if counted else "n/a (no \"Frames drawn\" line in the log)",
             BAR_LOGICAL_WIDTH + 100, BAR_LOGICAL_WIDTH))
    return 0


if __name__ == "__main__":
    sys.exit(main())
