"""A program streamed from disk: `GrblSession.run(Path)` of a raster-like file to the fast fake
controller, with the rate and the memory of the streaming process.

    python3 bench/stream_file.py [--lines N] [--keep DIR] [--text] [--compact]

Writes an N-line file (default 10,000,000; blank and comment lines among the moves, as a photo
engraving has them) into a temporary directory, streams it with a progress callback, and prints
the line rate, how long the first pass (the check of every line) took before the first line
was acknowledged, the peak resident memory (ru_maxrss) and the resident memory sampled every
half second along the run: it must stay flat, whatever N is.

With --compact the job sends the compact form (the first pass then also writes it to a
temporary file). With --text the file is read into a str and streamed with `run(text)` instead, for comparison
(its memory then holds the whole program).

The fake controller runs in a process of its own (bench/fake_controller.py).
"""

import argparse
import asyncio
import os
import resource
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from stream_table import Devices, open_session  # noqa: E402


def write_program(path, lines):
    """Rows of short moves with a power word, a comment before each row and a blank line after
    it, as a raster engraving program has them; written a block at a time."""
    row = ["(row)"] + [f"G1 X{x / 10:.1f} S{(x * 37) % 1000}" for x in range(97)] + ["", "G0 Y1"]
    block = "\n".join(row) + "\n"
    per_block = len(row)
    with open(path, "w") as f:
        f.write("G21 G90 G94 F6000\nM4\n")
        written = 2
        while written + per_block <= lines - 1:
            f.write(block)
            written += per_block
        f.write("".join(f"G1 X{i}\n" for i in range(lines - 1 - written)))
        f.write("M5\n")


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


async def stream(device, path, as_text, compact, progress=True):
    session = await open_session(device)
    done = [0]
    first = []

    def on_progress(op):
        if not first:
            first.append(time.perf_counter())
        done[0] = op + 1

    samples = []

    async def sample():
        while True:
            samples.append((done[0], rss_mb()))
            await asyncio.sleep(0.5)

    program = path.read_text() if as_text else path
    ops = {i: i for i in range(program.count("\n"))} if as_text else None
    sampler = asyncio.ensure_future(sample())
    t0 = time.perf_counter()
    await session.run(program, ops, progress_callback=on_progress if progress else None,
                      compact=compact or None)
    wall = time.perf_counter() - t0
    sampler.cancel()
    await session.disconnect()
    return wall, (first[0] - t0) if first else None, done[0], samples


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=10_000_000)
    ap.add_argument("--keep", help="write the program here instead of a temporary directory")
    ap.add_argument("--text", action="store_true", help="stream it as a str with run(text)")
    ap.add_argument("--compact", action="store_true", help="send the compact form")
    ap.add_argument("--no-progress", action="store_true", help="no progress callback")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(args.keep or tmp) / "raster.nc"
        t0 = time.perf_counter()
        write_program(path, args.lines)
        size = path.stat().st_size
        print(f"program: {args.lines} lines, {size / 2**20:.0f} MiB, written in "
              f"{time.perf_counter() - t0:.1f} s")
        with Devices() as fake:
            wall, first, done, samples = asyncio.run(stream(fake.paths[0], path, args.text,
                                                              args.compact,
                                                              not args.no_progress))
        if args.keep:
            path.unlink()

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"streamed {done} lines in {wall:.1f} s: {args.lines / wall:,.0f} lines/s")
    if first is not None:
        print(f"first line acknowledged after {first:.2f} s (the first pass over the file)")
    print(f"peak resident memory: {peak:.1f} MiB")
    step = max(1, len(samples) // 12)
    print("resident memory along the run (lines done: MiB): " +
          ", ".join(f"{n}: {mb:.1f}" for n, mb in samples[::step]))


if __name__ == "__main__":
    main()
