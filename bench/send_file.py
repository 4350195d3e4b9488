"""Streams a generated raster program from disk through `quillrace send` and reports the
rate and the sender's peak resident memory, which must not grow with the program.

    python3 bench/send_file.py                      # 1,000,000 lines to the fast fake controller
    python3 bench/send_file.py --lines 10000000
    python3 bench/send_file.py --port /dev/pts/7    # a controller of your own (sim, firmware)

The program is rows of powered G1 segments as image tools write them (`G1 X12.3 S417`, a
rapid between rows). The sender runs as a child process with `--plain --no-keys` (and
`--stream`, which a file over the threshold takes anyway); its peak resident memory is read
from the kernel after it ends. Without `--port`, bench/fake_controller.py serves a controller
that answers every line at once, so the sender itself is the limit.
"""

import argparse
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = os.path.join(HERE, "..", "python")


def raster(path: str, lines: int) -> int:
    """Writes `lines` lines; returns the file's size in bytes."""
    with open(path, "w") as f:
        f.write("G21 G90\nM4 S0\nG1 F6000\n")
        n, row = 3, 0
        while n < lines:
            f.write(f"G0 X0 Y{row * 0.1:.3f}\n")
            n += 1
            for i in range(min(999, lines - n)):
                f.write(f"G1 X{(i + 1) * 0.1:.3f} S{(i * 7 + row * 13) % 1000}\n")
                n += 1
            row += 1
    return os.path.getsize(path)


def resident_mb(pid: int) -> float:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def send(job: str, port: str) -> tuple:
    """Runs the sender; its status, output, wall time, peak resident memory (MB, from the
    kernel after it ended) and its resident memory sampled every second along the way."""
    env = dict(os.environ, PYTHONPATH=PYTHON + os.pathsep + os.environ.get("PYTHONPATH", ""))
    start = time.monotonic()
    with tempfile.TemporaryFile("w+") as out:
        proc = subprocess.Popen([sys.executable, "-m", "quillrace_tools", "send", job, "--port",
                                 port, "--stream", "--plain", "--no-keys", "--interval", "60"],
                                env=env, stdout=out, stderr=subprocess.STDOUT, text=True)
        samples = []
        while proc.poll() is None:
            samples.append(resident_mb(proc.pid))
            time.sleep(1.0)
        took = time.monotonic() - start
        out.seek(0)
        text = out.read()
    rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    return proc.returncode, text, took, rss, [s for s in samples if s]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--port", help="a controller to send to (default: the fast fake one)")
    args = ap.parse_args()
    fake = None
    port = args.port
    if port is None:
        fake = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_controller.py")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = fake.stdout.readline().strip()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            job = os.path.join(tmp, "raster.gcode")
            size = raster(job, args.lines)
            status, out, took, rss, samples = send(job, port)
    finally:
        if fake is not None:
            fake.stdin.close()
            fake.wait()
    for line in out.splitlines():
        if not re.match(r"\s*\d+% ", line):  # the progress lines
            print("  " + line)
    print(f"{args.lines} lines ({size / 1e6:.0f} MB): status {status}, {took:.1f} s wall, "
          f"{args.lines / took:.0f} lines/s, sender's peak resident memory {rss:.0f} MB")
    if samples:
        tenth = [samples[min(len(samples) - 1, len(samples) * k // 10)] for k in range(10)]
        print("resident memory at each tenth of the run (MB): " +
              " ".join(f"{v:.0f}" for v in tenth + [samples[-1]]))


if __name__ == "__main__":
    main()
