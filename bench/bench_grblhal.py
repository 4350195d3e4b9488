"""Link rate on grblHAL: the session against the minimal character-counting client
(bench/minimal_client.py, given the firmware's 1023 bytes of room) on the same simulator.

    GRBLHAL_SIM=/path/to/grblhal_sim python3 bench/bench_grblhal.py [--lines N] [--rounds R]

Needs the extension built (PYTHONPATH=build/dev/python). The simulator runs as fast as it can
(`-t 0`) from a scratch directory, with the accelerations raised; both clients reach it through
the same relay (tests/firmware/hal_support.py), taking turns, each streaming the same job of
short moves and timed until the machine has stopped (the session's run() waits for that; the
minimal client's last answer comes while the planner still holds moves, so the benchmark asks
for the status until Idle). Prints lines per second per round, the medians and their ratio
(session / minimal): at least 1 means the session keeps up with the simplest host that could
drive the firmware. The simulator must be one that finishes long jobs (docs/grblhal.md).
"""

import argparse
import asyncio
import os
import re
import select
import statistics
import sys
import tempfile
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "firmware"))

import minimal_client  # noqa: E402
import quillrace  # noqa: E402
from hal_support import FAST_SETTINGS, SIM_ENV, Target, job  # noqa: E402

# A report of a machine at rest; grblHAL's simulator has 100 planner blocks and 1023 bytes of
# receive buffer free when nothing is queued.
IDLE_AND_EMPTY = re.compile(rb"<Idle\|.*\|Bf:(\d+),(\d+)")


async def session_rate(path, program):
    connected = asyncio.Event()

    def on_event(name, payload):
        if name == "connection_status_changed" and payload[0] == "CONNECTED":
            connected.set()

    session = quillrace.grbl.GrblSession({"port": path, "status_poll_interval": 0.5},
                                         event_callback=on_event)
    await session.connect()
    await asyncio.wait_for(connected.wait(), 60)
    start = time.perf_counter()
    await session.run(program)
    elapsed = time.perf_counter() - start
    await session.disconnect()
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not os.environ.get(SIM_ENV):
        sys.exit(f"{SIM_ENV} must name grblHAL's simulator executable")

    program = job(args.lines)
    lines = len(program.splitlines())
    with tempfile.TemporaryDirectory() as scratch:
        target = Target("firmware", scratch)
        try:
            # The simulator greets with error:7 (a new settings file) and its banner: the
            # minimal client would take the error for the answer to its first line.
            drain_boot_output(target.path)
            minimal_client.RX_SIZE = 1023  # what grblHAL's buffer holds
            minimal_client.stream(target.path, "\n".join(FAST_SETTINGS) + "\n")
            rates = {"minimal": [], "session": []}
            peaks = {"minimal": 0, "session": 0}
            for r in range(args.rounds):
                for client in ("minimal", "session"):
                    target.audit.restart_peak()
                    if client == "minimal":
                        start = time.perf_counter()
                        minimal_client.stream(target.path, program)
                        wait_until_stopped(target.path)
                        elapsed = time.perf_counter() - start
                    else:
                        elapsed = asyncio.run(session_rate(target.path, program))
                    rates[client].append(lines / elapsed)
                    peaks[client] = max(peaks[client], target.audit.peak)
                print(f"round {r + 1}: minimal {rates['minimal'][-1]:.1f} lines/s, "
                      f"session {rates['session'][-1]:.1f} lines/s", flush=True)
            room = target.audit.rx_free_max
        finally:
            target.close()
    m, s = statistics.median(rates["minimal"]), statistics.median(rates["session"])
    print(f"{lines} lines x {args.rounds} rounds: minimal client {m:.1f} lines/s, "
          f"session {s:.1f} lines/s, ratio {s / m:.2f}; peak bytes in flight: minimal "
          f"{peaks['minimal']}, session {peaks['session']} (the buffer holds {room})")


def wait_until_stopped(path, interval=0.05):
    """Asks for the status until the machine reports Idle with its planner and receive buffer as
    empty as they get: the minimal client is done when its last line is answered, the machine
    when it has run it (and a session that connects while it still moves resets it into an
    alarm)."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        rx = b""
        while True:
            os.write(fd, b"?")
            while select.select([fd], [], [], interval)[0]:
                rx += os.read(fd, 4096)
            *reports, rx = rx.split(b"\n")
            for report in reports:
                m = IDLE_AND_EMPTY.match(report)
                if m and m.groups() == (b"100", b"1023"):
                    return
    finally:
        os.close(fd)


def drain_boot_output(path, quiet=1.0):
    """Reads and drops what the device says until it has been quiet for `quiet` seconds."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        while select.select([fd], [], [], quiet)[0]:
            os.read(fd, 4096)
    finally:
        os.close(fd)


if __name__ == "__main__":
    main()
