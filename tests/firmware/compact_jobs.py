"""Programs for the compact wire form's proof on firmware and its benchmark, and a runner that
feeds a program to GRBL 1.1h's simulator and reads its block log: each block the planner takes,
as its end position in steps and its spindle/laser speed.

The jobs: the bundled sample, a photo-style raster (0.1 mm pixels, a grey ramp, coordinates and
power written the way image tools write them), a vector job with arcs, a program in inches with
incremental passages, and one that sets and switches work offsets."""

from __future__ import annotations

import math
import os
import subprocess
import tempfile
from importlib import resources
from typing import NamedTuple, Optional

# The machine the proofs run on: a diode laser's resolution, laser mode on.
STEPS = (80.0, 80.0, 250.0)
SETTINGS = ["$32=1", "$100=80", "$101=80", "$102=250", "$110=6000", "$111=6000",
            "$120=1000", "$121=1000"]
# The offsets of a simulator that starts from a new settings file: all zero, G54 active.
# The simulator runs its clock this many times faster than real time (as fast as it can).
SPEEDUP = os.environ.get("COMPACT_SIM_SPEEDUP", "20")
OFFSETS = {"G54": (0.0, 0.0, 0.0), "G55": (0.0, 0.0, 0.0), "G92": (0.0, 0.0, 0.0), "TLO": 0.0,
           "active": "G54"}


def sample() -> str:
    return (resources.files("quillrace_tools") / "data" / "sample_engraving.gcode").read_text()


def raster(width_mm: float = 6.0, rows: int = 10, pixel: float = 0.1, levels: int = 24,
           x0: float = 10.0, y0: float = 10.0, feed: int = 6000) -> str:
    """A photo-style raster: serpentine rows of `pixel` mm, a grey ramp across each row (with a
    shift per row) quantised to `levels` greys, one G1 per pixel with six decimals as image
    tools write them, rapids between rows."""
    out = ["; photo-style raster, grey ramp", "G21", "G90", "M4 S0", f"G0 X{x0:.6f} Y{y0:.6f}",
           f"G1 F{feed}"]
    n = int(round(width_mm / pixel))
    for r in range(rows):
        y = y0 + r * pixel
        order = range(n) if r % 2 == 0 else range(n - 1, -1, -1)
        start = x0 if r % 2 == 0 else x0 + n * pixel
        out.append(f"G0 X{start:.6f} Y{y:.6f}")
        for i in order:
            grey = ((i + 3 * r) % n) / n
            s = round(grey * (levels - 1)) * (1000.0 / (levels - 1))
            x = x0 + (i + 1) * pixel if r % 2 == 0 else x0 + i * pixel
            out.append(f"G1 X{x:.6f} Y{y:.6f} S{s:.6f}")
    out += ["M5", "G0 X0 Y0"]
    return "\n".join(out) + "\n"


def vector() -> str:
    """Outlines: squares with rounded corners (arcs), circles, lines with redundant words."""
    out = ["G21 G90 G17", "M3 S0", "G0 X5 Y5", "F1200"]
    for k in range(6):
        x, y, r = 5 + 12 * k, 5.0, 1.5
        out += [f"G0 X{x + r:.4f} Y{y:.4f} S0",
                f"G1 X{x + 8 - r:.4f} Y{y:.4f} S800.000",
                f"G3 X{x + 8:.4f} Y{y + r:.4f} I0.0000 J{r:.4f}",
                f"G1 X{x + 8:.4f} Y{y + 8 - r:.4f} S800.000",
                f"G3 X{x + 8 - r:.4f} Y{y + 8:.4f} I{-r:.4f} J0.0000",
                f"G1 X{x + r:.4f} Y{y + 8:.4f}",
                f"G3 X{x:.4f} Y{y + 8 - r:.4f} I0.0000 J{-r:.4f}",
                f"G1 X{x:.4f} Y{y + r:.4f} S800.000",
                f"G3 X{x + r:.4f} Y{y:.4f} I{r:.4f} J0.0000",
                f"G0 X{x + 6:.4f} Y{y + 20:.4f}",
                f"G2 X{x + 6:.4f} Y{y + 20:.4f} I-2.0000 J0.0000 S600",
                "G1 G90 X%.4f Y%.4f F1200" % (x + 6, y + 24)]
        for i in range(20):  # a polyline of a sine
            out.append(f"G1 X{x + i * 0.4:.4f} Y{y + 30 + 2 * math.sin(i / 3):.4f} S{500 + i:.1f}")
    out += ["M5", "G0 X0 Y0"]
    return "\n".join(out) + "\n"


def inches() -> str:
    """A program in inches: absolute moves, incremental passages (G91), back to absolute."""
    out = ["G20 G90", "M4 S0", "G0 X0.5000 Y0.5000", "G1 F120.0"]
    for k in range(8):
        out += [f"G90 G1 X{0.5 + 0.1 * k:.5f} Y0.50000 S{300 + 50 * k:.3f}",
                "G91",
                "G1 X0.03937 Y0.00000",
                "X0.03937", "X0.03937 S700.000", "Y0.03937", "X-0.11811 Y0.0", "Y0.00000 X0",
                "G90",
                f"G1 X{0.5 + 0.1 * k:.5f} Y{0.6 + 0.01 * k:.5f}"]
    out += ["M5", "G0 X0 Y0", "G21"]
    return "\n".join(out) + "\n"


def offsets() -> str:
    """Work offsets: moves in G54, a G10 L2 offset for G55, a switch to it, a G92 offset taken
    from the current position, moves under it, then G92.1 and G54 again."""
    out = ["G21 G90 G94", "M4 S0", "G54", "G1 F3000"]
    for i in range(10):
        out.append(f"G1 X{1 + i * 0.37:.4f} Y{2 + i * 0.21:.4f} S{100 * (i % 5):.2f}")
    out += ["G10 L2 P2 X10.5 Y-3.25", "G55", "G0 X0 Y0"]
    for i in range(10):
        out.append(f"G1 X{i * 0.53:.4f} Y{i * 0.17:.4f} S250.0")
    out += ["G92 X0 Y0"]
    for i in range(10):
        out.append(f"G1 X{-i * 0.29:.4f} Y{i * 0.33:.4f} S{40 * i:.1f}")
    out += ["G92.1", "G54", "G1 X5.0000 Y5.0000", "X6.0000", "M5", "G0 X0 Y0"]
    return "\n".join(out) + "\n"


JOBS = {"sample": sample, "raster": raster, "vector": vector, "inches": inches,
        "offsets": offsets}


class Block(NamedTuple):
    steps: tuple  # end position in steps, per axis
    speed: float  # spindle/laser speed of the block


def wire_lines(text: str) -> list:
    """The lines a job writes for `text`: without comments, blank lines and tape markers."""
    import quillrace
    strip = quillrace.grbl.parser.strip_gcode_comments
    return [s for s in (strip(line) for line in text.splitlines()) if s and s != "%"]


def run_blocks(sim: str, text: str, workdir: Optional[str] = None) -> tuple:
    """Runs `text` on the simulator, line by line (each line written once the previous one is
    answered), with the proof's settings. Returns (blocks, answers): the block log and every
    answer (ok or error:N) to the program's lines."""
    with tempfile.TemporaryDirectory(dir=workdir) as here:
        # A new settings file: the first start writes it (and complains); then the real run.
        subprocess.run([sim, "-n", "-s", "/dev/null", "-b", "/dev/null"], cwd=here,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        log = os.path.join(here, "blocks.txt")
        proc = subprocess.Popen([sim, "-n", "-t", SPEEDUP, "-s", "/dev/null", "-b", log], cwd=here,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, bufsize=0)
        answers = []
        try:
            out = proc.stdout

            def answer() -> str:
                while True:
                    line = out.readline()
                    if not line:
                        raise RuntimeError("the simulator ended early")
                    line = line.decode(errors="replace").strip()
                    if line == "ok" or line.startswith("error:"):
                        return line

            for line in SETTINGS:
                proc.stdin.write(line.encode() + b"\n")
                assert answer() == "ok", line
            for line in wire_lines(text):
                proc.stdin.write(line.encode() + b"\n")
                answers.append(answer())
            proc.stdin.close()
            proc.wait(timeout=600)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        blocks = []
        with open(log) as f:
            for row in f:
                parts = [p.strip() for p in row.split(",")]
                if len(parts) < 5:
                    continue
                blocks.append(Block(tuple(int(p) for p in parts[:3]), float(parts[4])))
    return blocks, answers


def same_path_within_a_step(original: list, merged: list) -> Optional[str]:
    """None when `merged` runs the original's path: each merged block ends where an original
    block ends (in order), every original end between two merged ends lies within one step (on
    every axis) of the merged segment between them, and each original block there has the
    merged block's speed. Otherwise what differs."""
    k = 0
    start = (0, 0, 0)
    for j, m in enumerate(merged):
        while True:
            if k >= len(original):
                return f"merged block {j} ends at {m.steps}, which no original block reaches"
            o = original[k]
            k += 1
            if o.speed != m.speed:
                return f"original block {k - 1} has speed {o.speed}, merged block {j} {m.speed}"
            d = distance_to_segment(o.steps, start, m.steps)
            if d > 1.0 + 1e-9:
                return f"original block {k - 1} ends {d:.3f} steps off merged block {j}"
            if o.steps == m.steps:
                break
        start = m.steps
    if k != len(original):
        return f"{len(original) - k} original blocks after the last merged one"
    return None


def distance_to_segment(p, a, b) -> float:
    """The largest per-axis distance (in steps) from point `p` to the nearest point of segment
    a-b."""
    d = [b[i] - a[i] for i in range(3)]
    n = sum(x * x for x in d)
    t = 0.0 if n == 0 else max(0.0, min(1.0, sum((p[i] - a[i]) * d[i] for i in range(3)) / n))
    return max(abs(p[i] - (a[i] + t * d[i])) for i in range(3))
