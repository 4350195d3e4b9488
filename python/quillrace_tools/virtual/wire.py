"""The wire side of the virtual controller: the realtime bytes it takes out of the stream, the
lines it receives, and the auditor that keeps its own count of the receive buffer: every
overflow, the peaks, and everything received after each soft reset."""

from __future__ import annotations

import re
from dataclasses import dataclass, field


STATUS_QUERY = 0x3F  # ?
FEED_HOLD = 0x21  # !
CYCLE_START = 0x7E  # ~
SOFT_RESET = 0x18
SAFETY_DOOR = 0x84
JOG_CANCEL = 0x85


def is_realtime(b: int) -> bool:
    return b in (STATUS_QUERY, FEED_HOLD, CYCLE_START, SOFT_RESET) or b >= 0x80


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
        text = bytes(b for b in self.received if not is_realtime(b)).decode("latin-1")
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
        return data if realtime else bytes(b for b in data if not is_realtime(b))

    def lines_after_reset(self, index: int = -1) -> list:
        return list(self.resets[index].lines)


@dataclass
class Line:
    number: int
    text: str  # as received, realtime bytes removed
    size: int  # its bytes, terminator included
    in_ring: int  # how many of them wait in the receive buffer (the rest went to the parser)
