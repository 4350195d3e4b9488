"""Overlapping calls and stop paths through the Python API, against the emulated controller:
events in a second event loop, progress that stays with its job, cancel followed at once by
another job, disconnect with a job running or commands queued, and waiting for the machine."""

import asyncio
import inspect
import time

import pytest

import quillrace
from session_helpers import FAST, GrblSession, Rig, run, until


def after_reset(rig):
    """The lines the controller received after the last soft reset, whether or not they
    arrived while it was still resetting (and were lost)."""
    return rig.device.auditor.resets[-1].lines


def test_events_reach_the_callback_in_a_second_event_loop():
    rig = Rig()
    rig.pump.start()
    try:
        async def session_in_loop(count):
            await rig.session.connect()
            await until(lambda: rig.events.statuses().count(("CONNECTED", None)) >= count,
                        what=f"CONNECTED number {count}")
            await rig.session.disconnect()

        run(session_in_loop(1))
        run(session_in_loop(2))  # a new asyncio.run: a new loop
    finally:
        rig.pump.stop()


def test_each_job_reports_progress_to_its_own_callback():
    async def main():
        async with Rig(service_time=0.001) as rig:
            await rig.connected()
            first, second = [], []
            jobs = [rig.session.run("G0 X1\nG0 X2\nG0 X3\n", {0: 0, 1: 1, 2: 2}, None,
                                    first.append),
                    rig.session.run("G0 Y1\nG0 Y2\n", {0: 0, 1: 1}, None, second.append)]
            # Keep the loop busy, as a host's would be, until both jobs have been answered:
            # their progress is delivered only afterwards.
            deadline = time.monotonic() + 10
            while (rig.device.lines[-1:] != ["G0 Y2"] or rig.session.job_running) and \
                    time.monotonic() < deadline:
                time.sleep(0.005)
            for job in jobs:
                assert await asyncio.wait_for(job, 10) == ()
            await until(lambda: len(first) + len(second) == 5, what="progress")
            assert (first, second) == ([0, 1, 2], [0, 1])

    run(main())


@pytest.mark.parametrize("awaited", [False, True], ids=["cancel-not-awaited", "cancel-awaited"])
def test_a_job_right_after_cancel_reaches_the_device_whole(awaited):
    async def main():
        async with Rig({"safety_shutdown_delay": 0.0}, service_time=0.004,
                       reset_time=0.05) as rig:
            await rig.connected()
            job = rig.session.run("\n".join(f"G1 X{i} F3000" for i in range(500)))
            await until(lambda: rig.session.buffer_count > 100, what="a full buffer")
            cancelling = rig.session.cancel()
            if awaited:
                assert await cancelling == ()
            second = [f"G1 Y{i} F3000" for i in range(100)]
            assert await asyncio.wait_for(rig.session.run("\n".join(second)), 20) == ()
            with pytest.raises(quillrace.grbl.JobCancelled):
                await asyncio.wait_for(job, 20)
            assert await cancelling == ()
            await until(lambda: len(after_reset(rig)) == 101, what="the second job")
            assert after_reset(rig) == ["M5"] + second
            assert rig.device.lines[-101:] == ["M5"] + second  # none lost to the reset
            assert rig.device.overflows == 0

    run(main())


def test_disconnect_mid_job_resets_the_controller_and_switches_off_first():
    async def main():
        async with Rig({"safety_shutdown_delay": 0.0}, service_time=0.005,
                       reset_time=0.05) as rig:
            await rig.connected()
            job = rig.session.run("\n".join(f"G1 X{i} S900" for i in range(1000)))
            await until(lambda: rig.session.buffer_count > 0, what="streaming")
            await rig.session.disconnect()
            with pytest.raises(quillrace.grbl.JobCancelled):
                await asyncio.wait_for(job, 20)
            assert not rig.session.job_running
            # Written before the link closed, once the reset was over.
            await until(lambda: rig.device.auditor.resets and after_reset(rig), what="M5")
            assert after_reset(rig) == ["M5"]
            assert rig.device.lines[-1] == "M5"  # not lost to the reset
            await until(lambda: ("job_finished", ()) in rig.events.events, what="job_finished")

    run(main())


def test_commands_queued_at_disconnect_fail_at_once():
    async def main():
        async with Rig({"command_timeout": 60.0}) as rig:
            await rig.connected()
            rig.device.inject("swallow", lambda n, t: True, once=False)
            calls = [rig.session.execute_command(f"G4 P{i}") for i in range(3)]
            # Concurrent calls may enter the queue in any order; one goes out, the rest wait.
            await until(lambda: len(rig.session.pending_commands) == 1, what="first written")
            await rig.session.disconnect()
            for call in calls:
                with pytest.raises(ConnectionError):
                    await asyncio.wait_for(call, 5)

    run(main())


def test_wait_idle_returns_once_the_machine_has_stopped():
    async def main():
        async with Rig() as rig:
            await rig.connected()
            assert await rig.session.set_hold(True) == ()  # held is not stopped
            with pytest.raises(TimeoutError):
                await rig.session.wait_idle(0.2)
            assert await rig.session.set_hold(False) == ()
            assert await rig.session.wait_idle(5) == ()
            assert rig.device.state == "Idle"
            with pytest.raises(TypeError, match="argument 'timeout'"):
                rig.session.wait_idle("soon")

    run(main())
    assert str(inspect.signature(GrblSession.wait_idle)) == "(self, /, timeout)"
    assert "TimeoutError" in GrblSession.wait_idle.__doc__
