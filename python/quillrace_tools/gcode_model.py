"""What a G-code program does on the table, read once line by line: its moves (straight lines
and arcs, rapid or at feed, with the laser or spindle power in force), its extents, and the
machine travel it has to stay inside.

Lines are read as the firmware reads them (`gcode_line`). The modal state (units, distance
mode, plane, work offsets the program sets, spindle, feed, motion mode) is the estimate's own
reading of a line (`planner._Job`); this module keeps its moves instead of timing them, and
keeps arcs whole. Nothing is held per move: `walk()` hands each one to a callback and keeps
only running extents, so a program of any length is read in constant memory.

Positions are the program's own coordinates (work coordinates, millimetres). An axis the program
has not placed yet (the first move's start, Z in a laser job) is left out of the extents.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Callable, Iterable, Optional, Sequence

from .gcode_line import PLAIN, clean, split_words
from .planner import MachineLimits, _Job, radius_center

__all__ = ["Box", "Move", "Travel", "Outside", "Walk", "walk", "read_lines", "tool_changes",
           "ToolChange"]

AXES = "XYZ"


@dataclass
class Box:
    """Extents per axis; an axis never reached has lo > hi."""

    lo: list = field(default_factory=lambda: [math.inf] * 3)
    hi: list = field(default_factory=lambda: [-math.inf] * 3)

    def add(self, axis: int, v: float) -> None:
        if v < self.lo[axis]:
            self.lo[axis] = v
        if v > self.hi[axis]:
            self.hi[axis] = v

    def has(self, axis: int) -> bool:
        return self.lo[axis] <= self.hi[axis]

    def size(self, axis: int) -> float:
        return self.hi[axis] - self.lo[axis] if self.has(axis) else 0.0

    @property
    def empty(self) -> bool:
        return not (self.has(0) and self.has(1))


@dataclass
class Move:
    """One move: `rapid` or at feed, from `start` to `end` (program coordinates, mm); `arc` is
    (centre x, centre y, clockwise) for an arc in the XY plane, else None. `power` is the S word
    in force under M3/M4, 0 with the spindle or laser off. `number` is the program line
    (1-based)."""

    number: int
    rapid: bool
    start: tuple
    end: tuple
    power: float
    arc: Optional[tuple] = None


@dataclass
class Travel:
    """The machine's travel in program coordinates: from `lo` to `hi` per axis (None: not
    known). GRBL's machine space runs from -$13x to 0; `wco` is where work zero sits in it."""

    lo: list
    hi: list

    @classmethod
    def from_machine(cls, travel: Sequence[Optional[float]], wco: Sequence[float]) -> "Travel":
        lo = [None if t is None else -t - w for t, w in zip(travel, wco)]
        hi = [None if t is None else -w for t, w in zip(travel, wco)]
        return cls(lo, hi)

    def leaves(self, axis: int, v: float, slack: float = 1e-6) -> bool:
        lo, hi = self.lo[axis], self.hi[axis]
        return lo is not None and (v < lo - slack or v > hi + slack)


@dataclass
class Outside:
    """The first place a program leaves the travel: line number, the axis and the value."""

    number: int
    axis: str
    value: float
    text: str = ""

    def describe(self, travel: Travel) -> str:
        a = AXES.index(self.axis)
        return (f"line {self.number}: {self.text.strip()}  -> {self.axis}{self.value:.3f} is "
                f"outside the machine's travel (work {self.axis} from {travel.lo[a]:.3f} to "
                f"{travel.hi[a]:.3f})")


@dataclass
class Walk:
    """What `walk` found: the extents of every move (`box`), of the moves at feed (`cut_box`),
    the number of moves and, given a travel, the first move that leaves it."""

    box: Box = field(default_factory=Box)
    cut_box: Box = field(default_factory=Box)
    moves: int = 0
    lines: int = 0
    outside: Optional[Outside] = None
    max_power: float = 0.0


def arc_extents(start: Sequence[float], end: Sequence[float], cx: float, cy: float,
                clockwise: bool) -> list:
    """The XY points that bound an arc: its ends and the quadrant points it sweeps through."""
    a0 = math.atan2(start[1] - cy, start[0] - cx)
    a1 = math.atan2(end[1] - cy, end[0] - cx)
    r = math.hypot(start[0] - cx, start[1] - cy)
    sweep = (a0 - a1) if clockwise else (a1 - a0)
    sweep %= 2 * math.pi
    if sweep < 1e-9:
        sweep = 2 * math.pi  # the same start and end: a full circle
    points = [(start[0], start[1]), (end[0], end[1])]
    for k in range(4):
        q = k * math.pi / 2
        d = ((a0 - q) if clockwise else (q - a0)) % (2 * math.pi)
        if d <= sweep:
            points.append((cx + r * math.cos(q), cy + r * math.sin(q)))
    return points


def arc_sweep(start: Sequence[float], end: Sequence[float], cx: float, cy: float,
              clockwise: bool) -> tuple:
    """(radius, start angle, signed sweep in radians) of an arc in the XY plane."""
    a0 = math.atan2(start[1] - cy, start[0] - cx)
    a1 = math.atan2(end[1] - cy, end[0] - cx)
    r = math.hypot(start[0] - cx, start[1] - cy)
    if clockwise:
        sweep = -((a0 - a1) % (2 * math.pi) or 2 * math.pi)
    else:
        sweep = (a1 - a0) % (2 * math.pi) or 2 * math.pi
    return r, a0, sweep


_LINEAR_NUMBERS = {"0": 0, "00": 0, "1": 10, "01": 10}


class _Reader(_Job):
    """The estimate's modal reading, with its moves handed on instead of planned."""

    def __init__(self, emit: Callable[..., None]) -> None:
        super().__init__(MachineLimits())
        self.emit = emit
        self.number = 0
        self.known = [False, False, False]  # axes the program has placed
        self._before = self.known  # the same before the move being read
        self._wco = self.wco()

    def sync(self) -> None:  # nothing is planned, so nothing to wait for
        pass

    def line(self, text: str) -> None:
        # Most lines of a long job are a straight move with its feed or power, read here
        # directly; every other line takes the estimate's full reading.
        mode = self.motion_mode
        start = pos = self.pos
        target = None
        words = split_words(text)
        simple = True
        for letter, number in words:
            if letter == "G":
                linear = _LINEAR_NUMBERS.get(number)
                if linear is None:
                    simple = False
                    break
                mode = linear
            elif letter not in "XYZFS":
                simple = False
                break
        if not simple or mode not in (0, 10):
            super().line(text)
            self._wco = self.wco()
            return
        self.motion_mode = mode
        unit = 25.4 if self.inches else 1.0
        for letter, number in words:
            if letter == "S":
                self.speed = float(number)
            elif letter == "F":
                self.feed = float(number) * (1.0 if self.inverse_time else unit)
            elif letter != "G":
                if target is None:
                    target = list(pos)
                i = ord(letter) - 88  # X, Y, Z
                v = float(number) * unit
                target[i] = target[i] + v if self.relative else v + self._wco[i]
                if not self.known[i]:  # placed for the first time: its start is not known
                    self.known[i] = True
                    if start is pos:
                        start = list(pos)
                    start[i] = target[i]
        if target is not None:
            self.pos = target
            self.emit(self.number, mode == 0, start, target,
                      self.speed if self.spindle in (3, 4) else 0.0, None)

    def power(self) -> float:
        return self.speed if self.spindle in (3, 4) else 0.0

    def _start(self, target: Sequence[float]) -> tuple:
        # An axis not placed yet starts where the move ends: its start is not known.
        return tuple(p if k else t for p, k, t in zip(self.pos, self._before, target))

    def move(self, target: list, feed: Optional[float], inverse_time: bool = False) -> None:
        start = self._start(target)
        self.pos = target
        self.emit(self.number, feed is None, start, target,
                  self.speed if self.spindle in (3, 4) else 0.0, None)

    def target(self, axes: dict, machine: bool = False) -> list:
        out = super().target(axes, machine)
        self._before = list(self.known)
        for i in axes:
            self.known[i] = True
        return out

    def _motion(self, words: dict, axes: dict, machine: bool) -> None:
        if self.motion_mode not in (20, 30) or self.plane != (0, 1, 2):
            super()._motion(words, axes, machine)
            return
        target = self.target(axes, machine)
        start = self._start(target)
        unit = 25.4 if self.inches else 1.0
        x, y = target[0] - start[0], target[1] - start[1]
        if "R" in words:
            center = radius_center(x, y, words["R"] * unit, self.motion_mode == 20)
            if center is None:
                return  # the firmware refuses the line
            cx, cy = start[0] + center[0], start[1] + center[1]
        else:
            cx = start[0] + words.get("I", 0.0) * unit
            cy = start[1] + words.get("J", 0.0) * unit
        self.pos = target
        self.emit(self.number, False, start, target, self.power(),
                  (cx, cy, self.motion_mode == 20))


def read_lines(path: str) -> Iterable[str]:
    """A file's lines, read as they are needed."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            yield line


def walk(lines: Iterable[str], emit: Optional[Callable[..., None]] = None,
         travel: Optional[Travel] = None) -> Walk:
    """Reads a program's lines; each move goes to `emit(number, rapid, start, end, power,
    arc)` as it is read (the fields of `Move`), the extents and the first move that leaves
    `travel` come back."""
    result = Walk()
    box, cut = result.box, result.cut_box
    current = [""]

    blo, bhi, clo, chi = box.lo, box.hi, cut.lo, cut.hi
    inf = math.inf
    tlo = [-inf if travel is None or v is None else v - 1e-6 for v in
           (travel.lo if travel is not None else (None,) * 3)]
    thi = [inf if travel is None or v is None else v + 1e-6 for v in
           (travel.hi if travel is not None else (None,) * 3)]

    def take(number: int, rapid: bool, start, end, power: float, arc) -> None:
        result.moves += 1
        known = reader.known
        points = (end,) if rapid else (start, end)
        if arc is not None:
            points = [(x, y, end[2]) for x, y in arc_extents(start, end, *arc)]
        for p in points:
            for a in (0, 1, 2):
                if known[a]:
                    v = p[a]
                    if v < blo[a]:
                        blo[a] = v
                    if v > bhi[a]:
                        bhi[a] = v
                    if not rapid:
                        if v < clo[a]:
                            clo[a] = v
                        if v > chi[a]:
                            chi[a] = v
                    if (v < tlo[a] or v > thi[a]) and result.outside is None:
                        result.outside = Outside(number, AXES[a], v, current[0])
        if power > result.max_power:
            result.max_power = power
        if emit is not None:
            emit(number, rapid, start, end, power, arc)

    reader = _Reader(take)
    number = 0
    plain = PLAIN.isdisjoint
    for number, raw in enumerate(lines, start=1):
        if plain(raw) and len(raw) < 79:
            text = raw.replace(" ", "").replace("\n", "").upper()
        else:
            text = clean(raw)
        if text and text[0] != "$":
            reader.number = number
            current[0] = raw
            reader.line(text)
    result.lines = number
    return result


@dataclass
class ToolChange:
    """An `M6` line (0-based `index`) with the tool it asks for and the spindle state in force
    before it (`spindle`: 3, 4 or 5, `speed` the S word) and the distance mode (G90/G91)."""

    index: int
    tool: Optional[int]
    spindle: int
    speed: float
    relative: bool
    text: str


def is_tool_change(text: str) -> bool:
    """Whether a cleaned line holds M6 (M06, M006...)."""
    i = text.find("M")
    while i >= 0:
        j = i + 1
        while j < len(text) and text[j] == "0":
            j += 1
        if j < len(text) and text[j] == "6" and (j + 1 == len(text) or
                                                  not (text[j + 1].isdigit() or
                                                       text[j + 1] == ".")):
            return True
        i = text.find("M", i + 1)
    return False


def tool_changes(lines: Sequence[str]) -> list:
    """Every M6 line of a program with the state a tool change must restore."""
    out: list = []
    reader = _Reader(lambda *move: None)
    tool: Optional[int] = None
    for index, raw in enumerate(lines):
        text = clean(raw)
        if not text or text[0] == "$":
            continue
        t = _t_word(text)
        if t is not None:
            tool = t
        if is_tool_change(text):
            out.append(ToolChange(index, tool, reader.spindle, reader.speed, reader.relative,
                                  raw))
        reader.line(text)
    return out


def _t_word(text: str) -> Optional[int]:
    i = text.find("T")
    if i < 0:
        return None
    j = i + 1
    while j < len(text) and (text[j].isdigit() or text[j] == "."):
        j += 1
    try:
        return int(float(text[i + 1:j]))
    except ValueError:
        return None
