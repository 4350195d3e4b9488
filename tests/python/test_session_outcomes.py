"""How a job ends, as its caller sees it: `run` and `run_raw` resolve to () only when every line
was acknowledged with ok; otherwise their futures fail with JobFailed or JobCancelled, which the
`job_ended` event carries too. Cancelling a future gives its operation up."""

import asyncio

import pytest

import quillrace

from grbl_emulator import SOFT_RESET
from session_helpers import FAST, Rig, run, until

grbl = quillrace.grbl

QUICK = {
    "stall_timeout_default": 0.3,
    "stall_timeout_min": 0.3,
    "poll_response_attempts": 3,
    "poll_response_interval": 0.02,
    "safety_shutdown_delay": 0.02,
}


def ended(rig):
    return rig.events.named("job_ended")


async def outcome_of(rig, job, timeout=20):
    """The exception a job's future fails with (None when it resolves to ()), once its
    job_ended event has arrived too; the event must carry the very same object."""
    try:
        assert await asyncio.wait_for(job, timeout) == ()
        exc = None
    except (grbl.JobFailed, grbl.JobCancelled) as e:
        exc = e
    await until(lambda: len(ended(rig)) >= 1, what="job_ended")
    assert len(ended(rig)) == 1 and ended(rig)[0] is exc
    return exc


def after_reset(rig, since):
    data = b"".join(rig.mock.sent()[since:])
    at = data.find(bytes([SOFT_RESET]))
    return None if at < 0 else data[at + 1:].replace(b"?", b"")


def test_the_classes():
    for cls in (grbl.JobFailed, grbl.JobCancelled):
        assert issubclass(cls, RuntimeError) and not issubclass(cls, asyncio.CancelledError)
        assert cls.__module__ == "quillrace.grbl"
        assert cls.__name__ in grbl.__all__
    assert not issubclass(grbl.JobCancelled, grbl.JobFailed)


# Program lines as given: a comment-only line and a blank line come before the faulty line, so
# its number counts them, and its text keeps its comment.
PROGRAM = ["G1 X1 F100", "(start)", "G1 X2 F100", "", "G1 X3 F100 (the bad one)"] + [
    f"G1 X{i} F100" for i in range(4, 40)]


@pytest.mark.parametrize("fault, reason, code, line_number, acknowledged", [
    ("error", "error", 20, 5, 4),
    ("alarm", "alarm", 1, None, None),
])
def test_a_controller_fault_fails_the_job_with_its_place(fault, reason, code, line_number,
                                                         acknowledged):
    async def main():
        async with Rig(QUICK) as rig:
            await rig.connected()
            rig.device.inject(fault, "G1 X3 F100", code=code)
            exc = await outcome_of(rig, rig.session.run("\n".join(PROGRAM)))
            assert type(exc) is grbl.JobFailed
            assert exc.reason == reason and exc.error.code == code
            assert exc.line_number == line_number
            if line_number is not None:
                assert exc.line == PROGRAM[line_number - 1]
                # GRBL answers in order: every line before the refused one, and none after it.
                assert exc.acknowledged == acknowledged
                assert str(exc).startswith(
                    f"job failed at line 5 (G1 X3 F100 (the bad one)): error 20: ")
                assert str(exc).endswith(f"(4 of {len(PROGRAM)} lines acknowledged)")
            else:
                assert exc.line is None and exc.acknowledged < len(PROGRAM)

    run(main())


def test_stall_and_lost_link_fail_the_job():
    async def main():
        async with Rig(QUICK) as rig:
            await rig.connected()
            rig.device.silent = True
            exc = await outcome_of(rig, rig.session.run("\n".join(f"G1 X{i}" for i in range(100))))
            assert (type(exc), exc.reason, exc.error, exc.line_number) == (
                grbl.JobFailed, "stall", None, None)
            assert "Device stopped responding" in str(exc)
            rig.device.silent = False

        async with Rig(dict(QUICK, reconnect_delay=30), service_time=0.002) as rig:
            await rig.connected()
            job = rig.session.run("\n".join(f"G1 X{i}" for i in range(2000)))
            await until(lambda: len(rig.device.lines) > 20, what="streaming")
            rig.mock.set_connected(False)
            exc = await outcome_of(rig, job)
            assert (type(exc), exc.reason) == (grbl.JobFailed, "link_lost")
            assert 0 < exc.acknowledged < 2000

    run(main())


def test_a_cancelled_job_is_cancelled_not_an_alarm_of_its_own_reset():
    # The machine is moving when the cancel's soft reset arrives: GRBL answers it with ALARM:3,
    # which is part of the cancel, not a fault of the job.
    async def main():
        async with Rig(QUICK, service_time=0.005) as rig:
            await rig.connected()
            progress = []
            job = rig.session.run("\n".join(f"G1 X{i} F3000" for i in range(1000)),
                                  {i: i for i in range(1000)}, None, progress.append)
            await until(lambda: len(progress) > 10, what="progress")
            await rig.session.cancel()
            exc = await outcome_of(rig, job)
            assert (type(exc), exc.reason, exc.error, exc.line_number) == (
                grbl.JobCancelled, "cancelled", None, None)
            assert exc.acknowledged >= len(progress)
            assert str(exc) == f"job cancelled ({exc.acknowledged} of 1000 lines acknowledged)"

    run(main())


def test_finished_jobs_resolve_to_the_empty_tuple():
    async def main():
        async with Rig(QUICK) as rig:
            await rig.connected()
            assert await outcome_of(rig, rig.session.run("G0 X1\n(c)\nG0 X2\n")) is None
            assert rig.events.named("job_finished") == [()]

    run(main())


def test_run_raw_names_lines_as_given():
    async def main():
        async with Rig(QUICK) as rig:
            await rig.connected()
            rig.device.inject("error", "G1 X3", code=20)
            exc = await outcome_of(rig, rig.session.run_raw("G1 X1\n?\nG1 X3 (here)\nG1 X4"))
            assert (type(exc), exc.line_number, exc.line, exc.acknowledged) == (
                grbl.JobFailed, 3, "G1 X3 (here)", 2)

    run(main())


# ---- cancelled futures ---------------------------------------------------------------------------


def loop_errors():
    """Installs an exception handler on the running loop that keeps what reaches it."""
    seen = []
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: seen.append(context))
    return seen


def test_a_job_whose_future_is_cancelled_is_cancelled_on_the_machine():
    async def main():
        errors = loop_errors()
        async with Rig(QUICK, service_time=0.005) as rig:
            await rig.connected()
            since, start = len(rig.mock.sent()), len(rig.device.lines)
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(rig.session.run("\n".join(f"G1 X{i} S900" for i in
                                                                 range(1000))), 0.3)
            await until(lambda: len(ended(rig)) == 1, what="job_ended")
            assert type(ended(rig)[0]) is grbl.JobCancelled
            # The reset, then nothing but the safety commands: the rest of the job never went out.
            await until(lambda: after_reset(rig, since) == b"M5\n", what="M5 after the reset")
            assert 0 < len(rig.device.lines) - start < 1000
            assert not rig.session.job_running
            await asyncio.sleep(0.1)  # any late completion of the cancelled future lands here
        assert errors == []

    run(main())


def test_a_cancelled_command_that_was_not_written_never_is():
    async def main():
        errors = loop_errors()
        async with Rig(dict(QUICK, command_timeout=10.0)) as rig:
            await rig.connected()
            # The queue writes one command at a time: the second waits behind the first, whose
            # answer comes late.
            rig.device.inject("delay", "G4 P0.1", seconds=1.0)
            first = rig.session.execute_command("G4 P0.1")
            await until(lambda: "G4 P0.1" in rig.device.lines, what="the first command")
            second = rig.session.execute_command("M3 S1000")
            await asyncio.sleep(0)  # handed over to the queue
            second.cancel()
            assert await first == ["ok"]
            # Queued after it: the queue has passed the withdrawn command once this is answered.
            assert await asyncio.wait_for(rig.session.execute_command("G4 P0.01"), 5) == ["ok"]
            assert "M3 S1000" not in rig.device.lines
            assert second.cancelled()
        assert errors == []

    run(main())


# ---- waiting for the link ------------------------------------------------------------------------


def test_wait_connected():
    async def main():
        async with Rig(QUICK) as rig:
            await rig.session.connect()
            assert await asyncio.wait_for(rig.session.wait_connected(5), 10) == ()
            assert await rig.session.wait_connected() == ()  # at once when connected

        # A controller that never answers: the link is never CONNECTED.
        session = grbl.GrblSession.with_transport(grbl.MockTransport(), dict(FAST, **QUICK))
        await session.connect()
        with pytest.raises(TimeoutError):
            await session.wait_connected(0.2)
        waiting = session.wait_connected(None)
        await session.disconnect()
        with pytest.raises(ConnectionError, match="disconnected"):
            await asyncio.wait_for(waiting, 5)
        with pytest.raises(ConnectionError, match="disconnected"):
            await asyncio.wait_for(session.wait_connected(30), 5)

    run(main())


# ---- waiting for the machine to stop -------------------------------------------------------------


def test_wait_for_idle_ends_the_job_when_the_machine_has_stopped():
    # GRBL acknowledges a line when it is planned, not when it has run: the last "ok" comes
    # while the machine still moves.
    program = "G1 X20 F600\nG1 X0 F600\n"  # four seconds of motion, one at this speed-up

    async def main():
        async with Rig(QUICK, speedup=4.0) as rig:
            await rig.connected()
            assert await rig.session.run(program) == ()
            assert rig.device.state == "Run"
            await rig.session.wait_idle(20)
            assert await asyncio.wait_for(rig.session.run(program, wait_for_idle=True), 20) == ()
            assert rig.device.state == "Idle" and rig.device.planner_used == 0
            assert rig.device.mpos[0] == 0.0

    run(main())


def test_a_job_cancelled_while_it_waits_for_the_machine_to_stop_is_cancelled():
    async def main():
        async with Rig(QUICK, speedup=1.0) as rig:
            await rig.connected()
            since = len(rig.mock.sent())
            job = rig.session.run("G1 X50 F600\n", wait_for_idle=True)  # five seconds
            await until(lambda: rig.device.state == "Run", what="motion")
            await until(lambda: rig.session.buffer_count == 0, what="the last ok")
            await rig.session.cancel()
            exc = await outcome_of(rig, job)
            assert (type(exc), exc.acknowledged) == (grbl.JobCancelled, 1)
            assert after_reset(rig, since) == b"M5\n"

    run(main())


def test_settings_wait_for_the_machine_to_stop():
    # Asked right after a job whose moves are still running, the settings come once the machine
    # is idle (GRBL refuses them in a cycle), not a refusal.
    async def main():
        async with Rig(dict(QUICK, command_timeout=10.0), speedup=4.0) as rig:
            await rig.connected()
            assert await rig.session.run("G1 X20 F600\n") == ()
            assert rig.device.state == "Run"
            settings = await rig.session.read_settings()
            assert ("$110", rig.device.settings[110]) in settings or len(settings) > 10
            assert rig.device.state == "Idle"
        async with Rig(dict(QUICK, command_timeout=0.3), speedup=1.0) as rig:
            await rig.connected()
            assert await rig.session.run("G1 X50 F600\n") == ()
            with pytest.raises(RuntimeError, match=r"'\$\$' cannot be read while the machine "
                                                   r"is in Run"):
                await rig.session.read_settings()
            await rig.session.cancel()

    run(main())


def test_commands_queued_during_a_cancel_fail_unwritten():
    async def main():
        async with Rig(QUICK, service_time=0.002) as rig:
            await rig.connected()
            job = rig.session.run("\n".join(f"G1 X{i % 9} F100" for i in range(3000)))
            await until(lambda: len(rig.device.lines) > 50, what="streaming")
            # Queued while the cancel runs: it drops them before either is written.
            cancel = rig.session.cancel()
            queued = [rig.session.execute_command("M8"), rig.session.write_setting("110", "4321")]
            await cancel
            assert isinstance(await outcome_of(rig, job), grbl.JobCancelled)
            for future in queued:
                with pytest.raises(RuntimeError, match="not written: the cancel in progress"):
                    await future
            assert "M8" not in rig.device.lines and "$110=4321" not in rig.device.lines

    run(main())
