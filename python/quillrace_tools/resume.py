"""Resuming a G-code program from a line: the state the skipped lines leave behind, and the
preamble that sets it up on the machine before the rest of the program runs.

`ModalState` reads lines the way GRBL's parser keeps its modal state (units, distance mode,
plane, feed mode, work coordinate system, feed, spindle or laser mode and power, coolant, tool,
motion mode), the work offsets the lines set, and where the tool ends up. Positions are kept in
machine terms: an axis that moved stands at its work position plus the offsets in force when it
moved (the work system's, G92's, the tool length offset). An offset the program never set is the
controller's, unknown until it is read (`$#`): positions carry it as a named term
(`Linear`), so that a resume knows which offsets it needs and converts exactly once they are
read. At line N the position is taken back into the work system active there.

`resume_preamble(lines, start, strip, controller)` writes the lines that bring a freshly reset
machine to that state at that point:

1. the settings and work offsets the skipped lines wrote (`$N=` lines, `G10 L2`), each offset
   line in millimetres and absolute coordinates (`G21 G90 G10 L2 ...`): GRBL runs its startup
   blocks after every reset, and one of them may select inches;
2. laser or spindle off, then millimetres and absolute positioning for the approach;
3. up to the highest Z the skipped lines reached, across to X and Y, spindle and coolant on,
   and down to the start point's Z at the program's feed;
4. the program's units, distance mode, feed mode, feed and motion mode (`G80` included).

`controller` (a `Controller`) is what the machine reported before the resume: its parser state
(`$G`, the modes the program starts from) and the offsets it holds (`$#`).

Where the skipped lines leave the position unknown (homing, `G28`/`G30`, `G53`, probing, an
incremental move of an axis that was never placed) or set offsets from the position the machine
happened to be in (`G92`, `G10 L20`, `G28.1`, `G30.1`, `G43.1`), no preamble can reproduce it:
`ResumeError` says which line is in the way.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from collections.abc import Iterable, Sized
from typing import Callable, Optional, Union

from .gcode_line import split_words

__all__ = ["Controller", "Linear", "ModalState", "ResumeError", "resume_preamble",
           "resume_state"]

MM_PER_INCH = 25.4
AXES = "XYZ"
SYSTEMS = ("G54", "G55", "G56", "G57", "G58", "G59")

_SETTING = re.compile(r"^\$(\d+)=(.*)$")

# An axis position: a `Linear` (millimetres, machine coordinates), never placed yet, or lost.
UNPLACED, LOST = "unplaced", "lost"


class ResumeError(ValueError):
    """The program cannot be resumed at the asked line."""


def _num(value: float) -> str:
    text = f"{value:.4f}".rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


class Linear:
    """A number of millimetres plus whole multiples of controller values not read yet, each
    named by (offset, axis): ("G55", "X") is the controller's G55 X offset before the program
    ran, ("G92", "Z") its G92 offset, ("TLO", "Z") its tool length offset."""

    __slots__ = ("const", "terms")

    def __init__(self, const: float = 0.0, terms: Optional[dict] = None):
        self.const = const
        self.terms = {k: v for k, v in (terms or {}).items() if v}

    @classmethod
    def controller(cls, name: str, axis: str) -> "Linear":
        return cls(0.0, {(name, axis): 1})

    def __add__(self, other: Union["Linear", float]) -> "Linear":
        if not isinstance(other, Linear):
            return Linear(self.const + other, self.terms)
        terms = dict(self.terms)
        for k, v in other.terms.items():
            terms[k] = terms.get(k, 0) + v
        return Linear(self.const + other.const, terms)

    def __neg__(self) -> "Linear":
        return Linear(-self.const, {k: -v for k, v in self.terms.items()})

    def __sub__(self, other: Union["Linear", float]) -> "Linear":
        return self + (-other if isinstance(other, Linear) else -other)

    def value(self, known: dict) -> float:
        """The number, given `known` controller values ((name, axis) -> mm)."""
        return self.const + sum(v * known[k] for k, v in self.terms.items())

    def __repr__(self) -> str:
        return f"Linear({self.const!r}, {self.terms!r})"


@dataclass
class Controller:
    """What the controller reported before a resume: its `$G` modes (the text inside `[GC:]`;
    its feed in inches per minute when `inches`, as `$13=1` reports it) and its offsets in
    millimetres by name ("G54"..."G59", "G92": (x, y, z); "TLO": a number)."""

    modes: Optional[str] = None
    offsets: dict = field(default_factory=dict)
    inches: bool = False

    def value(self, key: tuple) -> Optional[float]:
        name, axis = key
        found = self.offsets.get(name)
        if found is None:
            return None
        if isinstance(found, (int, float)):
            return float(found) if axis == "Z" else 0.0
        return None if found[AXES.index(axis)] is None else float(found[AXES.index(axis)])


@dataclass
class ModalState:
    """What GRBL's parser would hold after some lines; positions in millimetres."""

    units: str = "G21"
    distance: str = "G90"
    plane: str = "G17"
    feed_mode: str = "G94"
    wcs: str = "G54"
    motion: str = "G0"
    feed: Optional[float] = None  # mm/min (or the inverse-time number under G93); None: undefined
    speed: Optional[float] = None
    spindle: str = "M5"
    mist: bool = False
    flood: bool = False
    tool: Optional[int] = None
    position: dict = field(default_factory=lambda: {a: UNPLACED for a in AXES})
    highest_z: dict = field(default_factory=dict)  # terms -> highest machine Z with them
    settings: dict = field(default_factory=dict)  # "$N" -> value, as the lines wrote them
    # The offsets in force: the controller's until the program sets them.
    offsets: dict = field(default_factory=lambda: {
        s: {a: Linear.controller(s, a) for a in AXES} for s in SYSTEMS})
    g92: dict = field(default_factory=lambda: {a: Linear.controller("G92", a) for a in AXES})
    tlo: Linear = field(default_factory=lambda: Linear.controller("TLO", "Z"))
    written: dict = field(default_factory=dict)  # "G55" -> axes the program set
    cleared_g92: bool = False
    cleared_tlo: bool = False
    lost_at: dict = field(default_factory=dict)  # axis -> (line number, why)

    @classmethod
    def from_modes(cls, modes: Optional[str], inches: bool = False) -> "ModalState":
        """The state a program starts from, given the controller's `$G` modes ("G0 G54 G17
        G21 G90 G94 M5 M9 T0 F0 S0", its feed in inches per minute when `inches`); the
        firmware's defaults without them."""
        state = cls()
        if not modes:
            return state
        for word in modes.replace("[GC:", "").replace("]", "").split():
            letter, value = word[:1], word[1:]
            try:
                number = float(value)
            except ValueError:
                continue
            if letter == "G":
                state._modal_g(number)
            elif letter == "M":
                if number in (3, 4, 5):
                    state.spindle = f"M{number:g}"
                elif number == 7:
                    state.mist = True
                elif number == 8:
                    state.flood = True
            elif letter == "T" and number:
                state.tool = int(number)
            elif letter == "F" and number > 0:
                state.feed = number * (MM_PER_INCH if inches else 1.0)
            elif letter == "S" and number:
                state.speed = number
        if state.feed_mode == "G93" and inches and state.feed:
            state.feed /= MM_PER_INCH  # an inverse-time number is no rate
        return state

    def _modal_g(self, g: float) -> bool:
        if g in (20, 21):
            self.units = f"G{g:g}"
        elif g in (90, 91):
            self.distance = f"G{g:g}"
        elif g in (17, 18, 19):
            self.plane = f"G{g:g}"
        elif g in (93, 94):
            self.feed_mode = f"G{g:g}"
        elif 54 <= g <= 59 and g == int(g):
            self.wcs = f"G{g:g}"
        elif g in (0, 1, 2, 3, 38.2, 38.3, 38.4, 38.5, 80):
            self.motion = f"G{g:g}"
        else:
            return False
        return True

    def work_offset(self, axis: str) -> Linear:
        """Machine minus work position on `axis` now: the active system, G92 and the tool
        length offset."""
        total = self.offsets[self.wcs][axis] + self.g92[axis]
        return total + self.tlo if axis == "Z" else total

    # ---- reading lines ------------------------------------------------------------------------

    def read(self, number: int, text: str) -> None:
        """Take in program line `number` (1-based), already stripped of comments."""
        text = text.replace(" ", "").upper()
        if not text or text == "%":
            return
        if text.startswith("$"):
            self._system(number, text)
            return
        words = split_words(text)
        gs = [float(v) for k, v in words if k == "G"]
        ms = [float(v) for k, v in words if k == "M"]
        values = {k: float(v) for k, v in words if k not in "GM"}

        def refuse(why: str) -> None:
            raise ResumeError(f"line {number} {why}; a resume after it cannot reproduce that")

        was_per_minute = self.feed_mode == "G94"
        for g in gs:
            if self._modal_g(g):
                continue
            if g == 92:
                refuse("sets a coordinate offset from where the machine stands (G92)")
            elif g in (28.1, 30.1):
                refuse(f"stores the machine position as G{g:g}'s")
            elif g == 43.1:
                refuse("sets a tool length offset (G43.1)")
            elif g == 92.1:
                self.cleared_g92 = True
                self.g92 = {a: Linear() for a in AXES}
            elif g == 49:
                self.cleared_tlo = True
                self.tlo = Linear()
        unit = MM_PER_INCH if self.units == "G20" else 1.0  # a block's unit word applies to it
        # The feed as the firmware keeps it: inverse time takes the block's own F (none: no
        # feed); per minute keeps the last one, except right after inverse time, where a block
        # without F leaves the feed undefined (and one with F is taken as given).
        if self.feed_mode == "G93":
            self.feed = values.get("F")
        elif "F" in values:
            self.feed = values["F"] * (unit if was_per_minute else 1.0)
        elif not was_per_minute:
            self.feed = None
        if "S" in values:
            self.speed = values["S"]
        if "T" in values:
            self.tool = int(values["T"])
        for m in ms:
            if m in (3, 4, 5):
                self.spindle = f"M{m:g}"
            elif m == 7:
                self.mist = True
            elif m == 8:
                self.flood = True
            elif m == 9:
                self.mist = self.flood = False
            elif m in (2, 30):  # program end: GRBL restores these defaults
                self.motion, self.plane, self.distance, self.feed_mode = "G1", "G17", "G90", \
                    "G94"
                self.wcs, self.spindle, self.mist, self.flood = "G54", "M5", False, False

        axes = {k: v * unit for k, v in values.items() if k in AXES}
        if 10 in gs:
            self._offsets(values, unit, refuse)
            return
        if 53 in gs or 28 in gs or 30 in gs:
            why = "moves in machine coordinates (G53)" if 53 in gs else \
                f"moves to the stored G{28 if 28 in gs else 30} position"
            for axis in (AXES if 53 not in gs else axes):
                self._lose(axis, number, why)
            return
        if not axes or self.motion == "G80":
            return
        if self.motion.startswith("G38"):
            for axis in AXES:
                self._lose(axis, number, "probes: where the probe stops is not known")
            return
        for axis, value in axes.items():
            here = self.position[axis]
            if self.distance == "G90":
                self.position[axis] = self.work_offset(axis) + value
            elif isinstance(here, Linear):
                self.position[axis] = here + value
            elif here == UNPLACED:
                self._lose(axis, number, "moves incrementally from where the machine stood")
        z = self.position["Z"]
        if isinstance(z, Linear):
            key = frozenset(z.terms.items())
            if key not in self.highest_z or self.highest_z[key].const < z.const:
                self.highest_z[key] = z

    def _system(self, number: int, text: str) -> None:
        setting = _SETTING.match(text)
        if setting:
            self.settings[f"${setting.group(1)}"] = setting.group(2)
        elif text.startswith("$H"):
            for axis in AXES:
                self._lose(axis, number, "homes the machine")

    def _offsets(self, values: dict, unit: float, refuse: Callable) -> None:
        kind, slot = values.get("L"), int(values.get("P", 0))
        if kind == 20:
            refuse("sets a work offset from where the machine stands (G10 L20)")
        if kind != 2 or not 0 <= slot <= 6:
            return
        name = self.wcs if slot == 0 else SYSTEMS[slot - 1]
        for axis in AXES:
            if axis in values:
                self.offsets[name][axis] = Linear(values[axis] * unit)
                self.written.setdefault(name, set()).add(axis)

    def _lose(self, axis: str, number: int, why: str) -> None:
        self.position[axis] = LOST
        self.lost_at[axis] = (number, why)

    # ---- at the resume line -------------------------------------------------------------------

    def target(self) -> dict:
        """Each placed axis's position in the work system active now, in millimetres, as a
        `Linear` over the controller values it still depends on."""
        return {a: p - self.work_offset(a) for a, p in self.position.items()
                if isinstance(p, Linear)}

    def safe_height(self) -> list:
        """The highest Z positions the lines reached, in the work system active now (one per
        set of controller values they depend on)."""
        return [z - self.work_offset("Z") for z in self.highest_z.values()]

    def needs(self) -> set:
        """The controller values ((name, axis)) the way to the start point depends on."""
        out: set = set()
        for value in list(self.target().values()) + self.safe_height():
            out.update(value.terms)
        return out


def _names_motion(text: str) -> bool:
    words = split_words(text.replace(" ", "").upper())
    return any(k == "G" and float(v) in (0, 1, 2, 3, 38.2, 38.3, 38.4, 38.5, 80)
               for k, v in words)


def resume_state(lines: Iterable[str], start: int, strip: Callable[[str], str],
                 controller: Optional[Controller] = None) -> ModalState:
    """The state lines 1 to `start - 1` leave, from the modes the `controller` reported (the
    firmware's defaults without them); `ResumeError` when no resume at `start` can reproduce
    it. `lines`: a list, or any iterable of the program's lines (a file read as it goes), of
    which nothing after line `start` is read."""
    if isinstance(lines, Sized) and not 1 < start <= len(lines):
        raise ResumeError(f"--from-line takes a line from 2 to {len(lines)}")
    controller = controller or Controller()
    state = ModalState.from_modes(controller.modes, controller.inches)
    rest = iter(lines)
    first: Optional[str] = None
    count = 0
    if start > 1:
        for count, line in enumerate(rest, start=1):
            if count == start:
                first = line
                break
            state.read(count, strip(line))
    if first is None:  # an iterable that ended before line `start`: how long it is
        count += sum(1 for _ in rest)
        raise ResumeError(f"--from-line takes a line from 2 to {count}")
    if state.motion not in ("G0", "G1", "G80") and not _names_motion(strip(first)):
        raise ResumeError(f"line {start} goes on in the motion mode {state.motion} of an earlier "
                          "line, which the way to the start point replaces; resume at a line "
                          "that names its motion (G0, G1, G2, G3)")
    for axis, (number, why) in sorted(state.lost_at.items()):
        if state.position[axis] == LOST:
            raise ResumeError(f"line {number} {why}, so the {axis} position at line {start} is "
                              f"not known")
    return state


def controller_notes(state: ModalState, controller: Controller) -> list:
    """What the preamble took from the controller: one line per offset it read."""
    by_name: dict = {}
    for name, axis in sorted(state.needs()):
        by_name.setdefault(name, []).append(axis)
    notes = []
    for name, axes in by_name.items():
        values = " ".join(f"{a}{_num(controller.value((name, a)) or 0.0)}" for a in axes)
        what = "tool length offset" if name == "TLO" else f"{name} offset"
        notes.append(f"the controller's {what} (read with $#): {values}")
    return notes


def resume_preamble(lines: Iterable[str], start: int, strip: Callable[[str], str],
                    controller: Optional[Controller] = None) -> list:
    """The lines to send before program line `start` (1-based) when lines 1 to `start - 1` are
    skipped. `strip` takes a line's comments off. `controller`: the modes the program starts
    from and the offsets the controller holds; a resume whose start point depends on an offset
    the program did not set needs them (`ResumeError` without)."""
    controller = controller or Controller()
    state = resume_state(lines, start, strip, controller)
    known = {}
    for key in sorted(state.needs()):
        value = controller.value(key)
        if value is None:
            name, axis = key
            raise ResumeError(f"the {axis} position at line {start} depends on the controller's "
                              f"{name} offset, which was not read")
        known[key] = value

    out = [f"{k}={v}" for k, v in state.settings.items()]
    # Millimetres and absolute coordinates in the same block as every number: a startup block
    # may have selected inches.
    for name in SYSTEMS:
        if name in state.written:
            table = state.offsets[name]
            out.append(f"G21 G90 G10 L2 P{SYSTEMS.index(name) + 1} " +
                       " ".join(f"{a}{_num(table[a].const)}" for a in sorted(state.written[name])))
    if state.cleared_g92:
        out.append("G92.1")
    # The approach: laser or spindle off, in millimetres and absolute coordinates.
    out.append(f"M5 G21 G90 {state.plane} G94 {state.wcs}" + (" G49" if state.cleared_tlo else ""))
    if state.tool is not None:
        out.append(f"T{state.tool}")
    target = {a: v.value(known) for a, v in state.target().items()}
    z = target.get("Z")
    heights = [h.value(known) for h in state.safe_height()]
    safe_z = max([z] + heights) if z is not None else None
    if safe_z is not None:
        out.append(f"G0 Z{_num(safe_z)}")
    xy = " ".join(f"{a}{_num(target[a])}" for a in "XY" if a in target)
    if xy:
        out.append(f"G0 {xy}")
    speed = f" S{_num(state.speed)}" if state.speed is not None else ""
    if state.spindle != "M5":
        out.append(f"{state.spindle}{speed}")
    elif speed:
        out.append(speed.strip())
    if state.mist or state.flood:
        out.append(" ".join(m for m, on in (("M7", state.mist), ("M8", state.flood)) if on))
    if z is not None and safe_z is not None and z < safe_z:
        feed = state.feed if state.feed_mode == "G94" else None
        out.append(f"G1 Z{_num(z)} F{_num(feed)}" if feed else f"G0 Z{_num(z)}")
    # The program's own modes for the lines that follow. A feed motion word needs a feed
    # rate in its block: without one at line N (after inverse time, or under it) the motion
    # mode goes first with a feed of its own, which the lines after it take away again.
    tail = [state.units, state.distance, state.feed_mode]
    undefined = state.feed_mode == "G93" or state.feed is None
    if state.motion in ("G0", "G1", "G80"):
        if undefined and state.motion == "G1":
            out.append("G1 G21 G94 F1")
        else:
            tail.insert(0, state.motion)
    if state.feed_mode == "G94" and state.feed is not None:
        per_unit = MM_PER_INCH if state.units == "G20" else 1.0
        tail.append(f"F{_num(state.feed / per_unit)}")
    elif state.feed_mode == "G94":
        out.append("G93")  # a block in inverse time, then per minute: no feed, as at line N
    out.append(" ".join(tail))
    return out
