"""A job whose every status report tells which line the machine is on, and a session run that
compares the lines `MachineProgress` counts as run with the machine's reported position."""

import math

from quillrace_tools.tracking import MachineProgress

STEP = 0.5  # mm of X per line


def zigzag(lines, feed=3000):
    """A header, then moves that zigzag in Y while X rises by STEP a line: the X of a report
    tells how many lines the machine has run."""
    return f"G21 G90 G1 F{feed}\n" + "".join(
        f"X{k * STEP:.1f} Y{(k % 2) * 2}\n" for k in range(1, lines))


def motion_time_at(ends, x):
    """The motion time (s) the machine has reached at X `x` of the zigzag: the end of the lines
    it has run, and of the line it is on the share of that line's time it has taken to get
    there (each move speeds up over its first half and slows down over its second)."""
    at = x / STEP
    k = min(max(math.ceil(at - 1e-9), 1), len(ends) - 1)
    f = min(max(at - (k - 1), 0.0), 1.0)
    share = math.sqrt(f / 2) if f <= 0.5 else 1 - math.sqrt((1 - f) / 2)
    return ends[k - 1] + share * (ends[k] - ends[k - 1])


async def run_tracked(session, feed, program, planner_blocks=None, speedup=1.0):
    """Streams `program` through `session`, whose events go to `feed` (a StateFeed), until the
    machine has stopped; returns the tracker and, per status report, (status, acknowledged,
    lines run, X)."""
    rows = []
    tracker = MachineProgress(program, start=session.state.work_pos,
                              planner_blocks=planner_blocks, speedup=speedup)

    def on_state(state):
        run = tracker.update(state, session.overrides)
        rows.append((state.status.name, tracker.acknowledged_lines, run, state.work_pos[0]))

    feed.on_state = on_state
    await session.run(program, tracker.op_line_map, None, tracker.acknowledged,
                      wait_for_idle=True)
    return tracker, rows


def lead_and_lag(tracker, rows):
    """The most motion time (s) the count ran ahead of the machine's position and fell behind
    it, over the reports made while the machine moved."""
    ends = tracker._plan.ends
    lead = lag = 0.0
    for status, _, run, x in rows:
        if status != "RUN":
            continue
        machine = motion_time_at(ends, x)
        counted = ends[run - 1] if run else 0.0
        lead = max(lead, counted - machine)
        lag = max(lag, machine - counted)
    return lead, lag


class StateFeed:
    """An event callback that hands every `state_changed` payload to `on_state` once set."""

    def __init__(self):
        self.on_state = None

    def __call__(self, name, payload):
        if name == "state_changed" and self.on_state is not None:
            self.on_state(payload)

