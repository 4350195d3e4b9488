"""Interpreter exit with a live session: runs, on each link (the mock, a pseudo-terminal and TCP),
a script that ends while connected, with a job streaming and commands waiting (the one
tests/python/test_session_exit.py runs, from tests/python/exit_scripts.py), and times how long
each process takes to end from the moment its own code has finished. Prints per link: runs,
clean exits (status 0, nothing fatal on standard error), hangs (no end within the time-out), the
median and maximum exit times, and how many exits took 3 s or less. Exits 1 if any run was not
clean. A first row times the same number of bare exits (the same imports, no session) as the
yardstick: on a loaded machine the interpreter's own ending takes its time too.

Run after building:
    PYTHONPATH=build/dev/python python3 bench/bench_exit.py [runs per link] [parallel runs]
(100 and 4 by default; a run that has not ended after 60 s counts as a hang).
"""

import os
import statistics
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from exit_scripts import LINKS, PRELUDE, exit_run, timed_run  # noqa: E402

HANG_SECONDS = 60
BARE_SCRIPT = PRELUDE + """
print("exiting", time.monotonic(), flush=True)
"""


def one(link):
    try:
        if link == "bare":
            return timed_run(BARE_SCRIPT, [], timeout=HANG_SECONDS)
        return exit_run(link, timeout=HANG_SECONDS)
    except subprocess.TimeoutExpired:
        return None


def main() -> int:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    parallel = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    ok = True
    for link in ("bare", *LINKS):
        with ThreadPoolExecutor(max_workers=parallel) as pool:
            results = list(pool.map(lambda _: one(link), range(runs)))
        hangs = sum(r is None for r in results)
        clean = [r for r in results if r is not None and r.returncode == 0
                 and r.exit_seconds is not None
                 and "Fatal" not in r.stderr and "terminate" not in r.stderr]
        times = sorted(r.exit_seconds for r in clean)
        line = f"{link}: {runs} runs, {len(clean)} exited 0, {hangs} hung"
        if times:
            line += (f"; exit time median {statistics.median(times) * 1000:.0f} ms,"
                     f" max {times[-1] * 1000:.0f} ms, {sum(t <= 3 for t in times)} within 3 s")
        print(line, flush=True)
        for r in results:
            if r is not None and r not in clean:
                print(f"  status {r.returncode}: {r.stderr.strip()[-500:]}", flush=True)
        ok = ok and len(clean) == runs
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
