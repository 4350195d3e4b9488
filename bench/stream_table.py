"""The host side of job streaming, side by side with a minimal client; prints one table.

    bench/run.sh [--lines N] [--quick]        (builds bench_stream, then runs this)

Rows (ratios are quillrace / minimal client, medians of alternating runs):
- engine only: bench_stream's CPU per line (no Python, a device answering inside the write);
- fast device: N lines streamed through `GrblSession.run` to a fake controller on a
  pseudo-terminal that answers at once, beside bench/minimal_client.py on the same device:
  CPU per line (user + system of the streaming process, measured around the streaming only),
  voluntary and involuntary context switches per line (each a row of its own: only the
  voluntary ones are the host's doing), and system calls per line when strace is installed
  (counted over N and N/2 lines, the difference taken so that start-up cancels);
- progress: the extra CPU per progress callback when every line is an operation of its own,
  and how many callbacks one loop wake-up delivers (counted in a run of its own);
- memory: the peak resident memory of a 1,000,000-line job beyond a process that only builds
  the same program string, and that figure over the program's size;
- paced device: the line rate against a controller that answers like one on a 115200-baud link
  with a 15-block planner, median of 5 alternating runs;
- fairness: 16 sessions streaming at once to 16 fast devices, slowest over fastest.

The fake controllers run in a process of their own (bench/fake_controller.py), so their CPU is
not counted. Each measured host runs in a fresh process too.
"""

import argparse
import asyncio
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def make_program(lines):
    """`lines` lines of about 24 bytes, built without a transient copy (a block of 1000 lines
    repeated), so that a process that only builds it peaks at little more than the string."""
    block = [f"G1 X{i}.125 Y{i % 777}.5 F1500\n" for i in range(1000)]
    return "".join(block) * (lines // 1000) + "".join(block[:lines % 1000])


# ---- the measured processes ---------------------------------------------------------------

def usage():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime, r.ru_nvcsw, r.ru_nivcsw


def figures(lines, before, after, wall, **extra):
    return dict(lines=lines, cpu_us=(after[0] - before[0]) * 1e6 / lines,
                vcsw=(after[1] - before[1]) / lines, ivcsw=(after[2] - before[2]) / lines,
                rate=lines / wall, maxrss_kb=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                **extra)


async def open_session(path):
    import quillrace

    ready = asyncio.Event()

    def on_event(name, payload):
        if name == "connection_status_changed" and payload[0] == "CONNECTED":
            ready.set()

    session = quillrace.grbl.GrblSession({"port": path, "baudrate": 115200},
                                         event_callback=on_event)
    await session.connect()
    await asyncio.wait_for(ready.wait(), 30)
    return session


async def child_quillrace(paths, lines, progress, count_drains=False):
    program = make_program(lines)
    drains = [0]
    if count_drains:
        # Counts the loop wake-ups that deliver events: the module schedules each drain with
        # the loop's call_soon_threadsafe, which it looks up on the loop object.
        loop = asyncio.get_running_loop()
        schedule = loop.call_soon_threadsafe

        def counting(callback, *args, **kwargs):
            if type(callback).__name__ == "EventDrainer":
                drains[0] += 1
            return schedule(callback, *args, **kwargs)

        loop.call_soon_threadsafe = counting
    op_map = {i: i for i in range(lines)} if progress else None
    done = [0]
    all_done = asyncio.Event()

    def on_progress(op):
        done[0] += 1
        if done[0] == lines:
            all_done.set()

    sessions = [await open_session(p) for p in paths]
    ends = []

    async def one(session):
        await session.run(program, op_map, None, on_progress if progress else None)
        ends.append(time.perf_counter())

    before, t0 = usage(), time.perf_counter()
    await asyncio.gather(*(one(s) for s in sessions))
    if progress:
        await asyncio.wait_for(all_done.wait(), 60)
    after, wall = usage(), time.perf_counter() - t0
    for s in sessions:
        await s.disconnect()
    spans = [e - t0 for e in ends]
    return figures(lines * len(paths), before, after, wall, spread=max(spans) / min(spans),
                   spans=sorted(spans), drains=drains[0])


def child_minimal(path, lines):
    sys.path.insert(0, HERE)
    import minimal_client

    program = make_program(lines)
    before, t0 = usage(), time.perf_counter()
    n = minimal_client.stream(path, program)
    after, wall = usage(), time.perf_counter() - t0
    assert n == lines, (n, lines)
    return figures(lines, before, after, wall)


async def child_memory(path, lines):
    import quillrace  # noqa: F401  (both processes load the module)

    program = make_program(lines)
    if path:
        session = await open_session(path)
        await session.run(program)
        await session.disconnect()
    return dict(maxrss_kb=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                program_bytes=len(program))


def child(argv):
    mode, rest = argv[0], argv[1:]
    if mode == "quillrace":
        lines, paths = int(rest[0]), rest[2:]
        progress = rest[1] in ("progress", "progress-counted")
        out = asyncio.run(child_quillrace(paths, lines, progress, rest[1] == "progress-counted"))
    elif mode == "minimal":
        out = child_minimal(rest[1], int(rest[0]))
    else:
        out = asyncio.run(child_memory(rest[1] if len(rest) > 1 else None, int(rest[0])))
    print(json.dumps(out))


# ---- the runner ---------------------------------------------------------------------------

class Devices:
    """A fake controller process serving `count` pseudo-terminals."""

    def __init__(self, count=1, paced=False):
        cmd = [sys.executable, os.path.join(HERE, "fake_controller.py"), "--count", str(count)]
        if paced:
            cmd.append("--paced")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.paths = [self.proc.stdout.readline().strip() for _ in range(count)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def run_child(args, strace_to=None):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", *map(str, args)]
    if strace_to:
        cmd = ["strace", "-f", "-c", "-o", strace_to, *cmd]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def syscall_counts(path):
    """Calls per system call from strace's summary (% time, seconds, usecs/call, calls,
    [errors], syscall)."""
    counts = {}
    with open(path) as f:
        for row in f:
            cols = row.split()
            if len(cols) in (5, 6) and cols[-1] != "total" and cols[3].isdigit() and \
                    re.fullmatch(r"[\d.]+", cols[0]):
                counts[cols[-1]] = int(cols[3])
    return counts


def syscalls_per_line(kind, lines):
    """System calls per line: counted over `lines` and `lines // 2`, difference taken."""
    runs = []
    for n in (lines, lines // 2):
        with Devices() as dev, tempfile.NamedTemporaryFile(suffix=".strace") as tmp:
            if kind == "quillrace":
                run_child(["quillrace", n, "plain", dev.paths[0]], tmp.name)
            else:
                run_child(["minimal", n, dev.paths[0]], tmp.name)
            runs.append(syscall_counts(tmp.name))
    half = lines - lines // 2
    per = {k: (runs[0].get(k, 0) - runs[1].get(k, 0)) / half for k in runs[0]}
    return sum(per.values()), per


def fast_pair(lines, progress=False):
    with Devices() as dev:
        q = run_child(["quillrace", lines, "progress" if progress else "plain", dev.paths[0]])
    with Devices() as dev:
        m = run_child(["minimal", lines, dev.paths[0]])
    return q, m


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def engine_only(build, lines):
    exe = os.path.join(build, "bench_stream")
    if not os.path.exists(exe):
        return None
    out = subprocess.run([exe, str(lines)], check=True, capture_output=True, text=True).stdout
    return float(re.search(r"CPU us per line:\s+([\d.]+)", out).group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lines", type=int, default=100_000)
    ap.add_argument("--memory-lines", type=int, default=1_000_000)
    ap.add_argument("--paced-lines", type=int, default=1000)
    ap.add_argument("--sessions", type=int, default=16)
    ap.add_argument("--repeat", type=int, default=3, help="alternating runs on the fast device")
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "dev"))
    ap.add_argument("--quick", action="store_true", help="a tenth of the lines, fewer runs")
    ap.add_argument("--rows", default="engine,fast,syscalls,progress,memory,paced,fairness",
                    help="which rows to measure (comma-separated)")
    ap.add_argument("--child", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    if args.child:
        return child(args.child)
    if args.quick:
        args.lines //= 10
        args.memory_lines //= 10
        args.repeat = 1

    rows = []
    wanted = set(args.rows.split(","))

    def row(name, q, m=None, unit=""):
        ratio = f"{q / m:6.2f}" if m else ""
        mtxt = f"{m:10.2f}" if m is not None else " " * 10
        rows.append(f"{name:<44}{q:10.2f}{mtxt}  {ratio}  {unit}")
        print(rows[-1], flush=True)

    print(f"host streaming, {args.lines} lines of about 24 bytes; ratio = quillrace / minimal")
    print(f"{'':<44}{'quillrace':>10}{'minimal':>10}  {'ratio':>6}")
    eng = engine_only(args.build, args.lines) if "engine" in wanted else None
    if eng is not None:
        row("engine only (bench_stream): CPU us/line", eng)

    if wanted & {"fast", "progress"}:
        pairs = [fast_pair(args.lines) for _ in range(args.repeat)]
        qs, ms = [p[0] for p in pairs], [p[1] for p in pairs]
    if "fast" in wanted:
        row("fast device: CPU us/line", med(qs, "cpu_us"), med(ms, "cpu_us"))
        # Apart: the voluntary ones are the host's own waits (one per round trip), the
        # involuntary ones are preemptions, which grow with whatever else runs on the machine.
        row("fast device: voluntary switches/line", med(qs, "vcsw"), med(ms, "vcsw"))
        row("fast device: involuntary switches/line", med(qs, "ivcsw"), med(ms, "ivcsw"))
        row("fast device: lines/s (thousands)", med(qs, "rate") / 1000, med(ms, "rate") / 1000)
    if "syscalls" in wanted and shutil.which("strace"):
        n = min(args.lines, 20_000)
        qt, qper = syscalls_per_line("quillrace", n)
        mt, _ = syscalls_per_line("minimal", n)
        row("fast device: system calls/line (strace)", qt, mt)
        top = sorted(qper.items(), key=lambda kv: -kv[1])[:6]
        print("    quillrace per line: " + ", ".join(f"{k} {v:.2f}" for k, v in top), flush=True)
    if "progress" in wanted:
        prog = [fast_pair(args.lines, progress=True)[0] for _ in range(args.repeat)]
        row("progress: extra CPU us per callback", med(prog, "cpu_us") - med(qs, "cpu_us"))
        # A separate run: counting the wake-ups costs CPU of its own.
        with Devices() as dev:
            counted = run_child(["quillrace", args.lines, "progress-counted", dev.paths[0]])
        print(f"    callbacks per loop wake-up: {args.lines / max(1, counted['drains']):.1f}",
              flush=True)

    if "memory" in wanted:
        base = run_child(["memory", args.memory_lines])
        with Devices() as dev:
            job = run_child(["memory", args.memory_lines, dev.paths[0]])
        extra_mb = (job["maxrss_kb"] - base["maxrss_kb"]) / 1024
        program_mb = job["program_bytes"] / 2**20
        row(f"{args.memory_lines}-line job: peak RSS beyond string, MB", extra_mb)
        row("  ... over the program's size", extra_mb / program_mb,
            unit=f"(program {program_mb:.1f} MB)")

    if "paced" in wanted:
        rates = []
        for _ in range(5):
            with Devices(paced=True) as dev:
                q = run_child(["quillrace", args.paced_lines, "plain", dev.paths[0]])
            with Devices(paced=True) as dev:
                m = run_child(["minimal", args.paced_lines, dev.paths[0]])
            rates.append((q["rate"], m["rate"]))
        row("paced device: lines/s, median of 5", statistics.median(r[0] for r in rates),
            statistics.median(r[1] for r in rates))
        print("    median of the pairwise ratios: "
              f"{statistics.median(q / m for q, m in rates):.3f}", flush=True)

    if "fairness" in wanted:
        per_session = max(1000, args.lines // 10)
        with Devices(count=args.sessions) as dev:
            fair = run_child(["quillrace", per_session, "plain", *dev.paths])
        row(f"{args.sessions} sessions at once: slowest/fastest", fair["spread"],
            unit=f"({per_session} lines each)")


if __name__ == "__main__":
    main()
