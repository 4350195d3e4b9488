"""The fault matrix: every link (the in-memory mock, a pseudo-terminal, a loopback TCP port)
against every fault a driver left beside a machine meets, played by the virtual controller.

Each case runs a job (or, for the reconnect case, a command) into the fault and then checks the
same things: how the job ended and with which message, that the future of `run` completed,
that the controller's receive buffer never overflowed, that after a soft reset the controller
received nothing but the safety commands, that `disconnect` left no task on the runtime, and
that the next job streams normally.

How each fault is made on each link:
- link lost: the controller's "drop" fault when a chosen line arrives. The mock is marked
  disconnected (its session reconnects at once, the mock comes up with it); the
  pseudo-terminal's master is closed (the port hangs up; plugged back for the next job); the
  TCP client is closed (the listener stays, so the session reconnects by itself).
- event loop closed: the loop that started the job is closed while the job runs; the future of
  `run` then cannot complete (its outcome is printed to standard error, which the case checks),
  and a second loop disconnects, reconnects and runs the next job.
"""

import asyncio
import errno
import os
import re
import time
from dataclasses import dataclass, field
from typing import Optional, Union

import pytest

import quillrace
from grbl_emulator import DEFAULT_SETTINGS, GrblEmulator, MockPump
from grbl_links import PtyDevice, TcpDevice
from session_helpers import FAST, GrblSession, MockTransport, Recorder, until

grbl_ns = quillrace.grbl

# Short time-outs: a stalled line is diagnosed within a fraction of a second.
CONFIG = dict(
    FAST,
    stall_timeout_default=0.3,
    stall_timeout_min=0.3,
    # Room for a status report on a loaded machine: a late one counts as none.
    poll_response_attempts=5,
    poll_response_interval=0.05,
    safety_shutdown_delay=0.02,
    command_timeout=1.0,
)

JOB = [f"G1 X{i % 100} Y{i % 37} F3000" for i in range(300)]
FAULT_LINE = JOB[60]
NEXT_JOB = ["G0 X1", "G0 X2"]
# Status reports with the buffer field (`$10=3`): the evidence that lets the end of a job recover
# a lost acknowledgement without deadlock detection.
BUFFER_FIELD = {"settings": {**DEFAULT_SETTINGS, 10: "3"}}
RECOVERY_DWELL = "G4 P0.01"

DISCONNECTED = "Serial transport disconnected during job."
WRITE_FAILURES = ("not connected", *(os.strerror(e) for e in (errno.EIO, errno.EPIPE,
                                                             errno.ECONNRESET)))
HARDWARE_FAULT = "HARDWARE FAULT DETECTED: A corrupted 'ok' acknowledgement with NULL bytes"


class Link:
    """A session on one kind of link to a virtual controller."""

    def __init__(self, kind, tmp_path, config, emulator):
        self.kind = kind
        self.device = GrblEmulator(**emulator)
        self.events = Recorder()
        self.lost = False  # the link was taken away (by a fault or `lose`)
        cfg = dict(CONFIG)
        cfg.update(config)
        if kind == "mock":
            self.mock = MockTransport()
            self.pump = MockPump(self.mock, self.device, period=0.0005).start()
            self.session = GrblSession.with_transport(self.mock, cfg, event_callback=self.events)
            return
        if kind == "pty":
            self.dev = PtyDevice(self.device, directory=str(tmp_path), period=0.001).plug()
            cfg.update(port=self.dev.path, baudrate=115200)
        else:
            self.dev = TcpDevice(self.device, period=0.001).plug()
            cfg.update(host="127.0.0.1", tcp_port=self.dev.port)
        self.session = GrblSession(cfg, event_callback=self.events)

    def connections(self):
        return self.events.statuses().count(("CONNECTED", None))

    async def connected(self, count=1):
        await until(lambda: self.connections() >= count, what=f"CONNECTED number {count}")

    def lose(self):
        """Takes the link away, as an unplugged cable or a dropped network connection."""
        self.lost = True
        if self.kind == "mock":
            self.mock.set_connected(False)
        elif self.kind == "pty":
            self.dev.unplug()
        else:
            self.dev.drop_client()

    async def restore(self):
        """Brings a lost link back (the mock and the TCP listener come back by themselves). A
        pseudo-terminal that hangs up by a "drop" fault is plugged back once it has hung up."""
        if self.kind == "pty" and self.lost:
            await until(lambda: not self.dev.plugged, what="the hang-up")
            self.dev.plug()
        self.lost = False

    def close(self):
        if self.kind == "mock":
            self.pump.stop()
        else:
            self.dev.unplug()

    def job_finished(self):
        return self.events.named("job_finished").count(())

    def resets(self):
        return len(self.device.auditor.resets)


@dataclass
class Outcome:
    """What a case must end with: the job's ending ("finished", "cancelled", "aborted"), the
    text logged for its error (None: no error; a tuple: any of them), the device error's code (-1: the job's own
    "Job Error"), whether the controller is soft-reset, and how many job_finished events (None:
    not checked)."""
    ending: str
    error: Union[str, tuple, None] = None
    code: Optional[int] = None
    reset: Optional[bool] = False  # None: not checked with the ending
    finished_events: Optional[int] = 1
    log: list = field(default_factory=list)  # further texts the log must hold
    reconnect: bool = False  # the case disconnected: connect again for the next job
    lines: list = field(default_factory=lambda: JOB)  # what the job streams
    recovery_dwells: Optional[int] = None  # how many recovery dwells it writes (None: any)


ENDINGS = re.compile(r"G-code streaming (finished successfully|cancelled|aborted) ")
ENDING_NAMES = {"finished successfully": "finished", "cancelled": "cancelled",
                "aborted": "aborted"}


def job_lines(rig, start):
    """The job lines the controller received from line `start` on (recovery dwells, the
    safety commands and the $X unlock removed)."""
    return [l for l in rig.device.lines[start:] if l not in (RECOVERY_DWELL, "M5", "$X")]


async def wait_for_log(log, text, count=1):
    await until(lambda: log().count(text) >= count, timeout=10, what=f"log: {text}")


# ---- the faults ---------------------------------------------------------------------------------
# Each takes the connected rig and the session log, starts the job (`start_job`), brings the
# fault about and returns the job's future (None when no job runs) and the expected outcome.


def start_job(rig, lines=JOB):
    return rig.session.run("\n".join(lines))


async def link_lost(rig, log):
    rig.device.inject("drop", FAULT_LINE)
    rig.lost = True
    # Found before a line, or by the write of one (the transport's message). The job's cancel
    # stops at its connection check: its link is gone, even once a new one has replaced it. The
    # new link cancels it on the controller (see test_fault): when that happens depends on the
    # reconnect, so the reset is not checked with the job's ending.
    return start_job(rig), Outcome("aborted", (DISCONNECTED, *WRITE_FAILURES), -1, reset=None,
                                   finished_events=0)


async def device_silent(rig, log):
    rig.device.inject("silence", FAULT_LINE)
    job = start_job(rig)
    await asyncio.wait([job], timeout=20)  # its outcome is checked by the caller
    # The safety command's answer is lost to the silence too: the next job meets a line the
    # controller never acknowledges, and recovers it (deadlock detection is on).
    await until(lambda: rig.device.auditor.lines_after_reset() == ["M5"], what="M5")
    rig.device.silent = False
    return job, Outcome("aborted",
                        "Device stopped responding during job (no reply to status polls).", -1,
                        reset=True)


async def ok_swallowed(rig, log):
    swallowed = set(JOB[60:70])
    rig.device.inject("swallow", lambda n, text: text in swallowed, once=False)
    return start_job(rig), Outcome(
        "finished", log=["Deadlock detected during streaming. Attempting G4 P0.01 recovery."])


async def ok_corrupted(rig, log):
    corrupted = set(JOB[60:70])
    rig.device.inject("corrupt_ok", lambda n, text: text in corrupted, once=False)
    return start_job(rig), Outcome("finished", log=[HARDWARE_FAULT])


async def error_line(rig, log):
    rig.device.inject("error", FAULT_LINE, code=20)
    return start_job(rig), Outcome("aborted", "GRBL error: error:20", 20, reset=True)


async def alarm_line(rig, log):
    rig.device.inject("alarm", FAULT_LINE, code=1)
    # Lines already on their way when the alarm came are refused with error:9, and the job's
    # error is the last one reported; the device error stays the alarm.
    return start_job(rig), Outcome("aborted", ("GRBL ALARM: ALARM:1", "GRBL error: error:9"), 1,
                                   reset=True)


async def cancel_in_stall(rig, log):
    # From the fault line on nothing is acknowledged; without deadlock detection the job waits.
    rig.device.inject("swallow", lambda n, text: text in JOB[60:], once=False)
    job = start_job(rig)
    await wait_for_log(log, "Buffer stall: timed out waiting for")
    assert rig.session.job_running
    assert await rig.session.cancel() == ()
    rig.device.clear_faults()
    return job, Outcome("cancelled", reset=True)


async def disconnect_in_job(rig, log):
    job = start_job(rig)
    await until(lambda: FAULT_LINE in rig.device.lines, what="streaming")
    assert await rig.session.disconnect() == ()
    return job, Outcome("cancelled", reset=True, reconnect=True)


async def reconnect_after_loss(rig, log):
    # A command is in flight, never to be answered, when the link goes: nothing of the old
    # link's accounting may hold up the new one.
    rig.device.inject("swallow", "G0 X5")
    command = rig.session.execute_command("G0 X5")
    await until(lambda: rig.session.pending_commands == ["G0 X5"], what="command in flight")
    await until(lambda: "G0 X5" in rig.device.lines, what="command at the device")
    rig.lose()
    await until(lambda: ("SLEEPING", None) in rig.events.statuses(), what="SLEEPING")
    await rig.restore()
    with pytest.raises((TimeoutError, ConnectionError)):
        await asyncio.wait_for(command, 10)
    await rig.connected(count=2)
    return None, None


async def long_dwell(rig, log):
    # Idle and silent for several stall time-outs while the lines behind the dwell wait.
    lines = JOB[:60] + ["G4 P1"] + JOB[60:120]
    return start_job(rig, lines), Outcome(
        "finished", log=["no evidence of lost acknowledgements yet"], lines=lines)


async def ok_swallowed_at_end(rig, log):
    # Deadlock detection is off: the drain recovers the last line's lost answer on the buffer
    # field's evidence, with one dwell once the controller is idle with both buffers empty.
    rig.device.inject("swallow", JOB[-1])
    return start_job(rig), Outcome(
        "finished", log=["Deadlock detected at end of job. Attempting G4 P0.01 recovery."],
        recovery_dwells=1)


async def dwell_at_end(rig, log):
    # The last line dwells past several stall time-outs: Idle, both buffers empty, and silent.
    # That is no lost answer.
    lines = JOB[:60] + ["G4 P1"]
    job = start_job(rig, lines)
    await wait_for_log(log, "no evidence of lost acknowledgements yet")
    return job, Outcome("finished", lines=lines, recovery_dwells=0)


async def hold_at_end(rig, log):
    # The job's last answer is lost, and the machine is held once the controller has read the
    # last line (the drain waits 1.5 s before its first diagnosis): no dwell while the hold
    # lasts, the recovery once it is released and the controller is idle.
    rig.device.inject("swallow", JOB[-1])
    job = start_job(rig)
    await until(lambda: JOB[-1] in rig.device.lines, what="the last line")
    assert await rig.session.set_hold(True) == ()
    await wait_for_log(log, "Timeout waiting for acks (machine not IDLE)", 2)
    assert rig.device.state.startswith("Hold")
    assert RECOVERY_DWELL not in rig.device.lines
    assert rig.session.job_running
    assert await rig.session.set_hold(False) == ()
    return job, Outcome("finished", recovery_dwells=1)


async def hold_past_stall(rig, log):
    job = start_job(rig)
    await until(lambda: FAULT_LINE in rig.device.lines, what="streaming")
    assert await rig.session.set_hold(True) == ()
    stalls = log().count("Buffer stall: timed out")
    await wait_for_log(log, "Buffer stall: timed out", stalls + 2)
    assert rig.device.state.startswith("Hold")
    assert rig.session.job_running
    assert await rig.session.set_hold(False) == ()
    return job, Outcome("finished")


FAULTS = {
    "link-lost": (link_lost, {}, {}),
    "device-silent": (device_silent, {"deadlock_detection": True}, {}),
    "ok-swallowed": (ok_swallowed, {"deadlock_detection": True}, {}),
    "ok-corrupted": (ok_corrupted, {}, {}),
    "error-line": (error_line, {}, {}),
    "alarm": (alarm_line, {}, {}),
    "cancel-in-stall": (cancel_in_stall, {}, {}),
    "disconnect-in-job": (disconnect_in_job, {}, {"service_time": 0.002}),
    "reconnect-after-loss": (reconnect_after_loss, {}, {}),
    "long-dwell": (long_dwell, {"deadlock_detection": True}, {}),
    "hold-past-stall": (hold_past_stall, {"deadlock_detection": True}, {"service_time": 0.001}),
    "ok-swallowed-at-end": (ok_swallowed_at_end, {}, BUFFER_FIELD),
    "dwell-at-end": (dwell_at_end, {}, BUFFER_FIELD),
    "hold-at-end": (hold_at_end, {"stall_timeout_default": 1.5}, BUFFER_FIELD),
}
LINKS = ["mock", "pty", "tcp"]


@pytest.fixture
def session_log(tmp_path):
    path = tmp_path / "session.log"
    quillrace.init_logging("quillrace::grbl::session=debug,quillrace::grbl::flow=error",
                           str(path))
    yield lambda: path.read_text() if path.exists() else ""
    quillrace.init_logging("off")


def endings(log):
    return [ENDING_NAMES[m] for m in ENDINGS.findall(log)]


async def check_outcome(rig, outcome, log, start, resets):
    """The checks every job case shares, up to the next job."""
    assert not rig.session.job_running
    await until(lambda: endings(log()), what="the job's ending")
    assert endings(log()) == [outcome.ending]
    text = log()
    if outcome.error is None:
        assert "Job interrupted" not in text
        assert rig.session.state.error is None
    else:
        accepted = outcome.error if isinstance(outcome.error, tuple) else (outcome.error,)
        interrupted = re.findall(r"Job interrupted: (.*); calling cancel\(\)", text)
        assert len(interrupted) == 1 and interrupted[0] in accepted
        error = rig.session.state.error
        assert error.code == outcome.code
        if outcome.code == -1:
            assert (error.title, error.description) == ("Job Error", interrupted[0])
    for expected in outcome.log:
        assert expected in text
    if outcome.ending == "finished":
        assert job_lines(rig, start) == outcome.lines
    if outcome.recovery_dwells is not None:
        assert rig.device.lines[start:].count(RECOVERY_DWELL) == outcome.recovery_dwells
    assert rig.device.overflows == 0

    if outcome.reset is not None:
        assert (rig.resets() > resets) == outcome.reset
    if outcome.reset:
        # Only the safety commands after the soft reset (status queries are realtime bytes).
        await until(lambda: rig.device.auditor.lines_after_reset() == ["M5"],
                    what=f"M5 alone after the reset: {rig.device.auditor.resets[-1].received}")
        assert rig.device.auditor.resets[-1].received.replace(b"?", b"") == b"M5\n"
    if outcome.finished_events is not None:
        await until(lambda: rig.job_finished() >= outcome.finished_events, what="job_finished")
        assert rig.job_finished() == outcome.finished_events


async def next_job_works(rig, log, connections):
    """After the fault: the link is back, and a new job streams whole."""
    rig.device.clear_faults()
    await rig.restore()
    await rig.connected(connections)
    if rig.device.state == "Alarm":  # a reset during motion locks the machine, as GRBL does
        assert await rig.session.execute_command("$X") == ["[MSG:Caution: Unlocked]", "ok"]
        await until(lambda: rig.session.state.status.name == "IDLE", what="unlocked")
    before, start, done = len(endings(log())), len(rig.device.lines), rig.job_finished()
    assert await asyncio.wait_for(rig.session.run("\n".join(NEXT_JOB)), 20) == ()
    assert job_lines(rig, start) == NEXT_JOB
    assert endings(log())[before:] == ["finished"]
    assert rig.session.state.error is None
    assert rig.session.buffer_count == 0
    await until(lambda: rig.job_finished() == done + 1, what="job_finished")


async def no_task_left(rig, baseline):
    assert await rig.session.disconnect() == ()
    await until(lambda: GrblSession._runtime_tasks() <= baseline, what="tasks to end")


@pytest.mark.parametrize("fault", list(FAULTS))
@pytest.mark.parametrize("kind", LINKS)
def test_fault(kind, fault, tmp_path, session_log):
    make, config, emulator = FAULTS[fault]
    baseline = GrblSession._runtime_tasks()
    rig = Link(kind, tmp_path, config, emulator)

    async def main():
        await rig.session.connect()
        await rig.connected()
        start, resets = len(rig.device.lines), rig.resets()
        job, outcome = await make(rig, session_log)
        connections = rig.connections()
        if job is not None:
            # The future tells the ending as the log does.
            expected = {"finished": None, "cancelled": grbl_ns.JobCancelled,
                        "aborted": grbl_ns.JobFailed}[outcome.ending]
            try:
                assert await asyncio.wait_for(job, 30) == ()
                ended = None
            except (grbl_ns.JobFailed, grbl_ns.JobCancelled) as e:
                ended = type(e)
            assert ended is expected
            await check_outcome(rig, outcome, session_log, start, resets)
            if outcome.reconnect:
                await rig.session.connect()
            # A lost link or a disconnected session comes back as a new connection.
            connections = 2 if fault == "link-lost" or outcome.reconnect else rig.connections()
        await next_job_works(rig, session_log, connections)
        if fault == "link-lost":
            # The controller may still have run the lost job's lines: the new link cancelled it.
            assert ("The job interrupted by the lost link was cancelled on the controller"
                    in session_log())
        await no_task_left(rig, baseline)

    try:
        asyncio.run(asyncio.wait_for(main(), 60))
    finally:
        rig.close()


@pytest.mark.parametrize("kind", LINKS)
def test_fault_event_loop_closed(kind, tmp_path, session_log, capfd):
    """The loop that started the job closes while it runs: the job goes on to its end, the
    outcome that can no longer reach the loop is reported on standard error, and a new loop
    takes the session over."""
    baseline = GrblSession._runtime_tasks()
    rig = Link(kind, tmp_path, {}, {"service_time": 0.001})
    jobs = []

    async def first_loop():
        await rig.session.connect()
        await rig.connected()
        jobs.append(start_job(rig))
        await until(lambda: FAULT_LINE in rig.device.lines, what="streaming")

    async def second_loop():
        # Outcome and checks as for a finished job; its future belongs to the closed loop.
        await check_outcome(rig, Outcome("finished", finished_events=None), session_log,
                            start, resets)
        assert not jobs[0].done()
        # Counted before connecting: the new link's CONNECTED can be delivered before connect()
        # returns to this coroutine.
        connections = rig.connections() + 1
        await rig.session.disconnect()
        await rig.session.connect()
        await next_job_works(rig, session_log, connections)
        await no_task_left(rig, baseline)

    try:
        start = 0
        asyncio.run(asyncio.wait_for(first_loop(), 30))
        resets = rig.resets()  # the connection's own
        # No loop runs here: wait on the device for the job's last line and on the session.
        deadline = time.monotonic() + 30
        while (rig.session.job_running or not rig.device.lines or rig.device.lines[-1] != JOB[-1]) \
                and time.monotonic() < deadline:
            time.sleep(0.01)
        start = rig.device.lines.index(JOB[0])
        asyncio.run(asyncio.wait_for(second_loop(), 30))
    finally:
        rig.close()
    assert "Event loop is closed" in capfd.readouterr().err
