"""The `quillrace` commands that control a machine by hand: `unlock`, `home`, `cmd`, `status`,
`settings`, `jog`, and `ports`, which lists the serial devices to connect to.

Each connects like `send` (`--port` or `--host`), prints what the controller answered, errors and
alarms with their titles, and exits 0 when it succeeded, 1 when the controller refused or the
command failed, 2 when the link could not be opened or the command line is wrong."""

from __future__ import annotations

import argparse
import asyncio
import math
import os
import re
import signal
import struct
import sys
from typing import Any

from . import setting_names
from .console import (EXIT_FAILED, EXIT_LINK, EXIT_OK, Console, add_link_arguments,
                      confirm, describe, describe_answer, is_alarm, link_config, quillrace,
                      run_console, show)

STOP_POLL = 5.0  # seconds of each wait for a jog or a homing cycle to end
UNLOCK_WAIT = 3.0  # seconds for the controller to report Idle after $X
STATUS_WAIT = 3.0  # seconds `status` waits for the report that carries the overrides
WATCH_INTERVAL = 0.2  # seconds between two status reports of `watch`


def _console(args: argparse.Namespace, observe: bool = False, **config: Any) -> Console:
    base, _ = link_config(args)
    console = Console({**base, **config})
    console.observe = observe
    console.may_reset = bool(getattr(args, "reset", False))
    console.command = f"`{args.command}`" if getattr(args, "command", None) else "this command"
    return console


def _position(values: Any) -> str:
    if values is None or all(v is None for v in values):
        return "not reported"
    return " ".join(f"{axis}{v:.3f}" for axis, v in zip("XYZ", values) if v is not None)


def state_text(state: Any) -> str:
    text = state.status.name.capitalize()
    if state.error is not None:
        text += f" ({describe(state.error, is_alarm(state.error))})"
    return text


async def _until_idle(session: Any) -> None:
    """Waits for the machine to be idle again, however long its motion takes; an alarm ends
    the wait."""
    ALARM = quillrace().grbl.types.DeviceStatus.ALARM
    while session.state.status != ALARM:
        try:
            await session.wait_idle(STOP_POLL)
            return
        except TimeoutError:
            continue


# ---- unlock, home ----------------------------------------------------------------------------


async def unlock(session: Any) -> bool:
    """Clears the alarm lock; True once the controller reports Idle."""
    await session.unlock()
    try:
        await session.wait_idle(UNLOCK_WAIT)
        return True
    except TimeoutError:
        return False


def cmd_unlock(args: argparse.Namespace) -> int:
    async def body(session: Any) -> int:
        if not await unlock(session):
            show(f"still locked: {state_text(session.state)}")
            return EXIT_FAILED
        show(f"unlocked: {state_text(session.state)}")
        return EXIT_OK

    return run_console(_console(args), body)


def cmd_home(args: argparse.Namespace) -> int:
    console = _console(args)

    async def body(session: Any) -> int:
        axes = [a.upper() for a in args.axes] or None
        await console.motion(session.home(axes))
        await _until_idle(session)
        state = session.state
        show(f"homed: {state_text(state)} at {_position(state.machine_pos)}")
        return EXIT_OK if state.error is None else EXIT_FAILED

    return run_console(console, body)


# ---- cmd -------------------------------------------------------------------------------------


def may_move(line: str) -> bool:
    """Whether a line can move the machine: G-code, a jog, homing; not the other `$`
    commands (settings, reports, unlock, check mode)."""
    text = line.strip().upper()
    return not text.startswith("$") or text.startswith(("$H", "$J"))


def cmd_cmd(args: argparse.Namespace) -> int:
    console = _console(args)

    async def body(session: Any) -> int:
        code = EXIT_OK
        for line in args.lines:
            try:
                command = session.execute_command(line)
                if may_move(line):
                    console.motion(command)
                answers = await command
            except ValueError as err:  # text the controller must never get
                console.say(f"{line}: {err}")
                return EXIT_LINK
            for answer in answers:
                described = describe_answer(answer)
                show(f"{answer}  ({described})" if described else answer)
                if described:
                    code = EXIT_FAILED
        return code

    return run_console(console, body)


# ---- status ----------------------------------------------------------------------------------


def cmd_status(args: argparse.Namespace) -> int:
    # Frequent reports for a quick answer: GRBL sends the overrides every tenth or so.
    console = _console(args, observe=True, status_poll_interval=0.1)

    async def body(session: Any) -> int:
        loop = asyncio.get_running_loop()
        end = loop.time() + STATUS_WAIT
        while (session.overrides is None or session.input_pins is None) and loop.time() < end:
            await asyncio.sleep(0.05)
        state = session.state
        lines = [f"state: {state_text(state)}",
                 f"machine position: {_position(state.machine_pos)}",
                 f"work position: {_position(state.work_pos)}",
                 f"work offset: {_position(state.wco)}"]
        if state.feed_rate is not None:
            speed = state.spindle_speed if state.spindle_speed is not None else 0
            lines.append(f"feed: {state.feed_rate}, spindle: {speed}")
        ov = session.overrides
        lines.append("overrides: " + (f"feed {ov[0]}%, rapid {ov[1]}%, spindle {ov[2]}%"
                                      if ov is not None else "not reported"))
        pins = session.input_pins
        lines.append("pins: " + ("not reported" if pins is None else pins or "none triggered"))
        acc = session.accessories
        if acc:
            lines.append(f"accessories: {acc}")
        show("\n".join(lines))
        return EXIT_OK

    return run_console(console, body)


def watch_line(session: Any) -> str:
    """The machine in one line: state, position, feed and spindle, overrides, pins."""
    state = session.state
    parts = [state_text(state), f"MPos {_position(state.machine_pos)}"]
    if state.wco is not None and any(v for v in state.wco if v):
        parts.append(f"WPos {_position(state.work_pos)}")
    if state.feed_rate is not None:
        speed = state.spindle_speed if state.spindle_speed is not None else 0
        parts.append(f"F{state.feed_rate:g} S{speed:g}")
    ov = session.overrides
    if ov is not None:
        parts.append(f"Ov {ov[0]}/{ov[1]}/{ov[2]}%")
    pins = session.input_pins
    if pins:
        parts.append(f"pins {pins}")
    return "  ".join(parts)


def cmd_watch(args: argparse.Namespace) -> int:
    console = _console(args, observe=True, status_poll_interval=WATCH_INTERVAL)
    live = sys.stdout.isatty()

    async def body(session: Any) -> int:
        shown = None
        while True:
            line = watch_line(session)
            if line != shown:
                # On a terminal the line is rewritten in place; piped, a line per change.
                if live:
                    print(f"\r\x1b[K{line}", end="", flush=True)
                else:
                    show(line)
                shown = line
            await asyncio.sleep(WATCH_INTERVAL)

    try:
        return run_console(console, body)
    finally:
        if live:
            print(flush=True)


# ---- settings --------------------------------------------------------------------------------

_SETTING = re.compile(r"^\$(\d+)\s*=\s*(\S+)$")


def read_settings_file(text: str) -> dict:
    """`$N=value` lines (blank lines, `;` and `(...)` comments ignored) by "$N"; ValueError
    names the first line that is none of these."""
    strip = quillrace().grbl.parser.strip_gcode_comments
    out = {}
    for number, raw in enumerate(text.splitlines(), start=1):
        line = strip(raw).strip()
        if not line:
            continue
        m = _SETTING.match(line)
        if not m:
            raise ValueError(f"line {number} is not a setting ($N=value): {raw.strip()}")
        out[f"${m.group(1)}"] = m.group(2)
    return out


def _float32(value: float) -> float:
    return struct.unpack("f", struct.pack("f", value))[0]


def holds(reported: str, wanted: str) -> bool:
    """Whether a controller that reports a setting as `reported` (in `$$`) holds the value
    `wanted` as it would store it. GRBL keeps a setting as a 32-bit float and prints it with
    three decimals (78.7402 is stored as 78.74019... and shown as 78.740), or as a whole number
    (step pulse, masks, switches: the written value is truncated, `$3=5.0` holds 5). So a value
    matches when its 32-bit float lies within half a unit of the last digit shown, rounding
    either way (GRBL rounds halves up in 32-bit arithmetic). Values that are not numbers
    compare as text."""
    try:
        want, shown = float(wanted), float(reported)
    except ValueError:
        return reported == wanted
    if not (math.isfinite(want) and math.isfinite(shown)):
        return reported == wanted
    text = reported.strip()
    if "." not in text:  # a whole-number setting
        return math.trunc(want) == shown
    decimals = len(text.split(".", 1)[1])
    try:
        stored = _float32(want)
    except OverflowError:  # beyond a 32-bit float: no setting holds it
        return False
    # The 32-bit arithmetic of the conversion and the printing is off by a few units in the
    # last place of the float at most.
    slack = max(abs(stored), 1.0) * 2.0 ** -21
    return abs(stored - shown) <= 0.5 * 10.0 ** -decimals + slack


def _key(pair_key: str) -> str:
    return pair_key if pair_key.startswith("$") else f"${pair_key}"


def cmd_settings(args: argparse.Namespace) -> int:
    console = _console(args, observe=args.load is None)
    wanted = None
    if args.load is not None:
        try:
            with open(args.load, encoding="utf-8") as f:
                wanted = read_settings_file(f.read())
        except OSError as err:
            print(f"cannot read {args.load}: {err.strerror}", file=sys.stderr)
            return EXIT_LINK
        except ValueError as err:
            print(f"{args.load}: {err}", file=sys.stderr)
            return EXIT_FAILED

    async def read(session: Any) -> dict:
        return {_key(k): v for k, v in await session.read_settings()}

    async def body(session: Any) -> int:
        current = await read(session)
        if wanted is None:
            if args.save is not None:  # the numbers as the controller gave them
                text = "".join(f"{k}={v}\n" for k, v in current.items())
                with open(args.save, "w", encoding="utf-8") as f:
                    f.write(text)
                show(f"saved {len(current)} settings to {args.save}")
            else:
                text = await setting_names.named(session, current)
                if text:
                    show(text.rstrip("\n"))
            return EXIT_OK
        unknown = [k for k in wanted if k not in current]
        if unknown:
            console.say(f"{args.load}: the controller has no {', '.join(unknown)}; nothing "
                        "written")
            return EXIT_FAILED
        changes = {k: v for k, v in wanted.items() if not holds(current[k], v)}
        if not changes:
            show(f"the settings already match {args.load}: nothing to write")
            return EXIT_OK
        show(f"{len(changes)} of {len(wanted)} settings differ:")
        for k, v in changes.items():
            show(f"  {k}: {current[k]} -> {v}")
        if not args.yes and not await _confirm(f"write these {len(changes)} settings?"):
            console.say("nothing written (confirm on a terminal, or add --yes)")
            return EXIT_FAILED
        for k, v in changes.items():
            await session.write_setting(k.lstrip("$"), v)
        # Read them back: only what the controller reports counts as written.
        after = await read(session)
        wrong = [k for k, v in changes.items() if not holds(after.get(k, ""), v)]
        if wrong:
            console.say("the controller did not take " +
                        ", ".join(f"{k}={changes[k]} (reports {after.get(k)})" for k in wrong))
            return EXIT_FAILED
        show(f"wrote {len(changes)} settings")
        return EXIT_OK

    return run_console(console, body)


_confirm = confirm


# ---- jog -------------------------------------------------------------------------------------

_JOG_WORD = re.compile(r"^([XYZxyz])([-+]?(?:\d+\.?\d*|\.\d+))$")


def jog_deltas(words: list) -> list:
    """`["X10", "y-2.5"]` as `[("X", 10.0), ("Y", -2.5)]`; ValueError for anything else."""
    deltas = []
    for word in words:
        m = _JOG_WORD.match(word)
        if not m:
            raise ValueError(f"{word!r} is not an axis and a distance, such as X10 or Z-0.5")
        axis = m.group(1).upper()
        if any(axis == a for a, _ in deltas):
            raise ValueError(f"{axis} is given twice")
        deltas.append((axis, float(m.group(2))))
    return deltas


class Jogger(Console):
    """A signal stops a jog the gentle way: GRBL's jog cancel decelerates and keeps the
    position, with no reset and no alarm."""

    def __init__(self, config: dict):
        super().__init__(config)
        self.jog: Any = None  # the jog command, once issued

    def interrupt(self, sig: int) -> None:
        self.say(f"{signal.Signals(sig).name}: stopping the jog (jog cancel: no reset)")
        self._cancel = asyncio.ensure_future(self._stop_jog())

    async def _stop_jog(self) -> None:
        # The jog line is answered once GRBL has planned it and is jogging: only then is there
        # a jog to cancel. One it refused, or that was withdrawn unwritten, never runs.
        await asyncio.wait([self.jog])
        if self.jog.cancelled() or self.jog.exception() is not None:
            return
        try:
            await self.session.cancel_jog()
        except RuntimeError:
            # There was no jog to cancel any more: it ended by itself meanwhile.
            if self.session.state.status == quillrace().grbl.types.DeviceStatus.JOG:
                raise


def cmd_jog(args: argparse.Namespace) -> int:
    try:
        deltas = jog_deltas(args.moves)
    except ValueError as err:
        print(f"jog: {err}", file=sys.stderr)
        return EXIT_LINK
    base, _ = link_config(args)
    console = Jogger(base)
    console.may_reset = args.reset
    console.command = "`jog`"

    async def body(session: Any) -> int:
        console.jog = console.motion(asyncio.ensure_future(session.jog(args.feed, deltas)))
        await console.jog
        await _until_idle(session)
        state = session.state
        show(f"jogged: {state_text(state)} at {_position(state.machine_pos)}")
        return EXIT_OK if state.error is None else EXIT_FAILED

    return run_console(console, body)


# ---- ports -----------------------------------------------------------------------------------

# Kernel names of serial adapters and boards.
_SERIAL_NAMES = re.compile(r"^tty(USB|ACM|AMA|S|XRUSB|MFD|THS|O)\d+$|^rfcomm\d+$")


def _uart_present(tty_dir: str) -> bool:
    """A built-in UART's port (ttyS) is listed whether or not a chip is behind it; its `type`
    is 0 when there is none."""
    try:
        with open(os.path.join(tty_dir, "type")) as f:
            return int(f.read().strip() or 0) != 0
    except (OSError, ValueError):
        return False


def list_ports(dev: str = "/dev", sys_class: str = "/sys/class/tty") -> list:
    """Serial devices as (path, what it is): the stable by-id names first (each with the device
    it points at), then the other devices by kernel name."""
    ports, seen = [], set()
    by_id = os.path.join(dev, "serial", "by-id")
    if os.path.isdir(by_id):
        for name in sorted(os.listdir(by_id)):
            path = os.path.join(by_id, name)
            target = os.path.realpath(path)
            ports.append((path, f"-> {target}"))
            seen.add(os.path.basename(target))
    names = os.listdir(sys_class) if os.path.isdir(sys_class) else []
    for name in sorted(names, key=lambda n: (re.sub(r"\d+$", "", n), len(n), n)):
        tty_dir = os.path.join(sys_class, name)
        if name in seen or not _SERIAL_NAMES.match(name):
            continue
        if not os.path.exists(os.path.join(tty_dir, "device")):
            continue
        if name.startswith("ttyS") and not _uart_present(tty_dir):
            continue
        driver = os.path.basename(os.path.realpath(os.path.join(tty_dir, "device", "driver")))
        ports.append((os.path.join(dev, name), driver))
    return ports


def cmd_ports(args: argparse.Namespace) -> int:
    ports = list_ports()
    if not ports:
        show("no serial devices found")
        return EXIT_FAILED
    for path, what in ports:
        show(f"{path}  {what}")
    return EXIT_OK


# ---- the command line ------------------------------------------------------------------------


def add_parsers(sub: Any) -> None:
    p = sub.add_parser("unlock", help="clear an alarm ($X)",
                       description="Clear the alarm lock ($X) so that the machine moves again. "
                                   "Home it instead when its position is in doubt.")
    add_link_arguments(p)
    p.set_defaults(run=cmd_unlock)

    p = sub.add_parser("home", help="run the homing cycle ($H)",
                       description="Run the homing cycle: all axes, or the ones named. Ctrl-C "
                                   "stops it with a soft reset.")
    p.add_argument("axes", nargs="*", metavar="AXIS", help="axes to home, e.g. Z (default all)")
    add_link_arguments(p)
    p.set_defaults(run=cmd_home)

    p = sub.add_parser("cmd", help="send lines and print GRBL's answers",
                       description="Send each LINE (G-code or a $ command) in turn and print "
                                   "GRBL's answer lines; errors and alarms with their titles.")
    p.add_argument("lines", nargs="+", metavar="LINE")
    add_link_arguments(p)
    p.set_defaults(run=cmd_cmd)

    p = sub.add_parser("status", help="state, positions, overrides and pins",
                       description="Print the machine's state, positions, feed and spindle, "
                                   "overrides and triggered input pins.")
    add_link_arguments(p)
    p.set_defaults(run=cmd_status)

    p = sub.add_parser("watch", help="a live status line until Ctrl-C",
                       description="Show the machine's state, position, feed and spindle, "
                                   "overrides and pins as they change, until Ctrl-C. Only looks: "
                                   "nothing is written that changes the machine, and a running "
                                   "job goes on.")
    add_link_arguments(p)
    p.set_defaults(run=cmd_watch)

    p = sub.add_parser("settings", help="print, save or load the $ settings",
                       description="Print the $ settings, save them to a file, or load them "
                                   "from one: the differences are shown before anything is "
                                   "written, and read back after.")
    what = p.add_mutually_exclusive_group()
    what.add_argument("--save", metavar="FILE", help="write the settings to FILE")
    what.add_argument("--load", metavar="FILE", help="write the settings in FILE that differ")
    p.add_argument("--yes", action="store_true",
                   help="with --load: write without asking")
    add_link_arguments(p)
    p.set_defaults(run=cmd_settings)

    p = sub.add_parser("jog", help="jog by relative distances",
                       description="Jog by relative distances in millimetres, e.g. X10 Y-5. "
                                   "Ctrl-C stops the jog (jog cancel: no reset, no alarm).")
    p.add_argument("moves", nargs="+", metavar="AXIS_DISTANCE")
    p.add_argument("--feed", type=float, default=1000.0, metavar="MM_MIN",
                   help="feed rate in mm/min (default 1000)")
    add_link_arguments(p)
    p.set_defaults(run=cmd_jog)

    p = sub.add_parser("ports", help="list serial devices",
                       description="List serial devices: the stable /dev/serial/by-id names "
                                   "first, then the others.")
    p.set_defaults(run=cmd_ports)
