"""The `quillrace` command: stream a G-code file to a GRBL machine with live progress, serve the
virtual controller, or run the demo job.

    quillrace send FILE --port DEV [--baud N]        serial port
    quillrace send FILE --host H [--tcp-port N]      TCP (a network bridge)
    quillrace send FILE ... --check                  GRBL's check mode: list the rejected lines
    quillrace sim [--pty | --tcp PORT] [--speedup X] serve the virtual controller
    quillrace demo [FILE] [--speedup X]              stream the bundled sample job to it

Exit status: 0 when the job finished (or, with --check, no line was rejected); 1 when the job
failed or lines were rejected; 2 for a link that could not be opened or a usage error; 130 after
Ctrl-C, which cancels the job safely (soft reset, then the safety commands).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import signal
import sys
import threading
import time
from dataclasses import dataclass, field
from importlib import resources
from typing import Any, Optional

from .planner import timeline
from .progress import Progress, clock

EXIT_OK, EXIT_FAILED, EXIT_LINK, EXIT_CANCELLED = 0, 1, 2, 130

SAMPLE_JOB = "sample_engraving.gcode"
CONNECT_TIMEOUT = 15.0  # seconds from connect() to the handshake's answer


def _quillrace() -> Any:
    # Imported on first use so that `--help` works even where the extension cannot load.
    import quillrace

    return quillrace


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
        strip = _quillrace().grbl.parser.strip_gcode_comments
        lines = gcode.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        lines = [line[:-1] if line.endswith("\r") else line for line in lines]
        # Lone "%" lines mark the ends of a punched tape; the session skips them too.
        stripped = {i: s for i, s in ((i, strip(line)) for i, line in enumerate(lines))
                    if s and s != "%"}
        size = sum(len(s.encode("utf-8")) + 1 for s in stripped.values())
        return cls(lines, sorted(stripped), stripped, size)


# ---- one session with a progress display ---------------------------------------------------


def is_alarm(error: Any) -> bool:
    """Errors and alarms share their numbers; an alarm is the alarm table's entry."""
    return bool(error == _quillrace().grbl.parser.alarm_code_to_device_error(str(error.code)))


def describe(error: Any, alarm: bool) -> str:
    kind = "alarm" if alarm else "error"
    text = f"{kind} {error.code}: {error.title}"
    return f"{text}: {error.description}" if error.description else text


@dataclass
class Outcome:
    done: int = 0  # lines acknowledged (index of the last one + 1)
    errors: list = field(default_factory=list)  # DeviceError values reported during the job
    finished: bool = False  # the last line was acknowledged without an error
    cancelled: bool = False  # by Ctrl-C


class Sender:
    """Connects one session and streams one program through it, showing progress."""

    def __init__(self, config: dict, program: Program, baudrate: Optional[int],
                 out=None, plain: bool = False):
        self.config = dict(config)
        # Live machine state during the job, and quick answers for a command-line tool.
        self.config.setdefault("poll_status_while_running", True)
        self.config.setdefault("status_poll_interval", 0.25)
        self.program = program
        self.baudrate = baudrate
        self.out = out if out is not None else sys.stderr
        self.plain = plain
        self.outcome = Outcome()
        self.progress: Optional[Progress] = None
        self._link: Optional[asyncio.Future] = None
        self._last_error: Any = None
        self._cancel: Optional[asyncio.Future] = None
        self._session: Any = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._checking = False  # check mode: rejections are listed at the end instead

    def say(self, text: str) -> None:
        if self.progress is not None:
            self.progress.message(text)
        else:
            print(text, file=self.out, flush=True)

    # events, on the event-loop thread
    def on_event(self, name: str, payload: Any) -> None:
        if name == "connection_status_changed":
            status, message = payload
            if self._link is not None and not self._link.done():
                if status == "CONNECTED":
                    self._link.set_result(None)
                elif status == "ERROR":
                    self._link.set_exception(ConnectionError(message or "link error"))
            elif status in ("ERROR", "DISCONNECTED") and self.progress is not None:
                self.say(f"link: {status.lower()}" + (f": {message}" if message else ""))
        elif name == "state_changed":
            state = payload
            if self.progress is not None:
                self.progress.set_state(state.status.name.capitalize())
            error = state.error
            if error is not None and error != self._last_error and not self._checking:
                self.outcome.errors.append(error)
                self.say(describe(error, is_alarm(error)))
            self._last_error = error

    def on_progress(self, op_index: int) -> None:
        self.outcome.done = op_index + 1
        if self.progress is not None:
            self.progress.update(op_index + 1)

    def on_sigint(self) -> None:
        assert self._loop is not None
        if self._cancel is None:
            self.outcome.cancelled = True
            self.say("cancelling: soft reset, then the safety commands "
                     "(Ctrl-C again quits without waiting)")
            self._cancel = self._session.cancel()
        else:
            # Back to Python's own handling: the next Ctrl-C raises KeyboardInterrupt.
            self._loop.remove_signal_handler(signal.SIGINT)

    async def connect(self) -> Any:
        grbl = _quillrace().grbl
        self._loop = asyncio.get_running_loop()
        self._link = self._loop.create_future()
        self._session = grbl.GrblSession(self.config, event_callback=self.on_event)
        await self._session.connect()
        try:
            await asyncio.wait_for(asyncio.shield(self._link), CONNECT_TIMEOUT)
        except (ConnectionError, asyncio.TimeoutError) as err:
            await self._session.disconnect()
            raise ConnectionError(str(err) or "no answer from the controller") from None
        return self._session

    async def run(self, check: bool) -> int:
        try:
            session = await self.connect()
            uri = session.resource_uri
        except ConnectionError as err:
            print(f"cannot connect to {self.where()}: {err}", file=self.out, flush=True)
            return EXIT_LINK
        grbl = _quillrace().grbl
        state = session.state
        print(f"connected to {uri}: {state.status.name.capitalize()}", file=self.out, flush=True)
        if state.status == grbl.types.DeviceStatus.ALARM and not check:
            print("the machine is in alarm: unlock it ($X) or home it ($H) first",
                  file=self.out, flush=True)
            await session.disconnect()
            return EXIT_FAILED
        self._loop.add_signal_handler(signal.SIGINT, self.on_sigint)
        try:
            if check:
                return await self._check(session)
            return await self._stream(session)
        finally:
            self._loop.remove_signal_handler(signal.SIGINT)
            if self.progress is not None:
                self.progress.close()
            if self._cancel is not None:  # its safety commands go out before the link closes
                await asyncio.gather(self._cancel, return_exceptions=True)
            await session.disconnect()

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

    def where(self) -> str:
        if "host" in self.config:
            return f"{self.config['host']}:{self.config.get('tcp_port', 23)}"
        return str(self.config.get("port", ""))

    async def _stream(self, session: Any) -> int:
        program = self.program
        job = timeline(program.lines, await self.machine_settings(session))
        self.say(f"estimated motion time: {clock(job[1])}")
        self.progress = Progress(len(program.lines), self.out, self.plain, timeline=job)
        start = time.monotonic()
        op_line_map = {i: i for i in program.sent}
        try:
            await session.run("\n".join(program.lines) + "\n", op_line_map, None,
                              self.on_progress)
        except ValueError as err:  # a line that cannot be sent safely: nothing was written
            self.progress.close()
            self.progress = None
            self.say(f"cannot send this program: {err}")
            return EXIT_FAILED
        took = time.monotonic() - start
        if self._cancel is not None:
            try:
                await self._cancel
            except Exception as err:  # the link went away: nothing more to send
                self.say(f"cancel: {err}")
        last = program.sent[-1] + 1 if program.sent else 0
        self.outcome.finished = (self.outcome.done >= last and not self.outcome.errors
                                 and not self.outcome.cancelled and session.state.error is None)
        if self.outcome.finished:
            self.progress.update(len(program.lines))
        self.progress.close()
        self.progress = None
        sent = sum(1 for i in program.sent if i < self.outcome.done)
        if self.outcome.cancelled:
            self.say(f"cancelled after {sent} of {len(program.sent)} lines "
                     f"({clock(took)}); the machine was reset and the safety commands sent")
            return EXIT_CANCELLED
        if not self.outcome.finished:
            self.say(f"job failed after {sent} of {len(program.sent)} lines ({clock(took)})")
            return EXIT_FAILED
        self.say(self.summary(took))
        return EXIT_OK

    def summary(self, took: float) -> str:
        program = self.program
        took = max(took, 1e-6)
        rate = program.size / took
        text = (f"finished: {len(program.lines)} lines ({len(program.sent)} sent, "
                f"{program.size / 1000:.1f} kB) in {clock(took)} ({took:.1f} s): "
                f"{len(program.sent) / took:.0f} lines/s, {rate / 1000:.2f} kB/s")
        if self.baudrate:
            capacity = self.baudrate / 10  # 8N1: ten bits on the wire per byte
            text += (f", {100 * rate / capacity:.0f}% of the {capacity / 1000:.2f} kB/s "
                     f"a {self.baudrate} baud link carries")
        return text

    async def _check(self, session: Any) -> int:
        """GRBL's check mode ($C): the controller parses every line without moving and answers
        each with ok or an error; the session sends them one at a time, so that each answer is
        the line's own, and leaves check mode again."""
        program = self.program
        self.say(f"checking {len(program.sent)} lines in GRBL's check mode (nothing moves)")
        self._checking = True
        try:
            rejected = await session.check("\n".join(program.lines) + "\n")
        except Exception as err:
            if self._cancel is not None:
                await asyncio.gather(self._cancel, return_exceptions=True)
                self.say("check cancelled")
                return EXIT_CANCELLED
            self.say(f"check failed: {err}")
            return EXIT_FAILED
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


def cmd_send(args: argparse.Namespace) -> int:
    gcode = _read(args.file)
    if gcode is None:
        return EXIT_LINK
    if args.host is not None:
        config: dict = {"host": args.host, "tcp_port": args.tcp_port}
        baudrate = None
    else:
        config = {"port": args.port, "baudrate": args.baud}
        baudrate = args.baud
    sender = Sender(config, Program.parse(gcode), baudrate, plain=args.plain)
    return asyncio.run(sender.run(args.check))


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
    program = Program.parse(gcode)
    controller = _virtual_controller(args)
    path, handle = serve_pty(controller)
    try:
        print(f"demo: {what} ({len(program.lines)} lines, "
              f"{program.size / 1000:.1f} kB) to a virtual GRBL controller on {path}, "
              f"through the serial transport at {args.baud} baud; motion runs "
              f"{args.speedup:g}x real time", flush=True)
        sender = Sender({"port": path, "baudrate": args.baud}, program, args.baud,
                        plain=args.plain)
        code = asyncio.run(sender.run(False))
    finally:
        handle.close()
    print(f"controller: {len(controller.lines)} lines received, "
          f"{controller.overflows} receive-buffer overflows", file=sys.stderr, flush=True)
    return code


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="quillrace", description="Stream G-code to GRBL 1.1 machines.",
        epilog="Exit status: 0 job finished, 1 job failed or lines rejected, 2 link or usage "
               "error, 130 cancelled with Ctrl-C.")
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    send = sub.add_parser("send", help="stream a G-code file to a machine",
                          description="Stream a G-code file with a live progress bar. Ctrl-C "
                                      "cancels safely: soft reset, then the safety commands.")
    send.add_argument("file", metavar="FILE", help="the G-code program")
    link = send.add_mutually_exclusive_group(required=True)
    link.add_argument("--port", metavar="DEV", help="serial port, e.g. /dev/ttyUSB0")
    link.add_argument("--host", metavar="H", help="host name or address of a TCP bridge")
    send.add_argument("--baud", type=int, default=115200, metavar="N",
                      help="serial baud rate (default 115200)")
    send.add_argument("--tcp-port", type=int, default=23, metavar="N",
                      help="TCP port with --host (default 23)")
    send.add_argument("--check", action="store_true",
                      help="run the file in GRBL's check mode ($C) and list the lines it rejects")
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
    demo.set_defaults(run=cmd_demo)

    for p, speedup in ((sim, 1.0), (demo, 10.0)):
        p.add_argument("--speedup", type=float, default=speedup, metavar="X",
                       help=f"run motion X times faster than real (default {speedup:g})")
        p.add_argument("--baud", type=int, default=115200, metavar="N",
                       help="the byte rate of this baud rate (default 115200)")
    for p in (send, demo):
        p.add_argument("--plain", action="store_true",
                       help="plain progress lines instead of the progress bar")
        p.add_argument("--log", metavar="LEVEL",
                       help="print the session's diagnostics (error, warn, info, debug, trace)")
    return top


def quiet_native_stderr() -> None:
    """Keep what the extension's runtime writes straight to file descriptor 2 (its watchdog line,
    every ten seconds) out of the progress display. Python's own standard error (this command's
    messages, tracebacks) moves to a copy of the descriptor and stays where it was."""
    sys.stderr.flush()
    saved = os.dup(2)
    sys.stderr = os.fdopen(saved, "w", buffering=1, encoding=sys.stderr.encoding,
                           errors="backslashreplace")
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    os.close(devnull)


def main(argv: Optional[list] = None) -> int:
    args = parser().parse_args(argv)
    if getattr(args, "log", None):
        _quillrace().init_logging(args.log)  # diagnostics on standard error, watchdog included
    elif args.run is not cmd_sim:
        quiet_native_stderr()
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
