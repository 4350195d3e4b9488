"""Lines that stop a job for the owner: a hook on a job, and the manual tool change at `M6`.

`run_with_hooks(session, gcode, hooks, ...)` streams a program as `session.run` does, except
that at each line matching a hook's pattern the stream stops: the lines before it are run to
the end and the machine is waited for until it stands still (`run(..., wait_for_idle=True)`),
then the hook's callback is awaited, and what it returns is sent in place of the line (None or
"": nothing). Progress, line numbers and the `JobFailed` / `JobCancelled` of a failure count the
whole program's lines, as one `run` of it would.

`ToolChanger` is the hook `quillrace send` puts on `M6` lines: spindle off, the owner asked to
insert the tool, optionally the new tool touched off on a plate, the spindle state restored.
"""

from __future__ import annotations

import asyncio
import re
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Optional, Sequence, Union

from .gcode_line import clean
from .gcode_model import ToolChange, is_tool_change, tool_changes

__all__ = ["Hook", "run_with_hooks", "ToolChanger", "ToolChangeCancelled", "M6_PATTERN",
           "without_m6", "firmware_changes_tools"]

# An M6 word in a line as the controller reads it (no spaces, upper case): M6, M06, not M60.
M6_PATTERN = re.compile(r"M0*6(?![\d.])")


class ToolChangeCancelled(RuntimeError):
    """The owner cancelled at a tool change (the machine stands still, the spindle off)."""


@dataclass
class Hook:
    """`callback(number, line)` at every program line (1-based `number`, `line` as given) whose
    text, comments and spaces taken out and upper-cased, matches `pattern` (re.search)."""

    pattern: Union[str, "re.Pattern[str]"]
    callback: Callable[[int, str], Awaitable[Optional[str]]]

    def matches(self, line: str) -> bool:
        pattern = re.compile(self.pattern) if isinstance(self.pattern, str) else self.pattern
        return bool(pattern.search(clean(line)))


def _renumber(err: BaseException, first: int) -> None:
    """A segment's failure in the whole program's line numbers (`first`: the lines before the
    segment, all acknowledged)."""
    if first == 0:
        return
    number = getattr(err, "line_number", None)
    if number is not None:
        err.line_number = number + first
    acknowledged = getattr(err, "acknowledged", None)
    if acknowledged is not None:
        err.acknowledged = acknowledged + first
    if err.args and isinstance(err.args[0], str):
        text = err.args[0]
        if number is not None:
            text = text.replace(f"at line {number} ", f"at line {number + first} ", 1)
        if acknowledged is not None:
            text = re.sub(r"\((\d+) of (\d+) lines acknowledged\)",
                          f"({acknowledged + first} of \\g<2> lines acknowledged)", text)
        err.args = (text,) + err.args[1:]


def _compacted(compact: Any) -> dict:
    """`run`'s compact keyword, only when asked for."""
    return {} if compact is None else {"compact": compact}


async def run_with_hooks(session: Any, gcode: str, hooks: Sequence[Hook],
                         op_line_map: Optional[dict] = None, op_estimates: Any = None,
                         progress_callback: Optional[Callable[[int], None]] = None,
                         wait_for_idle: bool = False, compact: Any = None) -> None:
    """`session.run(gcode, op_line_map, op_estimates, progress_callback, wait_for_idle)`, with
    the stream paused at the lines the hooks match until their callbacks return. `op_line_map`
    maps the program's 0-based line indices to operation numbers (default: each line its own);
    `progress_callback` gets those operation numbers. `op_estimates` is not used across a
    pause. `compact` goes to each `session.run` (each piece is compacted on its own)."""
    lines = gcode.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    stops = []
    for index, line in enumerate(lines):
        hook = next((h for h in hooks if h.matches(line)), None)
        if hook is not None:
            stops.append((index, hook))
    if not stops:
        await session.run(gcode, op_line_map, op_estimates, progress_callback, wait_for_idle,
                          **_compacted(compact))
        return
    ops = op_line_map if op_line_map is not None else {i: i for i in range(len(lines))}
    fired = [-1]

    def segment(first: int, last: int, texts: list, idle: bool) -> Awaitable:
        local = {i - first: i - first for i in range(first, last) if i in ops}

        def progress(op: int) -> None:
            whole = ops.get(op + first)
            if whole is not None and whole > fired[0]:
                fired[0] = whole
                if progress_callback is not None:
                    progress_callback(whole)

        return session.run("\n".join(texts) + "\n", local, None, progress, idle,
                           **_compacted(compact))

    texts = list(lines)
    first = 0
    for index, hook in stops + [(len(lines), None)]:
        last_part = hook is None
        if index > first and any(clean(t) for t in texts[first:index]):
            try:
                await segment(first, index, texts[first:index], True if not last_part
                              else wait_for_idle)
            except Exception as err:
                _renumber(err, first)
                raise
        elif index > first and progress_callback is not None:
            for i in range(first, index):  # only blank lines and comments: done at once
                if ops.get(i) is not None and ops[i] > fired[0]:
                    fired[0] = ops[i]
                    progress_callback(ops[i])
        if last_part:
            return
        replacement = await hook.callback(index + 1, lines[index])
        texts[index] = replacement or ""
        first = index


def without_m6(line: str) -> str:
    """The line with its M6 word taken out (the rest, a T word say, still goes out)."""
    text = clean(line)
    return M6_PATTERN.sub("", text)


def firmware_changes_tools(info: Sequence[str]) -> bool:
    """Whether a `$I` answer reports a tool change of the firmware's own (grblHAL's `TC`)."""
    for line in info:
        if line.startswith("[NEWOPT:") and "TC" in line[8:].rstrip("]").split(","):
            return True
    return False


class ToolChanger:
    """The `M6` hook of `quillrace send`. At a tool change (the machine already stopped):
    spindle off (M5), the owner asked to insert the tool and confirm (`confirm()` returns False
    for a cancel), optionally the new tool touched off on a plate (`probe`, an async callable),
    then the spindle state of before restored and the stream goes on with the line's other
    words."""

    def __init__(self, session: Any, lines: Sequence[str], say: Callable[[str], None],
                 confirm: Callable[[str], Awaitable[bool]],
                 probe: Optional[Callable[[], Awaitable[bool]]] = None):
        self.session = session
        self.say = say
        self.confirm = confirm
        self.probe = probe
        self.changes = {c.index + 1: c for c in tool_changes(list(lines))}
        self.done = 0

    async def _command(self, line: str) -> None:
        answers = await self.session.execute_command(line)
        bad = [a for a in answers if a.startswith(("error:", "ALARM:"))]
        if bad:
            raise RuntimeError(f"tool change: {line} was refused: {bad[0]}")

    async def __call__(self, number: int, line: str) -> Optional[str]:
        change: Optional[ToolChange] = self.changes.get(number)
        tool = f"T{change.tool}" if change is not None and change.tool is not None else \
            "the next tool"
        await self._command("M5")
        if not await self.confirm(f"tool change: insert {tool}, then press Enter (q cancels)"):
            raise ToolChangeCancelled(f"cancelled at the tool change of line {number}")
        if self.probe is not None and not await self.probe():
            raise RuntimeError(f"tool change: touching off {tool} failed")
        if change is not None and change.spindle in (3, 4):
            await self._command(f"M{change.spindle} S{change.speed:g}")
        self.done += 1
        self.say(f"tool change: {tool} in, going on")
        return without_m6(line)


def has_tool_changes(lines: Sequence[str]) -> bool:
    return any(is_tool_change(clean(line)) for line in lines)


# ---- in `quillrace send` ------------------------------------------------------------------------


def _confirm(sender: Any) -> Callable[[str], Awaitable[bool]]:
    """Asks the owner at a tool change: Enter goes on, q cancels. On a terminal the job's key
    reader takes the keys; otherwise a line is read from standard input (its end cancels)."""
    import sys
    import threading

    from .keys import KeyReader

    async def confirm(prompt: str) -> bool:
        sender.say(prompt)
        loop = asyncio.get_running_loop()
        answer: asyncio.Future = loop.create_future()

        def settle(value: bool) -> None:
            if not answer.done():
                answer.set_result(value)

        if sender.keys and KeyReader.usable(sys.stdin.fileno()):
            def key(k: str) -> bool:
                if k in "\r\n":
                    settle(True)
                    return True
                if k in "qQ":
                    settle(False)  # and the key goes on to cancel the job
                return False

            sender.key_hook = key
        else:
            def read() -> None:
                try:
                    line = sys.stdin.readline()
                except (OSError, ValueError):
                    line = ""
                ok = bool(line) and line.strip().lower() != "q"
                loop.call_soon_threadsafe(settle, ok)
                if line and not ok:
                    loop.call_soon_threadsafe(sender.on_key, "q")

            threading.Thread(target=read, name="tool-change-answer", daemon=True).start()
        try:
            return await answer
        finally:
            sender.key_hook = None

    return confirm


async def stream(sender: Any, session: Any, gcode: str, ops: dict, compact: Any = None) -> None:
    """The job of `quillrace send`: `session.run`, with the manual tool change at M6 lines
    unless the controller changes tools itself."""
    lines = gcode.split("\n")
    if not has_tool_changes(lines):
        await sender.motion(session.run(gcode, ops, None, sender.on_progress,
                                        **_compacted(compact)))
        return
    try:
        info = await session.execute_command("$I")
    except (RuntimeError, OSError):
        info = []
    if firmware_changes_tools(info):
        sender.say("tool changes: the controller changes tools itself ($I reports TC); its "
                   "M6 lines go to it")
        await sender.motion(session.run(gcode, ops, None, sender.on_progress,
                                        **_compacted(compact)))
        return
    options = sender.tools
    probe = None
    if getattr(options, "tool_probe", False):
        from .tools_cli import touch_off

        async def probe() -> bool:
            # Back to where the change began, in machine coordinates, after the touch.
            mz = (session.state.machine_pos or [None] * 3)[2]
            ok = await touch_off(session, options.plate, options.probe_feed,
                                 options.probe_depth, 2.0, sender.say)
            if ok and mz is not None:
                await session.execute_command(f"G53 G0 Z{mz:.3f}")
            return ok

    changer = ToolChanger(session, lines, sender.say, _confirm(sender), probe)
    await sender.motion(run_with_hooks(session, gcode, [Hook(M6_PATTERN, changer)], ops, None,
                                       sender.on_progress, compact=compact))
