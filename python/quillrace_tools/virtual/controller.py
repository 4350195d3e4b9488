"""The virtual controller's core: `VirtualGrbl`, its bytes in and out at the link's pace, the
receive buffer and the line parser that takes one line at a time, the clock that runs its
planner, the realtime handler (status, holds, door, overrides), resets and power-up, and the
faults where they act. What it models is told in the package's description
(`quillrace_tools.virtual`); the G-code interpreter, the reports and `$` commands, the profiles,
the wire records and the fault list live in the modules beside this one.
"""

from __future__ import annotations

import math
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Iterator, Optional

from ..gcode_line import strip_line
from ..planner import Motion
from .faults import Fault, FaultInjection
from .interpreter import EPS, GcodeInterpreter, LineError, SoftLimit
from .profiles import (BANNER, DEFAULT_SETTINGS, FULL_STATUS_REPORT, HAL_BANNER,
                       HAL_PLANNER_BLOCKS, HAL_RX_BUFFER_SIZE, OFFSET_NAMES, PROFILES,
                       UNLOCK_MESSAGE)
from .status import StatusCommands
from .wire import (CYCLE_START, FEED_HOLD, JOG_CANCEL, SAFETY_DOOR, SOFT_RESET, STATUS_QUERY,
                   Line, ResetRecord, WireAuditor, is_realtime)


class _Exec:
    """The line the parser has taken: a generator that yields what it waits for and returns
    its reply lines (the answer last)."""

    def __init__(self, line: Line, program: Iterator, ready: float):
        self.line, self.program, self.ready = line, program, ready
        self.waiting: Optional[tuple] = None


_SOFT_LIMIT_ALARM = ["ALARM:2", "[MSG:Reset to continue]"]


@dataclass
class VirtualGrbl(FaultInjection, StatusCommands, GcodeInterpreter):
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
        self._faults: list[Fault] = []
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
        while self._tx and self._tx[0][0] <= now + EPS:
            out.append(self._tx.popleft()[1])
        return b"".join(out)

    def _receive(self, b: int) -> None:
        now = self._t
        if self.auditor.resets:
            self.auditor.resets[-1].received.append(b)
        if self._reset_until is not None:  # the firmware is resetting: nothing is taken in
            self.auditor.resets[-1].discarded.append(b)
            if is_realtime(b):
                self.realtime.append(b)
            return
        if is_realtime(b):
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
            line = Line(len(self.lines), text, len(self._partial) + 1,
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
            if b in (0x0A, 0x0D) or is_realtime(b):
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
                if self._t + EPS < self._reset_until:
                    return
                self._finish_reset()
                continue
            if self._rt_due is not None and self._t + EPS >= self._rt_due:
                self._realtime_pass()
                continue
            if self._critical_message_at is not None and \
                    self._t + EPS >= self._critical_message_at:
                self._critical_message_at = None
                self._out.append(_SOFT_LIMIT_ALARM[1])
                continue
            if self._hold_until is not None and self._t + EPS >= self._hold_until:
                self._hold_complete()
                continue
            if self._restore_until is not None and self._t + EPS >= self._restore_until:
                self._restore_until = None
                self._resume()
                continue
            if self._executing() and (self._planner.head_done() or self._real_time(
                    self._planner.time_left()) <= EPS):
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
            if self._t + EPS < self._deaf_until:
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
            while ends and ends[0] < self._t - EPS:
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
        except LineError as err:
            return f"error:{err.code}"
        except SoftLimit:  # a stored move beyond travel: the critical alarm, then nothing
            self._out += self._halt_for_reset()
            return "ok"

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
        if cur.ready > self._t + EPS:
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
        return self._t + EPS >= waiting[1]  # "until"

    def _line_program(self, line: Line):
        """The whole life of one line: its execution, then its reply lines and what follows."""
        fault = self._take_fault(line, ("error", "alarm"))
        if fault is not None and fault.kind == "error":
            return [f"error:{fault.code}"], None
        if fault is not None:
            return [f"ALARM:{fault.code}"], lambda: self._alarm_now()
        after = []
        try:
            replies = yield from self._execute(line.text, after)
        except LineError as err:
            replies = [f"error:{err.code}"]
        except SoftLimit:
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
            except LineError as err:
                replies = [f"error:{err.code}"]
            except SoftLimit:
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
