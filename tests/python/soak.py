"""The soak: jobs totalling N lines streamed to the virtual controller behind the mock transport,
while its answers come late at random (as over a link that stalls now and then) and it swallows
acknowledgements (deadlock detection on), and the host issues commands, polls the status and
holds and resumes the job.

After every job: the controller received every job line once and in order (with only the
commands and the recovery dwells between them), the job's progress went through every
operation in order, and nothing was lost to its receive buffer. Between jobs the process's
resident memory is sampled, to show it stays flat.

The test command runs a short soak (test_session_soak.py); the long one runs from here:

    PYTHONPATH=build/dev/python python3 tests/python/soak.py --lines 1000000
"""

from __future__ import annotations

import argparse
import asyncio
import os
import random
import sys
import tempfile
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quillrace  # noqa: E402
from grbl_emulator import GrblEmulator, MockPump  # noqa: E402
from session_helpers import FAST, GrblSession, MockTransport, until  # noqa: E402

CONFIG = dict(
    FAST,
    deadlock_detection=True,
    stall_timeout_default=0.3,
    stall_timeout_min=0.3,
    # A poll waits longer for its answer than the longest answer delay below (0.1 s), or a late
    # answer counts as none and three of them stop the job as unresponsive.
    poll_response_attempts=5,
    poll_response_interval=0.05,
    command_timeout=0.5,
)

COMMANDS = ("G4 P0", "$G")  # what the host sends beside the job (queued and interactive)
DWELL = "G4 P0.01"  # the deadlock recovery's dwell


def memory_kb(field_name: str) -> int:
    """VmRSS (resident now) or VmHWM (peak) of this process, in kB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field_name + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field_name} in /proc/self/status")


@dataclass
class Report:
    lines: int = 0
    jobs: int = 0
    seconds: float = 0.0
    swallowed: int = 0
    delayed: int = 0
    commands: int = 0
    command_timeouts: int = 0
    holds: int = 0
    resume_retries: int = 0
    recoveries: int = 0
    rss_kb: list = field(default_factory=list)  # (lines so far, resident kB) after each job
    # (lines so far, seconds so far, resident kB, peak kB) at every 100,000 lines and the end
    checkpoints: list = field(default_factory=list)

    def table(self) -> str:
        rows = [f"lines {self.lines}, jobs {self.jobs}, {self.seconds:.1f} s "
                f"({self.lines / max(self.seconds, 1e-9):.0f} lines/s); swallowed acks "
                f"{self.swallowed}, recovered by a dwell {self.recoveries}; delayed answers "
                f"{self.delayed}; commands {self.commands} ({self.command_timeouts} timed out "
                f"behind a lost acknowledgement); holds {self.holds} ({self.resume_retries} "
                f"resumes retried)",
                "| lines | seconds | resident kB | peak kB |", "|---|---|---|---|"]
        for n, seconds, rss, peak in self.checkpoints:
            rows.append(f"| {n:,} | {seconds:.0f} | {rss:,} | {peak:,} |")
        return "\n".join(rows)


def make_job(rng: random.Random, n: int) -> list:
    """`n` distinct lines of 12 to about 45 bytes."""
    lines = []
    for k in range(n):
        words = [f"N{k}", "G1", f"X{rng.uniform(0, 300):.3f}", f"Y{rng.uniform(0, 200):.3f}"]
        if rng.random() < 0.5:
            words.append(f"S{rng.randint(0, 1000)}")
        if rng.random() < 0.3:
            words.append(f"F{rng.randint(500, 6000)}")
        lines.append(" ".join(words))
    return lines


def first_difference(received: list, lines: list) -> str:
    """Where the controller's lines part from the job's, with what came around it."""
    got = [(i, l) for i, l in enumerate(received) if l not in (*COMMANDS, DWELL)]
    for k, want in enumerate(lines):
        if k >= len(got) or got[k][1] != want:
            at = got[k][0] if k < len(got) else len(received)
            return (f"job line {k} {want!r} missing or out of order; received around it: "
                    f"{received[max(0, at - 6):at + 6]}")
    return f"{len(got) - len(lines)} extra lines at the end: {received[-6:]}"


async def disturb(session, rng: random.Random, report: Report, done, pause: float) -> None:
    """Commands, holds and resumes at random moments while the job runs."""
    while not done():
        await asyncio.sleep(rng.uniform(0.1 * pause, pause))
        if done():
            return
        choice = rng.random()
        if choice < 0.6:
            report.commands += 1
            queued = choice < 0.45
            try:
                if queued:
                    answer = await session.execute_command(COMMANDS[0])
                else:
                    answer = await session.execute_interactive_command(COMMANDS[1])
            except TimeoutError:
                # Behind an acknowledgement the controller swallowed: a queued command's answer
                # is taken for that line's, and an interactive command waits in vain for the
                # line to be answered before it is sent. The recovery's dwell ends both.
                report.command_timeouts += 1
            else:
                assert answer[-1] == "ok", answer
                assert queued or answer[0].startswith("[GC:"), answer
        elif choice < 0.75:
            report.holds += 1
            assert await session.set_hold(True) == ()
            await asyncio.sleep(rng.uniform(0.0, 0.05))
            while True:
                try:
                    assert await session.set_hold(False) == ()
                    break
                except RuntimeError as e:
                    # The resume waits for a status report showing the hold complete, at most
                    # command_timeout (short here); a host retries.
                    assert str(e).startswith("Cannot resume: the feed hold did not complete"), e
                    report.resume_retries += 1


async def soak(total: int, job_size: int = 10_000, seed: int = 1, swallow_every: int = 5000,
               delay_every: int = 200, pause: float = 0.1, progress=None) -> Report:
    rng = random.Random(seed)
    report = Report()
    log = tempfile.NamedTemporaryFile(prefix="soak-", suffix=".log", delete=False)
    log.close()
    quillrace.init_logging(os.environ.get("SOAK_LOG", "quillrace::grbl::session=warn"), log.name)
    device = GrblEmulator()
    mock = MockTransport()
    pump = MockPump(mock, device, period=0.0002)
    counts = {}

    def on_event(name, payload):
        counts[name] = counts.get(name, 0) + 1

    session = GrblSession.with_transport(mock, CONFIG, event_callback=on_event)
    started = time.monotonic()
    next_checkpoint = 100_000
    pump.start()
    try:
        await session.connect()
        await until(lambda: counts.get("connection_status_changed", 0) >= 1
                    and session.rx_buffer_size == 128, what="connected")
        await until(lambda: device.lines == ["$I"], what="the build-info query")
        device.lines.clear()
        number = 0
        while report.lines < total:
            n = min(job_size, total - report.lines)
            lines = make_job(rng, n)
            swallowed = set(rng.sample(lines, max(1, n // swallow_every)))
            delayed = set(rng.sample(lines, max(1, n // delay_every)))
            device.inject("swallow", lambda _, text: text in swallowed, once=False)
            device.inject("delay", lambda _, text: text in delayed, once=False,
                          seconds=lambda: rng.uniform(0.001, 0.1))
            seen = []
            job = session.run("\n".join(lines), {k: k for k in range(n)}, None, seen.append)
            await disturb(session, rng, report, job.done, pause)
            assert await asyncio.wait_for(job, 600) == ()
            assert not session.job_running

            assert device.overflows == 0, f"job {number}: {device.auditor.overflow_events}"
            # Every line once and in order; between them only commands and recovery dwells.
            received = device.lines
            others = [l for l in received if l not in (*COMMANDS, DWELL)]
            assert others[-n:] == lines, f"job {number}: {first_difference(received, lines)}"
            assert len(others) == n, f"job {number}: {len(others) - n} extra lines"
            await until(lambda: len(seen) == n, what="progress")
            assert seen == list(range(n)), f"job {number}: progress not monotonic"
            assert session.state.error is None

            report.lines += n
            report.jobs += 1
            report.swallowed += len(swallowed)
            report.delayed += len(delayed)
            number += 1
            # What the test harness keeps per job goes, so the samples show the session's own.
            device.clear_faults()
            await until(lambda: len(pump.writes) == len(mock.sent()), what="the pump")
            device.lines.clear()
            device.realtime.clear()
            pump.writes.clear()
            mock.clear_sent()
            rss = memory_kb("VmRSS")
            report.rss_kb.append((report.lines, rss))
            if report.lines >= next_checkpoint or report.lines >= total:
                report.checkpoints.append((report.lines, time.monotonic() - started, rss,
                                           memory_kb("VmHWM")))
                next_checkpoint += 100_000
            if progress:
                progress(report)
        await session.disconnect()
    finally:
        pump.stop()
        quillrace.init_logging("off")
        report.seconds = time.monotonic() - started
        with open(log.name) as f:
            report.recoveries = f.read().count("Deadlock detected")
        if sys.exc_info()[0] is None and not os.environ.get("SOAK_KEEP_LOG"):
            os.unlink(log.name)
        else:
            print(f"session log kept: {log.name}", file=sys.stderr)
    return report


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--job", type=int, default=10_000, help="lines per job")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    def show(r: Report) -> None:
        print(f"{r.lines} lines, {r.jobs} jobs, {time.monotonic() - t0:.0f} s, "
              f"resident {r.rss_kb[-1][1]} kB", flush=True)

    t0 = time.monotonic()
    report = asyncio.run(soak(args.lines, args.job, args.seed, progress=show))
    print(report.table())
    # Flat: after the first checkpoint (the session and the harness warmed up) the resident
    # memory may wander with the allocators, not grow with the lines.
    first, last = report.checkpoints[0][2], report.checkpoints[-1][2]
    if last - first > 16 * 1024:
        print(f"memory grew by {last - first} kB after the first checkpoint", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
