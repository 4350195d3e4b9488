"""The virtual controller's G-code interpreter: one stripped line at a time, refused with the
firmware parser's error codes, its modal state kept, its moves planned (arcs as the firmware's
chords, soft limits checked), offsets, dwells, probing, jogs and program ends.

A mixin of `VirtualGrbl`: its methods work on the controller's state. A line runs as a
generator that yields what it waits for (("sync",): the planner empty; ("room",): a free
planner block; ("until", t); ("resume",): a cycle start) and returns its reply lines."""

from __future__ import annotations

import math

from ..gcode_line import NUMBER
from ..planner import MachineLimits, arc_chords, dwell_time, radius_center
from .profiles import WCS_NAMES

EPS = 1e-9


class LineError(Exception):
    """A line refused: it is answered `error:<code>`."""

    def __init__(self, code: int):
        self.code = code


class SoftLimit(Exception):
    """A move planned beyond the machine's travel with soft limits on."""


class GcodeInterpreter:
    """G-code lines and jogs, run on the controller's state (mixed into `VirtualGrbl`)."""

    def _gcode(self, text: str, jog: bool = False):
        """Parse and run one stripped line of G-code (or a jog's words). A generator: yields
        what it waits for, returns its reply lines."""
        words: dict = {}
        g_codes: list = []
        m_codes: list = []
        i = 0
        while i < len(text):
            letter = text[i]
            if not "A" <= letter <= "Z":
                raise LineError(1)
            num = NUMBER.match(text, i + 1)
            if not num:
                raise LineError(2)
            value = float(num.group())
            i = num.end()
            if letter == "G":
                g_codes.append(round(value * 10))
            elif letter == "M":
                if value != int(value):
                    raise LineError(23)
                m_codes.append(int(value))
            elif letter in "FIJKLNPRSTXYZ":
                if letter in words:
                    raise LineError(25)
                if value < 0 and letter in "FNPST":
                    raise LineError(4)
                words[letter] = value
            else:
                raise LineError(20)
        if jog:
            return (yield from self._jog(g_codes, m_codes, words))

        groups: dict = {}
        axis_command = False
        for code in g_codes:
            group = _G_GROUPS.get(code)
            if group is None:
                # A decimal the firmware does not know: unsupported where the whole number has
                # decimal variants (G28.1, G38.2, G91.1...), otherwise not an integer.
                raise LineError(20 if code % 10 == 0 or code // 10 in _DECIMAL_FAMILIES else 23)
            if code in _AXIS_COMMANDS:  # two commands that would both use the axis words
                if axis_command:
                    raise LineError(24)
                axis_command = True
            if group in groups:
                raise LineError(21)
            groups[group] = code
        for code in m_codes:
            group = _M_GROUPS.get(code)
            if group is None or (code == 7 and not self.mist_coolant):
                raise LineError(20)
            if group in groups:
                raise LineError(21)
            groups[group] = code
        if "N" in words and words["N"] > 9999999:
            raise LineError(27)
        if "T" in words and words["T"] > 255:
            raise LineError(38)
        axes = {"XYZ".index(k): v for k, v in words.items() if k in "XYZ"}
        nonmodal = groups.get("nonmodal")
        motion = groups.get("motion")

        # Modal state first, as the firmware orders a block's actions.
        m = self.modal
        if "units" in groups:
            m["units"] = f"G{groups['units'] // 10}"
        if "distance" in groups:
            m["distance"] = f"G{groups['distance'] // 10}"
        if "plane" in groups:
            m["plane"] = f"G{groups['plane'] // 10}"
        per_minute = m["feed_mode"] == "G94"
        if "feed_mode" in groups:
            m["feed_mode"] = f"G{groups['feed_mode'] // 10}"
        unit = 25.4 if m["units"] == "G20" else 1.0
        relative = m["distance"] == "G91"
        used = set("NFST") | set("XYZ")
        check = self.state == "Check"

        # Kept in millimetres per minute (inverse time as given). Inverse time takes each
        # block's own F (none: no feed); per minute keeps the last one, except in the block that
        # leaves inverse time, which has no feed without F and takes an F as given.
        if m["feed_mode"] == "G93":
            m["feed"] = words.get("F", 0.0)
        elif "F" in words:
            m["feed"] = words["F"] * (unit if per_minute else 1.0)
        elif not per_minute:
            m["feed"] = 0.0
        if "S" in words:
            # A new speed with the spindle on waits for the planner to empty, except on a
            # laser's cutting moves ($32=1).
            cutting = any(k in words for k in "XYZ") and (
                groups.get("motion", round(float(m["motion"][1:]) * 10)) in (10, 20, 30))
            if (words["S"] != m["speed"] and m["spindle"] != "M5" and not check
                    and not (self.settings.get(32, "0") == "1" and cutting)):
                yield ("sync",)
            m["speed"] = words["S"]
        if "T" in words:
            m["tool"] = int(words["T"])
        spindle = groups.get("spindle")
        coolant = groups.get("coolant")
        laser = self.settings.get(32, "0") == "1"
        if spindle is not None or coolant is not None:
            new_spindle = f"M{spindle}" if spindle is not None else m["spindle"]
            new_coolant = f"M{coolant}" if coolant is not None else m["coolant"]
            changed = (new_spindle, new_coolant) != (m["spindle"], m["coolant"])
            if changed and not check and not (laser and coolant is None):
                yield ("sync",)
            if changed and not check:
                self._ovr_counter = 0  # the next report shows the accessories as they are now
            m["spindle"], m["coolant"] = new_spindle, new_coolant

        if nonmodal == 40:  # G4 dwell: the planner empties, then the machine waits, Idle
            if "P" not in words:
                raise LineError(28)
            used.add("P")
            if not check:
                yield ("sync",)
                yield ("until", self._t + dwell_time(words["P"]))
        if "wcs" in groups:
            wcs = f"G{groups['wcs'] // 10}"
            if wcs != m["wcs"] and not check:
                yield ("sync",)
            m["wcs"] = wcs
            self._wco_counter = 0
        if "tlo" in groups:
            if groups["tlo"] == 431:
                if 2 not in axes or len(axes) != 1:
                    raise LineError(37)
                self.tlo = axes.pop(2) * unit
            else:
                self.tlo = 0.0
            self._wco_counter = 0
        if nonmodal == 100:
            return (yield from self._set_offsets(words, axes, unit, used, check))
        if nonmodal in (281, 301):
            self.offsets["G28" if nonmodal == 281 else "G30"] = list(self._gc_pos)
            return self._unused(words, used)
        if nonmodal == 920:
            if not axes:
                raise LineError(26)
            base = [a + b for a, b in zip(self.offsets[m["wcs"]], [0.0, 0.0, self.tlo])]
            for i, v in axes.items():
                self.offsets["G92"][i] = self._gc_pos[i] - base[i] - v * unit
            self._wco_counter = 0
            return self._unused(words, used)
        if nonmodal == 921:
            self.offsets["G92"] = [0.0, 0.0, 0.0]
            self._wco_counter = 0
        if motion is not None:
            m["motion"] = f"G{motion // 10}" if motion % 10 == 0 else f"G{motion / 10:g}"
        if nonmodal in (280, 300):
            stored = self.offsets["G28" if nonmodal == 280 else "G30"]
            if axes:
                yield from self._move(self._target(axes, unit, relative), rapid=True, check=check)
            yield from self._move(list(stored), rapid=True, check=check)
            return self._unused(words, used)

        mode = m["motion"]
        if not axes:
            if mode in ("G2", "G3"):
                if motion is not None:
                    raise LineError(26)
            if mode.startswith("G38") and motion is not None:
                raise LineError(26)
            # A feed motion word without axis words still wants a feed rate.
            if motion in (10, 20, 30) and (m["feed"] <= 0 and self.require_feed or
                                           m["feed_mode"] == "G93" and "F" not in words):
                raise LineError(22)
            reply = self._unused(words, used)
            return (yield from self._program_end(groups, check)) + reply
        if mode == "G80":
            raise LineError(31)
        if nonmodal == 530 and mode not in ("G0", "G1"):
            raise LineError(30)
        target = self._target(axes, unit, relative, machine=nonmodal == 530)
        if mode in ("G1", "G2", "G3") or mode.startswith("G38"):
            if m["feed_mode"] == "G93" and "F" not in words:
                raise LineError(22)  # inverse time wants its F on every move
            if m["feed"] <= 0 and m["feed_mode"] == "G94" and self.require_feed:
                raise LineError(22)
        if mode.startswith("G38"):
            self._unused(words, used)
            return (yield from self._probe(mode, target, check))
        if mode in ("G2", "G3"):
            used |= {"R"} if "R" in words else set("IJK")
            segments = self._arc(mode == "G2", target, words, unit)
            reply = self._unused(words, used)
            rate = None
            if m["feed_mode"] == "G93" and len(segments) > 1:
                rate = m["feed"] * len(segments)  # the firmware's inverse-time arcs: a feed rate
            for point in segments:
                yield from self._move(point, rapid=False, check=check, rate=rate)
            return (yield from self._program_end(groups, check)) + reply
        reply = self._unused(words, used)
        yield from self._move(target, rapid=mode == "G0", check=check)
        return (yield from self._program_end(groups, check)) + reply

    def _unused(self, words: dict, used: set) -> list:
        if any(k not in used for k in words):
            raise LineError(36)
        return ["ok"]

    def _program_end(self, groups: dict, check: bool):
        """M0/M1 pause (the line is answered once a cycle start resumes), M2/M30 end the
        program; returns the lines reported before the answer."""
        stop = groups.get("stop")
        if stop in (0, 1) and not check:  # program pause: a complete hold once motion ends
            yield ("sync",)
            self.held, self._hold_kind, self._hold_in_motion = True, "hold", False
            self.state = "Hold:0"
            yield ("resume",)  # answered once the machine resumes
        if stop not in (2, 30):
            return []
        if not check:
            yield ("sync",)
        m = self.modal
        if not check and (m["spindle"], m["coolant"]) != ("M5", "M9"):
            self._ovr_counter = 0
        m.update(motion="G1", wcs="G54", plane="G17", distance="G90", feed_mode="G94",
                 spindle="M5", coolant="M9")
        self.offsets["G92"] = [0.0, 0.0, 0.0]
        self._wco_counter = 0
        return ["[MSG:Pgm End]"]

    def _target(self, axes: dict, unit: float, relative: bool, machine: bool = False) -> list:
        target = list(self._gc_pos)
        wco = [0.0, 0.0, 0.0] if machine else self.wco()
        for i, v in axes.items():
            target[i] = (target[i] + v * unit) if relative and not machine else v * unit + wco[i]
        return target

    def _set_offsets(self, words: dict, axes: dict, unit: float, used: set, check: bool):
        if "L" not in words or "P" not in words:
            raise LineError(28)
        used |= {"L", "P"}
        l_word, p_word = words["L"], words["P"]
        if l_word not in (2, 20):
            raise LineError(20)
        if p_word != int(p_word) or p_word > 6:
            raise LineError(29)
        if not axes:
            raise LineError(26)
        slot = self.modal["wcs"] if p_word == 0 else WCS_NAMES[int(p_word) - 1]
        reply = self._unused(words, used)
        if not check:
            yield ("sync",)
        for i, v in axes.items():
            if l_word == 2:
                self.offsets[slot][i] = v * unit
            else:
                g92 = self.offsets["G92"][i] + (self.tlo if i == 2 else 0.0)
                self.offsets[slot][i] = self._gc_pos[i] - g92 - v * unit
        self._wco_counter = 0
        return reply

    def _move(self, target: list, rapid: bool, check: bool, jog: bool = False, rate=None):
        """Plan one straight move (at `rate` mm/min if given, else the modal feed, or the
        axes' maximum rates for a rapid); waits for planner room first."""
        if not jog:
            self._soft_limit_check(target)
        if check:
            self._gc_pos = list(target)
            return
        start = list(self._gc_pos)
        self._gc_pos = list(target)
        if math.dist(start, target) <= 0:
            return
        yield ("room",)
        inverse = rate is None and not rapid and self.modal["feed_mode"] == "G93"
        feed = None if rapid else (rate if rate is not None else self.modal["feed"])
        motion = self._planner
        motion.limits = MachineLimits.from_settings(self.settings)
        motion.set_overrides(self.feed_override, self.rapid_override)
        if motion.add(start, target, feed, inverse_time=inverse, no_override=jog) is None:
            return  # shorter than a step: the firmware drops it
        if self.state == "Idle":
            self.state = "Jog" if jog else "Run"

    def _arc(self, clockwise: bool, target: list, words: dict, unit: float) -> list:
        """The chord end points the firmware plans for an arc in the current plane."""
        plane = {"G17": (0, 1, 2), "G18": (2, 0, 1), "G19": (1, 2, 0)}[self.modal["plane"]]
        a, b, lin = plane
        start = self._gc_pos
        x, y = target[a] - start[a], target[b] - start[b]
        offsets = [k for k in "IJK" if k in words]
        if "R" in words:
            if x == 0 and y == 0:
                raise LineError(33)
            center = radius_center(x, y, words["R"] * unit, clockwise)
            if center is None:
                raise LineError(34)  # no circle of that radius reaches the target
            ci, cj = center
        else:
            names = "IJK"
            ia, ib = names[a], names[b]
            if ia not in words and ib not in words:
                raise LineError(35 if not offsets else 36)
            ci, cj = words.get(ia, 0.0) * unit, words.get(ib, 0.0) * unit
            r = math.hypot(ci, cj)
            r_end = math.hypot(x - ci, y - cj)
            if abs(r - r_end) > 0.005 and (abs(r - r_end) > 0.5 or abs(r - r_end) > 0.001 * r):
                raise LineError(33)
        center = (start[a] + ci, start[b] + cj)
        return arc_chords(start, target, center, clockwise, plane,
                          float(self.settings.get(12, "0.002")))

    def _jog(self, g_codes: list, m_codes: list, words: dict):
        # The firmware's order: a feed rate first, then the commands a jog may carry (units,
        # distance mode, G53), then words it does not use.
        if "F" not in words:
            raise LineError(22)
        if m_codes or any(c not in (200, 210, 530, 900, 910) for c in g_codes):
            raise LineError(16)
        if any(k not in "FNXYZ" for k in words):
            raise LineError(36)
        axes = {"XYZ".index(k): v for k, v in words.items() if k in "XYZ"}
        if not axes:
            return ["ok"]  # nothing to move
        inches = 200 in g_codes or (210 not in g_codes and self.modal["units"] == "G20")
        units = 25.4 if inches else 1.0
        relative = 910 in g_codes or (900 not in g_codes and self.modal["distance"] == "G91")
        target = self._target(axes, units, relative, machine=530 in g_codes)
        if self.settings.get(20, "0") == "1" and not self._within_travel(target):
            raise LineError(15)  # a jog beyond travel is refused, nothing moves
        yield from self._move(target, rapid=False, check=False, jog=True, rate=words["F"] * units)
        return ["ok"]

    def _probe(self, mode: str, target: list, check: bool):
        if check:
            self._gc_pos = list(target)
            return ["ok"]
        yield ("sync",)
        toward = mode in ("G38.2", "G38.3")
        errors = mode in ("G38.2", "G38.4")
        if self.probe_triggered == toward:
            # The input is already in the state the probe looks for: the alarm, then the
            # line's ok, as GRBL 1.1h answers.
            self._alarm_now()
            return ["ALARM:4", "ok"]
        contact = self.probe_contact
        end = list(self.probe_result) if (contact and self.probe_result is not None) else target
        self.state = "Run"
        yield from self._move(end, rapid=False, check=False)
        yield ("sync",)
        if not contact:
            if errors:
                # The alarm, then the probe report (the last contact's position kept, flagged
                # as failed) and the line's ok; the lines behind it meet the alarm.
                self.prb = (self.prb[0], 0)
                self.state = "Alarm"
                return ["ALARM:5", self._prb_line(), "ok"]
            self.prb = (list(end), 0)
            return [self._prb_line(), "ok"]
        self.prb = (list(end), 1)
        self._gc_pos = list(end)
        return [self._prb_line(), "ok"]

    def _prb_line(self) -> str:
        pos, ok_flag = self.prb
        return "[PRB:" + self._coords(pos) + f":{ok_flag}]"

    def _soft_limit_check(self, target: list) -> None:
        if self.settings.get(20, "0") == "1" and not self._within_travel(target):
            raise SoftLimit()

    def _within_travel(self, target: list) -> bool:
        """Machine space runs from minus the maximum travel (`$130`-`$132`) to zero."""
        return all(-float(self.settings.get(130 + i, "200")) - EPS <= v <= EPS
                   for i, v in enumerate(target))


# G codes (times ten) and M codes by modal group.
_G_GROUPS = {
    0: "motion", 10: "motion", 20: "motion", 30: "motion", 382: "motion", 383: "motion",
    384: "motion", 385: "motion", 800: "motion",
    40: "nonmodal", 100: "nonmodal", 280: "nonmodal", 281: "nonmodal", 300: "nonmodal",
    301: "nonmodal", 530: "nonmodal", 920: "nonmodal", 921: "nonmodal",
    170: "plane", 180: "plane", 190: "plane",
    900: "distance", 910: "distance", 911: "arc_distance",
    930: "feed_mode", 940: "feed_mode",
    200: "units", 210: "units",
    400: "cutter",
    431: "tlo", 490: "tlo",
    540: "wcs", 550: "wcs", 560: "wcs", 570: "wcs", 580: "wcs", 590: "wcs",
    610: "path",
}
# Commands that take the axis words: motion, G10/G28/G30/G92 and G43.1; two in one block clash.
_AXIS_COMMANDS = {0, 10, 20, 30, 382, 383, 384, 385, 100, 280, 300, 920, 431}
# Whole G numbers with decimal variants: another decimal of them is unsupported (error:20).
_DECIMAL_FAMILIES = {28, 30, 38, 43, 61, 90, 91, 92}
_M_GROUPS = {0: "stop", 1: "stop", 2: "stop", 30: "stop", 3: "spindle", 4: "spindle",
             5: "spindle", 7: "coolant", 8: "coolant", 9: "coolant"}
