"""What the virtual controller reports and stores: the status report (`?`, and grblHAL's full
report), the `$` commands (`$$`, `$#`, `$G`, `$I`, `$N`, `$X`, `$C`, `$H`, `$SLP`, `$RST=`,
`$J=`), and its settings as the firmware stores them. A mixin of `VirtualGrbl`: its methods work
on the controller's state."""

from __future__ import annotations

import re

from ..gcode_line import NUMBER
from ..planner import SEGMENT_TIME
from .interpreter import LineError
from .profiles import (DEFAULT_SETTINGS, HAL_INFO_LINES, HAL_VERSION_LINE, HELP_LINE,
                       INTEGER_SETTINGS, OFFSET_NAMES, VERSION_LINE, fixed, fmt)


class StatusCommands:
    """Reports, `$` commands and settings (mixed into `VirtualGrbl`)."""

    def _inches(self) -> bool:
        return self.settings.get(13, "0") == "1"

    def _coords(self, values) -> str:
        """Positions and offsets as reported: millimetres with 3 decimals, or inches with 4
        (`$13=1`)."""
        if self._inches():
            return ",".join(fixed(v / 25.4, 4) for v in values)
        return ",".join(fixed(v, 3) for v in values)

    def _rate_text(self, rate: float) -> str:
        """A feed rate as reported: mm/min whole, or inches/min with one decimal (`$13=1`)."""
        return fixed(rate / 25.4, 1) if self._inches() else fixed(rate, 0)

    def wco(self) -> list:
        """The work coordinate offset: the active system, G92 and the tool length offset."""
        w = [a + b for a, b in zip(self.offsets[self.modal["wcs"]], self.offsets["G92"])]
        w[2] += self.tlo
        return w

    def status_report(self, full: bool = False) -> str:
        """The answer to "?"; `full`: grblHAL's report with every field (0x87)."""
        with self._lock:
            if full:
                self._wco_counter = self._ovr_counter = 0
            mask = int(float(self.settings.get(10, "1")))
            wco = self.wco()
            pos = self.mpos
            if mask & 1:
                parts = [self.state, "MPos:" + self._coords(pos)]
            else:
                parts = [self.state,
                         "WPos:" + self._coords(m - o for m, o in zip(pos, wco))]
            if mask & 2:
                parts.append(f"Bf:{self.planner_blocks - len(self._planner)},"
                             f"{self.rx_buffer_size - self._rx_used}")
            rate = 0.0
            if self._executing() and self.state in ("Run", "Jog"):
                rate = self._planner.speed(SEGMENT_TIME) * 60.0  # mm/min
            spindle_on = not (self.spindle_stopped or self._door_off)
            speed = self.modal["speed"] if self.modal["spindle"] != "M5" and spindle_on else 0.0
            parts.append(f"FS:{self._rate_text(rate)},{fixed(speed, 0)}")
            pins = self.pins + ("P" if self.probe_triggered and "P" not in self.pins else "")
            if pins:
                parts.append("Pn:" + pins)
            busy = self.state not in ("Idle", "Alarm", "Check", "Sleep")
            if self._wco_counter > 0:
                self._wco_counter -= 1
            else:
                self._wco_counter = (30 if busy else 10) - 1
                if self._ovr_counter == 0:
                    self._ovr_counter = 1  # overrides on the next report
                parts.append("WCO:" + self._coords(wco))
            if self._ovr_counter > 0 and not full:
                self._ovr_counter -= 1
            else:
                self._ovr_counter = (20 if busy else 10) - 1
                ov = f"Ov:{self.feed_override},{self.rapid_override},{self.spindle_override}"
                acc = "" if not spindle_on else {"M3": "S", "M4": "C"}.get(
                    self.modal["spindle"], "")
                if not self._door_off:
                    acc += {"M8": "F", "M7": "M"}.get(self.modal["coolant"], "")
                if self._hal:  # grblHAL sends `A:` beside the overrides, empty or not
                    ov = "|".join([ov if not full else f"WCS:{self.modal['wcs']}|{ov}",
                                   f"A:{acc}"] + (["Sc:", "MPG:0", "H:0", "T:0", "P:0"]
                                                  if full else []) + ["TLR:0"])
                    parts.append(ov + ("|FW:grblHAL" if full else ""))
                else:
                    parts.append(ov + (f"|A:{acc}" if acc else ""))
            return "<" + "|".join(parts) + ">"

    def _system(self, text: str, after: list):
        state = self.state
        idle_or_alarm = state in ("Idle", "Alarm")
        if text == "$":
            return [HELP_LINE, "ok"]
        if text.startswith("$J"):
            if state not in ("Idle", "Jog"):
                raise LineError(8)
            if not text.startswith("$J="):
                raise LineError(3)
            return (yield from self._gcode(text[3:], jog=True))
        if text[1] in "$GCX":  # reports and switches that every state accepts
            if len(text) > 2:
                raise LineError(3)
            return self._status_command(text, after)
        if not idle_or_alarm:
            raise LineError(8)  # slow reports and stored data: only when nothing moves
        if text == "$#":
            return self._parameters() + ["ok"]
        if text.startswith("$H"):
            return (yield from self._home(text))
        if text == "$SLP":
            self.state = "Sleep"
            return ["ok", "[MSG:Sleeping]"]
        if text == "$I" and self._hal:
            out = [HAL_VERSION_LINE[:-2] + f":{self.build_info}]"]
            if self.report_opt:
                out.append(f"[OPT:VNML+,{self.planner_blocks},{self.rx_buffer_size + 1},3,0]")
            return out + HAL_INFO_LINES + ["ok"]
        if text == "$I":
            out = [VERSION_LINE[:-2] + f":{self.build_info}]"]
            if self.report_opt:
                out.append(f"[OPT:V,{self.planner_blocks},{self.rx_buffer_size}]")
            return out + ["ok"]
        if text.startswith("$I="):
            self.build_info = text[3:]
            return ["ok"]
        if text.startswith("$RST="):
            what = text[5:]
            if what not in ("$", "#", "*"):
                raise LineError(3)
            if what in ("$", "*"):
                self.settings.clear()
                self.settings.update(DEFAULT_SETTINGS)
            if what in ("#", "*"):
                for name in OFFSET_NAMES:
                    self.offsets[name] = [0.0, 0.0, 0.0]
            after.append(lambda: self._begin_reset(alarm_if_moving=False))
            return ["[MSG:Restoring defaults]", "ok"]
        if text == "$N":
            return [f"$N{n}={self.startup_lines.get(n, '')}" for n in (0, 1)] + ["ok"]
        m = re.fullmatch(r"\$N(\d+)=(.*)", text)
        if m:
            if state != "Idle":
                raise LineError(8)
            n = int(m.group(1))
            if n not in (0, 1):
                raise LineError(3)
            yield from self._gcode(m.group(2))  # the line runs once to prove it is valid
            self.startup_lines[n] = m.group(2)
            return ["ok"]
        m = re.fullmatch(r"\$(\d+)=(.*)", text)
        if m:
            return self._store_setting(int(m.group(1)), m.group(2))
        if text[1] not in "0123456789.-+JHSIRN":
            raise LineError(2)  # read as a setting number, and there is none
        raise LineError(3)

    def _status_command(self, text: str, after: list) -> list:
        if text == "$$":
            if self.state == "Run" or self.state.startswith("Hold"):
                raise LineError(8)  # takes too long to print during a cycle
            return [f"${k}={v}" for k, v in sorted(self.settings.items())] + ["ok"]
        if text == "$G":
            m = self.modal
            return [f"[GC:{m['motion']} {m['wcs']} {m['plane']} {m['units']} {m['distance']} "
                    f"{m['feed_mode']} {m['spindle']} {m['coolant']} T{m['tool']} "
                    f"F{self._rate_text(m['feed'])} S{fixed(m['speed'], 0)}]", "ok"]
        if text == "$X":
            if self.state == "Alarm":
                self.state = "Idle"
                return ["[MSG:Caution: Unlocked]", "ok"]
            return ["ok"]
        # $C
        if self.state == "Check":
            after.append(lambda: self._begin_reset(alarm_if_moving=False))
            return ["[MSG:Disabled]", "ok"]
        if self.state != "Idle":
            raise LineError(8)
        self.state = "Check"
        return ["[MSG:Enabled]", "ok"]

    def _store_setting(self, key: int, value: str) -> list:
        m = NUMBER.fullmatch(value)
        if not m:
            raise LineError(2)
        v = float(value)
        if v < 0:
            raise LineError(4)
        if key not in DEFAULT_SETTINGS:
            raise LineError(3)
        if key == 0 and v < 3:
            raise LineError(6)
        if key == 20 and v and not self._homing_enabled():
            raise LineError(10)  # soft limits need homing
        if key == 22 and not v:
            self.settings[20] = "0"  # no homing, no soft limits
        self.settings[key] = str(int(v)) if key in INTEGER_SETTINGS else fmt(v)
        return ["ok"]

    def _parameters(self) -> list:
        out = [f"[{n}:" + self._coords(self.offsets[n]) + "]"
               for n in OFFSET_NAMES]
        out.append(f"[TLO:{self._coords([self.tlo])}]")
        pos, ok_flag = self.prb
        out.append("[PRB:" + self._coords(pos) + f":{ok_flag}]")
        return out

    def _homing_enabled(self) -> bool:
        return self.settings.get(22, "0") not in ("0", "0.000")

    def _home(self, text: str):
        if not self._homing_enabled():
            raise LineError(5)
        axes = text[2:]
        if axes and (len(axes) != 1 or axes not in "XYZ"):
            raise LineError(3)
        self.state = "Home"
        yield ("until", self._t + self.homing_time)
        if self.homing_alarm is not None:
            self._alarm_now()
            return [f"ALARM:{self.homing_alarm}"]
        pos = self.mpos
        for i, name in enumerate("XYZ"):
            if not axes or axes == name:
                pos[i] = 0.0
        self.mpos = pos
        self.state = "Idle"
        out = []
        if not axes:
            for n in sorted(self.startup_lines):
                if self.startup_lines[n]:
                    out.append(f">{self.startup_lines[n]}:{self._immediate(self.startup_lines[n])}")
        return out + ["ok"]
