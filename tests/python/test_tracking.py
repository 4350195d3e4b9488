"""`MachineProgress`: the lines the machine has run (from the planner's fill, or from the reported
position where the reports have no `Bf:`) and the motion time left, counted down while the
machine runs; then the same against the virtual controller, report by report."""

import asyncio
from types import SimpleNamespace

import pytest

import quillrace
from quillrace_tools import VirtualGrbl, serve_pty
from quillrace_tools.planner import plan_job
from quillrace_tools.tracking import MachineProgress
from session_helpers import until
from tracking_helpers import StateFeed, lead_and_lag, run_tracked, zigzag


def report(status, x=None, y=0.0, free=None):
    """A state_changed payload as the tracker reads it."""
    pos = None if x is None else [x, y, 0.0]
    return SimpleNamespace(status=SimpleNamespace(name=status), work_pos=pos, machine_pos=pos,
                           wco=[0.0, 0.0, 0.0], buffer_available=free)


# Line 2 is a comment and line 3 an arc: one block per chord.
BLOCKS_JOB = ["G21 G90 G1 F1000", "X10", "; comment", "G2 X20 I5", "X30", "Y5"]
CHORDS = len(plan_job(BLOCKS_JOB).blocks[3])


@pytest.mark.parametrize("queued, run", [
    (0, 6),  # an empty planner: everything acknowledged has run
    (1, 5),
    (2, 4),
    (3, 3),  # the arc's last chord is still queued
    (2 + CHORDS, 3),
    (3 + CHORDS, 1),  # the comment counts with the lines before the blocks
    (50 + CHORDS, 1),  # more than the job accounts for: only the header (no motion) has run
])
def test_the_blocks_still_queued_belong_to_the_newest_acknowledged_lines(queued, run):
    assert CHORDS > 5
    tracker = MachineProgress(BLOCKS_JOB, start=[0, 0, 0])
    tracker.update(report("IDLE", 0.0, free=100))  # an empty planner shows its size
    tracker.acknowledged(5)
    assert tracker.update(report("RUN", 1.0, free=100 - queued)) == run
    assert tracker.executed == run


def test_without_buffer_data_the_position_tells_the_line_being_run():
    # A square run twice: a point of it is on two lines, the earlier counts.
    job = ["G21 G90 F1000", "G1 X10", "Y10", "X0", "Y0", "X10", "Y10"]
    tracker = MachineProgress(job, start=[0, 0, 0])
    tracker.acknowledged(6)
    assert tracker.update(report("IDLE", 0.0)) == 1  # not started: on the first move
    assert tracker.update(report("RUN", 5.0, 0.0)) == 1
    assert tracker.update(report("RUN", 37.0, 3.0)) == 1  # off the path: nothing learnt
    assert tracker.update(report("RUN", 0.0, 5.0)) == 4
    assert tracker.update(report("HOLD", 5.0, 0.0)) == 5  # the second pass, after line 4
    assert tracker.update(report("RUN", 2.0, 0.0)) == 5  # never back
    assert tracker.update(report("IDLE", 10.0, 10.0)) == 7  # stopped at the end: all run


def test_the_time_left_counts_down_while_running_only_and_follows_the_feed_override():
    now = [100.0]
    # Two long moves, then one of two seconds at the end.
    job = ["G21 G90 G1 F600", "X100", "Y100", "X120"]
    plan = plan_job(job)
    first, second = plan.ends[1], plan.ends[2] - plan.ends[1]
    total = plan.total
    tracker = MachineProgress(job, start=[0, 0, 0], clock=lambda: now[0])
    assert tracker.time_left() == pytest.approx(total)
    tracker.acknowledged(3)
    tracker.update(report("RUN", 1.0))
    now[0] += 4.0
    assert tracker.time_left() == pytest.approx(total - 4.0)
    tracker.update(report("HOLD", 20.0))
    now[0] += 30.0  # a hold stops the clock
    assert tracker.time_left() == pytest.approx(total - 4.0)
    tracker.update(report("RUN", 20.0))  # and the resume does not set it back
    now[0] += 1.0
    assert tracker.time_left() == pytest.approx(total - 5.0)
    tracker.update(report("RUN", 25.0), overrides=(200, 100, 100))
    assert tracker.time_left() == pytest.approx((total - 5.0) / 2)
    now[0] += 1.0  # two seconds of motion in one
    assert tracker.time_left() == pytest.approx((total - 7.0) / 2)
    now[0] += 100.0  # the countdown waits at the end of the line being run
    assert tracker.time_left() == pytest.approx((total - first) / 2)
    tracker.update(report("RUN", 100.0, 50.0), overrides=(100, 100, 100))  # the second move
    assert tracker.executed == 2
    assert tracker.time_left() == pytest.approx(total - first)
    now[0] += 100.0
    assert tracker.time_left() == pytest.approx(total - first - second)
    tracker.update(report("IDLE", 120.0, 100.0))
    assert tracker.executed == 4 and tracker.time_left() == 0.0


def test_a_speedup_runs_the_countdown_faster():
    now = [0.0]
    tracker = MachineProgress(["G1 X100 F600"], start=[0, 0, 0], speedup=10,
                              clock=lambda: now[0])
    total = tracker.total
    assert tracker.time_left() == pytest.approx(total / 10)
    tracker.acknowledged(0)
    tracker.update(report("RUN", 1.0))
    now[0] += 0.5
    assert tracker.time_left() == pytest.approx((total - 5.0) / 10)


def test_an_op_line_map_counts_whole_operations():
    job = ["G21 G90 G1 F600", "X1", "X2", "X3", "X4"]
    tracker = MachineProgress(job, op_line_map={0: 0, 1: 0, 2: 1, 3: 1, 4: 2})
    tracker.acknowledged(1)
    assert tracker.acknowledged_lines == 4


LINES = 80


@pytest.mark.timeout(120)
@pytest.mark.parametrize("profile", ["grblhal", "grbl"])
def test_the_count_follows_the_machine_not_the_acknowledgements(profile):
    """grblHAL's planner takes the whole job at once (100 blocks, Bf: in every report); GRBL's
    default reports give only the position. Either way no report finds the count more than a
    second of motion ahead of where the machine is, or behind it."""
    controller = VirtualGrbl(profile=profile, speedup=10)
    path, handle = serve_pty(controller)
    program = zigzag(LINES)
    feed = StateFeed()

    async def main():
        session = quillrace.grbl.GrblSession(
            {"port": path, "poll_status_while_running": True, "status_poll_interval": 0.1},
            event_callback=feed)
        await session.connect()
        await session.wait_connected(10)
        try:
            tracker, rows = await run_tracked(session, feed, program, speedup=10)
            # The report of the machine at rest may come after the job's end.
            await until(lambda: tracker.executed == LINES, 10, "every line run")
            return tracker, rows
        finally:
            await session.disconnect()

    try:
        tracker, rows = asyncio.run(asyncio.wait_for(main(), 100))
    finally:
        handle.close()
    moving = [r for r in rows if r[0] == "RUN"]
    # Every line was acknowledged long before the machine had run them.
    assert any(acked == LINES and run < LINES - 10 for _, acked, run, _ in moving), rows
    lead, lag = lead_and_lag(tracker, rows)
    # Behind by about the line being run at most (0.9 s of motion each here).
    assert lead <= 1.0 and lag <= 2.0, (lead, lag, rows)
    assert tracker.time_left() == 0.0
