"""The virtual GRBL 1.1h controller.

`VirtualGrbl` is the device: bytes from the host go in through `feed()`, reply bytes come out of
`feed()` and `tick()`. It knows nothing about how the bytes travel, so the same core can sit
behind an in-memory transport, a pseudo-terminal or a TCP socket (see `links`). Time is whatever
the caller passes as `now` (the monotonic clock by default), so a test can also step it by hand;
`next_due()` tells when something will next happen on its own.

What it models, as the firmware does on the wire:
- the link's byte rate: at `baudrate` (8N1) each byte takes ten bit times to arrive, and the
  replies leave at the same pace (None: no limit);
- the receive buffer of `rx_buffer_size` (128) bytes: it holds what arrived and was not yet taken
  by the line parser. The parser takes one line at a time and keeps it until it has been executed
  (planned, dwelt, probed...), so while a line waits for planner room or a dwell, the lines
  behind it wait in the buffer. Bytes that arrive while it is full are lost (`auditor`);
- LF and CR both end a line; every line, an empty one included, earns exactly one `ok` or
  `error:N`, in order; spaces, `(...)` and `;` comments are stripped, letters upper-cased, and
  a line of more than 79 characters after that is refused with `error:11`;
- the realtime bytes `?`, `!`, `~`, 0x18 and everything from 0x80 up are taken out of the stream
  wherever they appear (inside a line too) and never occupy the buffer: status, feed hold, cycle
  start, soft reset, safety door (0x84), jog cancel (0x85), feed/rapid/spindle overrides
  (0x90-0x9D), spindle stop during a hold (0x9E), flood coolant toggle (0xA0); mist coolant
  (`M7`, 0xA1) only when built with it (`mist_coolant`), as the default firmware build has none;
- a planner of `planner_blocks` (15) blocks: a move's `ok` comes when it enters the planner; the
  moves run as the firmware plans them (`planner`: accelerations `$120`-`$122`, maximum rates
  `$110`-`$112`, corner speeds from `$11`, a look-ahead that can always stop), `speedup` times
  faster than real (None: no time at all), and `FS:` shows the speed run. Arcs enter as the
  firmware's chord segments (`$12`). `G4 P<s>`, spindle and coolant changes, `G10`, a change of coordinate system, probing
  and `$H` first wait for the planner to empty; during a dwell the status is `Idle`, nothing is
  answered and the lines behind it wait;
- the realtime handler: the firmware acts on realtime bytes in passes of its main loop, and
  a byte only raises a flag until the next pass. The bytes of one write share a pass (the
  firmware reads them in one go), and so do bytes arriving within `realtime_latency` of the
  first one still waiting (a main loop busy for that long), so identical ones count once: two `?` give one report, ten feed +10 steps one step, with the sum
  of the different steps clamped once. A pass answers `?` first (the report shows the state
  before the pass), then acts on door, feed hold and jog cancel, then cycle start, then the
  overrides;
- states `Idle`, `Run`, `Jog`, `Hold:1` (decelerating, `hold_time`) then `Hold:0`, `Home`,
  `Alarm`, `Check`, `Door:N`, `Sleep`; `~` is acted on only once a hold is complete; a hold or a
  jog cancel during a jog ends the jog; once a hold is complete, behind a door and asleep the
  parser reads no line (they wait in the receive buffer, unanswered) and a line waiting for the
  planner waits on;
  `M0` holds once motion ends and is answered on the resume;
- the safety door (0x84, or `door_open`): `[MSG:Check Door]`, `Door:2` while decelerating
  (`~` ignored), then spindle and coolant off and `Door:0` (closed, ready to resume) or
  `Door:1` (still open: `~` ignored until it closes); `~` restores spindle and coolant in
  `Door:3` for `spindle_delay` and `coolant_delay` seconds (no spindle delay in laser mode)
  before motion resumes. A spindle stopped during a hold (0x9E) restarts on the resume with
  `[MSG:Restoring spindle]`;
- refusals as the firmware gives them: `$$` in a cycle or a hold, `$#`, `$N`, `$I`, `$H`,
  settings and other slow `$` commands outside Idle and Alarm: `error:8`; G-code in Alarm or
  during a jog: `error:9`; `$H` with homing disabled: `error:5`; and the G-code parser's codes
  for bad lines (1 to 6, 11, 16, 20 to 38);
- a soft reset takes `reset_time`: `ALARM:3` at once when it interrupts motion, then the `ok` of
  the line in progress (one waiting for planner room, a dwell, a probe: it is cut short, and
  answered as it returns), then everything else in the receive buffer and the planner is
  discarded unanswered, so are the bytes arriving while it resets; a reset while idle or after a
  hold or door has completed keeps the position and raises no alarm; then the banner and either
  `[MSG:'$H'|'$X' to unlock]` (in Alarm) or the stored
  startup lines (`$N0=`, `$N1=`), each echoed as `>G21:ok`. Leaving check mode resets the same
  way; a controller created with homing enabled (`$22=1`) starts in Alarm, as at power-up. At
  power-up (its first clock) it greets the same way (`power_up_banner`);
- `reset_on_open`: a board whose serial adapter resets it when a host opens the port (DTR
  auto-reset) restarts at every open (`host_opened()`, called by the links): whatever it held
  and was sending is lost, the position is zero, it ignores what arrives while it boots
  (`reset_time`) and then greets with the banner. False (the default) is a link that leaves the
  controller alone, as a TCP bridge, a relay or a board without auto-reset do: it keeps running
  what it buffered across a reconnect, and the answers to the old link's lines come on the new
  one;
- soft limits (`$20=1`, which needs homing, `$22=1`: else `error:10`) over the machine space
  from minus `$130`-`$132` to zero: a jog beyond it is refused with `error:15`; any other move
  beyond it raises `ALARM:2` and `[MSG:Reset to continue]`, and the controller then serves
  nothing, not even a status report, until a soft reset (the line is answered just before the
  banner); a reset arriving before the message (`critical_message_delay` after the alarm) is
  dropped, as the firmware starts waiting for one only once it has said so, and so is one
  arriving within `critical_reset_window` of the alarm (the firmware built as a host program
  sends the message ahead of getting ready);
- status reports with MPos or WPos (`$10` bit 1; `$13=1`: inches with four decimals, feed rates
  with one, in reports, `$#` and `$G` alike), `Bf:` (planner blocks and
  receive bytes free, `$10` bit 2), FS, Pn (the `pins` set, and a triggered probe), and WCO /
  Ov (with `A:`) on the firmware's refresh counts (the report after a spindle or coolant change
  carries them); `$I`, `$$`, `$#`, `$G`, `$N`, `$X`, `$H` (also `$HX`...), `$C`, `$J=`, `$SLP`,
  `$RST=`;
- fault injection (`inject()`): an error or an alarm on a chosen line, swallowed or corrupted
  acknowledgements, late answers, silence from a line on, a link drop when a line arrives; `silent` and
  `answer_status` switch all replies or the status reports off.

Lines are numbered from 0 in the order they are completed (empty lines included); `lines` holds
their texts as received, `realtime` the realtime bytes received. `auditor` keeps the firmware's
own count of the receive buffer: every overflow, the peaks, and every byte received after each
soft reset.
"""

from __future__ import annotations

import math
import re
from decimal import ROUND_HALF_UP, Decimal
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Callable, Iterator, Optional, Union

from .gcode_line import NUMBER as _NUMBER, strip_line
from .planner import SEGMENT_TIME, MachineLimits, Motion, arc_chords, dwell_time

STATUS_QUERY = 0x3F  # ?
FEED_HOLD = 0x21  # !
CYCLE_START = 0x7E  # ~
SOFT_RESET = 0x18
SAFETY_DOOR = 0x84
JOG_CANCEL = 0x85

BANNER = "Grbl 1.1h ['$' for help]"
VERSION_LINE = "[VER:1.1h.20190830:]"
UNLOCK_MESSAGE = "[MSG:'$H'|'$X' to unlock]"
HELP_LINE = "[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]"

# The grblHAL profile (`VirtualGrbl(profile="grblhal")`), as its simulator answers: its banner,
# its `$I` lines (GRBL's protocol level with the build date, an option report with a `+` and
# more fields, then lines of its own), a receive buffer stated as 1024 bytes that holds 1023,
# 100 planner blocks, buffer data on by default, and its status fields (`A:` and `TLR:` beside
# the overrides; the full report, 0x87, adds `WCS:`, `FW:` and more).
HAL_BANNER = "GrblHAL 1.1f ['$' or '$HELP' for help]"
HAL_VERSION_LINE = "[VER:1.1f.20260817:]"
HAL_INFO_LINES = ["[AXS:3:XYZ]", "[NEWOPT:ENUMS,RT+,TC,SED]", "[FIRMWARE:grblHAL]",
                  "[SIGNALS:D]", "[NVS STORAGE:*EEPROM]", "[DRIVER:Simulator]",
                  "[DRIVER VERSION:260324]"]
HAL_RX_BUFFER_SIZE = 1023  # bytes the buffer holds; `$I` states 1024
HAL_PLANNER_BLOCKS = 100
FULL_STATUS_REPORT = 0x87  # grblHAL: a status report with every field
PROFILES = ("grbl", "grblhal")

DEFAULT_SETTINGS = {
    0: "10", 1: "25", 2: "0", 3: "0", 4: "0", 5: "0", 6: "0", 10: "1", 11: "0.010",
    12: "0.002", 13: "0", 20: "0", 21: "0", 22: "0", 23: "0", 24: "25.000", 25: "500.000",
    26: "250", 27: "1.000", 30: "1000", 31: "0", 32: "0", 100: "250.000", 101: "250.000",
    102: "250.000", 110: "500.000", 111: "500.000", 112: "500.000", 120: "10.000",
    121: "10.000", 122: "10.000", 130: "200.000", 131: "200.000", 132: "200.000",
}
# Settings the firmware stores as whole numbers; the others print with three decimals.
_INTEGER_SETTINGS = {0, 1, 2, 3, 4, 5, 6, 10, 13, 20, 21, 22, 23, 26, 30, 31, 32}

OFFSET_NAMES = ["G54", "G55", "G56", "G57", "G58", "G59", "G28", "G30", "G92"]
WCS_NAMES = OFFSET_NAMES[:6]

# A line selector for fault injection: a line number, the exact line text, or a predicate.
Selector = Union[int, str, Callable[[int, str], bool]]

_EPS = 1e-9


def _fmt(v: float) -> str:
    return f"{v:.3f}"


def _fixed(v: float, decimals: int) -> str:
    """A number as the firmware prints it: rounded half away from zero, `decimals` places."""
    text = str(Decimal(repr(abs(v))).quantize(Decimal(1).scaleb(-decimals), ROUND_HALF_UP))
    return "-" + text if v < 0 else text


def _is_realtime(b: int) -> bool:
    return b in (STATUS_QUERY, FEED_HOLD, CYCLE_START, SOFT_RESET) or b >= 0x80


# ---- records -------------------------------------------------------------------------------


@dataclass
class Overflow:
    """Bytes lost to a full receive buffer: when, inside which line (its number), how many."""
    time: float
    line: int
    lost: int


@dataclass
class ResetRecord:
    """One soft reset and what the controller received after it."""
    time: float
    in_motion: bool  # it interrupted motion (ALARM:3)
    received: bytearray = field(default_factory=bytearray)  # every byte after it, realtime too
    discarded: bytearray = field(default_factory=bytearray)  # arrived while resetting: lost

    @property
    def lines(self) -> list:
        """The lines received after it (realtime bytes taken out), complete or not."""
        text = bytes(b for b in self.received if not _is_realtime(b)).decode("latin-1")
        parts = re.split(r"\r|\n", text)
        return parts[:-1] + ([parts[-1]] if parts[-1] else [])


class WireAuditor:
    """Keeps the controller's own count of its receive buffer and the history a test checks:
    every overflow, the peaks, and everything received after each soft reset."""

    def __init__(self) -> None:
        self.overflows = 0  # bytes lost to a full receive buffer
        self.overflow_events: list[Overflow] = []
        self.resets: list[ResetRecord] = []
        self.peak_rx = 0  # most bytes ever held in the receive buffer
        self.peak_unanswered = 0  # most bytes ever received and not yet answered

    def lost(self, now: float, line: int) -> None:
        self.overflows += 1
        last = self.overflow_events[-1] if self.overflow_events else None
        if last is not None and last.line == line:
            last.lost += 1
        else:
            self.overflow_events.append(Overflow(now, line, 1))

    def received_after_reset(self, index: int = -1, realtime: bool = True) -> bytes:
        """The bytes received after soft reset `index` (the last by default), up to the next."""
        data = bytes(self.resets[index].received)
        return data if realtime else bytes(b for b in data if not _is_realtime(b))

    def lines_after_reset(self, index: int = -1) -> list:
        return list(self.resets[index].lines)


# ---- internal pieces -----------------------------------------------------------------------


@dataclass
class _Fault:
    kind: str  # "error", "alarm", "swallow", "corrupt_ok", "silence", "drop", "delay"
    selector: Selector
    code: int = 0
    once: bool = True
    seconds: Union[float, Callable[[], float]] = 0.0  # "delay": how late (or what draws it)

    def matches(self, number: int, text: str) -> bool:
        s = self.selector
        if isinstance(s, int):
            return s == number
        if isinstance(s, str):
            return s == text
        return bool(s(number, text))


@dataclass
class _Line:
    number: int
    text: str  # as received, realtime bytes removed
    size: int  # its bytes, terminator included
    in_ring: int  # how many of them wait in the receive buffer (the rest went to the parser)


class _Exec:
    """The line the parser has taken: a generator that yields what it waits for and returns
    its reply lines (the answer last)."""

    def __init__(self, line: _Line, program: Iterator, ready: float):
        self.line, self.program, self.ready = line, program, ready
        self.waiting: Optional[tuple] = None


class _Error(Exception):
    def __init__(self, code: int):
        self.code = code


class _SoftLimit(Exception):
    """A move planned beyond the machine's travel with soft limits on."""


_SOFT_LIMIT_ALARM = ["ALARM:2", "[MSG:Reset to continue]"]


# ---- the controller ------------------------------------------------------------------------


@dataclass
class VirtualGrbl:
    """One virtual controller. Its fields configure it (all have defaults); the rest of its
    public state is for observing and steering it:

    - `state` ("Idle", "Run", "Hold:0"...), `mpos` (settable), `modal`, `offsets`, `settings`
      (by number, as `$$` prints them), `startup_lines`, `tlo`, `prb`;
    - `lines` (every line received, in order), `realtime` (every realtime byte), `auditor`,
      `overflows`, `rx_used`, `planner_used`, `status_queries`, `max_waiting_lines`;
    - `silent`, `answer_status`, `probe_*`, `homing_alarm`, `pins` (input pins shown as
      triggered, letters such as "XD") can be changed at any time; `inject()` arms faults;
    - `feed_override`, `rapid_override`, `spindle_override`, `spindle_stopped`.
    """

    rx_buffer_size: int = 128
    service_time: float = 0.0  # seconds each line takes to parse before it acts
    report_opt: bool = True  # "$I" includes the [OPT:...] line
    answer_status: bool = True  # answer "?" with a status report
    silent: bool = False  # say nothing at all
    probe_result: Optional[tuple] = None  # None: contact at the programmed target
    probe_contact: bool = True  # False: G38.2 fails with ALARM:5
    probe_triggered: bool = False  # pin already triggered: G38.2 raises ALARM:4
    settings: dict = field(default_factory=lambda: dict(DEFAULT_SETTINGS))
    speedup: Optional[float] = 1.0  # motion runs this much faster than real; None: instant
    baudrate: Optional[int] = 115200  # the link's byte rate (8N1), both ways; None: unlimited
    planner_blocks: int = 15
    reset_time: float = 0.05  # seconds a soft reset takes before the banner (~0.7 on hardware)
    hold_time: float = 0.05  # seconds a feed hold decelerates (Hold:1) before Hold:0
    realtime_latency: float = 0.0  # how long a realtime byte may wait for the handler's pass
    spindle_delay: float = 4.0  # seconds Door:3 waits for the restored spindle to spin up
    coolant_delay: float = 1.0  # seconds Door:3 waits for the restored coolant
    homing_time: float = 0.0  # seconds a homing cycle takes
    homing_alarm: Optional[int] = None  # a homing cycle fails with this alarm
    require_feed: bool = True  # G1/G2/G3/G38 with no feed rate set yet: error:22
    startup_lines: dict = field(default_factory=lambda: {0: "", 1: ""})
    reset_on_open: bool = False  # a host opening the link restarts the controller (auto-reset)
    power_up_banner: bool = True  # greet when first clocked, as the firmware does at power-up
    mist_coolant: bool = False  # built with mist coolant (M7, 0xA1); the default build is not
    profile: str = "grbl"  # "grblhal": answer as grblHAL does (see HAL_BANNER)
    critical_message_delay: float = 0.0  # from a critical alarm to "[MSG:Reset to continue]"
    critical_reset_window: float = 0.0  # a reset this soon after a critical alarm is dropped

    def __post_init__(self):
        if self.profile not in PROFILES:
            raise ValueError(f"unknown profile {self.profile!r} (known: {', '.join(PROFILES)})")
        if self._hal:  # grblHAL's sizes, unless given
            if self.rx_buffer_size == VirtualGrbl.rx_buffer_size:
                self.rx_buffer_size = HAL_RX_BUFFER_SIZE
            if self.planner_blocks == VirtualGrbl.planner_blocks:
                self.planner_blocks = HAL_PLANNER_BLOCKS
            if self.settings.get(10) == DEFAULT_SETTINGS[10]:
                self.settings[10] = "511"
        self.lines: list[str] = []
        self.realtime: list[int] = []
        self.auditor = WireAuditor()
        self.status_queries = 0
        self.max_waiting_lines = 0  # most complete lines ever waiting for their answer at once
        self.state = "Alarm" if self._homing_enabled() else "Idle"
        self.held = False  # a feed hold (or door) is in force
        self.offsets = {n: [0.0, 0.0, 0.0] for n in OFFSET_NAMES}
        self.tlo = 0.0
        self.prb = ([0.0, 0.0, 0.0], 0)
        self.build_info = ""
        self.feed_override = self.rapid_override = self.spindle_override = 100
        self.spindle_stopped = False  # stopped by the spindle-stop override during a hold
        self.pins = ""
        self._door_open = False  # the door switch (see `door_open`)
        self._door_off = False  # the door has switched spindle and coolant off
        self._restore_until: Optional[float] = None  # Door:3 ends
        self._rt_flags: set = set()  # realtime bytes waiting for the handler's pass
        self._full_report = False  # grblHAL's full report asked for in this pass
        self._rt_due: Optional[float] = None  # the next pass
        self._faults: list[_Fault] = []
        self._lock = threading.RLock()
        self._t: Optional[float] = None  # simulated time reached so far
        self._out: list = []  # reply lines produced at the current time, not yet on the wire
        self._tx: deque = deque()  # (time fully sent, bytes) on their way to the host
        self._tx_free = 0.0  # the outgoing wire is busy until then
        self._wire: deque = deque()  # (arrival time, byte) on their way in
        self._wire_free = 0.0  # the incoming wire is busy until then
        self._write_ends: deque = deque()  # when the last byte of each write arrives
        self._hangups = 0  # link drops requested by faults, not yet taken by the link
        self._partial = bytearray()  # bytes of the line being received
        self._partial_in_ring = 0  # how many of them wait in the receive buffer
        self._pending: deque = deque()  # complete lines in the receive buffer, oldest first
        self._pending_bytes = 0
        self._rx_used = 0
        self._current: Optional[_Exec] = None
        self._planner = Motion(capacity=self.planner_blocks)  # the blocks and the one running
        self._pos = [0.0, 0.0, 0.0]  # machine position at the end of the last completed block
        self._gc_pos = [0.0, 0.0, 0.0]  # where the parser's next move starts
        self._hold_until: Optional[float] = None  # a deceleration ends
        self._hold_kind = ""  # "hold", "door" or "jog_cancel"
        self._hold_in_motion = False
        self._reset_until: Optional[float] = None
        self._reset_alarm = False
        self._halted = False  # a critical alarm waits for a reset
        self._critical_message_at: Optional[float] = None  # "[MSG:Reset to continue]" is due
        self._deaf_until: Optional[float] = None  # resets are dropped until then
        self.dropped_resets = 0  # soft resets that came before that message
        self._wco_counter = self._ovr_counter = 0
        self._reset_modal()

    @property
    def _hal(self) -> bool:
        return self.profile == "grblhal"

    def _reset_modal(self) -> None:
        self.modal = {"motion": "G0", "wcs": "G54", "plane": "G17", "units": "G21",
                      "distance": "G90", "feed_mode": "G94", "spindle": "M5",
                      "coolant": "M9", "tool": 0, "feed": 0.0, "speed": 0.0}
        self.offsets["G92"] = [0.0, 0.0, 0.0]
        self.tlo = 0.0

    # ---- configuration ---------------------------------------------------------------------

    def inject(self, kind: str, selector: Selector, code: int = 0, once: bool = True,
               seconds: Union[float, Callable[[], float]] = 0.0) -> None:
        """Arm a fault for the line(s) `selector` picks: "error" (answer error:code instead of
        executing it), "alarm" (raise ALARM:code, discard the buffer and the planner, enter
        Alarm), "swallow" (execute but never acknowledge), "corrupt_ok" (acknowledge with
        o NUL k), "silence" (from the moment the line arrives, say nothing more: `silent`),
        "drop" (when the line arrives, the link serving the controller hangs up), "delay" (the
        line's answer, and everything sent after it, leaves `seconds` late, as over a link that
        stalls; the controller works on meanwhile; `seconds` may be a function drawing each
        delay)."""
        if kind not in ("error", "alarm", "swallow", "corrupt_ok", "silence", "drop", "delay"):
            raise ValueError(f"unknown fault kind {kind!r}")
        with self._lock:
            self._faults.append(_Fault(kind, selector, code, once, seconds))

    def clear_faults(self) -> None:
        with self._lock:
            self._faults.clear()

    # ---- observation -----------------------------------------------------------------------

    @property
    def overflows(self) -> int:
        """Bytes lost to a full receive buffer (a host that counts characters never causes
        one)."""
        return self.auditor.overflows

    @property
    def rx_used(self) -> int:
        """Bytes held in the receive buffer now (lines not yet taken by the parser)."""
        with self._lock:
            return self._rx_used

    @property
    def planner_used(self) -> int:
        with self._lock:
            return len(self._planner)

    @property
    def check_mode(self) -> bool:
        return self.state == "Check"

    @property
    def mpos(self) -> list:
        """The machine position now (in millimetres). Setting it moves the machine there at
        once (for tests), the parser's position with it."""
        with self._lock:
            return self._planner.position() if self._planner else list(self._pos)

    @mpos.setter
    def mpos(self, value) -> None:
        with self._lock:
            self._pos = [float(v) for v in value]
            self._gc_pos = list(self._pos)

    def summary(self) -> dict:
        """What a serving program reports about a session: lines received, bytes lost to the
        receive buffer, soft resets, the peaks of the buffer, the state and position now."""
        with self._lock:
            a = self.auditor
            return {"state": self.state, "mpos": self.mpos, "lines": len(self.lines),
                    "overflows": a.overflows, "overflow_events": len(a.overflow_events),
                    "resets": len(a.resets), "peak_rx": a.peak_rx,
                    "peak_unanswered": a.peak_unanswered}

    @property
    def moving(self) -> bool:
        """Motion is under way or decelerating into a hold: a reset now loses position. (Once
        a hold or door has stopped the machine, a reset keeps the position.)"""
        return bool(self._planner) and self.state in ("Run", "Jog", "Home") or (
            self._hold_until is not None and self._hold_in_motion) or self.state == "Home"

    @property
    def door_open(self) -> bool:
        """The safety door switch. Opening it acts as 0x84 does; while it stays open a
        stopped door shows `Door:1` and ignores `~`; closing it makes that `Door:0`."""
        return self._door_open

    @door_open.setter
    def door_open(self, value: bool) -> None:
        with self._lock:
            self._door_open = bool(value)
            if self._door_open:
                self._feed_hold("door")
                if self.state == "Door:0":
                    self.state = "Door:1"
            elif self.state == "Door:1":
                self.state = "Door:0"
            self._flush()

    # ---- byte interface ---------------------------------------------------------------------

    def feed(self, data: bytes, now: Optional[float] = None) -> bytes:
        """Take bytes from the host, written at `now`; return the reply bytes that are due by
        then. With a baud rate the bytes arrive one after the other at its pace."""
        with self._lock:
            now = self._clock(now)
            self._advance(now)
            if self.baudrate:
                t = max(now, self._wire_free)
                step = 10.0 / self.baudrate
                for b in bytes(data):
                    t += step
                    self._wire.append((t, b))
                self._wire_free = t
                self._write_ends.append(t)
            else:
                # The bytes of one write arrive together; realtime bytes act where they stand.
                for b in bytes(data):
                    self._receive(b)
            self._advance(now)
            return self._encode(now)

    def tick(self, now: Optional[float] = None) -> bytes:
        """Advance time; return the reply bytes that have become due."""
        with self._lock:
            now = self._clock(now)
            self._advance(now)
            return self._encode(now)

    def next_due(self) -> Optional[float]:
        """When something will next happen without input from the host (None: nothing)."""
        with self._lock:
            times = [t for t in (self._next_event(),
                                 self._wire[0][0] if self._wire else None,
                                 self._tx[0][0] if self._tx else None) if t is not None]
            return min(times) if times else None

    def discard_output(self) -> None:
        """Forget the replies not yet delivered (the link they were meant for is gone)."""
        with self._lock:
            self._out.clear()
            self._tx.clear()

    def take_hangup(self) -> bool:
        """True once for each link drop a "drop" fault asked for (the serving link acts)."""
        with self._lock:
            if self._hangups:
                self._hangups -= 1
                return True
            return False

    def _clock(self, now: Optional[float]) -> float:
        now = time.monotonic() if now is None else now
        if self._t is None:
            self._t = now
            if self.power_up_banner:
                self._greet()
        return max(now, self._t)

    def _flush(self) -> None:
        """Put the replies produced now on the outgoing wire."""
        if not self._out:
            return
        out, self._out = self._out, []
        if self.silent:
            return
        data = b"".join(s.encode("latin-1") + b"\r\n" if isinstance(s, str) else s for s in out)
        # Held back by a "delay" fault: this and everything after it leave late, in order.
        start = max(self._t, self._tx_free)
        if self.baudrate:
            self._tx_free = start + len(data) * 10.0 / self.baudrate
        else:
            self._tx_free = start
        self._tx.append((self._tx_free, data))

    def _encode(self, now: float) -> bytes:
        self._flush()
        out = []
        while self._tx and self._tx[0][0] <= now + _EPS:
            out.append(self._tx.popleft()[1])
        return b"".join(out)

    def _receive(self, b: int) -> None:
        now = self._t
        if self.auditor.resets:
            self.auditor.resets[-1].received.append(b)
        if self._reset_until is not None:  # the firmware is resetting: nothing is taken in
            self.auditor.resets[-1].discarded.append(b)
            if _is_realtime(b):
                self.realtime.append(b)
            return
        if _is_realtime(b):
            self.realtime.append(b)
            self._realtime(b)
            self._flush()
            return
        # A parser with nothing to do reads the bytes as they come: they never wait in the
        # buffer (so even a line longer than the buffer is read, and refused as too long).
        direct = self._current is None and not self._pending and self._reading()
        if not direct and self._rx_used >= self.rx_buffer_size:
            self.auditor.lost(now, len(self.lines))
            return
        if b in (0x0A, 0x0D):
            text = self._partial.decode("latin-1")
            line = _Line(len(self.lines), text, len(self._partial) + 1,
                         self._partial_in_ring + (not direct))
            for fault in self._take_faults(line, ("silence", "drop")):
                if fault.kind == "silence":
                    self.silent = True
                else:
                    self._hangups += 1
            self._partial.clear()
            self._partial_in_ring = 0
            self._pending.append(line)
            self._pending_bytes += line.size
            self.lines.append(text)
            waiting = len(self._pending) + (self._current is not None)
            self.max_waiting_lines = max(self.max_waiting_lines, waiting)
        else:
            self._partial.append(b)
            self._partial_in_ring += not direct
        if not direct:
            self._rx_used += 1
            self.auditor.peak_rx = max(self.auditor.peak_rx, self._rx_used)
        unanswered = self._pending_bytes + len(self._partial) + (
            self._current.line.size if self._current else 0)
        self.auditor.peak_unanswered = max(self.auditor.peak_unanswered, unanswered)

    # ---- time ----------------------------------------------------------------------------------

    def _advance(self, now: float) -> None:
        """Run the controller up to `now`, event by event."""
        while True:
            self._settle()
            nxt = self._next_event()
            if self._wire:
                limit = now if nxt is None else min(now, nxt)
                if self._wire[0][0] <= limit:
                    self._intake(limit)
                    continue
            if nxt is not None and nxt <= now and nxt > self._t:
                self._elapse(nxt)
            elif self._t < now:
                self._elapse(now)
            else:
                return

    def _intake(self, limit: float) -> None:
        """Receive the bytes that have arrived by `limit`, stopping after the first one that
        can act (a line end or a realtime byte) so that it acts at its own time."""
        wire = self._wire
        while wire and wire[0][0] <= limit:
            t, b = wire.popleft()
            if b in (0x0A, 0x0D) or _is_realtime(b):
                if t > self._t:
                    self._elapse(t)
                self._receive(b)
                return
            self._receive(b)

    def _executing(self) -> bool:
        """The planner's head block is being run (not held, not reset, not in alarm)."""
        return (bool(self._planner) and not self.held and self._reset_until is None
                and self.state not in ("Alarm", "Sleep"))

    def _next_event(self) -> Optional[float]:
        if self._reset_until is not None:
            return self._reset_until
        times = [t for t in (self._hold_until, self._restore_until, self._rt_due)
                 if t is not None]
        if self._executing():
            times.append(self._t + self._real_time(self._planner.time_left()))
        cur = self._current
        if cur is not None:
            if cur.ready > self._t:
                times.append(cur.ready)
            elif cur.waiting and cur.waiting[0] == "until":
                times.append(cur.waiting[1])
        return min(times) if times else None

    def _elapse(self, t: float) -> None:
        dt = t - self._t
        if dt > 0 and self._executing():
            self._planner.set_overrides(self.feed_override, self.rapid_override)
            self._planner.advance(math.inf if self.speedup is None else dt * self.speedup)
        elif dt > 0 and self._planner:
            self._planner.halt()  # held, resetting or in alarm: it starts again from rest
        self._t = t

    def _real_time(self, machine_time: float) -> float:
        """How long `machine_time` seconds of motion take at this controller's speed-up."""
        return 0.0 if self.speedup is None else machine_time / self.speedup

    def _settle(self) -> None:
        """Everything that happens at the current time without time passing."""
        while True:
            if self._reset_until is not None:
                if self._t + _EPS < self._reset_until:
                    return
                self._finish_reset()
                continue
            if self._rt_due is not None and self._t + _EPS >= self._rt_due:
                self._realtime_pass()
                continue
            if self._critical_message_at is not None and \
                    self._t + _EPS >= self._critical_message_at:
                self._critical_message_at = None
                self._out.append(_SOFT_LIMIT_ALARM[1])
                continue
            if self._hold_until is not None and self._t + _EPS >= self._hold_until:
                self._hold_complete()
                continue
            if self._restore_until is not None and self._t + _EPS >= self._restore_until:
                self._restore_until = None
                self._resume()
                continue
            if self._executing() and (self._planner.head_done() or self._real_time(
                    self._planner.time_left()) <= _EPS):
                self._pos = list(self._planner.pop().end)
                continue
            if not self._planner and self.state in ("Run", "Jog"):
                self.state = "Idle"
            if self._parse():
                continue
            self._flush()
            return

    # ---- realtime bytes ---------------------------------------------------------------------

    def _realtime(self, b: int) -> None:
        """A realtime byte raises its flag; the handler's next pass acts on it."""
        if self._halted and b != SOFT_RESET:
            return  # waiting for the reset: nothing else is served
        if b == SOFT_RESET and self._deaf_until is not None:
            if self._t + _EPS < self._deaf_until:
                self.dropped_resets += 1
                return
            self._deaf_until = None
        if b == STATUS_QUERY or (b == FULL_STATUS_REPORT and self._hal):
            self.status_queries += 1
            self._full_report = self._full_report or b == FULL_STATUS_REPORT
            b = STATUS_QUERY
        elif b == SOFT_RESET:
            self._begin_reset()
            return
        self._rt_flags.add(b)
        if self._rt_due is None:
            # The pass comes once the rest of the write carrying the byte has arrived.
            ends = self._write_ends
            while ends and ends[0] < self._t - _EPS:
                ends.popleft()
            end = ends[0] if ends else self._t
            self._rt_due = max(end, self._t + self.realtime_latency)

    def _realtime_pass(self) -> None:
        """One pass of the firmware's realtime handler over the flags raised since the last:
        each flag once, in the firmware's order."""
        flags, self._rt_flags, self._rt_due = self._rt_flags, set(), None
        if STATUS_QUERY in flags and self.answer_status:
            # (A plain query calls the plain form, which subclasses may override.)
            self._out.append(self.status_report(full=True) if self._full_report
                             else self.status_report())
        self._full_report = False
        if SAFETY_DOOR in flags:
            self._feed_hold("door")
        if FEED_HOLD in flags:
            self._feed_hold("hold")
        if JOG_CANCEL in flags and self.state == "Jog" and self._hold_until is None:
            self._feed_hold("jog_cancel")
        if CYCLE_START in flags:
            self._cycle_start()
        self.feed_override = self._stepped(self.feed_override, flags, 0x90)
        for b, value in ((0x95, 100), (0x96, 50), (0x97, 25)):
            if b in flags and self.rapid_override != value:
                self.rapid_override = value
                self._ovr_counter = 0  # the next report carries the new values
        self.spindle_override = self._stepped(self.spindle_override, flags, 0x99)
        if 0x9E in flags and self.state.startswith("Hold"):
            self.spindle_stopped = not self.spindle_stopped
            self._ovr_counter = 0
        for b, name in ((0xA0, "M8"), (0xA1, "M7")):
            if name == "M7" and not self.mist_coolant:
                continue  # not in the build: ignored
            if b in flags and self.state not in ("Alarm", "Check"):
                self.modal["coolant"] = "M9" if self.modal["coolant"] == name else name
                self._ovr_counter = 0

    def _stepped(self, value: int, flags: set, reset: int) -> int:
        """A feed or spindle override after one pass: the reset byte first, then the sum of
        the steps raised (+10, -10, +1, -1; each counted once), clamped once."""
        new = 100 if reset in flags else value
        new += sum(d for b, d in zip(range(reset + 1, reset + 5), (10, -10, 1, -1))
                   if b in flags)
        new = min(200, max(10, new))
        if new != value:
            self._ovr_counter = 0
        return new

    def _feed_hold(self, kind: str) -> None:
        if self.state in ("Alarm", "Check", "Sleep", "Home") or self.state.startswith("Door"):
            return
        if kind == "hold" and self.held:
            return
        in_motion = self._executing()
        if self.state == "Jog":
            kind = "jog_cancel" if kind != "door" else kind
        self._hold_kind = kind
        self._hold_in_motion = in_motion
        if kind == "jog_cancel":
            self.held = True  # the jog decelerates, then its blocks are flushed
            self._hold_until = self._t + (self.hold_time if in_motion else 0.0)
            return
        self.held = True
        if kind == "door":
            self._out.append("[MSG:Check Door]")
            if in_motion:
                self.state = "Door:2"
            else:
                self._door_stopped()
        else:
            self.state = "Hold:1" if in_motion else "Hold:0"
        self._hold_until = self._t + self.hold_time if in_motion else None

    def _door_stopped(self) -> None:
        """The door hold has stopped the machine: spindle and coolant go off."""
        self.state = "Door:1" if self._door_open else "Door:0"
        self._door_off = True
        self._ovr_counter = 0

    def _hold_complete(self) -> None:
        self._hold_until = None
        if self._hold_kind == "jog_cancel":
            # The jog's remaining motion is dropped where the machine stands.
            self._pos = self.mpos
            self._gc_pos = list(self._pos)
            self._planner.clear()
            self.held = False
            self.state = "Idle"
        elif self._hold_kind == "door":
            self._door_stopped()
        else:
            self.state = "Hold:0"

    def _cycle_start(self) -> None:
        # Acted on only once a hold is complete (during the deceleration it is ignored), and
        # after a door only once the door is closed and the machine is not already restoring.
        if not self.held or self._hold_until is not None or self._hold_kind == "jog_cancel":
            return
        if self.state in ("Door:1", "Door:3"):
            return
        if self.state == "Door:0":
            self._door_off = False  # spindle and coolant come back on first
            self._ovr_counter = 0
            laser = self.settings.get(32, "0") == "1"
            delay = (self.spindle_delay if self.modal["spindle"] != "M5" and not laser else 0.0)
            delay += self.coolant_delay if self.modal["coolant"] != "M9" else 0.0
            if delay > 0:
                self.state = "Door:3"
                self._restore_until = self._t + delay
                return
        if self.spindle_stopped and self.modal["spindle"] != "M5":
            self._out.append("[MSG:Restoring spindle]")
            self._ovr_counter = 0
        self._resume()

    def _resume(self) -> None:
        self.held = False
        self._hold_in_motion = False
        self.spindle_stopped = False  # the spindle restarts with the motion
        self.state = "Run" if self._planner else "Idle"

    def _reading(self) -> bool:
        """The parser reads lines: not while asleep, from the moment a door opens, nor once a
        feed hold is complete (it still reads while the hold decelerates, and during a jog
        cancel)."""
        if self.state == "Sleep" or not self.held:
            return self.state != "Sleep"
        return self._hold_kind == "jog_cancel" or (
            self._hold_kind == "hold" and self._hold_until is not None)

    # ---- reset --------------------------------------------------------------------------------

    def _begin_reset(self, alarm_if_moving: bool = True) -> None:
        self._critical_message_at = self._deaf_until = None
        if self._halted:  # the line that raised the critical alarm is answered now
            self._halted = False
            self._out.append("ok")
        moving = alarm_if_moving and self.moving
        self.auditor.resets.append(ResetRecord(self._t, moving))
        self._rt_flags, self._rt_due = set(), None  # the reset comes first; the rest is lost
        if moving:
            self._out.append("ALARM:3")
            self.state = "Alarm"
        if self._current is not None:
            # The line in progress is cut short and returns to the parser, which answers it
            # before the controller goes down: the one acknowledgement a reset sends.
            self._out.append("ok")
        self._reset_alarm = self.state == "Alarm"
        self._discard()
        self._reset_until = self._t + self.reset_time
        if self.reset_time <= 0:
            self._finish_reset()

    def soft_reset(self, now: Optional[float] = None) -> bytes:
        """Reset at `now`, as a 0x18 would; return the reply bytes due at once."""
        with self._lock:
            now = self._clock(now)
            self._advance(now)
            self._begin_reset()
            self._advance(now)
            return self._encode(now)

    def host_opened(self, now: Optional[float] = None) -> bytes:
        """A host has opened the link (called by the serving link). With `reset_on_open` the
        controller restarts as at power-up; returns the reply bytes due at once."""
        with self._lock:
            now = self._clock(now)
            self._advance(now)
            if self.reset_on_open:
                self._power_up()
            self._advance(now)
            return self._encode(now)

    def _power_up(self) -> None:
        """A hard restart: no alarm, no answer to anything, nothing it was sending goes out."""
        self.auditor.resets.append(ResetRecord(self._t, False))
        self._out.clear()
        self._tx.clear()
        self._tx_free = self._t
        self._discard()
        self._pos = [0.0, 0.0, 0.0]
        self._gc_pos = [0.0, 0.0, 0.0]
        self.state = "Alarm" if self._homing_enabled() else "Idle"
        self._reset_alarm = self.state == "Alarm"
        self._reset_until = self._t + self.reset_time
        if self.reset_time <= 0:
            self._finish_reset()

    def _discard(self) -> None:
        """Drop everything received and planned; none of it is answered."""
        if self._current is not None:
            try:
                self._current.program.close()
            except ValueError:
                pass  # the line raising the alarm is running: it ends by itself
            self._current = None
        self._pending.clear()
        self._pending_bytes = 0
        self._partial.clear()
        self._partial_in_ring = 0
        self._rx_used = 0
        self._pos = self.mpos
        self._gc_pos = list(self._pos)
        self._planner.clear()
        self._hold_until = None
        self.held = False
        self._hold_in_motion = False
        self._restore_until = None
        self._door_off = False

    def _finish_reset(self) -> None:
        self._reset_until = None
        self._discard()
        self._reset_modal()
        self._wco_counter = self._ovr_counter = 0
        self.feed_override = self.rapid_override = self.spindle_override = 100
        self.spindle_stopped = False
        if self._reset_alarm or self.state in ("Alarm", "Sleep"):
            self.state = "Alarm"
        else:
            self.state = "Idle"
        self._greet()

    def _greet(self) -> None:
        """The banner, then the unlock request in Alarm or else the stored startup lines."""
        self._out += ["", HAL_BANNER if self._hal else BANNER]
        if self.state == "Alarm":
            self._out.append(UNLOCK_MESSAGE)
        else:
            self._run_startup_lines()

    def _run_startup_lines(self) -> None:
        for n in sorted(self.startup_lines):
            text = self.startup_lines[n]
            if text:
                status = self._immediate(text)
                self._out.append(f">{text}:{status}")

    def _immediate(self, text: str) -> str:
        """Run a stored line at once (its motion is planned without waiting): its status."""
        program = self._gcode(text)
        try:
            while True:
                next(program)
        except StopIteration as stop:
            return stop.value[-1]
        except _Error as err:
            return f"error:{err.code}"
        except _SoftLimit:  # a stored move beyond travel: the critical alarm, then nothing
            self._out += self._halt_for_reset()
            return "ok"

    # ---- status ------------------------------------------------------------------------------

    def _inches(self) -> bool:
        return self.settings.get(13, "0") == "1"

    def _coords(self, values) -> str:
        """Positions and offsets as reported: millimetres with 3 decimals, or inches with 4
        (`$13=1`)."""
        if self._inches():
            return ",".join(_fixed(v / 25.4, 4) for v in values)
        return ",".join(_fixed(v, 3) for v in values)

    def _rate_text(self, rate: float) -> str:
        """A feed rate as reported: mm/min whole, or inches/min with one decimal (`$13=1`)."""
        return _fixed(rate / 25.4, 1) if self._inches() else _fixed(rate, 0)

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
            parts.append(f"FS:{self._rate_text(rate)},{_fixed(speed, 0)}")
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

    # ---- the line parser ---------------------------------------------------------------------

    def _parse(self) -> bool:
        """Take the next line from the receive buffer or move the current one on. True when
        something changed."""
        if self._halted:
            return False
        cur = self._current
        if not self._reading():
            return False  # the line taken waits too, until the machine resumes
        if cur is None:
            if not self._pending and self._partial_in_ring:
                # Free again: the parser reads the start of the next line out of the buffer.
                self._rx_used -= self._partial_in_ring
                self._partial_in_ring = 0
            if not self._pending:
                return False
            line = self._pending.popleft()
            self._rx_used -= line.in_ring
            self._pending_bytes -= line.size
            self._current = _Exec(line, self._line_program(line), self._t + self.service_time)
            return True
        if cur.ready > self._t + _EPS:
            return False
        if cur.waiting is not None and not self._satisfied(cur.waiting):
            return False
        try:
            cur.waiting = next(cur.program)
            return True
        except StopIteration as stop:
            self._current = None
            replies, after = stop.value
            for fault in self._take_faults(cur.line, ("delay",)):
                # The answer is late on the wire (a link that stalls): it and everything sent
                # after it, status reports included, arrive `seconds` later, in order.
                self._flush()
                delay = fault.seconds() if callable(fault.seconds) else fault.seconds
                self._tx_free = max(self._tx_free, self._t + delay)
            self._out += replies
            if after is not None:
                after()
            return True

    def _satisfied(self, waiting: tuple) -> bool:
        what = waiting[0]
        if what == "sync":  # the planner has run empty
            return not self._planner
        if what == "room":
            return len(self._planner) < self.planner_blocks
        if what == "resume":  # a program pause ends with a cycle start
            return not self.held
        return self._t + _EPS >= waiting[1]  # "until"

    def _take_faults(self, line: _Line, kinds: tuple) -> list:
        found = [f for f in self._faults if f.kind in kinds and f.matches(line.number, line.text)]
        for f in found:
            if f.once:
                self._faults.remove(f)
        return found

    def _take_fault(self, line: _Line, kinds: tuple) -> Optional[_Fault]:
        found = self._take_faults(line, kinds)
        return found[0] if found else None

    def _line_program(self, line: _Line):
        """The whole life of one line: its execution, then its reply lines and what follows."""
        fault = self._take_fault(line, ("error", "alarm"))
        if fault is not None and fault.kind == "error":
            return [f"error:{fault.code}"], None
        if fault is not None:
            return [f"ALARM:{fault.code}"], lambda: self._alarm_now()
        after = []
        try:
            replies = yield from self._execute(line.text, after)
        except _Error as err:
            replies = [f"error:{err.code}"]
        except _SoftLimit:
            return self._halt_for_reset(), None
        fault = self._take_fault(line, ("swallow", "corrupt_ok"))
        if fault is not None and replies and replies[-1] == "ok":
            replies = replies[:-1] if fault.kind == "swallow" else replies[:-1] + [b"o\x00k\r\n"]
        return replies, (after[0] if after else None)

    def _halt_for_reset(self) -> list:
        """A critical alarm: motion stops where it is and the controller does nothing more,
        not even a status report, until a soft reset; the line that raised it is answered
        then, before the banner. Returns the lines said now."""
        self._pos = self.mpos
        self._gc_pos = list(self._pos)
        self._planner.clear()
        self.state = "Alarm"
        self._halted = True
        if self._t is not None:
            self._deaf_until = self._t + max(self.critical_message_delay,
                                             self.critical_reset_window)
        if self.critical_message_delay > 0 and self._t is not None:
            self._critical_message_at = self._t + self.critical_message_delay
            return _SOFT_LIMIT_ALARM[:1]
        return list(_SOFT_LIMIT_ALARM)

    def _soft_limit_check(self, target: list) -> None:
        if self.settings.get(20, "0") == "1" and not self._within_travel(target):
            raise _SoftLimit()

    def _within_travel(self, target: list) -> bool:
        """Machine space runs from minus the maximum travel (`$130`-`$132`) to zero."""
        return all(-float(self.settings.get(130 + i, "200")) - _EPS <= v <= _EPS
                   for i, v in enumerate(target))

    def _alarm_now(self) -> None:
        """An alarm raised by a line: motion stops, everything queued is dropped."""
        self._discard()
        self.state = "Alarm"

    def execute(self, raw: str) -> list:
        """Run one complete line at once, ignoring any wait; return its reply lines, the
        acknowledgement last (for tests of the parser)."""
        with self._lock:
            after: list = []
            program = self._execute(raw, after)
            try:
                while True:
                    next(program)
            except StopIteration as stop:
                replies = stop.value
            except _Error as err:
                replies = [f"error:{err.code}"]
            except _SoftLimit:
                replies = self._halt_for_reset()
            for f in after:
                f()
            return [s + "\r\n" if isinstance(s, str) else s for s in replies]

    def _execute(self, raw: str, after: list):
        text, overflow = strip_line(raw)
        if overflow:
            return ["error:11"]
        if not text:
            return ["ok"]
        if text.startswith("$"):
            return (yield from self._system(text, after))
        if self.state in ("Alarm", "Jog"):
            return ["error:9"]
        replies = yield from self._gcode(text)
        return replies

    # ---- "$" commands ------------------------------------------------------------------------

    def _system(self, text: str, after: list):
        state = self.state
        idle_or_alarm = state in ("Idle", "Alarm")
        if text == "$":
            return [HELP_LINE, "ok"]
        if text.startswith("$J"):
            if state not in ("Idle", "Jog"):
                raise _Error(8)
            if not text.startswith("$J="):
                raise _Error(3)
            return (yield from self._gcode(text[3:], jog=True))
        if text[1] in "$GCX":  # reports and switches that every state accepts
            if len(text) > 2:
                raise _Error(3)
            return self._status_command(text, after)
        if not idle_or_alarm:
            raise _Error(8)  # slow reports and stored data: only when nothing moves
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
                raise _Error(3)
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
                raise _Error(8)
            n = int(m.group(1))
            if n not in (0, 1):
                raise _Error(3)
            yield from self._gcode(m.group(2))  # the line runs once to prove it is valid
            self.startup_lines[n] = m.group(2)
            return ["ok"]
        m = re.fullmatch(r"\$(\d+)=(.*)", text)
        if m:
            return self._store_setting(int(m.group(1)), m.group(2))
        if text[1] not in "0123456789.-+JHSIRN":
            raise _Error(2)  # read as a setting number, and there is none
        raise _Error(3)

    def _status_command(self, text: str, after: list) -> list:
        if text == "$$":
            if self.state == "Run" or self.state.startswith("Hold"):
                raise _Error(8)  # takes too long to print during a cycle
            return [f"${k}={v}" for k, v in sorted(self.settings.items())] + ["ok"]
        if text == "$G":
            m = self.modal
            return [f"[GC:{m['motion']} {m['wcs']} {m['plane']} {m['units']} {m['distance']} "
                    f"{m['feed_mode']} {m['spindle']} {m['coolant']} T{m['tool']} "
                    f"F{self._rate_text(m['feed'])} S{_fixed(m['speed'], 0)}]", "ok"]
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
            raise _Error(8)
        self.state = "Check"
        return ["[MSG:Enabled]", "ok"]

    def _store_setting(self, key: int, value: str) -> list:
        m = _NUMBER.fullmatch(value)
        if not m:
            raise _Error(2)
        v = float(value)
        if v < 0:
            raise _Error(4)
        if key not in DEFAULT_SETTINGS:
            raise _Error(3)
        if key == 0 and v < 3:
            raise _Error(6)
        if key == 20 and v and not self._homing_enabled():
            raise _Error(10)  # soft limits need homing
        if key == 22 and not v:
            self.settings[20] = "0"  # no homing, no soft limits
        self.settings[key] = str(int(v)) if key in _INTEGER_SETTINGS else _fmt(v)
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
            raise _Error(5)
        axes = text[2:]
        if axes and (len(axes) != 1 or axes not in "XYZ"):
            raise _Error(3)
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

    # ---- G-code -------------------------------------------------------------------------------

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
                raise _Error(1)
            num = _NUMBER.match(text, i + 1)
            if not num:
                raise _Error(2)
            value = float(num.group())
            i = num.end()
            if letter == "G":
                g_codes.append(round(value * 10))
            elif letter == "M":
                if value != int(value):
                    raise _Error(23)
                m_codes.append(int(value))
            elif letter in "FIJKLNPRSTXYZ":
                if letter in words:
                    raise _Error(25)
                if value < 0 and letter in "FNPST":
                    raise _Error(4)
                words[letter] = value
            else:
                raise _Error(20)
        if jog:
            return (yield from self._jog(g_codes, m_codes, words))

        groups: dict = {}
        axis_command = False
        for code in g_codes:
            group = _G_GROUPS.get(code)
            if group is None:
                # A decimal the firmware does not know: unsupported where the whole number has
                # decimal variants (G28.1, G38.2, G91.1...), otherwise not an integer.
                raise _Error(20 if code % 10 == 0 or code // 10 in _DECIMAL_FAMILIES else 23)
            if code in _AXIS_COMMANDS:  # two commands that would both use the axis words
                if axis_command:
                    raise _Error(24)
                axis_command = True
            if group in groups:
                raise _Error(21)
            groups[group] = code
        for code in m_codes:
            group = _M_GROUPS.get(code)
            if group is None or (code == 7 and not self.mist_coolant):
                raise _Error(20)
            if group in groups:
                raise _Error(21)
            groups[group] = code
        if "N" in words and words["N"] > 9999999:
            raise _Error(27)
        if "T" in words and words["T"] > 255:
            raise _Error(38)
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
                raise _Error(28)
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
                    raise _Error(37)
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
                raise _Error(26)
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
                    raise _Error(26)
            if mode.startswith("G38") and motion is not None:
                raise _Error(26)
            # A feed motion word without axis words still wants a feed rate.
            if motion in (10, 20, 30) and (m["feed"] <= 0 and self.require_feed or
                                           m["feed_mode"] == "G93" and "F" not in words):
                raise _Error(22)
            reply = self._unused(words, used)
            return (yield from self._program_end(groups, check)) + reply
        if mode == "G80":
            raise _Error(31)
        if nonmodal == 530 and mode not in ("G0", "G1"):
            raise _Error(30)
        target = self._target(axes, unit, relative, machine=nonmodal == 530)
        if mode in ("G1", "G2", "G3") or mode.startswith("G38"):
            if m["feed_mode"] == "G93" and "F" not in words:
                raise _Error(22)  # inverse time wants its F on every move
            if m["feed"] <= 0 and m["feed_mode"] == "G94" and self.require_feed:
                raise _Error(22)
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
            raise _Error(36)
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
            raise _Error(28)
        used |= {"L", "P"}
        l_word, p_word = words["L"], words["P"]
        if l_word not in (2, 20):
            raise _Error(20)
        if p_word != int(p_word) or p_word > 6:
            raise _Error(29)
        if not axes:
            raise _Error(26)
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
                raise _Error(33)
            r = words["R"] * unit
            h2 = 4 * r * r - x * x - y * y
            if h2 < 0:
                raise _Error(34)  # no circle of that radius reaches the target
            h = -math.sqrt(h2) / math.hypot(x, y)
            if not clockwise:
                h = -h
            if r < 0:
                h, r = -h, -r
            ci, cj = 0.5 * (x - y * h), 0.5 * (y + x * h)
        else:
            names = "IJK"
            ia, ib = names[a], names[b]
            if ia not in words and ib not in words:
                raise _Error(35 if not offsets else 36)
            ci, cj = words.get(ia, 0.0) * unit, words.get(ib, 0.0) * unit
            r = math.hypot(ci, cj)
            r_end = math.hypot(x - ci, y - cj)
            if abs(r - r_end) > 0.005 and (abs(r - r_end) > 0.5 or abs(r - r_end) > 0.001 * r):
                raise _Error(33)
        center = (start[a] + ci, start[b] + cj)
        return arc_chords(start, target, center, clockwise, plane,
                          float(self.settings.get(12, "0.002")))

    def _jog(self, g_codes: list, m_codes: list, words: dict):
        # The firmware's order: a feed rate first, then the commands a jog may carry (units,
        # distance mode, G53), then words it does not use.
        if "F" not in words:
            raise _Error(22)
        if m_codes or any(c not in (200, 210, 530, 900, 910) for c in g_codes):
            raise _Error(16)
        if any(k not in "FNXYZ" for k in words):
            raise _Error(36)
        axes = {"XYZ".index(k): v for k, v in words.items() if k in "XYZ"}
        if not axes:
            return ["ok"]  # nothing to move
        inches = 200 in g_codes or (210 not in g_codes and self.modal["units"] == "G20")
        units = 25.4 if inches else 1.0
        relative = 910 in g_codes or (900 not in g_codes and self.modal["distance"] == "G91")
        target = self._target(axes, units, relative, machine=530 in g_codes)
        if self.settings.get(20, "0") == "1" and not self._within_travel(target):
            raise _Error(15)  # a jog beyond travel is refused, nothing moves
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
