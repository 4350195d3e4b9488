"""The motion model against cases worked out by hand: one move's trapezoid or triangle, the
speed through a corner, the look-ahead of a full planner, arc chords, dwells, and `estimate`
on small programs. The virtual controller runs on the same model: its job time and its `FS:`
speed are checked on a clock stepped by hand."""

import math

import pytest

from quillrace_tools import VirtualGrbl, estimate
from quillrace_tools.planner import MachineLimits, Motion, arc_chords, dwell_time

A = 10.0  # mm/s², the firmware's default acceleration
TOP = 500 / 60  # mm/s, the firmware's default maximum rate


def trapezoid(length, v, a=A):
    """From rest to rest: the time of a move reaching `v`, or of its triangle."""
    if length >= v * v / a:
        return length / v + v / a
    return 2 * math.sqrt(length / a)


@pytest.mark.parametrize("program, settings, expected", [
    ("G1 X20 F300", None, trapezoid(20, 5)),  # accelerate, cruise, decelerate
    ("G1 X2 F300", None, trapezoid(2, 5)),  # a triangle: 2.5 mm to reach 5 mm/s
    ("G1 X20 F900", None, trapezoid(20, TOP)),  # the feed clamped to $110
    ("G0 Z30", {112: 300, 122: 5}, trapezoid(30, 5, 5)),  # a rapid, Z's own limits
    # Along a diagonal every limit is the axis's over its share of the move.
    ("G0 X30 Y40", {110: 600, 111: 300, 121: 4}, trapezoid(50, 300 / 0.8 / 60, 4 / 0.8)),
    ("G93 G1 X10 F6", None, trapezoid(10, 1)),  # inverse time: 1/6 minute at 1 mm/s
    ("G20 G1 X1 F10", None, trapezoid(25.4, 254 / 60)),  # inches
])
def test_a_single_move_runs_its_velocity_profile(program, settings, expected):
    assert estimate(program, settings) == pytest.approx(expected, rel=1e-6)


def test_a_corner_limits_the_speed_by_the_junction_deviation():
    motion = Motion(MachineLimits.from_settings({11: 0.02}))
    motion.add([0, 0, 0], [20, 0, 0], 300)
    second = motion.add([20, 0, 0], [20, 20, 0], 300)
    # 90 degrees: sin(θ/2) = √½; the axes allow √2·A along the change of direction.
    sin_half = math.sqrt(0.5)
    v2 = math.sqrt(2) * A * 0.02 * sin_half / (1 - sin_half)
    assert second.max_junction_sqr == pytest.approx(v2)
    assert second.entry_sqr == pytest.approx(v2)
    # Each side: from the corner speed up to 5 mm/s and down to rest (or from rest up).
    vj, v = math.sqrt(v2), 5.0
    side = (v - vj) / A + (20 - (v * v / (2 * A)) - (v * v - v2) / (2 * A)) / v + v / A
    assert estimate("G1 X20 F300\nG1 Y20", {11: 0.02}) == pytest.approx(2 * side, rel=1e-6)
    # Straight on is not limited; a reversal stops.
    assert estimate("G1 X10 F300\nG1 X20") == pytest.approx(trapezoid(20, 5))
    assert estimate("G1 X10 F300\nG1 X0") == pytest.approx(2 * trapezoid(10, 5))


def test_the_look_ahead_of_fifteen_blocks_limits_short_moves():
    # 0.04 mm pieces: the planner must be able to stop within the 15 it holds, so the speed
    # settles between √(2·A·14·0.04) and √(2·A·15·0.04), far below the 5 mm/s asked.
    program = "G91 G1 F300\n" + "X0.04\n" * 400
    low, high = math.sqrt(2 * A * 14 * 0.04), math.sqrt(2 * A * 15 * 0.04)
    t = estimate(program)
    assert 16 / high < t < 16 / low + 2 * high / A

    def run(capacity):  # a host that keeps the planner full
        motion, elapsed = Motion(capacity=capacity), 0.0
        for k in range(400):
            if motion.full:
                elapsed += motion.run_out()
            motion.add([0.04 * k, 0, 0], [0.04 * (k + 1), 0, 0], 300)
        while motion:
            elapsed += motion.run_out()
        return elapsed

    assert run(15) == pytest.approx(t)
    assert run(30) < 0.8 * t  # more look-ahead, more speed


def test_arcs_become_chords_within_the_tolerance():
    # A full circle of radius 10 at 0.002 mm: ⌊π·10 / √(0.002·(20 − 0.002))⌋ = 157 chords.
    points = arc_chords([10, 0, 0], [10, 0, 0], (0, 0), False, (0, 1, 2), 0.002)
    assert len(points) == 157 and points[-1] == [10, 0, 0]
    chord = math.dist(points[0], points[1])
    # The count is the firmware's estimate: the chords' sagitta is the tolerance within 1 %.
    assert 10 - math.sqrt(100 - chord * chord / 4) == pytest.approx(0.002, rel=0.01)
    assert all(math.hypot(p[0], p[1]) == pytest.approx(10) for p in points)
    # A helix in G18: X and Z turn, Y climbs evenly.
    helix = arc_chords([0, 0, 5], [0, 6, 5], (0, 0), True, (2, 0, 1), 0.01)
    assert [p[1] for p in helix] == pytest.approx([6 * (k + 1) / len(helix)
                                                   for k in range(len(helix))])
    # R and IJK forms of the same half circle take the same time; a tighter tolerance makes
    # shorter chords and a slower arc (less distance to look ahead over).
    ij = estimate("G1 F300\nG2 X10 Y0 I5 J0")
    assert estimate("G1 F300\nG2 X10 Y0 R5") == pytest.approx(ij)
    assert estimate("G1 F300\nG2 X10 Y0 I5 J0", {12: 0.0005}) > ij > 5 * math.pi / 5


def test_dwells_wait_for_the_planner_and_last_whole_steps_of_50_ms():
    assert [dwell_time(p) for p in (0, 0.05, 0.12, 1)] == pytest.approx([0, 0.05, 0.15, 1])
    move = trapezoid(1, math.sqrt(A))  # 1 mm: a triangle peaking at √A
    assert estimate("G1 X1 F600\nG4 P0.12\nG1 X2") == pytest.approx(2 * move + 0.15)


@pytest.mark.parametrize("program, settings, stops", [
    ("M3 S100\nG1 X10 F300\nS200\nG1 X20", None, 2),  # a new speed waits for the planner
    ("M3 S100\nG1 X10 F300\nG1 X20 S200", {32: 1}, 1),  # not on a laser's cutting move
    ("G1 X10 F300\nM8\nG1 X20", None, 2),  # coolant
    ("G1 X10 F300\nG54\nG55\nG1 X20", None, 2),  # another coordinate system
])
def test_what_waits_for_the_planner_to_empty(program, settings, stops):
    pieces = trapezoid(10, 5) * 2 if stops == 2 else trapezoid(20, 5)
    assert estimate(program, settings) == pytest.approx(pieces, rel=1e-6)


def test_estimate_reads_programs_as_the_firmware_does():
    base = estimate("G1 X10 Y5 F300\nG1 X0 Y10")
    same = [
        "G91 G1 X10 Y5 F300\nX-10 Y5",  # relative
        "G92 X-10\nG1 X0 Y5 F300\nG1 X-10 Y10",  # an offset moves the program, not the time
        "g1 x10 y5 f300 (comment)\n; a comment line\nG1 X0 Y10",  # case, comments
        ["G1 X10 Y5 F300", "G1 X0 Y10"],  # lines given one by one
    ]
    assert [estimate(p) for p in same] == pytest.approx([base] * len(same))
    # Lines the firmware refuses move nothing (an arc through an impossible radius).
    assert estimate("G1 X10 F300\nG2 X50 R1\nG1 X20") == pytest.approx(trapezoid(20, 5))
    assert estimate("") == 0.0 and estimate("$$\nG4 P0\nM5") == 0.0


def test_the_virtual_controller_moves_on_the_planner_and_reports_the_speed_it_runs():
    program = "G1 X10 F600\nG1 Y10\nG2 X20 Y10 I5 J0\nG0 X0 Y0\n"
    device = VirtualGrbl(baudrate=None, speedup=1.0)
    # The arc's 55 chords do not fit in the planner: its ok waits for room.
    assert device.feed(program.encode(), now=0.0).count(b"ok") == 2
    # 0.5 s into the first move it is at 5 mm/s, and reports the speed of the segment the
    # firmware has prepared 10 ms ahead: 5.1 mm/s.
    report = device.feed(b"?", now=0.5).decode()
    assert "|FS:306,0" in report and "MPos:1.250,0.000,0.000" in report
    t = 0.5
    while device.state != "Idle":
        t = device.next_due()
        device.tick(now=t)
    assert t == pytest.approx(estimate(program), abs=1e-6)
    assert device.mpos == pytest.approx([0, 0, 0])
    # Twice the speed-up, half the time.
    fast = VirtualGrbl(baudrate=None, speedup=2.0)
    fast.feed(program.encode(), now=0.0)
    while fast.state != "Idle":
        end = fast.next_due()
        fast.tick(now=end)
    assert end == pytest.approx(t / 2)


def test_a_lower_feed_override_decelerates_to_the_new_speed():
    motion = Motion()
    motion.add([0, 0, 0], [100, 0, 0], 300)  # 5 mm/s, reached after 0.5 s
    motion.advance(1.0)
    assert motion.speed() == pytest.approx(5.0)
    motion.set_overrides(50, 100)
    motion.advance(0.1)
    assert motion.speed() == pytest.approx(4.0)  # decelerating at A, not a jump
    motion.advance(1.0)
    assert motion.speed() == pytest.approx(2.5)
    # What is left: cruise at 2.5 mm/s, then stop.
    # Done: 1.25 mm accelerating, 2.5 cruising, 0.45 + 0.4875 slowing, 0.85 s at 2.5 mm/s.
    left = 100 - (1.25 + 2.5 + 0.45 + 0.4875 + 0.85 * 2.5)
    assert motion.time_left() == pytest.approx((left - 2.5 ** 2 / 20) / 2.5 + 2.5 / A)


def test_the_running_estimate_keeps_bounded_checkpoints_and_agrees_with_plan_job():
    from quillrace_tools.cli import sample_job
    from quillrace_tools.planner import RunningEstimate, plan_job

    lines = sample_job().splitlines()
    plan = plan_job(lines)
    running = RunningEstimate()
    running.CHECKPOINTS = 64  # the spacing doubles several times over the sample's lines
    for line in lines:
        running.add(line)
    assert running.finish() == pytest.approx(plan.total, rel=1e-12)
    assert running.stride > 1 and len(running._times) <= 2 * running.CHECKPOINTS
    assert running.taken(0) == 0.0
    for n in range(1, len(lines) + 1):
        exact = plan.taken[n - 1]
        if (n - 1) % running.stride == 0 or n == len(lines):
            assert running.taken(n) == pytest.approx(exact, rel=1e-12, abs=1e-9)
        else:  # between two checkpoints, and never past the next one
            k = (n - 1) // running.stride * running.stride
            after = plan.taken[min(k + running.stride, len(lines) - 1)]
            assert plan.taken[k] - 1e-9 <= running.taken(n) <= after + 1e-9
    assert running.time_left(len(lines)) == pytest.approx(plan.total - plan.taken[-1])
