"""Times `quillrace preview` and measures its memory: the bundled sample, and a raster of
1,000,000 segments written to a scratch file (rows of 999 powered segments with a rapid
between them). Each picture is drawn in a child process, whose peak resident memory is read
from the kernel after it ends, so a growing drawing would show.

    python3 bench/bench_preview.py            # both
    python3 bench/bench_preview.py --segments 200000
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = os.path.join(HERE, "..", "python")


def raster(path: str, segments: int) -> None:
    with open(path, "w") as f:
        f.write("G21 G90\nM4 S0\nG1 F6000\n")
        n = row = 0
        while n < segments:
            f.write(f"G0 X0 Y{row * 0.1:.3f}\n")
            n += 1
            for i in range(min(999, segments - n)):
                f.write(f"G1 X{(i + 1) * 0.1:.3f} S{(i * 7 + row * 13) % 1000}\n")
                n += 1
            row += 1


def run(job: str, out: str) -> tuple:
    env = dict(os.environ, PYTHONPATH=PYTHON + os.pathsep + os.environ.get("PYTHONPATH", ""))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run([sys.executable, "-m", "quillrace_tools", "preview", job, "-o", out],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    took = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return took, after.ru_maxrss / 1024, after.ru_utime - before.ru_utime


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--segments", type=int, default=1_000_000)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        sample = os.path.join(PYTHON, "quillrace_tools", "data", "sample_engraving.gcode")
        took, rss, cpu = run(sample, os.path.join(tmp, "s.png"))
        print(f"sample: {took:.2f} s wall, {cpu:.2f} s CPU, peak {rss:.0f} MB")
        for n in sorted({args.segments // 10, args.segments}):
            job = os.path.join(tmp, f"raster{n}.gcode")
            raster(job, n)
            took, rss, cpu = run(job, os.path.join(tmp, "r.png"))
            print(f"raster of {n} segments: {took:.2f} s wall, {cpu:.2f} s CPU, "
                  f"peak {rss:.0f} MB (largest child so far)")
            os.remove(job)


if __name__ == "__main__":
    main()
