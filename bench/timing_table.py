"""Job times: the firmware simulator's own clock against the virtual controller and `estimate`.

    GRBL_SIM=/path/to/grbl_sim python3 bench/timing_table.py [--jobs straight,arcs] [--defaults]
                                          [--rate 0.25] [--cache FILE]

Five jobs of about 200 moves (straight, cornered, arcs, raster, dwells) run on three clocks:
- firmware: GRBL 1.1h built as a host program, fed by a character-counting host over a pipe.
  Its step log (`-r`) stamps every block's end with the simulated time; the job's time runs
  from the first stamp to the moment the last position was reached. The simulator paces its
  clock by the wall clock times `--rate`, and its dwells sleep on the wall clock: the rate must
  be one the simulator keeps up with on a busy machine (it runs at about half of real time
  there), or dwells come out short. The table prints the simulated over the wall time of each
  run, which is the rate when it kept up;
- virtual: `VirtualGrbl` at 115200 baud behind the same kind of host, its clock stepped by hand
  (no waiting): from the first block planned to Idle with an empty planner;
- estimate: `quillrace_tools.estimate(program, settings)`.

The settings (`--defaults`: the firmware's own) go to all three. The simulator runs in a
scratch directory of its own (it keeps its settings file there) and each job takes its real
duration over `--rate` there, so the table takes several minutes; `--cache FILE` keeps the
firmware's times in a JSON file and reuses them. Prints a Markdown table.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import select
import subprocess
import sys
import tempfile
import time
from collections import deque

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from quillrace_tools import VirtualGrbl, estimate  # noqa: E402

# A small machine of the kind the firmware drives: fast X and Y, a slower Z.
SETTINGS = {110: 5000.0, 111: 5000.0, 112: 1000.0, 120: 500.0, 121: 500.0, 122: 200.0,
            11: 0.010, 12: 0.002}


def _f(v: float) -> str:
    return f"{v:.3f}".rstrip("0").rstrip(".")


def job_straight(rng: random.Random) -> list[str]:
    """200 moves along X of 0.2 to 3 mm, the direction reversing every 50."""
    out, x = ["G21 G90 G94", "G1 F4000"], 0.0
    for i in range(200):
        step = rng.uniform(0.2, 3.0)
        x += step if (i // 50) % 2 == 0 else -step
        out.append(f"G1 X{_f(x)}")
    return out


def job_cornered(rng: random.Random) -> list[str]:
    """A polyline of 200 moves of 0.5 to 2.5 mm turning 30 to 150 degrees at every corner."""
    out, x, y, heading = ["G21 G90 G94", "G1 F3000"], 0.0, 0.0, 0.0
    for _ in range(200):
        heading += math.radians(rng.uniform(30, 150)) * rng.choice((-1, 1))
        step = rng.uniform(0.5, 2.5)
        x, y = x + step * math.cos(heading), y + step * math.sin(heading)
        out.append(f"G1 X{_f(x)} Y{_f(y)}")
    return out


def job_arcs(rng: random.Random) -> list[str]:
    """200 arcs of radius 0.3 to 1.5 mm, a quarter to a half turn, alternating G2 and G3 (IJ)."""
    out, x, y = ["G21 G90 G94 G17", "G1 F2000"], 0.0, 0.0
    for i in range(200):
        r = rng.uniform(0.3, 1.5)
        turn = rng.uniform(0.5, 1.0) * math.pi
        start = rng.uniform(0, 2 * math.pi)
        cx, cy = x - r * math.cos(start), y - r * math.sin(start)
        clockwise = i % 2 == 0
        end = start - turn if clockwise else start + turn
        nx, ny = cx + r * math.cos(end), cy + r * math.sin(end)
        out.append(f"{'G2' if clockwise else 'G3'} X{_f(nx)} Y{_f(ny)} "
                   f"I{_f(cx - x)} J{_f(cy - y)}")
        # Continue from the printed end point, as the firmware does.
        x, y = float(_f(nx)), float(_f(ny))
    return out


def job_raster(rng: random.Random) -> list[str]:
    """A laser raster ($32=1, M4): 20 rows of 10 segments of 1.5 mm with their own power,
    back and forth, a 0.1 mm rapid step between rows (220 moves)."""
    out = ["G21 G90 G94", "M4 S0", "G1 F4000"]
    for row in range(20):
        xs = [1.5 * k for k in range(1, 11)]
        if row % 2:
            xs = [15.0 - x for x in xs]
        for x in xs:
            out.append(f"G1 X{_f(x)} S{rng.randint(0, 1000)}")
        out.append(f"G0 Y{_f(0.1 * (row + 1))}")
    out.append("M5")
    return out


def job_dwell(rng: random.Random) -> list[str]:
    """Peck drilling: 20 holes, each a rapid to the hole, four pecks 0.25 mm deeper each (a
    plunge at F600, a rapid back up), a dwell of 0.05 to 0.2 s and a retract (200 moves, 20
    dwells)."""
    out = ["G21 G90 G94"]
    for _ in range(20):
        out.append(f"G0 X{_f(rng.uniform(0, 10))} Y{_f(rng.uniform(0, 10))}")
        for k in range(1, 5):
            out += [f"G1 Z{_f(-0.25 * k)} F600", "G0 Z0"]
        out += [f"G4 P{_f(rng.choice((0.05, 0.1, 0.2)))}", "G0 Z1"]
    return out


JOBS = {"straight": job_straight, "cornered": job_cornered, "arcs": job_arcs,
        "raster": job_raster, "dwell": job_dwell}


def job_settings(name: str, settings: dict) -> dict:
    return {**settings, 32: 1} if name == "raster" else dict(settings)


# ---- the firmware simulator ---------------------------------------------------------------


class Stuck(RuntimeError):
    """The simulator stopped moving (it does now and then on a busy machine)."""


STUCK_AFTER = 60.0  # wall seconds without an answer, or without motion before Idle


class Firmware:
    """GRBL 1.1h's simulator on pipes, with a character-counting host."""

    def __init__(self, sim: str, workdir: str, rate: float) -> None:
        self.steps = os.path.join(workdir, "steps.out")
        self.proc = subprocess.Popen(
            [sim, "-n", "-t", f"{rate:g}", "-r", f"{STEP_LOG_INTERVAL:g}", "-s", self.steps,
             "-b", os.devnull],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=workdir, bufsize=0)
        self.buffer = b""

    def write(self, data: bytes) -> None:
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def lines(self, timeout: float) -> list[str]:
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if ready:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError("the simulator ended")
            self.buffer += chunk
        *done, self.buffer = self.buffer.split(b"\n")
        return [d.decode("latin-1").strip() for d in done if d.strip()]

    def stream(self, program: list[str]) -> None:
        pending: deque = deque()
        todo = deque(line.encode() + b"\n" for line in program)
        in_flight = 0
        answered = time.monotonic()
        while todo or pending:
            while todo and in_flight + len(todo[0]) <= 127:
                data = todo.popleft()
                self.write(data)
                pending.append(len(data))
                in_flight += len(data)
            if time.monotonic() - answered > STUCK_AFTER:
                raise Stuck("no answer")
            for reply in self.lines(1.0):
                answered = time.monotonic()
                if reply == "ok" or reply.startswith("error:"):
                    if reply != "ok":
                        raise RuntimeError(f"the firmware refused a line: {reply}")
                    in_flight -= pending.popleft()

    def wait_for(self, prefix: str, limit: float = 120.0) -> None:
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if any(reply.startswith(prefix) for reply in self.lines(0.5)):
                return
        raise RuntimeError(f"no {prefix!r} from the simulator")

    def wait_idle(self) -> None:
        moved, last = time.monotonic(), None
        while time.monotonic() - moved < STUCK_AFTER:
            self.write(b"?")
            for reply in self.lines(0.2):
                if reply.startswith("<Idle"):
                    return
                if reply.startswith("<") and reply.split("|")[1] != last:
                    moved, last = time.monotonic(), reply.split("|")[1]
            time.sleep(0.2)
        raise Stuck("no motion before Idle")

    def close(self) -> None:
        try:
            self.write(b"\x06")  # the simulator's own "shut down cleanly"
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


STEP_LOG_INTERVAL = 0.0005  # seconds between the step log's stamps
STARVED_SPEED = 3.0  # mm/s: a stall at this speed or faster can be told from a stop
SPEED_WINDOW = 4  # stamps over which the speed before and after a stall is measured


def motion_time(step_log: str, steps_per_mm: float = 250.0) -> tuple[float, float]:
    """From the first stamp of the step log to the first stamp at the final position; and the
    part of it the stepper stood still for want of prepared segments.

    The simulator runs the firmware's main loop (parser, planner, segment preparation) on a
    thread of its own and reads each received character with a sleep: on a busy machine that
    thread falls behind the simulated clock, the stepper runs out of segments and stops dead
    in the middle of a move, then goes on at the speed it had. Those stretches show in the
    step log as a position that stops changing for longer than two step intervals at the
    speed it moved at just before and moves at again just after (a real stop decelerates
    first, and a slow move's steps are simply far apart); what exceeds one step interval is
    added up here."""
    stamps: list[tuple[float, tuple[int, ...]]] = []
    with open(step_log) as f:
        for line in f:
            if line.startswith("#"):
                continue
            t, rest = line.split(None, 1)
            stamps.append((float(t), tuple(int(v) for v in rest.split(",")[:3])))
    final = stamps[-1][1]
    last = len(stamps) - 1
    while last > 0 and stamps[last - 1][1] == final:
        last -= 1

    def speed(a: int, b: int) -> float:
        (t0, p0), (t1, p1) = stamps[max(a, 0)], stamps[min(b, last)]
        return math.dist(p0, p1) / steps_per_mm / (t1 - t0) if t1 > t0 else 0.0

    starved, i = 0.0, 1
    while i < last:
        j = i
        while j < last and stamps[j + 1][1] == stamps[i][1]:
            j += 1
        if j > i:
            v = min(speed(i - SPEED_WINDOW, i), speed(j, j + SPEED_WINDOW))
            still = stamps[j + 1][0] - stamps[i][0]  # until the next step shows
            step = 1.0 / (steps_per_mm * v) if v > 0 else math.inf
            if v > STARVED_SPEED and still > 2 * step + STEP_LOG_INTERVAL:
                starved += still - step
        i = j + 1
    return stamps[last][0] - stamps[0][0], starved


def firmware_time(sim: str, program: list[str], settings: dict, rate: float,
                  keep: str | None = None) -> tuple[float, float, float]:
    """The job's simulated time, the part of it the stepper starved (see `motion_time`), and
    the simulated over the wall time of the run. `keep`: where to keep the step log."""
    for attempt in range(3):
        try:
            return _firmware_run(sim, program, settings, rate, keep)
        except Stuck as stuck:
            print(f"(the simulator got stuck: {stuck}; running the job again)", file=sys.stderr)
    raise RuntimeError("the simulator got stuck three times")


def _firmware_run(sim: str, program: list[str], settings: dict, rate: float,
                  keep: str | None) -> tuple[float, float, float]:
    with tempfile.TemporaryDirectory(prefix="grbl-timing-") as workdir:
        fw = Firmware(sim, workdir, rate)
        try:
            fw.wait_for("Grbl ")  # the greeting (after error:7 for a new settings file)
            fw.stream([f"${k}={v:g}" for k, v in sorted(settings.items())])
            started = time.monotonic()
            fw.stream(program)
            fw.wait_idle()
            wall = time.monotonic() - started
        except Stuck:
            if keep:  # for a look at where it stopped
                os.replace(fw.steps, keep.replace(".steps", f".stuck-{time.time():.0f}.steps"))
            raise
        finally:
            fw.close()
        sim_time, starved = motion_time(fw.steps)
        if keep:
            os.replace(fw.steps, keep)
        return sim_time, starved, sim_time / wall


# ---- the virtual controller ---------------------------------------------------------------


def virtual_time(program: list[str], settings: dict) -> float:
    device = VirtualGrbl(baudrate=115200, speedup=1.0)
    for k, v in settings.items():
        device.settings[k] = f"{v:g}"
    t, start = 0.0, None
    pending: deque = deque()
    todo = deque(line.encode() + b"\n" for line in program)
    in_flight = 0
    while todo or pending or device.planner_used or device.state != "Idle":
        out = b""
        while todo and in_flight + len(todo[0]) <= 127:
            data = todo.popleft()
            out += device.feed(data, now=t)
            pending.append(len(data))
            in_flight += len(data)
        nxt = device.next_due()
        t = max(t, nxt) if nxt is not None else t + 0.001
        out += device.tick(now=t)
        for reply in out.decode("latin-1").split("\r\n"):
            if reply == "ok" or reply.startswith("error:"):
                if reply != "ok":
                    raise RuntimeError(f"the virtual controller refused a line: {reply}")
                in_flight -= pending.popleft()
        if start is None and device.planner_used:
            start = t
    return t - (start or 0.0)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", default=",".join(JOBS), help="comma-separated job names")
    parser.add_argument("--defaults", action="store_true",
                        help="the firmware's default settings instead of the table's machine")
    parser.add_argument("--sim", default=os.environ.get("GRBL_SIM"),
                        help="the GRBL 1.1h simulator (default: $GRBL_SIM); none: skip it")
    parser.add_argument("--rate", type=float, default=0.25,
                        help="the simulator's clock over the wall clock (default 0.25)")
    parser.add_argument("--cache", help="a JSON file keeping the firmware's times")
    parser.add_argument("--keep", help="a directory keeping the firmware's step logs")
    args = parser.parse_args()
    base = {} if args.defaults else SETTINGS
    cache = {}
    if args.cache and os.path.exists(args.cache):
        with open(args.cache) as f:
            cache = json.load(f)
    print("| job | moves | firmware clock (s) | starved (s) | firmware (s) | sim/wall "
          "| virtual (s) | Δ | estimate (s) | Δ |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name in args.jobs.split(","):
        program = JOBS[name](random.Random(name))
        settings = job_settings(name, base)
        moves = sum(1 for line in program if any(c in line for c in "XYZ"))
        virtual = virtual_time(program, settings)
        est = estimate(program, settings)
        key = json.dumps([name, sorted(settings.items())])
        if key not in cache and args.sim:
            keep = os.path.join(args.keep, f"{name}.steps") if args.keep else None
            cache[key] = firmware_time(args.sim, program, settings, args.rate, keep)
            if args.cache:
                with open(args.cache, "w") as f:
                    json.dump(cache, f)
        if key in cache:
            clock, starved, pace = cache[key]
            fw = clock - starved
            row = (f"| {name} | {moves} | {clock:.2f} | {starved:.2f} | {fw:.2f} | {pace:.3f} "
                   f"| {virtual:.2f} | {100 * (virtual / fw - 1):+.1f} % "
                   f"| {est:.2f} | {100 * (est / fw - 1):+.1f} % |")
        else:
            row = f"| {name} | {moves} | – | | | | {virtual:.2f} | | {est:.2f} | |"
        print(row, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
