"""How far the machine has got with a job: the lines it has run, not the lines it has
acknowledged, and the motion time still to run.

GRBL answers a line with `ok` once it has planned it; the machine runs it later, after
everything ahead of it in the planner (15 blocks on GRBL 1.1h, 100 on grblHAL, seconds or
minutes of motion). `MachineProgress` follows the job from what the session already delivers,
and writes nothing to the controller:

- the acknowledged lines, in order (give `acknowledged` to `run()` as its progress callback);
- the status reports (give each `state_changed` payload to `update`, with the session's
  `overrides`). The session must poll during the job: `poll_status_while_running=True`.

From these it tells which lines have run:

- where the reports carry `Bf:` (`$10` with the buffer bit; grblHAL's default), the planner's
  fill: the blocks still queued belong to the newest acknowledged lines, so the lines before
  the oldest of them have run. The planner model (`planner.plan_job`) knows how many blocks each
  line adds (an arc adds one per chord, a line that moves nothing adds none);
- where they do not (GRBL's default `$10=1`), the reported position: the machine is on the first
  block, from the oldest line not yet known to have run, whose path passes through the reported
  work position (the planner model knows each block's start and end). A path that passes the
  same point twice counts the earlier pass, so the count can lag, never lead;
- `Idle` with an empty planner (or, without `Bf:`, once the machine has moved: at the end of the
  last acknowledged line, or off the planned path) means every acknowledged line has run.

The time left is the planner model's motion time after the last line run, counted down while the
machine runs (not during a hold or a safety door, and not back up on the resume), never below the
time of the lines after the one being run, and scaled by the feed override (the model's time is
at 100 %; rapids are scaled alike).

    tracker = MachineProgress(gcode, settings)          # settings: {110: 3000, ...} or None
    session = GrblSession({"port": PORT, "poll_status_while_running": True},
                          event_callback=lambda name, payload: tracker.update(
                              payload, session.overrides) if name == "state_changed" else None)
    ...
    await session.run(gcode, tracker.op_line_map, None, tracker.acknowledged)
    # meanwhile: tracker.executed (lines run), tracker.time_left() (seconds)

`StreamedProgress` is the lighter kind for a program streamed from disk, too long to plan line by
line: the planner model's estimate runs over the program once, in a background thread, keeping
totals only (`planner.RunningEstimate`), and the time left is the motion after the lines
acknowledged so far. It follows acknowledgements, not motion: the machine is behind them by what
its planner holds.

Nothing here imports the extension module: states are read by their attributes.
"""

from __future__ import annotations

import bisect
import threading
import time
from collections.abc import Iterable, Mapping
from typing import Any, Callable, Optional, Sequence, Union

from .planner import PLANNER_BLOCKS, RunningEstimate, SettingValue, plan_job

__all__ = ["MachineProgress", "StreamedProgress"]

# How far (mm) a reported position may lie from a planned block's path and still be on it: the
# report's three decimals and the step rounding of the block's ends.
POSITION_TOLERANCE = 0.02
# States in which the machine works through its planner: the countdown runs.
_COUNTING = ("RUN", "IDLE")
_MOVING = ("RUN", "HOLD", "DOOR")


def _distance_sqr(p: Sequence[Optional[float]], a: Sequence[float], b: Sequence[float]) -> float:
    """Squared distance from point `p` to the segment from `a` to `b` (axes `p` lacks are left
    out)."""
    axes = [i for i in range(min(len(p), len(a))) if p[i] is not None]
    d = [b[i] - a[i] for i in axes]
    w = [p[i] - a[i] for i in axes]  # type: ignore[operator]
    dd = sum(x * x for x in d)
    t = 0.0 if dd <= 0 else max(0.0, min(1.0, sum(x * y for x, y in zip(w, d)) / dd))
    return sum((wi - t * di) ** 2 for wi, di in zip(w, d))


class MachineProgress:
    """What the machine has run of one job, and the motion time left.

    `program`: the G-code as given to `run()`. `settings`: the machine's settings that motion
    depends on, by number (`$100`-`$132`, `$11`, `$12`, `$32`; the firmware's defaults for those
    not given). `op_line_map`: the map given to `run()`, when it is not `self.op_line_map`.
    `start`: the work position the job starts from (taken from the first status report when
    not given). `planner_blocks`: the blocks the controller's planner holds, for the planner
    model's look-ahead (the most `Bf:` ever showed wins). `speedup`: seconds of motion per
    second of the clock (a simulated controller that runs faster than real). `clock`: the
    clock the countdown runs on."""

    def __init__(self, program: Union[str, Iterable[str]],
                 settings: Optional[Mapping[int, SettingValue]] = None,
                 op_line_map: Optional[Mapping[int, int]] = None,
                 start: Optional[Sequence[Optional[float]]] = None,
                 planner_blocks: Optional[int] = None, speedup: float = 1.0,
                 clock: Callable[[], float] = time.monotonic) -> None:
        lines = program.splitlines() if isinstance(program, str) else list(program)
        self.lines = len(lines)
        self._start = None if start is None else [float(v or 0.0) for v in start]
        self._program = lines
        self._settings = dict(settings or {})
        self._capacity = planner_blocks  # known from the caller or from Bf
        self._plan_blocks = planner_blocks or PLANNER_BLOCKS
        self._plan: Any = None
        if op_line_map is None:
            self.op_line_map = {i: i for i in range(self.lines)}
        else:
            self.op_line_map = dict(op_line_map)
        # op index -> lines acknowledged with it (the last line of the op, plus one)
        self._through: dict[int, int] = {}
        for line, op in self.op_line_map.items():
            self._through[op] = max(self._through.get(op, 0), line + 1)
        self._ops = sorted(self._through)
        self.speedup = speedup
        self.feed_override = 100
        self.acknowledged_lines = 0
        self.executed = 0
        self.status = "UNKNOWN"
        self._clock = clock
        self._mark = clock()
        self._left = 0.0  # motion seconds left (at 100 %), once planned
        self._moved = False  # the machine was seen running since the job began
        if self._start is not None:
            self._make_plan()

    def _make_plan(self) -> None:
        self._plan = plan_job(self._program, self._settings, self._start, self._plan_blocks)
        self._counts = [len(b) for b in self._plan.blocks]
        self._left = self._plan.total

    # ---- what the job has got through ------------------------------------------------------

    @property
    def total(self) -> float:
        """The whole job's motion time (seconds at 100 %, without the speed-up)."""
        self._ensure_plan()
        return self._plan.total

    def acknowledged(self, op_index: int) -> None:
        """The session's progress callback: operation `op_index` was acknowledged."""
        through = self._through.get(op_index)
        if through is None:  # an operation of no line: those before it count
            k = bisect.bisect_right(self._ops, op_index)
            through = self._through[self._ops[k - 1]] if k else 0
        self.acknowledged_lines = max(self.acknowledged_lines, min(through, self.lines))
        if self._plan is not None:
            self.executed = self._past_empty(self.executed)

    def update(self, state: Any, overrides: Optional[Sequence[int]] = None) -> int:
        """A status report (a `state_changed` payload) and the overrides last reported
        (`session.overrides`); returns the lines run."""
        now = self._clock()
        if self._start is None:
            pos = self._work_position(state)
            self._start = [v if v is not None else 0.0 for v in pos] if pos else [0.0] * 3
        self._ensure_plan()
        self._settle(now)
        name = getattr(state.status, "name", str(state.status))
        self.status = name
        if overrides and overrides[0]:
            self.feed_override = int(overrides[0])
        free = getattr(state, "buffer_available", None)
        if free is not None:
            self._capacity = max(self._capacity or 0, int(free))
        if name == "RUN":
            self._moved = True
        run = self._run_lines(state, name, free)
        run = self._past_empty(max(run or 0, self.executed))
        if run > self.executed:
            self.executed = run
            base = self._ends_before(run)
            self._left = min(self._left, self._plan.total - base)
        self._left = max(self._left, self._floor())
        return self.executed

    def _run_lines(self, state: Any, name: str, free: Optional[int]) -> Optional[int]:
        acked = self.acknowledged_lines
        if name not in ("IDLE",) + _MOVING:
            return None
        if free is not None and self._capacity:
            return self._before_queued(self._capacity - int(free))
        pos = self._work_position(state)
        if pos is None:
            return None
        line = self._line_at(pos)
        if name == "IDLE" and self._moved and acked > 0:
            # Stopped at the end of what it was given, or off the model's path altogether (a
            # program that moved its coordinate system): everything acknowledged has run.
            last = self._last_block_before(acked)
            if line is None or last is None or \
                    _distance_sqr(pos, last[1], last[1]) <= POSITION_TOLERANCE ** 2:
                return acked
        return line

    def _past_empty(self, run: int) -> int:
        """Acknowledged lines that add no block (settings, comments, a dwell that is over) have
        run once the lines before them have."""
        while run < self.acknowledged_lines and not self._counts[run]:
            run += 1
        return run

    def _before_queued(self, queued: int) -> int:
        """The lines before the oldest acknowledged one that still has blocks in the planner."""
        acked = self.acknowledged_lines
        if queued <= 0:
            return acked
        count = 0
        for line in range(acked - 1, self.executed - 1, -1):
            count += self._counts[line]
            if count >= queued:
                return line
        return self.executed  # more blocks queued than the lines not yet run account for

    def _line_at(self, pos: Sequence[Optional[float]]) -> Optional[int]:
        """The first line not yet known to have run whose path passes through `pos`."""
        limit = POSITION_TOLERANCE ** 2
        for line in range(self.executed, self.acknowledged_lines):
            for a, b in self._plan.blocks[line]:
                if _distance_sqr(pos, a, b) <= limit:
                    return line
        return None

    def _last_block_before(self, lines: int) -> Optional[tuple]:
        for line in range(lines - 1, -1, -1):
            if self._plan.blocks[line]:
                return self._plan.blocks[line][-1]
        return None

    def _work_position(self, state: Any) -> Optional[list[Optional[float]]]:
        pos = getattr(state, "work_pos", None)
        if pos and any(v is not None for v in pos):
            return list(pos)
        mpos, wco = getattr(state, "machine_pos", None), getattr(state, "wco", None)
        if mpos and wco and all(v is not None for v in wco):
            return [None if m is None else m - w for m, w in zip(mpos, wco)]
        return None

    # ---- the time left ---------------------------------------------------------------------

    def time_left(self) -> float:
        """Seconds of motion still to run, at the feed override last reported and the speed-up
        (the clock's seconds)."""
        self._ensure_plan()
        self._settle(self._clock())
        return self._left * 100.0 / max(self.feed_override, 1) / self.speedup

    def _ensure_plan(self) -> None:
        if self._plan is None:
            self._start = self._start or [0.0, 0.0, 0.0]
            self._make_plan()

    def _ends_before(self, lines: int) -> float:
        return self._plan.ends[lines - 1] if lines > 0 else 0.0

    def _floor(self) -> float:
        """The motion after the line being run: the countdown does not go below it."""
        ends = self._plan.ends
        k = bisect.bisect_right(ends, self._ends_before(self.executed))
        return self._plan.total - ends[k] if k < len(ends) else 0.0

    def _settle(self, now: float) -> None:
        """Counts the motion time down to `now` at the feed override, while the machine runs."""
        if self.status in _COUNTING and self.acknowledged_lines > 0 and self._plan is not None:
            ran = (now - self._mark) * self.speedup * self.feed_override / 100.0
            self._left = max(self._left - max(ran, 0.0), self._floor())
        self._mark = now

    def __repr__(self) -> str:
        return (f"MachineProgress({self.executed} of {self.lines} lines run, "
                f"{self.acknowledged_lines} acknowledged, {self.status})")


class StreamedProgress:
    """The motion time left of a job streamed from disk, from an estimate worked out in the
    background while the job runs.

    `lines()` gives the job's lines (as `run()` gets them: a resume's preamble, then the program
    from its start line) afresh each time it is called; `start()` reads them once on a thread of
    its own and `on_done(total)` is called there when the estimate is done (with None when the
    lines could not be read: `error` says why). `acknowledged` is the session's progress
    callback (the job's 0-based line index), `update` takes the status reports for the feed
    override. `time_left()` is None until the estimate is done."""

    CHUNK = 4096  # lines between looks at whether to stop

    def __init__(self, lines: Callable[[], Iterable[str]],
                 settings: Optional[Mapping[int, SettingValue]] = None,
                 start: Optional[Sequence[Optional[float]]] = None,
                 planner_blocks: Optional[int] = None, speedup: float = 1.0,
                 on_done: Optional[Callable[[Optional[float]], None]] = None) -> None:
        self._lines = lines
        origin = None if start is None else [float(v or 0.0) for v in start]
        self.estimate = RunningEstimate(settings, origin, planner_blocks or PLANNER_BLOCKS)
        self.speedup = speedup
        self.feed_override = 100
        self.acknowledged_lines = 0
        self.error: Optional[BaseException] = None
        self._on_done = on_done
        self._stop = threading.Event()
        self._done = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, name="estimate", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        """Stops the estimate if it is still running (the job ended first)."""
        self._stop.set()

    def run(self) -> Optional[float]:
        """The estimate on the caller's thread; its total (None when stopped or failed)."""
        self._run()
        return self.total

    def _run(self) -> None:
        total: Optional[float] = None
        try:
            add = self.estimate.add
            for n, line in enumerate(self._lines()):
                if n % self.CHUNK == 0 and self._stop.is_set():
                    return
                add(line)
            total = self.estimate.finish()
        except (OSError, ValueError) as err:  # the file went away or cannot be read
            self.error = err
        finally:
            self._done.set()
            if self._on_done is not None and not self._stop.is_set():
                self._on_done(total)

    def wait(self, timeout: Optional[float] = None) -> bool:
        return self._done.wait(timeout)

    @property
    def total(self) -> Optional[float]:
        """The job's motion time (seconds at 100 %, without the speed-up) once estimated."""
        return self.estimate.total if self._done.is_set() else None

    def acknowledged(self, op_index: int) -> None:
        self.acknowledged_lines = max(self.acknowledged_lines, op_index + 1)

    def update(self, state: Any, overrides: Optional[Sequence[int]] = None) -> None:
        if overrides and overrides[0]:
            self.feed_override = int(overrides[0])

    def time_left(self) -> Optional[float]:
        """The motion still to run after the lines acknowledged, at the feed override and the
        speed-up (the clock's seconds); None while the estimate is not done."""
        if self.total is None:
            return None
        left = self.estimate.time_left(self.acknowledged_lines)
        return left * 100.0 / max(self.feed_override, 1) / self.speedup
