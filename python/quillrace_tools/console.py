"""What every `quillrace` command that talks to a machine shares: the link options, one connected
session with its events, messages that survive a closed terminal, and the signals that end it.

SIGINT, SIGTERM and SIGHUP are handled alike, and only the first one counts. Before the
handshake is done, and before a command has issued a line that can move the machine, a signal
ends the command there: the line is never written. After that the command answers it with its
own safe stop (a soft reset and the safety commands, or a jog cancel). Either way the command
ends with the conventional status 128 + the signal's number (130, 143, 129).

Output to standard output that can no longer be written (a pipe whose reader left, as with
`| head -1`, a closed terminal) is dropped quietly: the command goes on and ends with its own
status.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import signal
import sys
from typing import Any, Awaitable, Callable, Optional

EXIT_OK, EXIT_FAILED, EXIT_LINK = 0, 1, 2
EXIT_CANCELLED = 128 + signal.SIGINT  # 130: a cancel asked for at the keyboard

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
CONNECT_TIMEOUT = 15.0  # seconds from connect() to the handshake's answer
# What the safe cancel sends once the soft reset's banner has come: the session's default,
# given to it explicitly so that the messages can name it.
SAFETY_COMMANDS = ("M5",)
UNLOCK_HINT = "`quillrace unlock` (or `send --unlock`) clears it"

_stdout_gone = False


def show(text: str) -> None:
    """Print a result line on standard output. Once the output has gone away (a pipe whose reader
    left, a closed terminal) the rest is dropped: the command carries on and ends with its own
    status, without the interpreter's complaint."""
    global _stdout_gone
    if _stdout_gone:
        return
    try:
        print(text, flush=True)
    except (OSError, ValueError):
        _stdout_gone = True


def quillrace() -> Any:
    # Imported on first use so that `--help` works even where the extension cannot load.
    import quillrace as module

    return module


def is_alarm(error: Any) -> bool:
    """Errors and alarms share their numbers; an alarm is the alarm table's entry."""
    return bool(error == quillrace().grbl.parser.alarm_code_to_device_error(str(error.code)))


def describe(error: Any, alarm: bool) -> str:
    kind = "alarm" if alarm else "error"
    text = f"{kind} {error.code}: {error.title}"
    return f"{text}: {error.description}" if error.description else text


def describe_answer(line: str) -> Optional[str]:
    """`error:N` and `ALARM:N` answers with their titles; None for any other line."""
    parser = quillrace().grbl.parser
    if line.startswith("error:"):
        return describe(parser.error_code_to_device_error(line[6:].strip()), False)
    if line.startswith("ALARM:"):
        return describe(parser.alarm_code_to_device_error(line[6:].strip()), True)
    return None


def add_link_arguments(p: argparse.ArgumentParser, required: bool = True,
                       port_help: str = "serial port, e.g. /dev/ttyUSB0",
                       writes: bool = True) -> None:
    """The link options. `required` False: the command works without a machine too; `writes`
    False: it only observes, so `--reset` has no meaning for it."""
    link = p.add_mutually_exclusive_group(required=required)
    link.add_argument("--port", metavar="DEV", help=port_help)
    link.add_argument("--host", metavar="H", help="host name or address of a TCP bridge")
    p.add_argument("--baud", type=int, default=115200, metavar="N",
                   help="serial baud rate (default 115200)")
    p.add_argument("--tcp-port", type=int, default=23, metavar="N",
                   help="TCP port with --host (default 23)")
    p.add_argument("--log", metavar="LEVEL",
                   help="print the session's diagnostics (error, warn, info, debug, trace)")
    if writes:
        p.add_argument("--reset", action="store_true",
                       help="soft-reset a machine that is running another job without asking")


def link_config(args: argparse.Namespace) -> tuple[dict, Optional[int]]:
    """The session configuration for the link options, and the baud rate of a serial link."""
    if args.host is not None:
        return {"host": args.host, "tcp_port": args.tcp_port}, None
    return {"port": args.port, "baudrate": args.baud}, args.baud


class Console:
    """One connected session for one command, with its messages and its signals.

    Subclasses override `on_state` to follow the machine and `interrupt` to stop what they
    started. A signal runs the safe cancel once something that moves the machine was issued
    (`motion`), and otherwise ends the command's task (nothing of it moved the machine)."""

    def __init__(self, config: dict, out=None):
        self.config = dict(config)
        # Live machine state during a job, and quick answers for a command-line tool.
        self.config.setdefault("poll_status_while_running", True)
        self.config.setdefault("status_poll_interval", 0.25)
        self.out = out if out is not None else sys.stderr
        self.session: Any = None
        self.signal: Optional[int] = None  # the first signal received
        self.progress: Any = None  # a progress display that messages go above
        self._quiet = False  # the output went away (a closed terminal, a closed pipe)
        self._link: Optional[asyncio.Future] = None
        self._task: Optional[asyncio.Task] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._cancel: Optional[asyncio.Future] = None  # the stop a signal started
        self._cancel_seen = False
        self._reset = False  # that stop is the safe cancel: a soft reset
        self.connected = False  # the handshake is done
        self.issued = False  # a line that can move the machine was issued: a signal stops it
        # The command only looks (status, settings): the session never resets the controller
        # and writes nothing that changes it.
        self.observe = False
        # A machine running lines of another host may be soft-reset without asking (--reset).
        self.may_reset = False
        self.command = "this command"  # as the messages name it

    # ---- messages -------------------------------------------------------------------------------

    def say(self, text: str) -> None:
        """Print a line (above the progress display). A terminal that was closed or a pipe whose
        reader left does not stop the command: what it still has to do matters more."""
        if self._quiet:
            return
        try:
            if self.progress is not None:
                self.progress.message(text)
            else:
                print(text, file=self.out, flush=True)
        except (OSError, ValueError):
            self._quiet = True

    def close_progress(self) -> None:
        if self.progress is not None:
            progress, self.progress = self.progress, None
            try:
                progress.close()
            except (OSError, ValueError):
                self._quiet = True

    def where(self) -> str:
        if "host" in self.config:
            return f"{self.config['host']}:{self.config.get('tcp_port', 23)}"
        return str(self.config.get("port", ""))

    # ---- events, on the event-loop thread ---------------------------------------------------------

    def on_event(self, name: str, payload: Any) -> None:
        if name == "connection_status_changed":
            status, message = payload
            if status == "CONNECTING" and message:
                self.say(message)  # what the new link found, and did about it
            if self._link is not None and not self._link.done():
                if status == "CONNECTED":
                    self._link.set_result(None)
                elif status == "ERROR":
                    self._link.set_exception(ConnectionError(message or "link error"))
            elif status in ("ERROR", "DISCONNECTED") and self.progress is not None:
                self.say(f"link: {status.lower()}" + (f": {message}" if message else ""))
        elif name == "state_changed":
            self.on_state(payload)
        elif name == "command_status_changed":
            self.on_command_answer(*payload)

    def on_state(self, state: Any) -> None:
        pass

    def on_command_answer(self, status: str, text: Optional[str]) -> None:
        pass

    # ---- the link ---------------------------------------------------------------------------------

    async def connect(self) -> Any:
        """Opens the link without resetting a machine that only needs looking at.

        A command that only looks observes. One that writes lines first connects without any
        reset: a controller running another host's lines is reset only with `--reset` or when
        the owner says so; one that answers nothing (GRBL after a limit alarm waits for a reset)
        is reset at once, since no job of anyone's can be running on it."""
        if "reset_on_connect" in self.config or "observe" in self.config:
            return await self._open(self.config)
        if self.observe:
            try:
                return await self._open({**self.config, "observe": True})
            except ConnectionError as err:
                if "limit alarm" not in str(err):
                    raise
                raise ConnectionError(f"{err}; `quillrace unlock` resets it") from None
        if self.may_reset:
            return await self._open({**self.config, "reset_on_connect": "when_needed"})
        try:
            return await self._open({**self.config, "reset_on_connect": "never"})
        except ConnectionError as err:
            text = str(err)
            if "the machine is running a job" in text:
                busy = text.split(";")[0]
                question = f"{busy}; {self.command} stops it with a soft reset"
                if not await confirm(f"{question}. Reset it?"):
                    raise ConnectionError(
                        f"{question}: run it again with --reset to go ahead") from None
            elif "No response from device" in text:
                self.say("the controller does not answer: it may be waiting for a reset after a "
                         "limit alarm; resetting it")
            else:
                raise
        return await self._open({**self.config, "reset_on_connect": "when_needed"})

    async def _open(self, config: dict) -> Any:
        grbl = quillrace().grbl
        self._loop = asyncio.get_running_loop()
        self._link = self._loop.create_future()
        self.session = grbl.GrblSession(
            config, dialect={"safety_off_commands": list(SAFETY_COMMANDS)},
            event_callback=self.on_event)
        try:
            await self.session.connect()
            await asyncio.wait_for(asyncio.shield(self._link), CONNECT_TIMEOUT)
        except (ConnectionError, asyncio.TimeoutError) as err:
            await self._drop_session()
            raise ConnectionError(str(err) or "no answer from the controller") from None
        except asyncio.CancelledError:  # a signal during the handshake: the attempt ends
            await self._drop_session()
            raise
        self.connected = True
        return self.session

    async def _drop_session(self) -> None:
        session, self.session = self.session, None
        await session.disconnect()

    async def disconnect(self) -> None:
        if self.session is not None:
            await self.session.disconnect()

    def motion(self, future: Any) -> Any:
        """Marks `future`, the session call that issues a line that can move the machine
        (`session.jog(...)`, `session.run(...)`), as issued, and returns it. Wrap every such
        call: a signal before it ends the command with the line never written, a signal after
        it stops the machine (`interrupt`)."""
        self.issued = True
        return future

    async def read_state(self) -> Any:
        """The state as the controller reports it now (one status query), or None when the link
        is gone."""
        try:
            await self.session.wait_idle(0.0)
        except TimeoutError:  # answered, but not Idle
            pass
        except (OSError, RuntimeError):
            return None
        return self.session.state

    async def report_reset(self, safety: bool = True) -> None:
        """After a soft reset that stopped the machine (a cancel, a failed job): reads the state
        back and says what it means. GRBL in alarm refuses every G-code line with error:9, the
        safety commands sent after the reset among them; no harm, as the reset itself switched
        the spindle and the coolant off."""
        state = await self.read_state()
        if state is None:
            return
        alarm = state.status == quillrace().grbl.types.DeviceStatus.ALARM
        commands = ", ".join(SAFETY_COMMANDS)
        if safety and alarm:
            self.say(f"the safety command {commands} was refused (error:9: GRBL takes no G-code "
                     "in alarm); no harm: the reset itself stopped the spindle and the coolant")
        elif safety:
            self.say(f"safety command sent: {commands}")
        if alarm:
            self.say(f"the machine is in alarm: {UNLOCK_HINT}; home it (`quillrace home`) if "
                     "the reset may have cost it its position")

    # ---- signals ----------------------------------------------------------------------------------

    def catch_signals(self) -> None:
        self._loop = asyncio.get_running_loop()
        self._task = asyncio.current_task()
        for sig in SIGNALS:
            self._loop.add_signal_handler(sig, self._on_signal, sig)

    def release_signals(self) -> None:
        for sig in SIGNALS:
            self._loop.remove_signal_handler(sig)

    def _on_signal(self, sig: int) -> None:
        if self.signal is not None:
            self.interrupt_again(sig)
            return
        self.signal = sig
        name = signal.Signals(sig).name
        if not self.connected:
            # Ending the task ends the connection attempt: nothing of the command was written.
            self.say(f"{name}: stopped while connecting; nothing was sent")
            self.stop_task()
        elif not self.issued:
            self.stopped_early(name)
            self.stop_task()
        else:
            self.interrupt(sig)

    def stopped_early(self, name: str) -> None:
        """A signal came after the handshake, before anything that moves was issued."""

    def interrupt(self, sig: int) -> None:
        """A signal came after a line that can move the machine was issued: the safe cancel.
        The operation the reset interrupted has nothing more to say: the cancel is awaited on
        the way out."""
        self.cancel_safely(f"{signal.Signals(sig).name}: ")
        self.stop_task()

    def cancel_safely(self, why: str = "") -> None:
        """The safe cancel, once: a soft reset stops the machine at once, then, after its banner,
        the safety commands (laser or spindle off) go out."""
        if self._cancel is not None:
            return
        self.say(f"{why}cancelling: soft reset, then the safety commands")
        self._cancel = asyncio.ensure_future(self.session.cancel())
        self._reset = True

    async def cancel_done(self) -> bool:
        """Waits for the stop a signal started (the safe cancel: until it has sent its last
        command), once; True when there was one and it succeeded."""
        if self._cancel is None or self._cancel_seen:
            return False
        await asyncio.wait([self._cancel])
        self._cancel_seen = True
        err = None if self._cancel.cancelled() else self._cancel.exception()
        if err is not None:  # the link went away: nothing more to send
            self.say(f"cancel: {err}")
        return err is None and not self._cancel.cancelled()

    def interrupt_again(self, sig: int) -> None:
        self.say(f"{signal.Signals(sig).name} again: still stopping")

    def stop_task(self) -> None:
        if self._task is not None:
            self._task.cancel()

    @property
    def signal_status(self) -> int:
        return 128 + self.signal if self.signal is not None else EXIT_CANCELLED

    # ---- one command ------------------------------------------------------------------------------

    async def main(self, body: Callable[[Any], Awaitable[int]]) -> int:
        """Connect, run `body(session)` for its exit status, disconnect. A signal ends it with
        the signal's status; an operation the controller refused, with status 1."""
        self.catch_signals()
        try:
            try:
                session = await self.connect()
            except ConnectionError as err:
                self.say(f"cannot connect to {self.where()}: {err}")
                return EXIT_LINK
            return await body(session)
        except asyncio.CancelledError:
            if self.signal is None:
                raise
            self._task.uncancel()
            return self.signal_status
        except (RuntimeError, OSError) as err:  # the controller refused or the link failed
            self.say(str(err))
            return EXIT_FAILED
        finally:
            self.release_signals()
            # The safety commands go out before the link closes.
            if await self.cancel_done() and self._reset:
                await self.report_reset()
            await self.disconnect()


async def confirm(question: str) -> bool:
    """Asks on the terminal; False without one."""
    if not (sys.stdin.isatty() and os.isatty(sys.stdout.fileno())):
        return False
    answer = await asyncio.get_running_loop().run_in_executor(
        None, lambda: input(f"{question} [y/N] "))
    return answer.strip().lower() in ("y", "yes")


def run_console(console: Console, body: Callable[[Any], Awaitable[int]]) -> int:
    code = asyncio.run(console.main(body))
    return console.signal_status if console.signal is not None else code
