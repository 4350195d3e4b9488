"""Running byte scripts on a controller: the steps a case is made of, how its answers are
collected, and how they are normalised where firmwares legitimately vary (positions and rates
while the machine moves, refresh counters that depend on how often a script polled, the
simulator's input pins)."""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Callable, Optional, Union

ANSWER = re.compile(r"^(ok|error:\d+)$")
STEP_TIMEOUT = 30.0  # the longest a step waits for its answers (a loaded machine is slow)


@dataclass
class Send:
    """Write `data`; then wait for one answer per line it ends and a status report for a `?` in
    it (or only for `answers` answers when given), and a line matching each of `until`, in
    order (after a soft reset: the banner)."""
    data: bytes
    answers: Optional[int] = None
    until: tuple = ()

    def done(self) -> Callable[[list], bool]:
        payload = bytes(b for b in self.data if b not in b"?!~\x18" and b < 0x80)
        need = self.answers if self.answers is not None else payload.count(b"\n") + payload.count(
            b"\r")
        report = b"?" in self.data and self.answers is None
        until = self.until or (("^Grbl",) if b"\x18" in self.data else ())
        patterns = [re.compile(p) for p in until]

        def done(lines: list) -> bool:
            if sum(1 for s in lines if ANSWER.match(s)) < need:
                return False
            if report and not any(s.startswith("<") for s in lines):
                return False
            i = 0
            for s in lines:
                if i < len(patterns) and patterns[i].search(s):
                    i += 1
            return i == len(patterns)
        return done


@dataclass
class Wait:
    """Poll with `?` until the state is one of `states` (the polled reports are not recorded)."""
    states: tuple
    timeout: float = STEP_TIMEOUT
    period: float = 0.05


@dataclass
class Pause:
    """Let `seconds` pass, recording what arrives."""
    seconds: float


Step = Union[bytes, Send, Wait, Pause]


@dataclass
class Case:
    """One byte script. `differs` says why the virtual controller answers otherwise than GRBL
    1.1h; empty when it must answer the same."""
    name: str
    steps: list
    differs: str = ""
    setup: tuple = ()  # lines sent first, their answers not recorded
    positions: bool = True  # False: positions vary with timing (a stop mid-move), masked
    virtual: dict = field(default_factory=dict)  # the virtual controller's wiring to match

    def __str__(self) -> str:
        return self.name


MOVING = re.compile(r"^(Run|Jog|Hold|Door|Home)")


@dataclass
class Normaliser:
    """Turns the recorded lines of one case into the comparable form."""
    polled: bool = False  # a Wait ran: WCO/Ov/A depend on how often it polled
    positions: bool = True  # False: mask every position
    lines: list = field(default_factory=list)

    def add(self, raw: list) -> None:
        for s in raw:
            self.lines.append(self.report(s) if s.startswith("<") else s)

    def report(self, s: str) -> str:
        fields = s.strip("<>").split("|")
        state, rest = fields[0], fields[1:]
        moving = bool(MOVING.match(state))
        kept = [state]
        for f in rest:
            name, _, value = f.partition(":")
            if name == "Pn":
                continue  # the simulator's input ports read as pins high
            if self.polled and name in ("WCO", "Ov", "A"):
                continue
            if (moving and name in ("MPos", "WPos", "FS", "Bf")) or (
                    not self.positions and name in ("MPos", "WPos")):
                value = ",".join("*" for _ in value.split(","))
            kept.append(f"{name}:{value}")
        return "<" + "|".join(kept) + ">"


def run_case(endpoint, case: Case) -> list:
    """Run a case on a freshly started controller: its set-up, then its steps; returns the
    normalised answers to the steps."""
    for line in case.setup:
        endpoint.write(line.encode() + b"\n")
        endpoint.read(Send(b"\n").done(), STEP_TIMEOUT)
    return run_steps(endpoint, case.steps, positions=case.positions)


def run_steps(endpoint, steps, timeout: float = STEP_TIMEOUT, positions: bool = True) -> list:
    """Run `steps` on `endpoint`; returns the normalised answers."""
    norm = Normaliser(positions=positions)
    for step in steps:
        if isinstance(step, bytes):
            step = Send(step)
        if isinstance(step, Send):
            endpoint.write(step.data)
            norm.add(endpoint.read(step.done(), timeout))
        elif isinstance(step, Pause):
            norm.add(endpoint.pause(step.seconds))
        elif isinstance(step, Wait):
            norm.polled = True
            norm.add(wait_state(endpoint, step))
    # Whatever still comes shortly after the script (late messages, a banner).
    norm.add(endpoint.pause(0.3))
    return norm.lines


def wait_state(endpoint, step: Wait) -> list:
    """Poll until a report shows one of the states; returns the other lines that came."""
    kept: list = []
    deadline = endpoint.clock() + step.timeout
    while endpoint.clock() < deadline:
        endpoint.write(b"?")
        # One poll at a time: its report back before the next goes out.
        got = endpoint.read(lambda lines: any(s.startswith("<") for s in lines), 2.0)
        reports = [s for s in got if s.startswith("<")]
        kept += [s for s in got if not s.startswith("<")]
        state = reports[-1].strip("<>").split("|")[0] if reports else ""
        if any(state == s or state.startswith(s + ":") for s in step.states):
            kept += [s for s in endpoint.pause(step.period) if not s.startswith("<")]
            return kept
        # Reports still on their way from a slow controller are polls too.
        kept += [s for s in endpoint.pause(step.period) if not s.startswith("<")]
    kept.append(f"<timed out waiting for {'/'.join(step.states)}>")
    return kept
