"""A GRBL 1.1 controller played in software, for the tests.

`GrblEmulator` is the device: bytes from the host go in through `feed()`, reply bytes come out of
`feed()` and `tick()`. It knows nothing about how the bytes travel, so the same core can sit
behind the in-memory `MockTransport` (see `MockPump`), a pseudo-terminal or a TCP socket.

What it models, as a real controller does on the wire:
- a receive buffer of `rx_buffer_size` (128) bytes; a line occupies it from its first byte until
  it has been answered. Bytes that arrive while it is full are lost and counted in `overflows`
  (a host that counts characters correctly never causes one);
- LF and CR both end a line; every line, an empty one included, earns exactly one `ok` or
  `error:N`, in order;
- the realtime bytes `?`, `!`, `~`, 0x18 and everything from 0x80 up are taken out of the stream
  wherever they appear and never occupy the buffer;
- a configurable service time per line (the line stays in the buffer until it is answered);
- answers to `?`, `$I`, `$$`, `$N=v`, `$#`, `$G`, `$X`, `$H`, `$C`, `$J=`, probing with G38.2,
  feed hold and resume, soft reset;
- fault injection: an error or an alarm on a chosen line, swallowed acknowledgements, total
  silence, status queries left unanswered, NUL-corrupted acknowledgements.

Lines are numbered from 0 in the order they are completed (empty lines included); `lines` holds
their texts, `realtime` the realtime bytes received.
"""

from __future__ import annotations

import re
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional, Union

STATUS_QUERY = 0x3F  # ?
FEED_HOLD = 0x21  # !
CYCLE_START = 0x7E  # ~
SOFT_RESET = 0x18

BANNER = "Grbl 1.1h ['$' for help]"
VERSION_LINE = "[VER:1.1h.20190830:]"

DEFAULT_SETTINGS = {
    0: "10", 1: "25", 2: "0", 3: "0", 4: "0", 5: "0", 6: "0", 10: "1", 11: "0.010",
    12: "0.002", 13: "0", 20: "0", 21: "0", 22: "0", 23: "0", 24: "25.000", 25: "500.000",
    26: "250", 27: "1.000", 30: "1000", 31: "0", 32: "0", 100: "250.000", 101: "250.000",
    102: "250.000", 110: "500.000", 111: "500.000", 112: "500.000", 120: "10.000",
    121: "10.000", 122: "10.000", 130: "200.000", 131: "200.000", 132: "200.000",
}

OFFSET_NAMES = ["G54", "G55", "G56", "G57", "G58", "G59", "G28", "G30", "G92"]
WCS_NAMES = OFFSET_NAMES[:6]

# A line selector for fault injection: a line number, the exact line text, or a predicate.
Selector = Union[int, str, Callable[[int, str], bool]]

_WORD = re.compile(r"([A-Z])([-+]?(?:\d+\.?\d*|\.\d+))")


def _fmt(v: float) -> str:
    return f"{v:.3f}"


@dataclass
class _Fault:
    kind: str  # "error", "alarm", "swallow", "corrupt_ok"
    selector: Selector
    code: int = 0
    once: bool = True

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
    text: str
    size: int  # bytes held in the receive buffer, terminator included
    arrival: float = 0.0
    due: Optional[float] = None  # when its answer goes out; set when servicing starts


@dataclass
class GrblEmulator:
    rx_buffer_size: int = 128
    service_time: float = 0.0  # seconds each line takes before it is answered
    report_opt: bool = True  # "$I" includes the [OPT:...] line
    answer_status: bool = True  # answer "?" with a status report
    silent: bool = False  # say nothing at all
    probe_result: Optional[tuple] = None  # None: contact at the programmed target
    probe_contact: bool = True  # False: G38.2 fails with ALARM:5
    probe_triggered: bool = False  # pin already triggered: G38.2 raises ALARM:4
    settings: dict = field(default_factory=lambda: dict(DEFAULT_SETTINGS))

    def __post_init__(self):
        self.lines: list[str] = []
        self.realtime: list[int] = []
        self.overflows = 0  # bytes lost to a full receive buffer
        self.status_queries = 0
        self.max_waiting_lines = 0  # most complete lines ever waiting for their answer at once
        self.state = "Idle"
        self.held = False
        self.check_mode = False
        self.mpos = [0.0, 0.0, 0.0]
        self.offsets = {n: [0.0, 0.0, 0.0] for n in OFFSET_NAMES}
        self.tlo = 0.0
        self.prb = ([0.0, 0.0, 0.0], 0)
        self.modal = {"motion": "G0", "wcs": "G54", "plane": "G17", "units": "G21",
                      "distance": "G90", "feed_mode": "G94", "spindle": "M5",
                      "coolant": "M9", "tool": 0, "feed": 0.0, "speed": 0.0}
        self._partial = bytearray()  # bytes of the line being received
        self._queue: list[_Line] = []  # complete lines, oldest first, not yet answered
        self._faults: list[_Fault] = []
        self._reports = 0
        self._now = 0.0
        self._last_done = 0.0  # when the previous line's service ended
        self._lock = threading.RLock()

    # ---- configuration ---------------------------------------------------------------------

    def inject(self, kind: str, selector: Selector, code: int = 0, once: bool = True) -> None:
        """Arm a fault for the line(s) `selector` picks: "error" (answer error:code instead of
        ok), "alarm" (raise ALARM:code, discard the buffer, enter Alarm), "swallow" (execute but
        never acknowledge), "corrupt_ok" (acknowledge with o NUL k)."""
        assert kind in ("error", "alarm", "swallow", "corrupt_ok")
        with self._lock:
            self._faults.append(_Fault(kind, selector, code, once))

    def clear_faults(self) -> None:
        with self._lock:
            self._faults.clear()

    @property
    def rx_used(self) -> int:
        """Bytes currently held in the receive buffer."""
        with self._lock:
            return len(self._partial) + sum(line.size for line in self._queue)

    # ---- byte interface ---------------------------------------------------------------------

    def feed(self, data: bytes, now: Optional[float] = None) -> bytes:
        """Take bytes from the host; return the reply bytes that are due by `now`."""
        with self._lock:
            self._now = time.monotonic() if now is None else now
            out: list[str] = []
            for b in bytes(data):
                if b in (STATUS_QUERY, FEED_HOLD, CYCLE_START, SOFT_RESET) or b >= 0x80:
                    self.realtime.append(b)
                    out.extend(self._realtime(b))
                    continue
                if self.rx_used >= self.rx_buffer_size:
                    self.overflows += 1
                    continue
                if b in (0x0A, 0x0D):
                    text = self._partial.decode("latin-1")
                    size = len(self._partial) + 1
                    self._partial.clear()
                    self._queue.append(_Line(len(self.lines), text, size, self._now))
                    self.lines.append(text)
                    self.max_waiting_lines = max(self.max_waiting_lines, len(self._queue))
                else:
                    self._partial.append(b)
            out.extend(self._service())
            return self._encode(out)

    def tick(self, now: Optional[float] = None) -> bytes:
        """Advance time; return the reply bytes that have become due."""
        with self._lock:
            self._now = time.monotonic() if now is None else now
            return self._encode(self._service())

    def next_due(self) -> Optional[float]:
        with self._lock:
            return self._queue[0].due if self._queue else None

    def _encode(self, out: list[str]) -> bytes:
        if self.silent:
            return b""
        return b"".join(s.encode("latin-1") if isinstance(s, str) else s for s in out)

    @staticmethod
    def _ln(text: str) -> str:
        return text + "\r\n"

    # ---- realtime bytes ---------------------------------------------------------------------

    def _realtime(self, b: int) -> list:
        if b == STATUS_QUERY:
            self.status_queries += 1
            return [self._ln(self.status_report())] if self.answer_status else []
        if b == FEED_HOLD:
            if self.state in ("Idle", "Run", "Jog"):
                self.held = True
                self.state = "Hold:0"
            return []
        if b == CYCLE_START:
            if self.held:
                self.held = False
                self.state = "Run" if self._queue else "Idle"
                self._last_done = self._now
                if self._queue:
                    self._queue[0].due = None  # restart the interrupted line's service
            return []
        if b == SOFT_RESET:
            return self.soft_reset()
        return []

    def soft_reset(self) -> list:
        """Discard the buffer (nothing of it is acknowledged) and greet again."""
        moving = bool(self._queue) and self.state not in ("Idle", "Alarm", "Check")
        moving = moving or self.state.startswith("Hold") or self.state in ("Jog", "Home")
        self._queue.clear()
        self._partial.clear()
        self.held = False
        out = []
        if moving:
            out += [self._ln("ALARM:3")]
            self.state = "Alarm"
        out += [self._ln(""), self._ln(BANNER)]
        if self.state == "Alarm" or self.settings.get(22, "0") != "0":
            self.state = "Alarm"
            out.append(self._ln("[MSG:'$H'|'$X' to unlock]"))
        return out

    def status_report(self) -> str:
        inches = self.settings.get(13, "0") == "1"
        scale = (1 / 25.4) if inches else 1.0
        mask = int(float(self.settings.get(10, "1")))
        wco = self.offsets[self.modal["wcs"]]
        if mask & 1:
            pos = "MPos:" + ",".join(_fmt(v * scale) for v in self.mpos)
        else:
            pos = "WPos:" + ",".join(_fmt((m - o) * scale) for m, o in zip(self.mpos, wco))
        parts = [self.state, pos]
        if mask & 2:
            parts.append(f"Bf:15,{self.rx_buffer_size - self.rx_used}")
        parts.append(f"FS:{int(self.modal['feed'])},{int(self.modal['speed'])}")
        if self.probe_triggered:
            parts.append("Pn:P")
        if self._reports % 10 == 0:
            parts.append("WCO:" + ",".join(_fmt(v * scale) for v in wco))
        elif self._reports % 10 == 1:
            parts.append("Ov:100,100,100")
        self._reports += 1
        return "<" + "|".join(parts) + ">"

    # ---- line service -----------------------------------------------------------------------

    def _service(self) -> list:
        out: list = []
        while self._queue and not self.held:
            head = self._queue[0]
            if head.due is None:
                head.due = max(self._last_done, head.arrival) + self.service_time
                if self.service_time > 0 and self.state == "Idle" and _is_motion(head.text):
                    self.state = "Jog" if head.text.strip().upper().startswith("$J=") else "Run"
            if head.due > self._now:
                break
            self._queue.pop(0)
            self._last_done = head.due
            out.extend(self._answer(head))
        if not self._queue and self.state in ("Run", "Jog", "Home"):
            self.state = "Idle"
        return out

    def _take_fault(self, number: int, text: str) -> Optional[_Fault]:
        for f in self._faults:
            if f.matches(number, text):
                if f.once:
                    self._faults.remove(f)
                return f
        return None

    def _answer(self, line: _Line) -> list:
        fault = self._take_fault(line.number, line.text)
        if fault and fault.kind == "error":
            return [self._ln(f"error:{fault.code}")]
        if fault and fault.kind == "alarm":
            self._queue.clear()
            self._partial.clear()
            self.state = "Alarm"
            return [self._ln(f"ALARM:{fault.code}")]
        out = self.execute(line.text)
        if fault and fault.kind == "swallow":
            return out[:-1] if out and out[-1] == self._ln("ok") else out
        if fault and fault.kind == "corrupt_ok" and out and out[-1] == self._ln("ok"):
            out[-1] = b"o\x00k\r\n"
        return out

    # ---- commands ---------------------------------------------------------------------------

    def execute(self, raw: str) -> list:
        """Run one complete line; return its reply lines, the acknowledgement last."""
        ok = self._ln("ok")
        text = raw.strip().replace(" ", "").upper()
        if not text:
            return [ok]
        if text.startswith("$"):
            return self._system(text)
        if self.state == "Alarm":
            return [self._ln("error:9")]
        text = re.sub(r"\(.*?\)", "", text).split(";", 1)[0]
        if not text:
            return [ok]
        words = _WORD.findall(text)
        if "".join(a + b for a, b in words) != text:
            return [self._ln("error:2")]
        return self._gcode(words)

    def _system(self, text: str) -> list:
        ok = self._ln("ok")
        if text == "$I":
            out = [self._ln(VERSION_LINE)]
            if self.report_opt:
                out.append(self._ln(f"[OPT:V,15,{self.rx_buffer_size}]"))
            return out + [ok]
        if text == "$$":
            return [self._ln(f"${k}={v}") for k, v in sorted(self.settings.items())] + [ok]
        if text == "$#":
            inches = self.settings.get(13, "0") == "1"
            s = (1 / 25.4) if inches else 1.0
            out = [self._ln(f"[{n}:" + ",".join(_fmt(v * s) for v in self.offsets[n]) + "]")
                   for n in OFFSET_NAMES]
            out.append(self._ln(f"[TLO:{_fmt(self.tlo * s)}]"))
            pos, ok_flag = self.prb
            out.append(self._ln("[PRB:" + ",".join(_fmt(v * s) for v in pos) + f":{ok_flag}]"))
            return out + [ok]
        if text == "$G":
            m = self.modal
            return [self._ln(
                f"[GC:{m['motion']} {m['wcs']} {m['plane']} {m['units']} {m['distance']} "
                f"{m['feed_mode']} {m['spindle']} {m['coolant']} T{m['tool']} "
                f"F{m['feed']:g} S{m['speed']:g}]"), ok]
        if text == "$X":
            if self.state == "Alarm":
                self.state = "Idle"
                return [self._ln("[MSG:Caution: Unlocked]"), ok]
            return [ok]
        if text.startswith("$H"):
            if self.settings.get(22, "0") == "0":
                return [self._ln("error:5")]
            self.mpos = [0.0, 0.0, 0.0]
            self.state = "Idle"
            return [ok]
        if text == "$C":
            self.check_mode = not self.check_mode
            if self.check_mode:
                self.state = "Check"
                return [self._ln("[MSG:Enabled]"), ok]
            self.state = "Idle"
            return [self._ln("[MSG:Disabled]"), ok] + self.soft_reset()
        if text.startswith("$J="):
            if self.state == "Alarm":
                return [self._ln("error:9")]
            words = _WORD.findall(text[3:])
            return self._gcode(words, jog=True)
        m = re.fullmatch(r"\$(\d+)=(.+)", text)
        if m:
            self.settings[int(m.group(1))] = m.group(2)
            return [ok]
        return [self._ln("error:3")]

    def _gcode(self, words: list, jog: bool = False) -> list:
        ok = self._ln("ok")
        axes: dict = {}
        codes = []
        p_word = l_word = None
        for letter, value in words:
            v = float(value)
            if letter in "XYZ":
                axes["XYZ".index(letter)] = v
            elif letter == "G":
                codes.append(value.lstrip("0") or "0")
            elif letter == "M":
                self.modal["spindle" if int(v) in (3, 4, 5) else "coolant"] = f"M{int(v)}"
            elif letter == "F":
                self.modal["feed"] = v
            elif letter == "S":
                self.modal["speed"] = v
            elif letter == "T":
                self.modal["tool"] = int(v)
            elif letter == "P":
                p_word = v
            elif letter == "L":
                l_word = int(v)
        scale = 25.4 if self.modal["units"] == "G20" else 1.0
        probe = False
        relative = self.modal["distance"] == "G91"
        for c in codes:
            if c in ("0", "1", "2", "3"):
                self.modal["motion"] = f"G{c}"
            elif c in ("20", "21"):
                self.modal["units"] = f"G{c}"
                scale = 25.4 if c == "20" else 1.0
            elif c in ("90", "91"):
                self.modal["distance"] = f"G{c}"
                relative = c == "91"
            elif c in ("54", "55", "56", "57", "58", "59"):
                self.modal["wcs"] = f"G{c}"
            elif c == "38.2":
                probe = True
            elif c == "10" and l_word in (2, 20) and p_word is not None:
                slot = WCS_NAMES[int(p_word) - 1] if 1 <= int(p_word) <= 6 else None
                if slot is None:
                    return [self._ln("error:29")]
                for i, v in axes.items():
                    if l_word == 2:
                        self.offsets[slot][i] = v * scale
                    else:
                        self.offsets[slot][i] = self.mpos[i] - v * scale
                return [ok]
        if jog:
            relative = relative or "91" in codes
        if probe:
            return self._probe(axes, scale, relative)
        if axes and self.state != "Check":
            wco = self.offsets[self.modal["wcs"]]
            for i, v in axes.items():
                if relative:
                    self.mpos[i] += v * scale
                else:
                    self.mpos[i] = v * scale + wco[i]
        return [ok]

    def _probe(self, axes: dict, scale: float, relative: bool) -> list:
        if self.probe_triggered:
            self.state = "Alarm"
            self._queue.clear()
            return [self._ln("ALARM:4")]
        if not self.probe_contact:
            self.state = "Alarm"
            self._queue.clear()
            self.prb = (list(self.mpos), 0)
            return [self._ln("ALARM:5")]
        if self.probe_result is not None:
            target = list(self.probe_result)
        else:
            target = list(self.mpos)
            wco = self.offsets[self.modal["wcs"]]
            for i, v in axes.items():
                target[i] = (target[i] + v * scale) if relative else (v * scale + wco[i])
        self.mpos = list(target)
        self.prb = (list(target), 1)
        inches = self.settings.get(13, "0") == "1"
        s = (1 / 25.4) if inches else 1.0
        return [self._ln("[PRB:" + ",".join(_fmt(v * s) for v in target) + ":1]"), self._ln("ok")]


def _is_motion(text: str) -> bool:
    t = text.strip().upper()
    return bool(t) and not t.startswith("$") or t.startswith("$J=")


class MockPump:
    """Plays a `GrblEmulator` behind a `MockTransport`: a background thread takes what the
    session wrote (`take_new_sent`) and pushes the emulator's replies (`push`).

    Use as a context manager, or call `start()` / `stop()`."""

    def __init__(self, mock, device: Optional[GrblEmulator] = None, period: float = 0.002):
        self.mock = mock
        self.device = device if device is not None else GrblEmulator()
        self.period = period
        self.writes: list[bytes] = []  # every chunk the session wrote, in order
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def start(self) -> "MockPump":
        self._thread = threading.Thread(target=self._run, name="grbl-emulator", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)

    def __enter__(self) -> "MockPump":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _run(self) -> None:
        while not self._stop.is_set():
            out = bytearray()
            for chunk in self.mock.take_new_sent():
                self.writes.append(chunk)
                out += self.device.feed(chunk)
            out += self.device.tick()
            if out:
                self.mock.push(bytes(out))
            self._stop.wait(self.period)
