"""Scripts that let the interpreter exit with live sessions, and a runner that serves their
controller and times their exits (tests/python/test_session_exit.py, bench/bench_exit.py)."""

from __future__ import annotations

import os
import subprocess
import sys
import time
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Iterator

TESTS = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"""
import asyncio, sys, time
sys.path.insert(0, {TESTS!r})
from session_helpers import FAST, GrblSession, MockTransport, Recorder, until
from grbl_emulator import GrblEmulator, MockPump
"""

# Exits while a job streams, an interactive command waits for the link the job holds (unless it
# found a gap between the job's lines) and the callbacks keep queueing commands as the job
# progresses: at exit the tasks hold and wait for the same lock, and their frames must unwind on
# the runtime, not be destroyed under it. The link is the first argument: "mock" serves the
# controller in the script itself; "pty PATH" and "tcp PORT" reach one served by the parent,
# which stays alive while the script exits. The last line printed gives the monotonic time at
# which the script's own code ended.
STREAMING_SCRIPT = PRELUDE + """
link = sys.argv[1]
events = Recorder()
issued = []
session = None

def on_event(name, payload):
    events(name, payload)
    if name == "state_changed" and session.job_running:
        issued.append(session.execute_command("$G"))

def on_progress(op):
    if op % 50 == 0:
        issued.append(session.execute_command("$G"))

if link == "mock":
    mock = MockTransport()
    pump = MockPump(mock, GrblEmulator(service_time=0.002)).start()
    session = GrblSession.with_transport(mock, FAST, event_callback=on_event)
elif link == "pty":
    session = GrblSession(dict(FAST, port=sys.argv[2]), event_callback=on_event)
else:
    session = GrblSession(dict(FAST, host="127.0.0.1", tcp_port=int(sys.argv[2])),
                          event_callback=on_event)

async def main():
    await session.connect()
    await until(lambda: ("CONNECTED", None) in events.statuses(), timeout=20)
    n = 20000
    session.run("\\n".join(f"G1 X{i % 100} F6000" for i in range(n)), {i: i for i in range(n)},
                None, on_progress)
    await until(lambda: session.buffer_count > 0, timeout=20)
    await until(lambda: len(issued) >= 3, timeout=20)
    session.execute_interactive_command("$$")
    await asyncio.sleep(0.02)  # mostly catches it queued for the link; clean exit either way
    # What the exit must deal with: still connected, the job streaming, a command just issued.
    assert events.statuses()[-1] == ("CONNECTED", None)
    assert session.job_running
    session.execute_command("$G")

asyncio.run(main())
print("exiting", time.monotonic(), flush=True)
"""

LINKS = ("mock", "pty", "tcp")


def run_script(code: str, *args: str, timeout: float = 60) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        capture_output=True, text=True, timeout=timeout, env=env,
    )


@contextmanager
def served(link: str) -> Iterator[list]:
    """The script arguments reaching a controller on `link`, served by this process (mock:
    none; the script serves its own) for as long as the context lasts."""
    if link == "mock":
        yield [link]
        return
    from grbl_emulator import GrblEmulator
    from grbl_links import PtyDevice, TcpDevice
    device = GrblEmulator(service_time=0.002)
    if link == "pty":
        handle = PtyDevice(device).plug()
        where = handle.path
    else:
        handle = TcpDevice(device).plug()
        where = str(handle.port)
    try:
        yield [link, where]
    finally:
        handle.close()


@dataclass
class ExitRun:
    returncode: int
    stdout: str
    stderr: str
    exit_seconds: float | None  # from the end of the script's code to the end of the process


def timed_run(code: str, args: list, timeout: float = 60) -> ExitRun:
    """Runs a script whose last line printed is "exiting TIME" and times its exit."""
    out = run_script(code, *args, timeout=timeout)
    ended = time.monotonic()
    seconds = None
    words = out.stdout.split()
    if len(words) == 2 and words[0] == "exiting":
        seconds = ended - float(words[1])
    return ExitRun(out.returncode, out.stdout, out.stderr, seconds)


def exit_run(link: str, timeout: float = 60) -> ExitRun:
    """Runs STREAMING_SCRIPT once on `link` and times its exit."""
    with served(link) as args:
        return timed_run(STREAMING_SCRIPT, args, timeout)
