"""Fault injection for the virtual controller: the faults a test arms (`VirtualGrbl.inject`)
and how a received line picks them up. The controller applies them where they act (an error or
an alarm instead of running the line, a swallowed or corrupted `ok`, silence, a link drop, a
late answer)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Optional, Union

from .wire import Line


# A line selector for fault injection: a line number, the exact line text, or a predicate.
Selector = Union[int, str, Callable[[int, str], bool]]


@dataclass
class Fault:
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


class FaultInjection:
    """The controller's armed faults (mixed into `VirtualGrbl`, which holds `_faults` and
    `_lock`)."""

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
            self._faults.append(Fault(kind, selector, code, once, seconds))

    def clear_faults(self) -> None:
        with self._lock:
            self._faults.clear()

    def _take_faults(self, line: Line, kinds: tuple) -> list:
        found = [f for f in self._faults if f.kind in kinds and f.matches(line.number, line.text)]
        for f in found:
            if f.once:
                self._faults.remove(f)
        return found

    def _take_fault(self, line: Line, kinds: tuple) -> Optional[Fault]:
        found = self._take_faults(line, kinds)
        return found[0] if found else None
