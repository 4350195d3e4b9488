"""The live progress line of the `quillrace` command: lines done, percent, rate, elapsed and
remaining time and the machine state. On a terminal it is a bar drawn by tqdm when that is
installed (the `progress` extra), otherwise one line rewritten in place. Without a terminal (a
pipe, a file) or with `plain`, it is a flushed line every `interval` seconds, printed whether or
not a line was done since: call `tick()` regularly (`Progress.TICK`) to keep the clock going.
Given `time_left` (a function: `tracking.MachineProgress.time_left`), the remaining time is
what it says, the motion still to run ("estimating…" while it returns None: an estimate still
being worked out); without it, the line rate extrapolated."""

from __future__ import annotations

import functools
import sys
import time
from typing import Callable, Optional, TextIO

try:
    from tqdm import tqdm as _tqdm
except ImportError:  # the plain fallback below
    _tqdm = None
else:
    class _MotionBar(_tqdm):
        """A bar whose bracket ends with our own text (`motion`: the time left, the rate and the
        state), without the comma tqdm puts before a postfix."""

        motion = ""

        @property
        def format_dict(self):
            d = super().format_dict
            d["motion"] = self.motion
            return d


def rate_text(rate: float) -> str:
    """Lines per second, with a decimal for slow rates: "0.3 lines/s", "257 lines/s"."""
    return f"{rate:.1f} lines/s" if rate < 10 else f"{rate:.0f} lines/s"


# Seconds below which a rate is not worth reporting: a tiny job that fits in the controller's
# buffers is acknowledged in a few milliseconds, which says nothing about how fast it streams.
RATE_MIN_SECONDS = 0.1


def line_rate(count: float, seconds: float) -> Optional[float]:
    """`count` per second over `seconds`, or None over too short a time to tell."""
    return count / seconds if seconds >= RATE_MIN_SECONDS else None


def clock(seconds: float) -> str:
    """`m:ss`, or `h:mm:ss` from an hour on."""
    s = int(max(seconds, 0) + 0.5)
    h, rest = divmod(s, 3600)
    m, s = divmod(rest, 60)
    return f"{h}:{m:02d}:{s:02d}" if h else f"{m}:{s:02d}"


def _while_writable(method):
    """The display stops, and the job goes on, once its stream cannot be written (a terminal
    that was closed, a pipe whose reader left)."""

    @functools.wraps(method)
    def guarded(self, *args):
        if self.broken:
            return None
        try:
            return method(self, *args)
        except (OSError, ValueError):
            self.broken = True
            return None

    return guarded


class Progress:
    """Progress over `total` lines. `update(done)` sets the count, `set_state()` the machine
    state shown beside it, `message()` prints a line above the bar, `close()` ends it.
    `time_left`: returns the seconds still to run (None: the line rate extrapolated). `start`:
    lines already done when it starts (a resumed program's skipped lines), counted in the total
    but not in the rate."""

    TICK = 0.5  # seconds between the calls of tick() a caller should make

    def __init__(self, total: int, stream: Optional[TextIO] = None, plain: bool = False,
                 interval: float = 2.0,
                 time_left: Optional[Callable[[], float]] = None, start: int = 0):
        self.total = total
        self.done = self._base = start
        self.state = "?"
        self.stream = stream if stream is not None else sys.stderr
        self.interval = interval
        self.broken = False
        self.time_left = time_left
        self._bar = None
        self._start = time.monotonic()
        self._last_print = 0.0
        self._tty = bool(getattr(self.stream, "isatty", lambda: False)()) and not plain
        if _tqdm is not None and self._tty:
            # The rate never inverts into seconds per line: "0.33 lines/s", not "3.06s/ lines".
            # With time_left the remaining time is ours: "[00:09<0:44, 61 lines/s, Run]".
            right = "{remaining}, {rate_noinv_fmt}{postfix}" if time_left is None else "{motion}"
            bar = _tqdm if time_left is None else _MotionBar
            self._bar = bar(total=total, initial=start, unit=" lines", file=self.stream, dynamic_ncols=True,
                            mininterval=0.1, smoothing=0.1,
                            bar_format="{percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} lines "
                                       "[{elapsed}<" + right + "]")
            self._show(refresh=False)

    ESTIMATING = "estimating…"

    def remaining(self) -> Optional[float]:
        """Seconds left: what `time_left` says (None while it has no estimate yet), or the lines
        left at the rate so far (None before the first)."""
        if self.time_left is not None:
            left = self.time_left()
            return None if left is None else max(left, 0.0)
        rate = self._rate()
        return (self.total - self.done) / rate if rate > 0 else None

    def _rate(self) -> float:
        """Lines per second since the start, the lines it started with left out; over the first
        RATE_MIN_SECONDS, as if that long had passed."""
        elapsed = time.monotonic() - self._start
        return (self.done - self._base) / max(elapsed, RATE_MIN_SECONDS)

    def _show(self, refresh: bool = True) -> None:
        """Puts the state (and with time_left, the time left and the rate) beside the bar."""
        if self.time_left is None:
            self._bar.set_postfix_str(self.state, refresh=refresh)
            return
        self._bar.motion = self._postfix()
        if refresh:
            self._bar.refresh()

    def _postfix(self) -> str:
        if self.time_left is None:
            return self.state
        return f"{self._left_text()}, {rate_text(self._rate())}, {self.state}"

    def _left_text(self) -> str:
        left = self.remaining()
        if left is not None:
            return clock(left)
        return self.ESTIMATING if self.time_left is not None else "?"

    @_while_writable
    def update(self, done: int) -> None:
        if done <= self.done:
            return
        if self._bar is not None:
            if self.time_left is not None:
                self.done = done
                self._show(refresh=False)
            self._bar.update(done - self._bar.n)
        self.done = done
        if self._bar is None:
            self._draw()

    @_while_writable
    def set_state(self, state: str) -> None:
        if state == self.state:
            return
        self.state = state
        if self._bar is not None:
            self._show()
        else:
            self._draw()

    @_while_writable
    def message(self, text: str) -> None:
        if self._bar is not None:
            self._bar.write(text, file=self.stream)
            return
        if self._tty:
            self.stream.write("\r\x1b[K")
        self.stream.write(text + "\n")
        self.stream.flush()
        if self._tty:  # the line was wiped: draw it again below the message
            self._last_print = 0.0
            self._draw()

    @_while_writable
    def tick(self) -> None:
        """Keeps the display current while nothing changes: the elapsed time on a terminal, the
        next progress line elsewhere."""
        if self._bar is not None:
            if self.time_left is not None:  # the countdown moves on between lines
                self._show(refresh=False)
            self._bar.refresh()
        else:
            self._draw()

    @_while_writable
    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
        else:
            self._draw(force=True)
            if self._tty:
                self.stream.write("\n")
                self.stream.flush()

    def text(self) -> str:
        """The fallback's progress line."""
        elapsed = time.monotonic() - self._start
        pct = 100.0 * self.done / self.total if self.total else 100.0
        return (f"{pct:3.0f}% {self.done}/{self.total} lines [{clock(elapsed)}<"
                f"{self._left_text()}, {rate_text(self._rate())}, {self.state}]")

    def _draw(self, force: bool = False) -> None:
        now = time.monotonic()
        if self._tty:
            if force or now - self._last_print >= 0.1:
                self.stream.write("\r\x1b[K" + self.text())
                self.stream.flush()
                self._last_print = now
        elif force or now - self._last_print >= self.interval:
            self.stream.write(self.text() + "\n")
            self.stream.flush()
            self._last_print = now
