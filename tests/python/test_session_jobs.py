"""Job streaming, stall recovery, cancel, hold and raw execution through the Python API, against
the emulated controller."""

import asyncio
import inspect
import random

import pytest

import quillrace

GrblSession = quillrace.grbl.GrblSession
MockTransport = quillrace.grbl.MockTransport

from grbl_emulator import SOFT_RESET
from session_helpers import Rig, run, until

# Short stall handling for tests: a stalled line is diagnosed after a fraction of a second.
QUICK_STALLS = {
    "stall_timeout_default": 0.3,
    "stall_timeout_min": 0.3,
    "poll_response_attempts": 3,
    "poll_response_interval": 0.02,
    "safety_shutdown_delay": 0.02,
}


@pytest.fixture
def session_log(tmp_path):
    """The session's debug log, written to a file for the test to read."""
    path = tmp_path / "session.log"
    quillrace.init_logging("quillrace::grbl::session=debug", str(path))
    yield lambda: path.read_text() if path.exists() else ""
    quillrace.init_logging("off")


def writes(rig):
    """Every write of the session so far, as the transport recorded it (the emulator's pump may
    not have taken the latest ones yet)."""
    return rig.mock.sent()


def job_bytes(rig, since):
    """What the session wrote from write number `since` on, status queries removed."""
    return b"".join(writes(rig)[since:]).replace(b"?", b"")


def job_finished_count(rig):
    return sum(1 for name, _ in rig.events.events if name == "job_finished")


async def expect_job_finished(rig, n):
    """Events reach Python through the session's event queue, which may trail the future of the
    job's `run`: wait for the n-th job_finished, then check there is no extra one."""
    await until(lambda: job_finished_count(rig) >= n, what=f"{n} job_finished events")
    assert job_finished_count(rig) == n


async def finish(rig, job, timeout=20):
    """Awaits a job's future; it must resolve to () and leave no job running."""
    assert await asyncio.wait_for(job, timeout) == ()
    assert not rig.session.job_running


async def fails(rig, job, cls=quillrace.grbl.JobFailed, timeout=20):
    """Awaits a job's future; it must fail with `cls` and leave no job running."""
    with pytest.raises(cls) as failed:
        await asyncio.wait_for(job, timeout)
    assert not rig.session.job_running
    return failed.value


async def settle(rig):
    """Waits until the emulator has taken everything the session wrote and the session holds no
    unanswered line."""
    await until(lambda: len(rig.pump.writes) == len(writes(rig)) and rig.session.buffer_count == 0,
                what="device and session idle")


async def prove_usable(rig):
    """A follow-up job streams normally: nothing of the previous one is left behind."""
    await settle(rig)
    rig.device.clear_faults()
    if rig.device.state == "Alarm":  # a reset during motion locks the machine, as GRBL does
        assert await rig.session.execute_command("$X") == ["[MSG:Caution: Unlocked]", "ok"]
        await until(lambda: rig.session.state.status.name == "IDLE", what="unlocked")
    before = job_finished_count(rig)
    start = len(rig.device.lines)
    await finish(rig, rig.session.run("G0 X1\nG0 X2\n"))
    assert rig.device.lines[start:] == ["G0 X1", "G0 X2"]
    await expect_job_finished(rig, before + 1)
    assert rig.session.state.error is None
    assert rig.session.buffer_count == 0


# ---- streaming --------------------------------------------------------------------------------


def random_program(n, seed=7):
    """A program of `n` lines of 1 to 70 bytes: moves with and without comments, blank lines,
    comment-only lines, mixed LF and CRLF endings. Returns (text, lines, expected device lines
    by line index)."""
    rnd = random.Random(seed)
    text, kept = [], {}
    for i in range(n):
        length = rnd.randint(1, 70)
        kind = rnd.random()
        if length < 3 or kind < 0.06:
            line = rnd.choice(["", " ", ";", "; " + "c" * (length - 2)])[:length]
            code = ""
        elif kind < 0.1:
            line = ("(" + "note " * 20)[: length - 1] + ")"
            code = ""
        else:
            # Valid G-code: each word once (the controller refuses repeated words).
            words = [rnd.choice(["G0", "G1"])]
            for letter in rnd.sample("XYZFS", 5):
                if len(" ".join(words)) >= length:
                    break
                digits = rnd.randint(0, 10 ** rnd.randint(1, 6))
                words.append(f"{letter}{rnd.randint(1, 999)}.{digits}")
            code = " ".join(words)
            while len(code) > length and len(words) > 1:
                words.pop()
                code = " ".join(words)
            room = length - len(code)
            if room >= 4 and rnd.random() < 0.5:
                comment = rnd.choice([" (", " ;"]) + "t" * (room - 3)
                line = code + (comment + ")" if comment.startswith(" (") else comment + "x")
            else:
                line = code
        kept[i] = code
        text.append(line + rnd.choice(["\n", "\r\n"]))
    return "".join(text), kept


def test_large_job_streams_every_line_once_in_order_without_overflow():
    n = 20_000
    gcode, kept = random_program(n)
    op_line_map = {i: i // 4 for i in range(n)}
    expected_lines = [kept[i] for i in range(n) if kept[i]]
    last_op = max(op_line_map[i] for i in range(n) if kept[i])
    progress = []

    async def main():
        async with Rig() as rig:
            rig.pump.period = 0.0002
            await rig.connected()
            since, start = len(writes(rig)), len(rig.device.lines)
            await finish(rig, rig.session.run(gcode, op_line_map, [0.5] * (n // 4),
                                              progress.append), timeout=100)
            assert rig.device.overflows == 0
            assert rig.device.lines[start:] == expected_lines
            assert job_bytes(rig, since) == "".join(l + "\n" for l in expected_lines).encode()
            await until(lambda: len(progress) >= last_op + 1, what="progress delivery")
            assert progress == list(range(last_op + 1))
            await expect_job_finished(rig, 1)
            assert rig.session.buffer_count == 0 and rig.session.pending_commands == []

    run(main(), timeout=110)


def test_job_endings_are_logged_and_blank_lines_use_up_their_index(session_log):
    # Ten lines: two blank, one comment-only; a CR inside a line is two counted lines on the
    # wire, and the operation of that line is reported only once both are acknowledged.
    gcode = "G0 X1\n\nG0 X2 (c)\r\n; only\nG0 X3\rG0 X4\n\nG0 X5\nG0 X6\nG0 X7\nG0 X8"
    progress = []

    async def main():
        async with Rig() as rig:
            await rig.connected()
            start = len(rig.device.lines)
            await finish(rig, rig.session.run(gcode, {4: 0, 7: 1}, None, progress.append))
            assert rig.device.lines[start:] == [
                "G0 X1", "G0 X2", "G0 X3", "G0 X4", "G0 X5", "G0 X6", "G0 X7", "G0 X8"]
            assert rig.device.overflows == 0
            await until(lambda: len(progress) == 2)
            assert progress == [0, 1]
            # An empty program drains at once and finishes.
            await finish(rig, rig.session.run(""))
            await expect_job_finished(rig, 2)

    run(main())
    log = session_log()
    assert "Starting GRBL streaming job with 10 lines." in log
    assert "G-code streaming finished successfully (7/10 lines)." in log
    assert "Starting GRBL streaming job with 0 lines." in log
    assert "G-code streaming finished successfully (0/0 lines)." in log


# ---- program text ------------------------------------------------------------------------------


def test_program_text_is_cleaned_before_it_is_sent():
    # Tape markers are skipped; an unclosed "(" comments out the rest of its line, so neither the
    # "!" nor the bytes of "Ä" in it reach the controller, which would act on them at once. The
    # last operation is only the closing marker: it is reported done all the same.
    gcode = "%\nG0 X1 (note: stop! Ä\nG0 X2\n%\n"
    progress = []

    async def main():
        async with Rig() as rig:
            await rig.connected()
            start = len(rig.device.lines)
            realtime = len(rig.device.realtime)  # the connection's soft reset before
            await finish(rig, rig.session.run(gcode, {1: 0, 2: 1, 3: 2}, None, progress.append))
            assert rig.device.lines[start:] == ["G0 X1", "G0 X2"]
            assert [b for b in rig.device.realtime[realtime:] if b != ord("?")] == []
            assert rig.session.state.error is None
            await expect_job_finished(rig, 1)
            await until(lambda: len(progress) == 3, what="progress")
            assert progress == [0, 1, 2]

    run(main())


ACTS = "which GRBL acts on wherever it appears"


@pytest.mark.parametrize("method, text, message", [
    ("run", "G0 X1\nG0 X2 (fine) !\n",
     f"line 2 holds the byte '!' (0x21), the feed-hold realtime command, {ACTS}"),
    ("run", "G0 X1\r\nM3 S1000 ~",
     f"line 2 holds the byte '~' (0x7E), the cycle-start realtime command, {ACTS}"),
    ("run", "(Ä is fine here)\nG0 XÄ", "line 2 holds the byte 0xC3, a non-ASCII byte that GRBL "
                                       "reads as a realtime command wherever it appears"),
    ("run", "G0 X1\x18", f"line 1 holds the byte 0x18, the soft-reset realtime command, {ACTS}"),
    ("run", "G0 X1\n\nG1 X" + "1" * 200,
     "line 3 is 205 bytes long with its line feed; the controller's receive buffer holds 128"),
    ("run_raw", "?\nG0 X1 ?",
     f"line 2 holds the byte '?' (0x3F), the status-query realtime command, {ACTS}"),
])
def test_unsafe_program_text_is_refused_before_anything_is_written(method, text, message):
    async def main():
        async with Rig({"status_poll_interval": 30}) as rig:
            await rig.connected()
            since, start = len(writes(rig)), len(rig.device.lines)
            with pytest.raises(ValueError) as refused:
                await getattr(rig.session, method)(text)
            assert str(refused.value) == message
            assert writes(rig)[since:] == []
            assert rig.device.lines[start:] == []
            assert not rig.session.job_running
            assert rig.session.state.error is None
            assert job_finished_count(rig) == 0
            await prove_usable(rig)

    run(main())


# ---- errors, alarms and lost devices -----------------------------------------------------------


def safety_after_reset(rig, since):
    """The bytes written after the soft reset, status queries removed; None when no reset."""
    data = b"".join(writes(rig)[since:])
    at = data.find(bytes([SOFT_RESET]))
    return None if at < 0 else data[at + 1:].replace(b"?", b"")


@pytest.mark.parametrize("fault, code, job_error", [
    ("error", 20, "GRBL error: error:20"),
    ("alarm", 1, "GRBL ALARM: ALARM:1"),
])
def test_error_or_alarm_mid_job_stops_the_stream_and_runs_the_emergency_cancel(
        session_log, fault, code, job_error):
    lines = [f"G1 X{i} F100" for i in range(300)]

    async def main():
        async with Rig(QUICK_STALLS) as rig:
            await rig.connected()
            rig.device.inject(fault, "G1 X40 F100", code=code)
            since, start = len(writes(rig)), len(rig.device.lines)
            failed = await fails(rig, rig.session.run("\n".join(lines)))
            assert (failed.reason, failed.error.code) == (fault, code)
            received = rig.device.lines[start:]
            at = received.index("G1 X40 F100")
            # Nothing is written once the fault is seen: what came after the faulty line was
            # already in flight, so it fits into the receive buffer.
            after = [l for l in received[at + 1:] if l.startswith("G1 X")]
            assert sum(len(l) + 1 for l in after) <= 128
            assert len(received) < len(lines)
            # The dispatcher's device error stays; no "Job Error" replaces it.
            error = rig.session.state.error
            assert error.code == code and error.title != "Job Error"
            assert safety_after_reset(rig, since) == b"M5\n"
            await expect_job_finished(rig, 1)
            await prove_usable(rig)

    run(main())
    log = session_log()
    assert f"Job interrupted: {job_error}; calling cancel()" in log
    assert "G-code streaming aborted at line" in log


def test_silent_device_stops_the_job_as_unresponsive(session_log):
    async def main():
        async with Rig(QUICK_STALLS) as rig:
            await rig.connected()
            rig.device.silent = True
            failed = await fails(rig, rig.session.run("\n".join(f"G1 X{i}" for i in range(100))))
            assert failed.reason == "stall"
            error = rig.session.state.error
            assert (error.code, error.title) == (-1, "Job Error")
            assert error.description == (
                "Device stopped responding during job (no reply to status polls).")
            await expect_job_finished(rig, 1)  # raised by the job's cancel
            rig.device.silent = False

    run(main())
    log = session_log()
    assert log.count("No response to status poll") >= 3
    assert "No response to 3 consecutive status polls." in log


def test_lost_link_stops_the_job_with_the_connection_message():
    async def main():
        async with Rig(dict(QUICK_STALLS, reconnect_delay=30), service_time=0.002) as rig:
            await rig.connected()
            since = len(writes(rig))
            job = rig.session.run("\n".join(f"G1 X{i}" for i in range(2000)))
            await until(lambda: len(writes(rig)) > since + 20, what="streaming")
            rig.mock.set_connected(False)
            assert (await fails(rig, job)).reason == "link_lost"
            error = rig.session.state.error
            assert (error.code, error.title) == (-1, "Job Error")
            assert error.description == "Serial transport disconnected during job."
            # The job's cancel stops at its connection check: no reset, no job_finished.
            assert safety_after_reset(rig, since) is None
            assert job_finished_count(rig) == 0

    run(main())


def test_a_job_whose_link_was_lost_is_cancelled_on_the_new_link():
    # The job waits for the transport lock behind a command that is never answered when the
    # link goes. The controller (behind a link that does not reset it) may go on running what
    # it holds: the new link cancels the job there (soft reset, then the safety commands)
    # before anything else, and says so. The command fails with the loss, not a time-out.
    async def main():
        async with Rig(dict(QUICK_STALLS, command_timeout=2.0)) as rig:
            await rig.connected()
            rig.device.inject("swallow", "$G")
            lines = [f"G1 X{i}" for i in range(200)]
            job = rig.session.run("\n".join(lines))
            await until(lambda: len(rig.device.lines) > 20, what="streaming")
            command = rig.session.execute_interactive_command("$G")
            await until(lambda: "$G" in rig.device.lines, what="the command at the device")
            resets = len(rig.device.auditor.resets)
            rig.mock.set_connected(False)
            with pytest.raises(ConnectionError, match="lost before the command was answered"):
                await command
            await until(lambda: rig.events.statuses().count(("CONNECTED", None)) == 2,
                        what="the new connection")
            assert (await fails(rig, job)).reason == "link_lost"
            assert rig.session.state.error.description == "Serial transport disconnected during job."
            assert len(rig.device.auditor.resets) == resets + 1
            assert rig.device.auditor.lines_after_reset()[:2] == ["M5", "$I"]
            message = ("The job interrupted by the lost link was cancelled on the controller: "
                       "soft reset and safety commands sent.")
            statuses = rig.events.statuses()
            assert statuses.index(("CONNECTING", message)) < len(statuses) - 1
            assert statuses[-1] == ("CONNECTED", None)
            assert job_finished_count(rig) == 0
            await prove_usable(rig)

    run(main())


def test_swallowed_acks_are_recovered_with_a_dwell(session_log):
    lines = [f"G1 X{i} Y{i}" for i in range(60)]
    swallowed = set(lines[10:25])

    async def main():
        async with Rig(dict(QUICK_STALLS, deadlock_detection=True)) as rig:
            await rig.connected()
            rig.device.inject("swallow", lambda n, text: text in swallowed, once=False)
            start = len(rig.device.lines)
            await finish(rig, rig.session.run("\n".join(lines)))
            received = rig.device.lines[start:]
            assert "G4 P0.01" in received
            dwell = received.index("G4 P0.01")
            # The line that could not get space went out after the dwell, and so did the rest.
            stalled = received[dwell - 1]
            assert received[dwell + 1] == lines[lines.index(stalled) + 1]
            assert [l for l in received if l != "G4 P0.01"] == lines
            assert rig.device.overflows == 0
            assert rig.session.buffer_count == 0 and rig.session.pending_commands == []
            assert rig.session.state.error is None
            await expect_job_finished(rig, 1)

    run(main())
    log = session_log()
    assert "Deadlock detected during streaming. Attempting G4 P0.01 recovery." in log
    assert "G-code streaming finished successfully (60/60 lines)." in log


@pytest.mark.parametrize("buffer_field", [False, True])
def test_a_dwell_with_lines_waiting_is_not_taken_for_a_deadlock(buffer_field):
    # The controller is Idle and silent for the whole dwell while the lines behind it wait in
    # its buffer: several stall time-outs pass, and no recovery may write into that buffer.
    lines = ["G1 X1 Y1", "G4 P1.2"] + [f"G1 X{i} Y{i}" for i in range(2, 40)]

    async def main():
        # The receive buffer's size is given: a buffer field read during the dwell must not
        # teach it either.
        config = dict(QUICK_STALLS, deadlock_detection=True, rx_buffer_size_override=128)
        async with Rig(config) as rig:
            if buffer_field:
                rig.device.settings[10] = "3"
            await rig.connected()
            start = len(rig.device.lines)
            await finish(rig, rig.session.run("\n".join(lines)))
            assert rig.device.lines[start:] == lines
            assert rig.device.overflows == 0
            assert rig.session.state.error is None
            await expect_job_finished(rig, 1)

    run(main())


def test_lost_acknowledgements_in_check_mode_are_recovered():
    lines = [f"G1 X{i} Y{i} F100" for i in range(30)]

    async def main():
        async with Rig(dict(QUICK_STALLS, deadlock_detection=True)) as rig:
            await rig.connected()
            assert await rig.session.execute_command("$C") == ["[MSG:Enabled]", "ok"]
            rig.device.inject("swallow", lines[-1])
            start = len(rig.device.lines)
            await finish(rig, rig.session.run("\n".join(lines)))
            assert [l for l in rig.device.lines[start:] if l != "G4 P0.01"] == lines
            assert rig.device.overflows == 0
            assert rig.session.state.error is None
            await expect_job_finished(rig, 1)

    run(main())


# ---- cancel and hold ---------------------------------------------------------------------------


def test_cancel_mid_job_resets_then_sends_only_the_safety_commands(session_log):
    async def main():
        async with Rig(QUICK_STALLS, service_time=0.005) as rig:
            await rig.connected()
            since = len(writes(rig))
            progress = []
            job = rig.session.run("\n".join(f"G1 X{i}" for i in range(1000)),
                                  {i: i for i in range(1000)}, None, progress.append)
            await until(lambda: len(progress) > 10, what="progress")
            assert await rig.session.cancel() == ()
            assert (await fails(rig, job, quillrace.grbl.JobCancelled)).reason == "cancelled"
            assert safety_after_reset(rig, since) == b"M5\n"
            await expect_job_finished(rig, 1)
            await prove_usable(rig)

    run(main())
    log = session_log()
    assert "G-code streaming cancelled at line" in log
    assert "aborted" not in log


def test_cancel_when_idle_and_with_an_emergency_stop():
    async def main():
        rig = Rig(QUICK_STALLS)
        rig.session = GrblSession.with_transport(
            rig.mock, dict(QUICK_STALLS, handshake_poll_interval=0.05, status_poll_interval=0.05),
            {"emergency_stop": "M112", "safety_off_commands": ["M5", "M9"]},
            event_callback=rig.events)
        async with rig:
            await rig.connected()
            since = len(writes(rig))
            assert await rig.session.cancel() == ()
            assert safety_after_reset(rig, since) == b"M5\nM9\n"
            since = len(writes(rig))
            assert await rig.session.cancel(emergency=True) == ()
            assert safety_after_reset(rig, since) == b"M5\nM9\nM112\n"
            assert job_finished_count(rig) == 0
            rig.mock.set_connected(False)
            with pytest.raises(ConnectionError, match="^Serial transport not connected$"):
                await rig.session.cancel()

    run(main())


def test_hold_and_resume():
    async def main():
        async with Rig(QUICK_STALLS) as rig:
            await rig.connected()
            since = len(writes(rig))
            assert await rig.session.set_hold(True) == ()
            assert rig.session.state.status.name == "HOLD"
            await rig.session.set_hold(True)
            assert await rig.session.set_hold(False) == ()
            assert rig.session.state.status.name == "IDLE"
            assert [w for w in writes(rig)[since:] if w != b"?"] == [b"!", b"!", b"~"]
            with pytest.raises(TypeError, match="argument 'hold'"):
                rig.session.set_hold(1)

    run(main())


def test_a_held_job_waits_and_resumes_without_overflow():
    async def main():
        async with Rig(dict(QUICK_STALLS, deadlock_detection=True), service_time=0.002) as rig:
            await rig.connected()
            start = len(rig.device.lines)
            lines = [f"G1 X{i}" for i in range(300)]
            job = rig.session.run("\n".join(lines))
            await until(lambda: len(rig.device.lines) > start + 30, what="streaming")
            await rig.session.set_hold(True)
            await asyncio.sleep(1.0)  # several stall time-outs while held
            assert rig.session.job_running
            await rig.session.set_hold(False)
            await finish(rig, job)
            assert [l for l in rig.device.lines[start:] if l != "G4 P0.01"] == lines
            assert rig.device.overflows == 0

    run(main())


# ---- raw execution -----------------------------------------------------------------------------


def test_run_raw_sends_realtime_characters_first():
    async def main():
        async with Rig({"status_poll_interval": 30}) as rig:
            await rig.connected()
            await until(lambda: writes(rig).count(b"?") >= 2, what="first status poll")
            since, start = len(writes(rig)), len(rig.device.lines)
            assert await rig.session.run_raw("G1 X1\n ? \n\n   \nG1 X2") == ()
            assert writes(rig)[since:] == [b"?", b"G1 X1\n", b"G1 X2\n"]
            assert rig.device.lines[start:] == ["G1 X1", "G1 X2"]
            await expect_job_finished(rig, 1)
            # Only a realtime character: written at once, no job.
            since = len(writes(rig))
            assert await rig.session.run_raw("!") == ()
            assert writes(rig)[since:][:1] == [b"!"]
            await expect_job_finished(rig, 1)

    run(main())


# ---- the Python surface ------------------------------------------------------------------------


def test_method_signatures_and_argument_checks():
    assert str(inspect.signature(GrblSession.run)) == (
        "(self, /, gcode, op_line_map=None, op_estimates=None, progress_callback=None, "
        "wait_for_idle=False, compact=None)")
    assert str(inspect.signature(GrblSession.run_raw)) == "(self, /, machine_code)"
    assert str(inspect.signature(GrblSession.set_hold)) == "(self, /, hold=True)"
    assert str(inspect.signature(GrblSession.cancel)) == "(self, /, emergency=False)"
    assert GrblSession.cancel.__doc__ == (
        "Abort the running job: soft reset, queue cleanup and safety\nshutdown.")

    async def main():
        session = GrblSession.with_transport(MockTransport())
        for call, name in [
            (lambda: session.run(1), "gcode"),
            (lambda: session.run("", {-1: 0}), "op_line_map"),
            (lambda: session.run("", [1]), "op_line_map"),
            (lambda: session.run("", None, ["x"]), "op_estimates"),
            (lambda: session.run("", None, "12"), "op_estimates"),
            (lambda: session.run_raw(None), "machine_code"),
            (lambda: session.cancel(0), "emergency"),
        ]:
            with pytest.raises(TypeError, match=f"^argument '{name}'"):
                call()
        # Not connected: the job ends on its first line, before it is written.
        with pytest.raises(quillrace.grbl.JobFailed) as failed:
            await session.run("G0 X1", {0: 0}, [1.0], None)
        assert (failed.value.reason, failed.value.acknowledged) == ("link_lost", 0)
        assert session.state.error.description == (
            "Serial transport not connected: no line of the job was written.")

    run(main())


# ---- endings from outside ----------------------------------------------------------------------


def test_interpreter_exits_promptly_with_a_job_running(tmp_path):
    import os
    import subprocess
    import sys

    script = tmp_path / "exit_mid_job.py"
    script.write_text(
        "import asyncio, sys\n"
        f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
        "from session_helpers import Rig, until\n"
        "async def main():\n"
        "    rig = Rig(service_time=0.01)\n"
        "    rig.pump.start()\n"
        "    await rig.connected()\n"
        "    rig.job = rig.session.run('\\n'.join(f'G1 X{i}' for i in range(10000)))\n"
        "    await until(lambda: rig.session.buffer_count > 0)\n"
        "    return rig\n"
        "rig = asyncio.run(main())\n"
        "print('exiting', flush=True)\n")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=30, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert "exiting" in done.stdout
