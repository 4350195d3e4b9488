"""The `quillrace` command: stream a G-code file to a GRBL machine with live progress, control the
machine (unlock, home, single lines, status, settings, jogging), list serial ports, serve the
virtual controller, or run the demo job.

    quillrace send FILE --port DEV [--baud N]        serial port
    quillrace send FILE --host H [--tcp-port N]      TCP (a network bridge)
    quillrace send FILE ... --check                  GRBL's check mode: list the rejected lines
    quillrace send FILE ... --from-line N            resume a program at line N
    quillrace send FILE ... --stream                 stream from disk (automatic for large files)
    quillrace unlock | home | status ... --port DEV  machine controls (see docs/cli.md)
    quillrace cmd LINE... --port DEV                 send lines, print GRBL's answers
    quillrace settings [--save F | --load F] ...     print, back up or restore the `$` settings
    quillrace jog X10 Y-5 [--feed F] ...             jog by relative distances
    quillrace ports                                  list serial devices
    quillrace sim [--pty | --tcp PORT] [--speedup X] serve the virtual controller
    quillrace demo [FILE] [--speedup X]              stream the bundled sample job to it

Exit status: 0 when the job or command succeeded (with --check: no line was rejected); 1 when
it failed, the controller refused it or lines were rejected; 2 for a link that could not be
opened or a usage error; 128 + the signal's number after SIGINT, SIGTERM or SIGHUP (130, 143,
129). A signal before anything that moves the machine was sent (while connecting, say) ends the
command with nothing of it sent; after that it cancels the job safely (soft reset, then the
safety commands), and the command reads the machine's state back and tells it (an alarm, and how
to leave it).
"""

from __future__ import annotations

import argparse
import asyncio
import itertools
import os
import pathlib
import re
import signal
import sys
import threading
import time
from dataclasses import dataclass, field
from importlib import resources
from typing import Any, Awaitable, Callable, Iterator, Optional

from . import controls, toolchange, tools_cli
from .console import (CONNECT_TIMEOUT, EXIT_FAILED, EXIT_LINK, EXIT_OK, Console,
                      add_link_arguments, describe, is_alarm, link_config, quillrace)
from .gcode_line import clean
from .gcode_model import is_tool_change
from .keys import KeyReader
from .progress import Progress, clock, line_rate, rate_text
from .resume import (Controller, ResumeError, controller_notes, resume_preamble,
                     resume_state)
from .tracking import MachineProgress, StreamedProgress

SAMPLE_JOB = "sample_engraving.gcode"
DEMO_SPEEDUP = 50.0  # the sample job's 44 minutes of motion in under one
STOP_POLL = 5.0  # seconds of each wait for the machine to stop after the last line
FEED_STEP = 10  # percent per + or - key
# A file larger than this is streamed from disk rather than read whole. Read whole, a program
# costs about 1 kB of memory per line (its text, its stripped text, and the planner blocks the
# motion-following bar needs): 2 MB of raster lines (some 55,000) take the command to about
# 90 MB. Streamed, memory stays flat whatever the size, and the bar follows acknowledgements.
STREAM_BYTES = 2_000_000


def sample_job() -> str:
    """The bundled sample engraving program."""
    return resources.files("quillrace_tools").joinpath("data", SAMPLE_JOB).read_text("utf-8")


# ---- the program --------------------------------------------------------------------------


@dataclass
class Program:
    """A G-code program split the way the session streams it: one entry per line (blank and
    comment-only lines keep their places), and the lines that reach the controller."""

    lines: list[str]
    sent: list[int]  # indices of the lines written to the controller
    stripped: dict[int, str]  # their text without comments
    size: int  # bytes written for them, line feeds included

    @classmethod
    def parse(cls, gcode: str) -> "Program":
        strip = quillrace().grbl.parser.strip_gcode_comments
        lines = gcode.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        lines = [line[:-1] if line.endswith("\r") else line for line in lines]
        # Lone "%" lines mark the ends of a punched tape; the session skips them too.
        stripped = {i: s for i, s in ((i, strip(line)) for i, line in enumerate(lines))
                    if s and s != "%"}
        size = sum(len(s.encode("utf-8")) + 1 for s in stripped.values())
        return cls(lines, sorted(stripped), stripped, size)

    streamed = False  # the lines are held, not read from disk as the job goes

    @property
    def count(self) -> int:
        return len(self.lines)

    @property
    def last_sent(self) -> int:
        return self.sent[-1]

    def iter_lines(self) -> list:
        return self.lines

    def lines_through(self, acknowledged: int) -> int:
        """The bar's count (program lines, comments included) once `acknowledged` of the sent
        lines were acknowledged."""
        return self.sent[acknowledged - 1] + 1 if acknowledged > 0 else 0


def file_lines(path: str) -> Iterator[str]:
    """A file's lines as the session splits them (a line feed ends a line, a carriage return
    before it goes with it), without their line ends, read as they are needed."""
    with open(path, encoding="utf-8", errors="replace", newline="\n") as f:
        for line in f:
            if line.endswith("\n"):
                line = line[:-2] if line.endswith("\r\n") else line[:-1]
            yield line


@dataclass
class ProgramFile:
    """A program streamed from disk: what one pass over it found, and its lines read again
    whenever they are needed (`iter_lines`). Nothing here holds a line."""

    path: str
    count: int  # lines, blank and comment lines included
    sent_count: int  # the lines that reach the controller
    size: int  # bytes written for them, line feeds included
    last_sent: int  # the index of the last of them (-1: none)
    tool_change: Optional[int]  # the first line (1-based) with M6, or None

    streamed = True

    @classmethod
    def survey(cls, path: str) -> "ProgramFile":
        """One pass over the file (OSError when it cannot be read)."""
        strip = quillrace().grbl.parser.strip_gcode_comments
        count = sent = size = 0
        last = -1
        tool: Optional[int] = None
        for count, line in enumerate(file_lines(path), start=1):
            text = strip(line)
            if text and text != "%":  # lone "%" lines mark a tape's ends: not sent
                sent += 1
                size += len(text.encode("utf-8")) + 1
                last = count - 1
                if tool is None and ("M" in text or "m" in text) and is_tool_change(clean(line)):
                    tool = count
        return cls(path, count, sent, size, last, tool)

    def iter_lines(self) -> Iterator[str]:
        return file_lines(self.path)


# ---- one job with a progress display ------------------------------------------------------


@dataclass
class Outcome:
    done: int = 0  # program lines done (index of the last acknowledged one + 1)
    errors: list = field(default_factory=list)  # DeviceError values reported during the job
    finished: bool = False  # the last line was acknowledged without an error
    cancelled: bool = False  # by a signal or the q key


class Sender(Console):
    """Connects one session and streams one program through it, showing progress.

    `start` (a 1-based program line) resumes the program there: `preamble` lines set up the
    state the skipped lines would have left and go out first (without them, they are worked
    out once connected, from the modes and offsets the controller reports)."""

    def __init__(self, config: dict, program: Program, baudrate: Optional[int],
                 out=None, plain: bool = False, interval: float = 2.0, keys: bool = False,
                 unlock: bool = False, start: int = 1, preamble: Optional[list] = None,
                 speedup: Optional[float] = None,
                 tools: Optional[argparse.Namespace] = None,
                 compact: Optional[dict] = None):
        super().__init__(config, out)
        # The compact wire form's options (None: the program's lines as they are); "round"
        # asks for the machine's resolution and offsets to be read first.
        self.compact = compact
        self.program = program
        self.baudrate = baudrate
        self.plain = plain
        self.interval = interval
        self.keys = keys
        self.unlock = unlock
        self.start = start
        self.preamble = list(preamble or [])
        self.outcome = Outcome()
        self._last_error: Any = None
        self._checking = False  # check mode: rejections are listed at the end instead
        self._check_answers = 0  # controller answers seen during a check
        self._held = False
        self._feed: Optional[int] = None  # the feed override the keys last asked for
        self._acked_at: Optional[float] = None  # when the last line was acknowledged
        self._job_lines: list = []  # the streamed text's lines
        self.speedup = speedup  # a virtual controller's: the estimate tells the time at it
        self.tracker: Optional[MachineProgress] = None  # the lines the machine has run
        self.tools = tools  # send's options for the travel check and tool changes
        # A program streamed from disk: the bar follows acknowledgements, the estimate runs in
        # the background.
        self.streamed = program.streamed
        self.estimate: Optional[StreamedProgress] = None
        self._job_sent = [0, 0]  # lines and bytes of a streamed resume that went out
        self.key_hook: Optional[Any] = None  # takes keys first (a tool change's Enter)

    # ---- events ----------------------------------------------------------------------------------

    def on_state(self, state: Any) -> None:
        if self.tracker is not None:
            self.tracker.update(state, self.session.overrides)
        if self.estimate is not None:
            self.estimate.update(state, self.session.overrides)
        if self.progress is not None:
            self.progress.set_state(state.status.name.capitalize())
            self._show_run()
        error = state.error
        if error is not None and error != self._last_error and not self._checking:
            alarm = is_alarm(error)
            # The alarm a soft reset raises when it stops motion is the cancel's own doing, or
            # the job's, which resets the machine after an error.
            own = self._cancel is not None or bool(self.outcome.errors)
            if not (alarm and error.code == 3 and own):
                self.outcome.errors.append(error)
                if alarm:  # an error is shown at the end, with the line that caused it
                    self.say(describe(error, alarm))
        self._last_error = error

    def on_command_answer(self, status: str, text: Optional[str]) -> None:
        # During a check each program line is one command; its answer moves the bar. The first
        # answer is the one that turned check mode on.
        if not self._checking or self.progress is None or self.streamed:
            return  # a streamed check is a job: its progress callback moves the bar
        self._check_answers += 1
        checked = min(self._check_answers - 1, len(self.program.sent))
        self.progress.update(self.program.lines_through(checked))

    def on_progress(self, op_index: int) -> None:
        self._acked_at = time.monotonic()
        skipped = self.start - 1
        line = max(op_index - len(self.preamble), -1) + skipped
        self.outcome.done = line + 1
        if self.tracker is not None:
            self.tracker.acknowledged(op_index)
        if self.estimate is not None:
            self.estimate.acknowledged(op_index)
        if self.streamed and self.progress is not None:
            self.progress.update(self.outcome.done)  # no model of the motion: acknowledged
        self._show_run()

    def _show_run(self) -> None:
        """The bar counts the lines the machine has run, not those it has acknowledged."""
        if self.progress is not None and self.tracker is not None:
            self.progress.update(self._bar_count(self.tracker.executed))

    # ---- ways out --------------------------------------------------------------------------------

    def interrupt(self, sig: int) -> None:
        # The job ends through the cancel: its summary follows.
        self.cancel_safely(f"{signal.Signals(sig).name}: ")

    def interrupt_again(self, sig: int) -> None:
        if self._cancel is None:
            super().interrupt_again(sig)
            return
        self.say(f"{signal.Signals(sig).name}: still cancelling; the soft reset and the safety "
                 "commands go out first")

    def stopped_early(self, name: str) -> None:
        self.say(f"{name}: stopped before the job started; none of it was sent")

    def cancel_safely(self, why: str = "") -> None:
        self.outcome.cancelled = True
        super().cancel_safely(why)

    # ---- keys ------------------------------------------------------------------------------------

    def on_key(self, key: str) -> None:
        if self._cancel is not None:
            return
        if self.key_hook is not None and self.key_hook(key):
            return
        if key == " ":
            self._held = not self._held
            self.say("hold: the machine stops; space resumes" if self._held else "resume")
            self._control(self.session.set_hold(self._held))
        elif key in "+-":
            now = self._feed or (self.session.overrides or (100,))[0]
            self._feed = max(10, min(200, now + (FEED_STEP if key == "+" else -FEED_STEP)))
            self.say(f"feed override {self._feed}%")
            self._control(self.session.set_feed_override(self._feed))
        elif key in "qQ":
            if self.signal is None:
                self.signal = signal.SIGINT  # the same way out as Ctrl-C
            self.cancel_safely("q: ")

    def _control(self, future: Any) -> None:
        def done(f: asyncio.Future) -> None:
            if not f.cancelled() and f.exception() is not None:
                self.say(f"refused: {f.exception()}")

        asyncio.ensure_future(future).add_done_callback(done)

    async def _ticker(self) -> None:
        while True:
            await asyncio.sleep(Progress.TICK)
            if self.progress is not None:
                self.progress.tick()

    # ---- the run ---------------------------------------------------------------------------------

    async def run(self, check: bool) -> int:
        self.catch_signals()
        try:
            try:
                session = await self.connect()
            except ConnectionError as err:
                self.say(f"cannot connect to {self.where()}: {err}")
                return EXIT_LINK
            grbl = quillrace().grbl
            state = session.state
            self.say(f"connected to {session.resource_uri}: {state.status.name.capitalize()}")
            if state.status == grbl.types.DeviceStatus.ALARM and self.unlock:
                if not await controls.unlock(session):
                    self.say(f"the alarm did not clear: {controls.state_text(session.state)}")
                    return EXIT_FAILED
                self.say("alarm cleared ($X): Idle")
            elif state.status == grbl.types.DeviceStatus.ALARM:
                # Check mode too needs an idle controller (GRBL answers $C with error:8).
                self.say("the machine is in alarm: unlock it (quillrace unlock, or send "
                         "--unlock) or home it (quillrace home) first")
                return EXIT_FAILED
            if self.streamed:
                return await (self._check_file(session) if check else
                              self._stream_file(session))
            return await (self._check(session) if check else self._stream(session))
        except asyncio.CancelledError:  # a signal before anything of the job was sent
            if self.signal is None:
                raise
            self._task.uncancel()
            return self.signal_status
        finally:
            self.release_signals()
            self.close_progress()
            await self.cancel_done()  # its safety commands go out before the link closes
            await self.disconnect()

    def _job(self) -> tuple[str, dict]:
        """The text to stream and its operation-to-line map: the preamble, then the program from
        its start line."""
        rest = self.program.lines[self.start - 1:]
        skipped = self.start - 1
        ops = {i: i for i in range(len(self.preamble))}
        ops.update({len(self.preamble) + i - skipped: len(self.preamble) + i - skipped
                    for i in self.program.sent if i >= skipped})
        self._job_lines = self.preamble + rest
        return "\n".join(self._job_lines) + "\n", ops

    async def machine_settings(self, session: Any) -> dict[int, float]:
        """The machine's settings (`$$`) the estimate plans with; the firmware's defaults
        stand for any it does not give."""
        try:
            pairs = await asyncio.wait_for(session.read_settings(), CONNECT_TIMEOUT)
        except Exception:  # the job itself will tell what is wrong with the link
            return {}
        settings = {}
        for key, value in pairs:
            try:
                settings[int(key.lstrip("$"))] = float(value)
            except ValueError:
                continue
        return settings

    async def _resume_preamble(self, session: Any, settings: dict) -> Optional[list]:
        """The preamble of a resume, from the modes the controller starts the program in (`$G`)
        and, where the start point depends on an offset the program did not set, the offsets
        it holds (`$#`); None (with the reason said) when there is none."""
        strip = quillrace().grbl.parser.strip_gcode_comments
        inches = settings.get(13, 0.0) == 1.0  # reports in inches
        try:
            answer = await asyncio.wait_for(session.execute_command("$G"), CONNECT_TIMEOUT)
            controller = Controller(next((a for a in answer if a.startswith("[GC:")), None),
                                    inches=inches)
            state = resume_state(self.program.iter_lines(), self.start, strip, controller)
            needs = state.needs()
            if needs:
                controller.offsets = dict(await asyncio.wait_for(session.read_wcs_offsets(),
                                                                 CONNECT_TIMEOUT))
            if any(name in ("G92", "TLO") for name, _ in needs):
                answer = await asyncio.wait_for(session.execute_command("$#"), CONNECT_TIMEOUT)
                controller.offsets.update(_other_offsets(answer, inches))
            preamble = resume_preamble(self.program.iter_lines(), self.start, strip, controller)
        except ResumeError as err:
            self.say(f"cannot resume at line {self.start}: {err}")
            return None
        except (RuntimeError, OSError, asyncio.TimeoutError) as err:
            self.say(f"cannot resume at line {self.start}: the controller's modes and offsets "
                     f"could not be read: {err}")
            return None
        self.say(f"resuming at line {self.start}: first the state lines 1 to "
                 f"{self.start - 1} set, and the way to the start point:")
        for note in controller_notes(state, controller):
            self.say(f"  ({note})")
        for line in preamble:
            self.say(f"  {line}")
        return preamble

    async def _stream(self, session: Any) -> int:
        program = self.program
        settings = await self.machine_settings(session)
        if self.start > 1 and not self.preamble:
            preamble = await self._resume_preamble(session, settings)
            if preamble is None:
                return EXIT_FAILED
            self.preamble = preamble
        gcode, ops = self._job()
        state = session.state
        # The planner model starts where the machine stands, with as many blocks as it holds
        # (Bf: while it is empty), and follows the job (a resume's preamble and the rest of the
        # program) from the session's reports.
        self.tracker = MachineProgress(self._job_lines, settings, ops, start=state.work_pos,
                                       planner_blocks=state.buffer_available,
                                       speedup=self.speedup or 1.0)
        estimate = f"estimated motion time: {clock(self.tracker.total)}"
        if self.speedup and self.speedup != 1:
            estimate += f" (at {self.speedup:g}x: {clock(self.tracker.total / self.speedup)})"
        self.say(estimate)
        if not getattr(self.tools, "force", True):
            refusal = await tools_cli.travel_refusal(session, settings, program.lines)
            if refusal is not None:
                self.say(f"refused: the program leaves the machine's travel at {refusal}; "
                         "nothing was sent (--force sends it anyway)")
                return EXIT_FAILED
        keys = KeyReader(self.on_key)
        if self.keys and keys.start():
            self.say("keys: space holds or resumes, + and - step the feed override, q cancels")
        # The bar counts the program's lines, from where the job starts.
        self.progress = Progress(len(program.lines), self.out, self.plain, self.interval,
                                 time_left=self.tracker.time_left, start=self.start - 1)
        ticker = asyncio.ensure_future(self._ticker())
        compact = await self._compact_options(session, gcode)
        return await self._send_job(
            session, lambda: toolchange.stream(self, session, gcode, ops, compact=compact),
            ticker, keys)

    async def _send_job(self, session: Any, send: Callable[[], Awaitable[Any]],
                        ticker: asyncio.Future, keys: "KeyReader",
                        after: Optional[Callable[[], None]] = None) -> int:
        """Runs the job `send` starts, waits for the machine to stop, and tells how it ended; a
        program that cannot be sent safely is refused with nothing written."""
        start = time.monotonic()
        failure: Optional[BaseException] = None
        streamed, stopped = 0.0, False
        try:
            await send()
            streamed = (self._acked_at or time.monotonic()) - start
            stopped = await self._until_stopped(session)
        except ValueError as err:  # a line that cannot be sent safely: nothing was written
            self.close_progress()
            self.say(f"cannot send this program: {err}")
            return EXIT_FAILED
        except (RuntimeError, OSError) as err:  # the job failed, or the link went away
            failure = err
        finally:
            ticker.cancel()
            keys.stop()
            if after is not None:
                after()
        return await self._ended(session, failure, start, streamed, stopped)

    async def _ended(self, session: Any, failure: Optional[BaseException], start: float,
                     streamed: float, stopped: bool) -> int:
        """The job's outcome told: cancelled, failed (with where), or the summary."""
        program = self.program
        took = time.monotonic() - start
        if self._cancel is not None:
            acknowledged = getattr(failure, "acknowledged", None)
            if acknowledged is not None:
                self.outcome.done = self._bar_count(acknowledged)
            return await self._cancelled(took)
        last = program.last_sent + 1
        self.outcome.finished = (failure is None and stopped and self.outcome.done >= last and
                                 not self.outcome.errors and session.state.error is None)
        if self.outcome.finished:
            self.progress.update(program.count)
        self.close_progress()
        if not self.outcome.finished:
            self._report_failure(failure, took)
            # A failed job is stopped with a soft reset and the safety commands; a link that
            # was lost took neither.
            reset = getattr(failure, "reason", "link_lost") != "link_lost"
            await self.report_reset(safety=reset)
            return EXIT_FAILED
        self.say(self.summary(streamed, took))
        return EXIT_OK

    # ---- a program streamed from disk ---------------------------------------------------------

    def _file_job(self, count: bool = False) -> Iterator[str]:
        """A streamed resume's job: the preamble, then the file's lines from the start line.
        `count`: the lines and bytes that go out are counted on the way (for the summary)."""
        lines = itertools.chain(self.preamble,
                                itertools.islice(self.program.iter_lines(), self.start - 1, None))
        if not count:
            yield from lines
            return
        strip = quillrace().grbl.parser.strip_gcode_comments
        tally = self._job_sent
        for line in lines:
            text = strip(line)
            if text and text != "%":
                tally[0] += 1
                tally[1] += len(text.encode("utf-8")) + 1
            yield line

    def _estimated(self, total: Optional[float]) -> None:
        """The background estimate is done (on the event loop's thread)."""
        if total is None:
            error = self.estimate.error if self.estimate is not None else None
            self.say(f"estimated motion time: not known ({error})" if error else
                     "estimated motion time: not known")
            return
        text = f"estimated motion time: {clock(total)}"
        if self.speedup and self.speedup != 1:
            text += f" (at {self.speedup:g}x: {clock(total / self.speedup)})"
        self.say(text)

    async def _tool_changes_refused(self, session: Any) -> bool:
        """A streamed program with M6 runs only on a controller that changes tools itself: the
        stops of a manual change need the program cut at its M6 lines, which a job read from
        disk as it goes is not."""
        try:
            info = await asyncio.wait_for(session.execute_command("$I"), CONNECT_TIMEOUT)
        except (RuntimeError, OSError, asyncio.TimeoutError):
            info = []
        if toolchange.firmware_changes_tools(info):
            self.say("tool changes: the controller changes tools itself ($I reports TC); its "
                     "M6 lines go to it")
            return False
        self.say(f"refused: line {self.program.tool_change} changes tools (M6), and a program "
                 "streamed from disk does not stop for a manual tool change; nothing was sent "
                 "(split the program at its tool changes)")
        return True

    async def _stream_file(self, session: Any) -> int:
        """The job of a program streamed from disk: the session reads the file as the job goes
        (a resume's job, the preamble and the lines from the start, is spooled by `run`), the
        bar counts the lines acknowledged, and the estimate runs over the file on a thread of
        its own while the job streams."""
        program = self.program
        settings = await self.machine_settings(session)
        if self.start > 1 and not self.preamble:
            preamble = await self._resume_preamble(session, settings)
            if preamble is None:
                return EXIT_FAILED
            self.preamble = preamble
        if program.tool_change is not None and await self._tool_changes_refused(session):
            return EXIT_FAILED
        if not getattr(self.tools, "force", True):
            refusal = await tools_cli.travel_refusal(session, settings, program.iter_lines())
            if refusal is not None:
                self.say(f"refused: the program leaves the machine's travel at {refusal}; "
                         "nothing was sent (--force sends it anyway)")
                return EXIT_FAILED
        loop = asyncio.get_running_loop()
        state = session.state
        self.estimate = StreamedProgress(
            self._file_job, settings, start=state.work_pos,
            planner_blocks=state.buffer_available, speedup=self.speedup or 1.0,
            on_done=lambda total: loop.call_soon_threadsafe(self._estimated, total))
        self.estimate.start()
        self.say(f"streaming {program.count} lines from disk; estimated motion time: "
                 f"{Progress.ESTIMATING}")
        keys = KeyReader(self.on_key)
        if self.keys and keys.start():
            self.say("keys: space holds or resumes, + and - step the feed override, q cancels")
        self.progress = Progress(program.count, self.out, self.plain, self.interval,
                                 time_left=self.estimate.time_left, start=self.start - 1)
        ticker = asyncio.ensure_future(self._ticker())
        compact = await self._compact_options(session, None)
        job: Any = pathlib.Path(program.path) if self.start == 1 else self._file_job(count=True)
        options = {} if compact is None else {"compact": compact}
        return await self._send_job(
            session,
            lambda: self.motion(session.run(job, progress_callback=self.on_progress, **options)),
            ticker, keys, after=self.estimate.stop)

    async def _check_file(self, session: Any) -> int:
        """Check mode for a program streamed from disk: the file runs as one job with the
        controller in check mode ($C), so its first rejected line ends the check (a job stops
        at an error); then check mode is left again."""
        program = self.program
        self.say(f"checking {program.sent_count} lines in GRBL's check mode (nothing moves); "
                 "streamed from disk, the check stops at the first line GRBL rejects")
        self._checking = True
        self.progress = Progress(program.count, self.out, self.plain, self.interval)
        self.progress.set_state("Check")
        ticker = asyncio.ensure_future(self._ticker())
        start = time.monotonic()
        failure: Optional[BaseException] = None
        try:
            answer = await asyncio.wait_for(session.execute_command("$C"), CONNECT_TIMEOUT)
            refused = next((a for a in answer if a.startswith("error:")), None)
            if refused is not None:
                self.close_progress()
                self.say(f"check failed: $C was refused with {refused}")
                return EXIT_FAILED
            await self.motion(session.run(pathlib.Path(program.path),
                                          progress_callback=self.on_progress,
                                          wait_for_idle=True))
        except ValueError as err:  # a line that cannot be sent: none was written
            failure = err
        except (RuntimeError, OSError, asyncio.TimeoutError) as err:
            failure = err
        finally:
            ticker.cancel()
        if self._cancel is not None:
            return await self._cancelled(time.monotonic() - start)
        reset = getattr(failure, "reason", None) is not None  # a failed job resets the controller
        if not reset:
            # Leaving check mode (GRBL resets itself on the way out); after a failed job's reset
            # it is off already, and a $C would turn it on again.
            try:
                await asyncio.wait_for(session.execute_command("$C"), CONNECT_TIMEOUT)
            except (RuntimeError, OSError, asyncio.TimeoutError) as err:
                self.say(f"leaving check mode failed: {err}")
        number, error = getattr(failure, "line_number", None), getattr(failure, "error", None)
        if failure is None:
            self.progress.update(program.count)
        self.close_progress()
        if failure is None:
            self.say(f"check: all {program.sent_count} lines accepted")
            return EXIT_OK
        if number is not None and error is not None:
            line = (getattr(failure, "line", None) or "").strip()
            self.say(f"line {number}: {line}  -> {describe(error, is_alarm(error))}")
            self.say(f"check: line {number} rejected; the lines after it were not checked "
                     "(a program streamed from disk is checked as one job)")
        elif isinstance(failure, ValueError):
            self.say(f"cannot check this program: {failure}")
        else:
            self.say(f"check failed: {failure}")
        return EXIT_FAILED

    async def _compact_options(self, session: Any, gcode: Optional[str]) -> Optional[dict]:
        """The `compact` argument of the job, after saying what it saves (not for a program
        streamed from disk, `gcode` None: that would take a pass of the transform over it).
        Rounding takes the resolution from $100-$102 and the offsets from `$#` and `$G` as the
        controller reports them."""
        if self.compact is None:
            return None
        options = {"merge": bool(self.compact.get("merge"))}
        if self.compact.get("round"):
            settings = await self.machine_settings(session)
            offsets = await self.machine_offsets(session)
            steps = [settings.get(n) for n in (100, 101, 102)]
            if offsets is not None and all(v for v in steps):
                options["steps_per_mm"] = tuple(steps)
                options["offsets"] = offsets
            else:
                self.say("compact: the machine's resolution or offsets could not be read; "
                         "coordinates are not rounded")
        if gcode is None:
            return options
        counts = quillrace().grbl.parser.compact_program(gcode, options)[1]
        if counts["bytes_in"]:
            self.say(f"compact: {counts['bytes_out']} bytes on the wire instead of "
                     f"{counts['bytes_in']} ({counts['bytes_out'] / counts['bytes_in']:.2f}x)")
        return options

    async def machine_offsets(self, session: Any) -> Optional[dict]:
        """The offsets `$#` reports (G54-G59, G92, TLO) and the active system (`$G`)."""
        try:
            lines = await asyncio.wait_for(session.execute_command("$#"), CONNECT_TIMEOUT)
            active = await asyncio.wait_for(session.read_parser_state(), CONNECT_TIMEOUT)
        except Exception:
            return None
        offsets: dict = {"active": active or "G54"}
        for line in lines:
            m = re.fullmatch(r"\[(G5[4-9]|G92):(-?[\d.]+),(-?[\d.]+),(-?[\d.]+)\]", line.strip())
            if m:
                offsets[m.group(1)] = tuple(float(v) for v in m.groups()[1:])
            m = re.fullmatch(r"\[TLO:(-?[\d.]+)\]", line.strip())
            if m:
                offsets["TLO"] = float(m.group(1))
        return offsets if offsets["active"] in offsets and "G92" in offsets else None

    def _program_line(self, job_line: int) -> tuple[str, int]:
        """Where line `job_line` (1-based) of the streamed text comes from: ("preamble", n) or
        ("line", the program's line number)."""
        if job_line <= len(self.preamble):
            return "preamble line", job_line
        return "line", job_line - len(self.preamble) + self.start - 1

    def _report_failure(self, failure: Optional[BaseException], took: float) -> None:
        """The errors with their places, then how far the job got, in the bar's units."""
        number = getattr(failure, "line_number", None)
        error = getattr(failure, "error", None)
        acknowledged = getattr(failure, "acknowledged", None)
        done = self.outcome.done if acknowledged is None else self._bar_count(acknowledged)
        if number is not None and error is not None:
            where, n = self._program_line(number)
            if self.streamed:  # the session quotes the line; nothing here holds it
                text = (getattr(failure, "line", None) or "").strip()
            else:
                text = self._job_lines[number - 1].strip()
            self.say(f"{where} {n}: {text}  -> {describe(error, is_alarm(error))}")
        else:
            for error in self.outcome.errors:
                self.say(describe(error, is_alarm(error)))
            if failure is not None and not self.outcome.errors:
                self.say(str(failure))
        self.say(f"job failed after {done} of {self.program.count} lines ({clock(took)})")

    def _lines_run(self) -> str:
        """"19 of 27 lines": the lines the machine ran, and the lines it had acknowledged
        beside them when it had acknowledged more (a cancel drops what its planner held)."""
        acknowledged = self.outcome.done
        ran = acknowledged
        if self.tracker is not None:
            ran = min(self._bar_count(self.tracker.executed), acknowledged)
        text = f"{ran} of {self.program.count} lines"
        return text if ran >= acknowledged else f"{text} run ({acknowledged} acknowledged)"

    def _bar_count(self, through: int) -> int:
        """The bar's count once the streamed text got through its lines 1 to `through`."""
        return max(through - len(self.preamble), 0) + self.start - 1

    async def _until_stopped(self, session: Any) -> bool:
        """Waits until the machine has run everything it was sent (Idle, buffers empty); False
        when it stopped otherwise (an alarm, a lost link) or the job was cancelled."""
        ALARM = quillrace().grbl.types.DeviceStatus.ALARM
        while self._cancel is None:
            if self.outcome.errors or session.state.status == ALARM:
                return False
            try:
                await session.wait_idle(STOP_POLL)
                return True
            except TimeoutError:  # still moving, or held: keep waiting
                continue
            except (OSError, RuntimeError) as err:  # the link went away
                self.say(f"waiting for the machine to stop: {err}")
                return False
        return False

    async def _cancelled(self, took: float) -> int:
        reset = await self.cancel_done()
        self.close_progress()
        self.say(f"cancelled after {self._lines_run()} ({clock(took)})" +
                 ("; the machine was soft-reset" if reset else ""))
        if reset:
            await self.report_reset()
        return self.signal_status

    def summary(self, streamed: float, took: float) -> str:
        program = self.program
        # What went out: the preamble and the program from its start line.
        if not self.streamed:
            sent = len(self.preamble) + sum(1 for i in program.sent if i >= self.start - 1)
            size = sum(len(line.encode("utf-8")) + 1 for line in self.preamble) + sum(
                len(program.stripped[i].encode("utf-8")) + 1 for i in program.sent
                if i >= self.start - 1)
        elif self.start > 1:
            sent, size = self._job_sent
        else:
            sent, size = program.sent_count, program.size
        text = (f"finished: {program.count} lines ({sent} sent, {size / 1000:.1f} kB) in "
                f"{clock(streamed)} ({streamed:.1f} s)")
        rate = line_rate(size, streamed)
        if rate is not None:  # no rate over a time too short to measure one
            text += f": {rate_text(sent / streamed)}, {rate / 1000:.2f} kB/s"
            if self.baudrate:
                capacity = self.baudrate / 10  # 8N1: ten bits on the wire per byte
                share = 100 * rate / capacity
                # More than the line carries: the link is no serial line at that rate.
                if share <= 100:
                    text += (f", {share:.0f}% of the {capacity / 1000:.2f} kB/s a "
                             f"{self.baudrate} baud link carries")
        return text + (f"; the machine stopped {max(took - streamed, 0.0):.1f} s after the last "
                       f"line was acknowledged ({clock(took)} in all)")

    async def _check(self, session: Any) -> int:
        """GRBL's check mode ($C): the controller parses every line without moving and answers
        each with ok or an error; the session sends them one at a time, so that each answer is
        the line's own, and leaves check mode again."""
        program = self.program
        self.say(f"checking {len(program.sent)} lines in GRBL's check mode (nothing moves)")
        self._checking = True
        self.progress = Progress(len(program.lines), self.out, self.plain, self.interval)
        self.progress.set_state("Check")
        ticker = asyncio.ensure_future(self._ticker())
        start = time.monotonic()
        try:
            rejected = await self.motion(session.check("\n".join(program.lines) + "\n"))
        except Exception as err:
            if self._cancel is not None:
                return await self._cancelled(time.monotonic() - start)
            self.say(f"check failed: {err}")
            return EXIT_FAILED
        finally:
            ticker.cancel()
        if self._cancel is not None:
            return await self._cancelled(time.monotonic() - start)
        self.progress.update(len(program.lines))
        self.close_progress()
        for number, line, error in rejected:
            self.say(f"line {number}: {line.strip()}  -> {describe(error, False)}")
        if rejected:
            self.say(f"check: {len(rejected)} of {len(program.sent)} lines rejected")
            return EXIT_FAILED
        self.say(f"check: all {len(program.sent)} lines accepted")
        return EXIT_OK


# ---- subcommands ---------------------------------------------------------------------------


def _read(path: str) -> Optional[str]:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError as err:
        print(f"cannot read {path}: {err.strerror}", file=sys.stderr)
        return None


def _program(gcode: str, what: str) -> Optional[Program]:
    """The parsed program, or None (with the reason printed) when it sends nothing."""
    program = Program.parse(gcode)
    if not program.sent:
        print(f"nothing to send: {what} holds no G-code (only blank lines and comments)",
              file=sys.stderr, flush=True)
        return None
    return program


def _other_offsets(answer: list, inches: bool) -> dict:
    """The G92 offset and the tool length offset from a `$#` answer, in millimetres."""
    scale = 25.4 if inches else 1.0
    out: dict = {}
    for line in answer:
        name, _, values = line.strip("[]").partition(":")
        if name in ("G92", "TLO"):
            try:
                numbers = [float(v) * scale for v in values.split(",")]
            except ValueError:
                continue
            out[name] = tuple(numbers) if name == "G92" else numbers[0]
    return out


def _exit(code: int, sender: Sender) -> int:
    return sender.signal_status if sender.signal is not None else code


def _file_program(path: str) -> Optional[ProgramFile]:
    """The program to stream from disk, after one pass over it; None (with the reason printed)
    when it cannot be read or sends nothing."""
    try:
        program = ProgramFile.survey(path)
    except OSError as err:
        print(f"cannot read {path}: {err.strerror}", file=sys.stderr)
        return None
    if program.sent_count == 0:
        print(f"nothing to send: {path} holds no G-code (only blank lines and comments)",
              file=sys.stderr, flush=True)
    return program


def cmd_send(args: argparse.Namespace) -> int:
    program: Any
    try:
        large = os.path.getsize(args.file) > STREAM_BYTES
    except OSError as err:
        print(f"cannot read {args.file}: {err.strerror}", file=sys.stderr)
        return EXIT_LINK
    if args.stream or large:
        program = _file_program(args.file)
        if program is None:
            return EXIT_LINK
        if program.sent_count == 0:
            return EXIT_FAILED
    else:
        gcode = _read(args.file)
        if gcode is None:
            return EXIT_LINK
        program = _program(gcode, args.file)
        if program is None:
            return EXIT_FAILED
    preamble = None
    if args.from_line is not None:
        if args.check:
            print("--from-line and --check do not go together", file=sys.stderr)
            return EXIT_LINK
        try:  # refused before connecting where the program alone rules it out
            resume_state(program.iter_lines(), args.from_line,
                         quillrace().grbl.parser.strip_gcode_comments)
        except ResumeError as err:
            print(f"cannot resume at line {args.from_line}: {err}", file=sys.stderr)
            return EXIT_FAILED
    config, baudrate = link_config(args)
    compact = None
    if args.compact or args.merge or args.round:
        compact = {"merge": args.merge, "round": args.round}
    sender = Sender(config, program, baudrate, plain=args.plain, interval=args.interval,
                    keys=not args.no_keys, unlock=args.unlock, start=args.from_line or 1,
                    preamble=preamble, tools=args, compact=compact)
    sender.may_reset = args.reset
    sender.command = "`send`"
    return _exit(asyncio.run(sender.run(args.check)), sender)


def _virtual_controller(args: argparse.Namespace) -> Any:
    from . import VirtualGrbl

    return VirtualGrbl(speedup=args.speedup, baudrate=args.baud)


def cmd_sim(args: argparse.Namespace) -> int:
    from . import serve_pty, serve_tcp

    controller = _virtual_controller(args)
    if args.tcp is not None:
        port, handle = serve_tcp(controller, args.tcp, host=args.bind)
        print(f"virtual GRBL 1.1h controller on TCP {args.bind}:{port}\n"
              f"  try: quillrace send FILE --host {args.bind} --tcp-port {port}", flush=True)
    else:
        path, handle = serve_pty(controller)
        print(f"virtual GRBL 1.1h controller on the pseudo-terminal {path}\n"
              f"  try: quillrace send FILE --port {path}", flush=True)
    print("Ctrl-C stops it", flush=True)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    try:
        while not stop.wait(0.5):
            pass
    finally:
        handle.close()
    print(f"stopped: {len(controller.lines)} lines received, "
          f"{controller.overflows} receive-buffer overflows", flush=True)
    return EXIT_OK


def cmd_demo(args: argparse.Namespace) -> int:
    from . import serve_pty

    if args.file is not None:
        gcode = _read(args.file)
        if gcode is None:
            return EXIT_LINK
        what = args.file
    else:
        gcode, what = sample_job(), "the bundled sample engraving"
    program = _program(gcode, what)
    if program is None:
        return EXIT_FAILED
    controller = _virtual_controller(args)
    path, handle = serve_pty(controller)
    try:
        print(f"demo: {what} ({len(program.lines)} lines, "
              f"{program.size / 1000:.1f} kB) to a virtual GRBL controller on {path}, "
              f"through the serial transport at {args.baud} baud; motion runs "
              f"{args.speedup:g}x real time", flush=True)
        sender = Sender({"port": path, "baudrate": args.baud}, program, args.baud,
                        plain=args.plain, interval=args.interval, keys=not args.no_keys,
                        speedup=args.speedup)
        code = _exit(asyncio.run(sender.run(False)), sender)
    finally:
        handle.close()
    print(f"controller: {len(controller.lines)} lines received, "
          f"{controller.overflows} receive-buffer overflows", file=sys.stderr, flush=True)
    return code


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="quillrace", description="Stream G-code to GRBL 1.1 machines and control them.",
        epilog="Exit status: 0 done, 1 failed, refused or lines rejected, 2 link or usage "
               "error, 130/143/129 after SIGINT/SIGTERM/SIGHUP (a job is cancelled safely).")
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    send = sub.add_parser("send", help="stream a G-code file to a machine",
                          description="Stream a G-code file with a live progress bar. Ctrl-C, "
                                      "SIGTERM, SIGHUP or the q key cancel safely: soft reset, "
                                      "then the safety commands.")
    send.add_argument("file", metavar="FILE", help="the G-code program")
    add_link_arguments(send)
    send.add_argument("--check", action="store_true",
                      help="run the file in GRBL's check mode ($C) and list the lines it rejects")
    send.add_argument("--unlock", action="store_true",
                      help="clear an alarm ($X) before sending")
    send.add_argument("--from-line", type=int, metavar="N",
                      help="resume at program line N: set up the state the lines before it "
                           "leave, move to its start point, then send from line N")
    send.add_argument("--stream", action="store_true",
                      help="stream the file from disk as it is sent instead of reading it "
                           f"whole (files over {STREAM_BYTES // 1_000_000} MB always are): "
                           "memory stays flat, the bar follows acknowledgements and the "
                           "estimate runs in the background")
    tools_cli.add_send_arguments(send)
    send.add_argument("--compact", action="store_true",
                      help="send each line in its shortest form for the same motion (no "
                           "spaces, no repeated modal words, short numbers)")
    send.add_argument("--round", action="store_true",
                      help="with --compact: round coordinates to the machine's steps ($100-$102) "
                           "where the step count stays the same, taking the offsets `$#` "
                           "reports as exact")
    send.add_argument("--merge", action="store_true",
                      help="with --compact: join consecutive collinear moves of the same feed "
                           "and power")
    send.set_defaults(run=cmd_send)

    sim = sub.add_parser("sim", help="serve the virtual GRBL controller",
                         description="Serve a virtual GRBL 1.1h controller until Ctrl-C.")
    where = sim.add_mutually_exclusive_group()
    where.add_argument("--pty", action="store_true",
                       help="on a pseudo-terminal, opened like a serial port (the default)")
    where.add_argument("--tcp", type=int, metavar="PORT",
                       help="on a TCP port (0: any free port)")
    sim.add_argument("--bind", default="127.0.0.1", metavar="ADDR",
                     help="address to listen on with --tcp (default 127.0.0.1)")
    sim.set_defaults(run=cmd_sim)

    demo = sub.add_parser("demo", help="stream the bundled sample job to the virtual controller",
                          description="Stream the bundled sample engraving program (or FILE) to "
                                      "the virtual controller on a pseudo-terminal, through the "
                                      "serial transport.")
    demo.add_argument("file", metavar="FILE", nargs="?",
                      help="a G-code program of your own instead of the sample")
    demo.add_argument("--log", metavar="LEVEL",
                      help="print the session's diagnostics (error, warn, info, debug, trace)")
    demo.set_defaults(run=cmd_demo)

    for p, speedup in ((sim, 1.0), (demo, DEMO_SPEEDUP)):
        p.add_argument("--speedup", type=float, default=speedup, metavar="X",
                       help=f"run motion X times faster than real (default {speedup:g})")
        p.add_argument("--baud", type=int, default=115200, metavar="N",
                       help="the byte rate of this baud rate (default 115200)")
    for p in (send, demo):
        p.add_argument("--plain", action="store_true",
                       help="plain progress lines instead of the progress bar (the default "
                            "without a terminal)")
        p.add_argument("--interval", type=float, default=2.0, metavar="S",
                       help="seconds between plain progress lines (default 2)")
        p.add_argument("--no-keys", action="store_true",
                       help="do not read keys from the terminal during the job")
    controls.add_parsers(sub)
    tools_cli.add_parsers(sub)
    return top


def settle_output() -> None:
    """Output that can no longer be written (a closed terminal, a pipe whose reader left) is
    dropped, so that the exit status stays the command's own rather than the interpreter's
    complaint about a failed flush."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(devnull, stream.fileno())
                stream.flush()
            except (OSError, ValueError):
                pass
            finally:
                os.close(devnull)


def main(argv: Optional[list] = None) -> int:
    args = parser().parse_args(argv)
    if getattr(args, "log", None):
        quillrace().init_logging(args.log)  # the session's diagnostics on standard error
    try:
        return args.run(args)
    finally:
        settle_output()


if __name__ == "__main__":
    sys.exit(main())
