"""Resuming a G-code program from a line: the state the skipped lines leave behind, and the
preamble that sets it up on the machine before the rest of the program runs.

`resume_preamble(lines, start)` reads lines 1 to `start - 1` the way GRBL's parser keeps its
modal state (units, distance mode, plane, feed mode, work coordinate system, feed, spindle or
laser mode and power, coolant, tool, motion mode) and where the tool ends up, then writes the
lines that bring a freshly reset machine to that state at that point:

1. the settings and work offsets the skipped lines wrote (`$N=` lines, `G10 L2`);
2. laser or spindle off, then millimetres and absolute positioning for the approach;
3. up to the highest Z the skipped lines reached, across to X and Y, spindle and coolant on,
   and down to the start point's Z at the program's feed;
4. the program's units, distance mode, feed and motion mode.

Where the skipped lines leave the position unknown (homing, `G28`/`G30`, `G53`, probing, an
incremental move of an axis that was never placed) or set offsets from the position the machine
happened to be in (`G92`, `G10 L20`, `G28.1`, `G30.1`, `G43.1`), no preamble can reproduce it:
`ResumeError` says which line is in the way.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Callable, Optional

__all__ = ["ResumeError", "ModalState", "resume_preamble"]

MM_PER_INCH = 25.4
AXES = "XYZ"

_WORD = re.compile(r"([A-Z])([-+]?(?:\d+\.?\d*|\.\d+))")
_SETTING = re.compile(r"^\$(\d+)=(.*)$")

# An axis position: a number (millimetres, work coordinates), never placed yet, or lost.
UNPLACED, LOST = "unplaced", "lost"


class ResumeError(ValueError):
    """The program cannot be resumed at the asked line."""


def _num(value: float) -> str:
    text = f"{value:.4f}".rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


@dataclass
class ModalState:
    """What GRBL's parser would hold after some lines, positions in millimetres."""

    units: str = "G21"
    distance: str = "G90"
    plane: str = "G17"
    feed_mode: str = "G94"
    wcs: str = "G54"
    motion: str = "G0"
    feed: Optional[float] = None  # mm/min (or the inverse-time number under G93)
    speed: Optional[float] = None
    spindle: str = "M5"
    mist: bool = False
    flood: bool = False
    tool: Optional[int] = None
    position: dict = field(default_factory=lambda: {a: UNPLACED for a in AXES})
    highest_z: Optional[float] = None
    settings: dict = field(default_factory=dict)  # "$N" -> value, as the lines wrote them
    offsets: dict = field(default_factory=dict)  # "G55" -> {axis: mm}
    cleared_g92: bool = False
    lost_at: dict = field(default_factory=dict)  # axis -> (line number, why)

    # ---- reading lines ------------------------------------------------------------------------

    def read(self, number: int, text: str) -> None:
        """Take in program line `number` (1-based), already stripped of comments."""
        text = text.replace(" ", "").upper()
        if not text or text == "%":
            return
        if text.startswith("$"):
            self._system(number, text)
            return
        words = _WORD.findall(text)
        gs = [float(v) for k, v in words if k == "G"]
        ms = [float(v) for k, v in words if k == "M"]
        values = {k: float(v) for k, v in words if k not in "GM"}
        if 20 in gs or 21 in gs:  # a block's unit word applies to its own numbers
            self.units = "G20" if 20 in gs else "G21"
        unit = MM_PER_INCH if self.units == "G20" else 1.0

        def refuse(why: str) -> None:
            raise ResumeError(f"line {number} {why}; a resume after it cannot reproduce that")

        for g in gs:
            if g in (90, 91):
                self.distance = f"G{g:g}"
            elif g in (17, 18, 19):
                self.plane = f"G{g:g}"
            elif g in (93, 94):
                self.feed_mode = f"G{g:g}"
            elif 54 <= g <= 59:
                self.wcs = f"G{g:g}"
            elif g in (0, 1, 2, 3, 38.2, 38.3, 38.4, 38.5, 80):
                self.motion = f"G{g:g}"
            elif g in (92,):
                refuse("sets a coordinate offset from where the machine stands (G92)")
            elif g in (28.1, 30.1):
                refuse(f"stores the machine position as G{g:g}'s")
            elif g == 43.1:
                refuse("sets a tool length offset (G43.1)")
            elif g == 92.1:
                self.cleared_g92 = True
        if "F" in values:
            self.feed = values["F"] * (unit if self.feed_mode == "G94" else 1.0)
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
            self._offsets(number, values, unit, refuse)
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
                self.position[axis] = value
            elif isinstance(here, float):
                self.position[axis] = here + value
            elif here == UNPLACED:
                self._lose(axis, number, "moves incrementally from where the machine stood")
        z = self.position["Z"]
        if isinstance(z, float):
            self.highest_z = z if self.highest_z is None else max(self.highest_z, z)

    def _system(self, number: int, text: str) -> None:
        setting = _SETTING.match(text)
        if setting:
            self.settings[f"${setting.group(1)}"] = setting.group(2)
        elif text.startswith("$H"):
            for axis in AXES:
                self._lose(axis, number, "homes the machine")

    def _offsets(self, number: int, values: dict, unit: float, refuse: Callable) -> None:
        kind, slot = values.get("L"), int(values.get("P", 0))
        if kind == 20:
            refuse("sets a work offset from where the machine stands (G10 L20)")
        if kind != 2:
            return
        name = self.wcs if slot == 0 else f"G{53 + slot}"
        table = self.offsets.setdefault(name, {})
        for axis in AXES:
            if axis in values:
                table[axis] = values[axis] * unit

    def _lose(self, axis: str, number: int, why: str) -> None:
        self.position[axis] = LOST
        self.lost_at[axis] = (number, why)


def _names_motion(text: str) -> bool:
    words = _WORD.findall(text.replace(" ", "").upper())
    return any(k == "G" and float(v) in (0, 1, 2, 3, 38.2, 38.3, 38.4, 38.5, 80)
               for k, v in words)


def resume_preamble(lines: list, start: int, strip: Callable[[str], str]) -> list:
    """The lines to send before program line `start` (1-based) when lines 1 to `start - 1` are
    skipped. `strip` takes a line's comments off."""
    if not 1 < start <= len(lines):
        raise ResumeError(f"--from-line takes a line from 2 to {len(lines)}")
    state = ModalState()
    for number, line in enumerate(lines[:start - 1], start=1):
        state.read(number, strip(line))
    if state.motion not in ("G0", "G1", "G80") and not _names_motion(strip(lines[start - 1])):
        raise ResumeError(f"line {start} goes on in the motion mode {state.motion} of an earlier "
                          "line, which the way to the start point replaces; resume at a line "
                          "that names its motion (G0, G1, G2, G3)")
    for axis, (number, why) in sorted(state.lost_at.items()):
        if state.position[axis] == LOST:
            raise ResumeError(f"line {number} {why}, so the {axis} position at line {start} is "
                              f"not known")

    out = [f"{k}={v}" for k, v in state.settings.items()]
    for name, table in state.offsets.items():
        out.append(f"G10 L2 P{int(name[1:]) - 53} " +
                   " ".join(f"{a}{_num(v)}" for a, v in sorted(table.items())))
    if state.cleared_g92:
        out.append("G92.1")
    # The approach: laser or spindle off, in millimetres and absolute coordinates.
    out.append(f"M5 G21 G90 {state.plane} G94 {state.wcs}")
    if state.tool is not None:
        out.append(f"T{state.tool}")
    target = {a: v for a, v in state.position.items() if isinstance(v, float)}
    z = target.get("Z")
    safe_z = max(z, state.highest_z) if z is not None and state.highest_z is not None else z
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
    # The program's own modes for the lines that follow.
    tail = [state.units, state.distance, state.feed_mode]
    if state.feed is not None and state.feed_mode == "G94":
        per_unit = MM_PER_INCH if state.units == "G20" else 1.0
        tail.append(f"F{_num(state.feed / per_unit)}")
    if state.motion in ("G0", "G1"):
        tail.insert(0, state.motion)
    out.append(" ".join(tail))
    return out
