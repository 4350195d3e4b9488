"""Motion timing as GRBL 1.1h plans it: the look-ahead planner and the velocity profiles its
stepper runs, and `estimate()`, the motion time of a whole program before it is sent.

The model, in millimetres and seconds:
- a straight move becomes one planner block. Its length is measured between the step-rounded
  end points (`$100`-`$102` steps per millimetre); a move shorter than one step is dropped. Its
  acceleration and its top speed are the largest the axes allow along its direction (`$120`-`$122`
  and `$110`-`$112`): each axis's limit divided by the share of the move that axis carries;
- a feed move runs at its feed rate (with the feed override, at least 1 mm/min, at most the top
  speed), a rapid at the top speed (with the rapid override); `G93` feeds take 1/F minutes;
- the speed through the corner between two blocks is limited by the junction deviation (`$11`):
  v² = a·δ·sin(θ/2) / (1 − sin(θ/2)), with θ the angle between the two directions and a the
  acceleration the axes allow along the change of direction. Straight on is not limited, a full
  reversal stops; a block that enters an empty planner starts from rest;
- the planner holds `capacity` (15) blocks and plans them so that the machine can stop at the
  end of the last one: every block accelerates and decelerates at its acceleration, and no block
  enters faster than its corner, its own or its predecessor's nominal speed allow. Each block
  added replans the blocks behind the one being run, and that one from the speed it has reached;
- the block being run follows a trapezoid (accelerate, cruise, decelerate) or a triangle when it
  is too short to reach its nominal speed; when an override lowers the nominal speed it first
  decelerates to the new one;
- arcs are cut into chords within the arc tolerance (`$12`), as the firmware cuts them;
- a dwell (`G4 P<seconds>`) starts once the planner has emptied and lasts whole steps of 50 ms;
  spindle, coolant and program-flow changes (and an `S` change with the spindle on, outside a laser
  mode move) also wait for the planner to empty.
"""

from __future__ import annotations

import math
from array import array
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import Any, Optional, Sequence, Union

from .gcode_line import split_words, strip_line

__all__ = ["JobPlan", "MachineLimits", "Motion", "PlannedMove", "RunningEstimate", "arc_chords",
           "dwell_time", "estimate", "plan_job", "radius_center", "timeline"]

AXES = 3
PLANNER_BLOCKS = 15
MINIMUM_FEED_RATE = 1.0  # mm/min
DWELL_STEP = 0.05  # seconds: a dwell lasts whole steps of this
SEGMENT_TIME = 0.01  # seconds: the stepper runs a block in segments of this
_STRAIGHT = 0.999999  # cosines beyond which a junction counts as a reversal or as straight on
_LARGE = 1e38
_EPS_MM = 1e-9
_EPS_S = 1e-9

SettingValue = Union[float, int, str]


def _setting(settings: Mapping[int, SettingValue], key: int) -> float:
    return float(settings[key]) if key in settings else float(GRBL_DEFAULTS[key])


# GRBL 1.1h's default settings that motion depends on.
GRBL_DEFAULTS: dict[int, float] = {
    11: 0.010, 12: 0.002, 32: 0,
    100: 250.0, 101: 250.0, 102: 250.0,
    110: 500.0, 111: 500.0, 112: 500.0,
    120: 10.0, 121: 10.0, 122: 10.0,
}


@dataclass(frozen=True)
class MachineLimits:
    """The settings motion depends on: steps per millimetre, maximum rates (mm/min) and
    accelerations (mm/s²) per axis, junction deviation and arc tolerance (mm), laser mode."""

    steps_per_mm: tuple[float, float, float] = (250.0, 250.0, 250.0)
    max_rate: tuple[float, float, float] = (500.0, 500.0, 500.0)
    acceleration: tuple[float, float, float] = (10.0, 10.0, 10.0)
    junction_deviation: float = 0.010
    arc_tolerance: float = 0.002
    laser_mode: bool = False

    @classmethod
    def from_settings(cls, settings: Optional[Mapping[int, SettingValue]] = None
                      ) -> "MachineLimits":
        """From GRBL setting numbers to values (numbers or their text, as `$$` prints them);
        the firmware's defaults for those not given."""
        s: Mapping[int, SettingValue] = settings or {}

        def axes(base: int) -> tuple[float, float, float]:
            return (_setting(s, base), _setting(s, base + 1), _setting(s, base + 2))

        return cls(axes(100), axes(110), axes(120), _setting(s, 11), _setting(s, 12),
                   _setting(s, 32) != 0)


def _limit_along(limits: Sequence[float], unit: Sequence[float]) -> float:
    """The largest value along direction `unit` that no axis's limit forbids."""
    value = _LARGE
    for limit, u in zip(limits, unit):
        if u != 0:
            value = min(value, abs(limit / u))
    return value


def _lround(x: float) -> int:
    return int(math.floor(x + 0.5)) if x >= 0 else -int(math.floor(-x + 0.5))


def dwell_time(seconds: float) -> float:
    """How long the firmware dwells for `G4 P<seconds>`: whole 50 ms steps, rounded up."""
    return math.ceil(round(seconds / DWELL_STEP, 6)) * DWELL_STEP if seconds > 0 else 0.0


class PlannedMove:
    """One planner block: a straight move with its limits and its planned entry speed."""

    __slots__ = ("start", "end", "length", "unit", "accel", "top_speed", "programmed", "rapid",
                 "no_override", "max_junction_sqr", "max_entry_sqr", "entry_sqr", "nominal",
                 "tag")

    def __init__(self, start: list[float], end: list[float], length: float, unit: list[float],
                 accel: float, top_speed: float, programmed: float, rapid: bool,
                 no_override: bool, tag: Any) -> None:
        self.start, self.end = start, end  # millimetres, as the program asked
        self.length = length  # mm, between the step-rounded end points
        self.unit = unit
        self.accel = accel  # mm/s²
        self.top_speed = top_speed  # mm/s: what the axes' maximum rates allow
        self.programmed = programmed  # mm/s before overrides
        self.rapid = rapid
        self.no_override = no_override  # a jog: the feed override does not apply
        self.max_junction_sqr = 0.0
        self.max_entry_sqr = 0.0
        self.entry_sqr = 0.0
        self.nominal = 0.0  # mm/s with the overrides
        self.tag = tag  # the caller's (a line number, for example)


def _phases(v: float, s: float, vn: float, ve: float, a: float) -> list[tuple[float, float, float]]:
    """The rest of a block's velocity profile from speed `v` with `s` mm to go, nominal speed
    `vn`, exit speed `ve` and acceleration `a`: (distance, speed at start, speed at end) per
    phase of constant acceleration."""
    out: list[tuple[float, float, float]] = []
    if s <= 0:
        return out
    if v > vn * (1 + 1e-9):  # an override lowered the nominal speed: decelerate to it first
        d = (v * v - vn * vn) / (2 * a)
        if d >= s:
            return [(s, v, math.sqrt(max(v * v - 2 * a * s, 0.0)))]
        out.append((d, v, vn))
        s -= d
        v = vn
    v2, ve2 = v * v, ve * ve
    if ve2 >= v2 + 2 * a * s:  # too short to reach the exit speed: accelerate throughout
        out.append((s, v, math.sqrt(v2 + 2 * a * s)))
        return out
    if v2 >= ve2 + 2 * a * s:  # too short to slow down to it: decelerate throughout
        out.append((s, v, math.sqrt(max(v2 - 2 * a * s, 0.0))))
        return out
    peak2 = 0.5 * (v2 + ve2) + a * s
    if peak2 > vn * vn:  # trapezoid
        up = (vn * vn - v2) / (2 * a)
        down = (vn * vn - ve2) / (2 * a)
        for d, v0, v1 in ((up, v, vn), (s - up - down, vn, vn), (down, vn, ve)):
            if d > 0:
                out.append((d, v0, v1))
    else:  # triangle
        peak = math.sqrt(peak2)
        up = (peak2 - v2) / (2 * a)
        if up > 0:
            out.append((up, v, peak))
        if s - up > 0:
            out.append((s - up, peak, ve))
    return out


def _phase_time(d: float, v0: float, v1: float) -> float:
    return 2 * d / (v0 + v1) if v0 + v1 > 0 else (math.inf if d > 0 else 0.0)


class Motion:
    """The planner and the block being run, on machine time (seconds).

    `add()` plans a move (the caller waits while `full`); `time_left()` is how long the block
    being run still takes, `advance(dt)` runs it on (never past its end), `head_done()` tells
    when it has ended and `pop()` removes it; `position()` and `speed()` are where the machine
    is and how fast it moves now. `halt()` says the machine stood still (after a hold), `clear()`
    drops every block (a reset, a cancelled jog)."""

    def __init__(self, limits: Optional[MachineLimits] = None,
                 capacity: int = PLANNER_BLOCKS) -> None:
        self.limits = limits if limits is not None else MachineLimits()
        self.capacity = capacity
        self.feed_override = 100
        self.rapid_override = 100
        self._blocks: list[PlannedMove] = []
        self._v = 0.0  # speed of the head block now (mm/s)
        self._s = 0.0  # millimetres of it still to go
        self._prev_unit: Optional[list[float]] = None
        self._prev_nominal = 0.0

    # ---- the queue ---------------------------------------------------------------------------

    def __len__(self) -> int:
        return len(self._blocks)

    def __bool__(self) -> bool:
        return bool(self._blocks)

    @property
    def full(self) -> bool:
        return len(self._blocks) >= self.capacity

    @property
    def blocks(self) -> list[PlannedMove]:
        return list(self._blocks)

    @property
    def head(self) -> Optional[PlannedMove]:
        """The block being run (None with none)."""
        return self._blocks[0] if self._blocks else None

    def clear(self) -> None:
        self._blocks.clear()
        self._v = self._s = 0.0

    def add(self, start: Sequence[float], end: Sequence[float], feed: Optional[float] = None,
            inverse_time: bool = False, no_override: bool = False,
            tag: Any = None) -> Optional[PlannedMove]:
        """Plan a straight move from `start` to `end` (mm): at `feed` mm/min (None: a rapid; with
        `inverse_time`, the move takes 1/feed minutes). Returns the block, or None for a move
        of no steps."""
        lim = self.limits
        delta = [(_lround(e * k) - _lround(b * k)) / k
                 for b, e, k in zip(start, end, lim.steps_per_mm)]
        length = math.sqrt(sum(d * d for d in delta))
        if length <= 0:
            return None
        unit = [d / length for d in delta]
        accel = _limit_along(lim.acceleration, unit)
        top = _limit_along(lim.max_rate, unit) / 60.0
        if feed is None:
            programmed = top
        else:
            programmed = (feed * length if inverse_time else feed) / 60.0
        block = PlannedMove(list(start), list(end), length, unit, accel, top, programmed,
                            feed is None, no_override, tag)
        if not self._blocks or self._prev_unit is None:
            block.max_junction_sqr = 0.0  # from rest
        else:
            block.max_junction_sqr = self._junction_sqr(self._prev_unit, unit)
        block.nominal = self._nominal(block)
        block.max_entry_sqr = min(block.nominal, self._prev_nominal) ** 2
        block.max_entry_sqr = min(block.max_entry_sqr, block.max_junction_sqr)
        self._prev_unit, self._prev_nominal = unit, block.nominal
        if not self._blocks:
            self._v, self._s = 0.0, length
        self._blocks.append(block)
        self._replan()
        return block

    def _junction_sqr(self, prev: Sequence[float], unit: Sequence[float]) -> float:
        cos_theta = -sum(p * u for p, u in zip(prev, unit))
        if cos_theta > _STRAIGHT:
            return 0.0  # a full reversal
        if cos_theta < -_STRAIGHT:
            return _LARGE  # straight on
        change = [u - p for p, u in zip(prev, unit)]
        norm = math.sqrt(sum(c * c for c in change))
        accel = _limit_along(self.limits.acceleration, [c / norm for c in change])
        sin_half = math.sqrt(0.5 * (1.0 - cos_theta))
        return accel * self.limits.junction_deviation * sin_half / (1.0 - sin_half)

    def _nominal(self, block: PlannedMove) -> float:
        if block.rapid:
            speed = block.programmed * self.rapid_override / 100
        else:
            speed = block.programmed
            if not block.no_override:
                speed *= self.feed_override / 100
            speed = min(speed, block.top_speed)
        return max(speed, MINIMUM_FEED_RATE / 60.0)

    def set_overrides(self, feed: int, rapid: int) -> None:
        """New feed and rapid overrides (percent): the nominal speeds and the plan change."""
        if (feed, rapid) == (self.feed_override, self.rapid_override):
            return
        self.feed_override, self.rapid_override = feed, rapid
        prev = math.inf
        for block in self._blocks:
            block.nominal = self._nominal(block)
            block.max_entry_sqr = min(min(block.nominal, prev) ** 2, block.max_junction_sqr)
            prev = block.nominal
        if self._blocks:
            self._prev_nominal = self._blocks[-1].nominal
        self._replan()

    def _replan(self) -> None:
        """Entry speeds as high as the corners, the nominal speeds and the accelerations allow
        with a stop at the end of the last block, the head block running on from its speed."""
        blocks = self._blocks
        n = len(blocks)
        if n < 2:
            return
        last = blocks[-1]
        last.entry_sqr = min(last.max_entry_sqr, 2 * last.accel * last.length)
        for i in range(n - 2, 0, -1):
            b = blocks[i]
            b.entry_sqr = min(b.max_entry_sqr, blocks[i + 1].entry_sqr + 2 * b.accel * b.length)
        head = blocks[0]
        reach = self._v * self._v + 2 * head.accel * self._s
        for i in range(1, n):
            b = blocks[i]
            if b.entry_sqr > reach:
                b.entry_sqr = reach
            reach = b.entry_sqr + 2 * b.accel * b.length

    # ---- running the head block -----------------------------------------------------------------

    def _head_phases(self) -> list[tuple[float, float, float]]:
        head = self._blocks[0]
        exit_sqr = self._blocks[1].entry_sqr if len(self._blocks) > 1 else 0.0
        return _phases(self._v, self._s, head.nominal, math.sqrt(exit_sqr), head.accel)

    def time_left(self) -> float:
        """Seconds until the block being run ends (0 with no block)."""
        if not self._blocks:
            return 0.0
        return sum(_phase_time(d, v0, v1) for d, v0, v1 in self._head_phases())

    def head_done(self) -> bool:
        return bool(self._blocks) and self._s <= _EPS_MM

    def advance(self, dt: float) -> None:
        """Run the head block on for `dt` seconds, or to its end if that comes first."""
        if not self._blocks or dt <= 0:
            return
        for d, v0, v1 in self._head_phases():
            t = _phase_time(d, v0, v1)
            if dt >= t - _EPS_S:
                dt -= t
                self._s -= d
                self._v = v1
                continue
            acc = (v1 * v1 - v0 * v0) / (2 * d)
            self._s -= v0 * dt + 0.5 * acc * dt * dt
            self._v = v0 + acc * dt
            return
        self._s = 0.0

    def pop(self) -> PlannedMove:
        """Take the head block away (it has ended); the next one starts at the speed reached."""
        block = self._blocks.pop(0)
        if self._blocks:
            head = self._blocks[0]
            self._s = head.length
            if abs(self._v * self._v - head.entry_sqr) > 1e-9 * (1 + head.entry_sqr):
                self._replan()  # it arrived at another speed than planned
        else:
            self._v = self._s = 0.0
        return block

    def halt(self) -> None:
        """The machine stands still where it is (a completed hold): it starts again from rest."""
        if self._v != 0.0:
            self._v = 0.0
            self._replan()

    def position(self) -> list[float]:
        if not self._blocks:
            return []
        head = self._blocks[0]
        f = 1.0 - self._s / head.length
        return [a + (b - a) * f for a, b in zip(head.start, head.end)]

    def speed(self, ahead: float = 0.0) -> float:
        """The speed (mm/s) now, or `ahead` seconds from now within the block being run (the
        firmware reports the speed of the step segment it has prepared last)."""
        if not self._blocks:
            return 0.0
        v = self._v
        for d, v0, v1 in self._head_phases():
            t = _phase_time(d, v0, v1)
            if ahead < t:
                return v0 + (v1 - v0) * ahead / t
            ahead -= t
            v = v1
        return v

    def run_out(self) -> float:
        """Run the head block to its end and take it away; the seconds it took."""
        dt = self.time_left()
        self.advance(math.inf)
        self.pop()
        return dt


# ---- arcs -------------------------------------------------------------------------------------


def arc_chords(start: Sequence[float], target: Sequence[float], center: tuple[float, float],
               clockwise: bool, plane: tuple[int, int, int], tolerance: float) -> list[list[float]]:
    """The end points of the chords the firmware cuts an arc into: from `start` to `target`
    around `center` (its two coordinates in the plane's axes `plane[0]`, `plane[1]`; `plane[2]`
    moves linearly), each chord within `tolerance` of the circle. The last point is `target`."""
    a, b, lin = plane
    r0 = (start[a] - center[0], start[b] - center[1])
    r1 = (target[a] - center[0], target[b] - center[1])
    radius = math.hypot(*r0)
    angle = math.atan2(r0[0] * r1[1] - r0[1] * r1[0], r0[0] * r1[0] + r0[1] * r1[1])
    if clockwise and angle >= -1e-6:
        angle -= 2 * math.pi
    elif not clockwise and angle <= 1e-6:
        angle += 2 * math.pi
    segments = 0
    if radius > tolerance:
        segments = int(abs(0.5 * angle * radius) / math.sqrt(tolerance * (2 * radius - tolerance)))
    points = []
    start_angle = math.atan2(r0[1], r0[0])
    for k in range(1, segments):
        theta = start_angle + angle * k / segments
        p = list(start)
        p[a] = center[0] + radius * math.cos(theta)
        p[b] = center[1] + radius * math.sin(theta)
        p[lin] = start[lin] + (target[lin] - start[lin]) * k / segments
        points.append(p)
    points.append(list(target))
    return points


def radius_center(x: float, y: float, r: float, clockwise: bool) -> Optional[tuple[float, float]]:
    """The centre of an arc given by its radius (`R`, in mm), relative to the arc's start; `x`,
    `y` is the end relative to the start in the plane's two axes. A negative radius takes the
    arc of more than half a turn. None where the firmware refuses the arc: the end is the start,
    or no circle of that radius reaches it."""
    if x == 0 and y == 0:
        return None
    h2 = 4 * r * r - x * x - y * y
    if h2 < 0:
        return None
    h = -math.sqrt(h2) / math.hypot(x, y)
    if not clockwise:
        h = -h
    if r < 0:
        h = -h
    return 0.5 * (x - y * h), 0.5 * (y + x * h)


# ---- estimate ---------------------------------------------------------------------------------

_PLANES = {170: (0, 1, 2), 180: (2, 0, 1), 190: (1, 2, 0)}
_WCS = {540: 0, 550: 1, 560: 2, 570: 3, 580: 4, 590: 5}


class _Job:
    """The parser state `estimate` keeps, and the motion time so far."""

    def __init__(self, limits: MachineLimits, capacity: int = PLANNER_BLOCKS,
                 start: Optional[Sequence[float]] = None) -> None:
        self.motion = Motion(limits, capacity)
        self.time = 0.0
        self.pos = list(start) if start is not None else [0.0, 0.0, 0.0]  # where the next
        # move starts; with no offsets set by the program this is the work position
        self.tag: Any = None  # the line the moves being added belong to
        self.ends: dict[Any, float] = {}  # tag -> the time its last block ended
        self.added: list[PlannedMove] = []  # every block planned, in order
        self.motion_mode = 0
        self.plane = _PLANES[170]
        self.inches = self.relative = self.inverse_time = False
        self.feed = 0.0
        self.speed = 0.0
        self.spindle = 5
        self.coolant = 9
        self.wcs = 0
        self.offsets = [[0.0] * AXES for _ in range(6)]
        self.g92 = [0.0] * AXES
        self.stored = {280: [0.0] * AXES, 300: [0.0] * AXES}

    def _run_out(self) -> None:
        head = self.motion.head
        self.time += self.motion.run_out()
        if head is not None and head.tag is not None:
            self.ends[head.tag] = self.time

    def sync(self) -> None:
        while self.motion:
            self._run_out()

    def move(self, target: list[float], feed: Optional[float], inverse_time: bool = False) -> None:
        if self.motion.full:
            self._run_out()
        block = self.motion.add(self.pos, target, feed, inverse_time, tag=self.tag)
        if block is not None:
            self.added.append(block)
        self.pos = target

    def wco(self) -> list[float]:
        return [a + b for a, b in zip(self.offsets[self.wcs], self.g92)]

    def target(self, axes: dict[int, float], machine: bool = False) -> list[float]:
        unit = 25.4 if self.inches else 1.0
        out = list(self.pos)
        wco = [0.0] * AXES if machine else self.wco()
        for i, v in axes.items():
            out[i] = out[i] + v * unit if self.relative and not machine else v * unit + wco[i]
        return out

    def line(self, text: str) -> None:
        words: dict[str, float] = {}
        g: list[int] = []
        m: list[int] = []
        for letter, number in split_words(text):
            value = float(number)
            if letter == "G":
                g.append(round(value * 10))
            elif letter == "M":
                m.append(int(value))
            else:
                words[letter] = value
        if text.startswith("$"):
            return  # settings and reports: no motion (jogs are not part of a program)
        for code in g:
            if code in _PLANES:
                self.plane = _PLANES[code]
            elif code in (200, 210):
                self.inches = code == 200
            elif code in (900, 910):
                self.relative = code == 910
            elif code in (930, 940):
                self.inverse_time = code == 930
            elif code in (0, 10, 20, 30) or 380 <= code <= 385 or code == 800:
                self.motion_mode = code
            elif code in _WCS and _WCS[code] != self.wcs:
                self.sync()
                self.wcs = _WCS[code]
        if "F" in words:
            self.feed = words["F"] * (25.4 if self.inches and not self.inverse_time else 1.0)
        motion_line = any(k in words for k in "XYZ") and self.motion_mode in (10, 20, 30)
        spindle = next((c for c in m if c in (3, 4, 5)), self.spindle)
        coolant = next((c for c in m if c in (7, 8, 9)), self.coolant)
        if "S" in words and words["S"] != self.speed:
            if self.spindle != 5 and spindle == self.spindle and not (
                    self.motion.limits.laser_mode and motion_line):
                self.sync()
            self.speed = words["S"]
        if (spindle, coolant) != (self.spindle, self.coolant):
            self.sync()
            self.spindle, self.coolant = spindle, coolant
        if 40 in g:
            self.sync()
            self.time += dwell_time(words.get("P", 0.0))
        axes = {"XYZ".index(k): v for k, v in words.items() if k in "XYZ"}
        if 100 in g:
            self.sync()
            self._g10(words, axes)
            axes = {}
        elif 920 in g:
            wco = self.offsets[self.wcs]
            unit = 25.4 if self.inches else 1.0
            for i, v in axes.items():
                self.g92[i] = self.pos[i] - wco[i] - v * unit
            axes = {}
        elif 921 in g:
            self.g92 = [0.0] * AXES
        elif 281 in g or 301 in g:
            self.stored[280 if 281 in g else 300] = list(self.pos)
        elif 280 in g or 300 in g:
            if axes:
                self.move(self.target(axes), None)
            self.move(list(self.stored[280 if 280 in g else 300]), None)
            axes = {}
        if axes and self.motion_mode in (0, 10, 20, 30):
            self._motion(words, axes, machine=530 in g)
        if any(c in (0, 1, 2, 30) for c in m):
            self.sync()
            if any(c in (2, 30) for c in m):
                self.motion_mode, self.plane, self.relative = 10, _PLANES[170], False
                self.inverse_time, self.wcs, self.g92 = False, 0, [0.0] * AXES
                self.spindle, self.coolant = 5, 9

    def _g10(self, words: dict[str, float], axes: dict[int, float]) -> None:
        p = int(words.get("P", 0))
        slot = self.wcs if p == 0 else min(p, 6) - 1
        unit = 25.4 if self.inches else 1.0
        for i, v in axes.items():
            if words.get("L") == 20:
                self.offsets[slot][i] = self.pos[i] - self.g92[i] - v * unit
            else:
                self.offsets[slot][i] = v * unit

    def _motion(self, words: dict[str, float], axes: dict[int, float], machine: bool) -> None:
        target = self.target(axes, machine)
        if self.motion_mode == 0:
            self.move(target, None)
            return
        inverse = self.inverse_time
        if self.motion_mode == 10:
            self.move(target, self.feed, inverse)
            return
        a, b, _ = self.plane
        start = self.pos
        unit = 25.4 if self.inches else 1.0
        if "R" in words:
            center = radius_center(target[a] - start[a], target[b] - start[b],
                                   words["R"] * unit, self.motion_mode == 20)
            if center is None:
                return  # the firmware refuses the line
            ca, cb = center
        else:
            names = "IJK"
            ca, cb = words.get(names[a], 0.0) * unit, words.get(names[b], 0.0) * unit
        center = (start[a] + ca, start[b] + cb)
        points = arc_chords(start, target, center, self.motion_mode == 20, self.plane,
                            self.motion.limits.arc_tolerance)
        feed = self.feed
        if inverse and len(points) > 1:
            # As the firmware does: the inverse-time rate times the chord count, as a feed rate.
            feed, inverse = feed * (len(points)), False
        for point in points:
            self.move(point, feed, inverse)


@dataclass
class JobPlan:
    """A program as the planner model runs it, line by line (one entry per line of the
    program, blank and comment lines included; times in seconds of motion from its start):

    - `taken[i]`: when the firmware takes line i (its `ok`: its moves are planned, its dwell
      is over);
    - `ends[i]`: when line i has been run, its moves and everything before it done;
    - `blocks[i]`: the planner blocks line i adds (an arc adds one per chord), each as
      (start, end) positions in millimetres, in the frame of the start position given;
    - `total`: the motion time of the whole program."""

    taken: list[float]
    ends: list[float]
    blocks: list[list[tuple[list[float], list[float]]]]
    total: float


def plan_job(program: Union[str, Iterable[str]],
             settings: Optional[Mapping[int, SettingValue]] = None,
             start: Optional[Sequence[float]] = None,
             planner_blocks: int = PLANNER_BLOCKS) -> JobPlan:
    """`estimate`, line by line, with the blocks each line adds (see `JobPlan`). `start`: where
    the machine stands when the program begins (work position; zero by default);
    `planner_blocks`: how many blocks the controller's planner holds."""
    job = _Job(MachineLimits.from_settings(settings), planner_blocks, start)
    lines = program.splitlines() if isinstance(program, str) else program
    taken: list[float] = []
    blocks: list[list[tuple[list[float], list[float]]]] = []
    for i, raw in enumerate(lines):
        text, overflow = strip_line(raw)
        job.tag = i
        if text and not overflow:
            job.line(text)
        blocks.append([(b.start, b.end) for b in job.added])
        job.added.clear()
        taken.append(job.time)
    job.tag = None
    job.sync()
    ends: list[float] = []
    last = 0.0
    for i, at in enumerate(taken):
        last = max(last, job.ends.get(i, at) if blocks[i] else at)
        ends.append(last)
    return JobPlan(taken, ends, blocks, job.time)


class RunningEstimate:
    """`estimate` of a program read once, line by line, in memory that does not grow with it:
    for programs too long to plan line by line (`plan_job` keeps every line's blocks).

    `add(line)` for each line in order, then `finish()`; `total` is then the motion time of the
    whole program and `taken(n)` the motion time at which the firmware has taken its first `n`
    lines. That comes from the times kept at every `stride`-th line, interpolated between them:
    at most 2 x CHECKPOINTS of them, the spacing doubling (every other one dropped) when they
    fill up. `start` and `planner_blocks` are as for `plan_job`."""

    CHECKPOINTS = 4096

    def __init__(self, settings: Optional[Mapping[int, SettingValue]] = None,
                 start: Optional[Sequence[float]] = None,
                 planner_blocks: int = PLANNER_BLOCKS) -> None:
        self._job = _Job(MachineLimits.from_settings(settings), planner_blocks, start)
        self.lines = 0
        self.stride = 1
        self._times = array("d")  # when line k * stride was taken
        self.total: Optional[float] = None  # once finished
        self._last_taken = 0.0

    def add(self, raw: str) -> None:
        job = self._job
        text, overflow = strip_line(raw)
        if text and not overflow:
            job.line(text)
            job.added.clear()
        if self.lines % self.stride == 0:
            if len(self._times) >= 2 * self.CHECKPOINTS:
                self._times = self._times[::2]
                self.stride *= 2
            if self.lines % self.stride == 0:
                self._times.append(job.time)
        self.lines += 1

    def finish(self) -> float:
        self._last_taken = self._job.time  # the last line's; the planner then runs out
        self._job.sync()
        self.total = self._job.time
        return self.total

    def taken(self, lines: int) -> float:
        """Motion time until the firmware has taken lines 1 to `lines` (0: none yet)."""
        if lines <= 0 or not self._times:
            return 0.0
        at = min(lines, self.lines) - 1  # the index of the last line taken
        k, within = divmod(at, self.stride)
        if k + 1 < len(self._times):
            after, span = self._times[k + 1], self.stride
        else:  # after the last checkpoint: towards the last line's time
            after = self._job.time if self.total is None else self._last_taken
            span = self.lines - 1 - k * self.stride
        return self._times[k] + (after - self._times[k]) * within / span if span else \
            self._times[k]

    def time_left(self, lines: int) -> float:
        """The motion time still to run once lines 1 to `lines` were taken (after `finish`)."""
        total = self.total if self.total is not None else self._job.time
        return max(total - self.taken(lines), 0.0)


def timeline(program: Union[str, Iterable[str]],
             settings: Optional[Mapping[int, SettingValue]] = None) -> tuple[list[float], float]:
    """`estimate`, line by line: for each line of the program, the motion time at which the
    firmware has taken it (its `ok`: its moves are planned, its dwell is over), and the motion
    time of the whole program."""
    plan = plan_job(program, settings)
    return plan.taken, plan.total


def estimate(program: Union[str, Iterable[str]],
             settings: Optional[Mapping[int, SettingValue]] = None) -> float:
    """The motion time of a G-code program in seconds, as GRBL 1.1h runs it from a host that
    keeps its buffers full: moves planned with acceleration, corners and look-ahead, arcs as
    chords, dwells after the planner empties. `settings` maps GRBL setting numbers to values
    (`{110: 3000, 120: 200}`); the firmware's defaults stand for those not given. Lines the
    firmware would refuse move nothing."""
    return timeline(program, settings)[1]
