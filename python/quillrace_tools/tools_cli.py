"""The `quillrace` commands that prepare a job: `preview` (a picture of the toolpath, and
whether it fits the machine), `frame` (trace the job's box), `zero` (work zero here) and
`probe-z` (touch off Z on a plate); and what `send` takes from them: the travel check before a
job streams and the tool change at `M6`."""

from __future__ import annotations

import argparse
import asyncio
import os
import re
import sys
from collections.abc import Iterable
from typing import Any, Optional

from .console import (EXIT_FAILED, EXIT_LINK, EXIT_OK, Console, add_link_arguments, describe,
                      is_alarm, link_config, quillrace, run_console)
from .gcode_model import AXES, Travel, read_lines, walk

PROBE_CLEAR = 3.0  # seconds for a probe's alarm to show in the state


# ---- the machine's travel -------------------------------------------------------------------


def settings_by_number(pairs: list) -> dict:
    out = {}
    for key, value in pairs:
        try:
            out[int(str(key).lstrip("$"))] = float(value)
        except ValueError:
            continue
    return out


async def work_offset(session: Any) -> tuple:
    """The active work system's name and where its zero sits in machine coordinates (its
    offset plus G92's), from `$G` and `$#`."""
    state = await session.read_parser_state() or ""
    m = re.search(r"\bG5[4-9]\b", state)
    active = m.group(0) if m else "G54"
    offsets = await session.read_wcs_offsets()
    base = offsets.get(active, (0.0, 0.0, 0.0))
    g92 = offsets.get("G92", (0.0, 0.0, 0.0))
    return active, [a + b for a, b in zip(base, g92)]


async def machine_travel(session: Any, settings: dict) -> tuple:
    """(Travel or None, a line saying what it is or why it is not known). The travel places the
    job on a machine that homes and keeps to its travel (soft limits, `$20=1`, which GRBL
    allows only with homing): the firmware itself then stops a move that leaves it, with an
    alarm that loses the position. Elsewhere the machine position is wherever the machine
    happened to be when it was switched on or unlocked."""
    if not all(k in settings for k in (130, 131, 132)):
        return None, "travel not known: the machine does not report $130-$132"
    if not int(settings.get(20, 0)):
        return None, ("travel not checked: soft limits are off ($20=0), so the machine position "
                      "does not place the job (--travel draws a travel you give)")
    active, wco = await work_offset(session)
    travel = Travel.from_machine([settings[130], settings[131], settings[132]], wco)
    return travel, travel_note(travel, [settings[130], settings[131], settings[132]], wco,
                               f"from the machine, {active}")


def travel_note(travel: Travel, size: list, wco: list, where: str) -> str:
    return (f"travel {size[0]:g} x {size[1]:g} x {size[2]:g} mm ({where}): work zero at machine "
            + " ".join(f"{a}{v:.3f}" for a, v in zip(AXES, wco)))


def _triple(text: str, what: str, parts: int = 3) -> list:
    values = [float(v) for v in text.split(",")]
    if len(values) not in (2, 3):
        raise ValueError(f"{what} takes X,Y or X,Y,Z")
    return values + [None] * (3 - len(values))


def given_travel(args: argparse.Namespace) -> tuple:
    """The travel of `--travel X,Y[,Z]` and `--origin X,Y[,Z]` (work zero in machine
    coordinates; by default the travel's front-left corner, Z at its top)."""
    size = _triple(args.travel, "--travel")
    if args.origin is not None:
        wco = [v if v is not None else 0.0 for v in _triple(args.origin, "--origin")]
    else:
        wco = [-size[0], -size[1], 0.0]
    travel = Travel.from_machine(size, wco)
    shown = [s if s is not None else 0.0 for s in size]
    return travel, travel_note(travel, shown, wco, "--travel")


async def travel_refusal(session: Any, settings: dict, lines: Iterable[str]) -> Optional[str]:
    """Why `send` must not stream these lines: the first one that leaves the machine's travel;
    None when they stay inside or the travel is not known."""
    travel, _ = await machine_travel(session, settings)
    if travel is None:
        return None
    found = walk(lines, travel=travel)
    if found.outside is None:
        return None
    return found.outside.describe(travel)


# ---- preview ----------------------------------------------------------------------------------


def cmd_preview(args: argparse.Namespace) -> int:
    from .preview import render

    if not os.path.isfile(args.file):
        print(f"cannot read {args.file}", file=sys.stderr)
        return EXIT_LINK
    outputs = args.output or [os.path.splitext(args.file)[0] + ".png"]
    travel = None
    note = ""
    full_power = None
    if args.travel is not None:
        try:
            travel, note = given_travel(args)
        except ValueError as err:
            print(f"preview: {err}", file=sys.stderr)
            return EXIT_LINK
    elif args.port is not None or args.host is not None:
        base, _ = link_config(args)
        console = Console({**base, "observe": True})  # reads only: no reset, nothing written
        got: dict = {}

        async def body(session: Any) -> int:
            settings = settings_by_number(await session.read_settings())
            got["travel"] = await machine_travel(session, settings)
            got["power"] = settings.get(30)
            return EXIT_OK

        code = run_console(console, body)
        if code != EXIT_OK:
            return code
        travel, note = got["travel"]
        full_power = got["power"]
    try:
        result = render(lambda: read_lines(args.file), outputs, os.path.basename(args.file),
                        travel, note, full_power)
    except RuntimeError as err:  # Pillow missing
        print(f"preview: {err}", file=sys.stderr)
        return EXIT_FAILED
    found = result.walk
    box = found.cut_box if not found.cut_box.empty else found.box
    if box.empty:
        print(f"{args.file}: no moves in X and Y", flush=True)
    else:
        print(f"job: {box.size(0):.1f} x {box.size(1):.1f} mm, X {box.lo[0]:.3f} to "
              f"{box.hi[0]:.3f}, Y {box.lo[1]:.3f} to {box.hi[1]:.3f}"
              + (f", Z {found.box.lo[2]:.3f} to {found.box.hi[2]:.3f}"
                 if found.box.has(2) else "") + f" ({found.moves} moves)", flush=True)
    if note:
        print(note, flush=True)
    if found.outside is not None:
        print(f"warning: the job leaves the machine's travel ({result.red_moves} moves, drawn "
              f"in red); first {found.outside.describe(travel)}", flush=True)
    for path in outputs:
        print(f"wrote {path}", flush=True)
    return EXIT_OK


# ---- frame ------------------------------------------------------------------------------------


def frame_program(box, feed: float, power: Optional[float]) -> list:
    x0, y0, x1, y1 = box.lo[0], box.lo[1], box.hi[0], box.hi[1]
    f = lambda v: f"{v:.3f}".rstrip("0").rstrip(".")  # noqa: E731
    start = "M5" if power is None else f"M4 S{f(power)}"
    return ["G21 G90 M5", f"G0 X{f(x0)} Y{f(y0)}", start,
            f"G1 X{f(x1)} Y{f(y0)} F{f(feed)}", f"G1 X{f(x1)} Y{f(y1)}", f"G1 X{f(x0)} Y{f(y1)}",
            f"G1 X{f(x0)} Y{f(y0)}", "M5"]


def cmd_frame(args: argparse.Namespace) -> int:
    if not os.path.isfile(args.file):
        print(f"cannot read {args.file}", file=sys.stderr)
        return EXIT_LINK
    found = walk(read_lines(args.file))
    box = found.cut_box if not found.cut_box.empty else found.box
    if box.empty:
        print(f"{args.file} has no moves in X and Y: nothing to frame", file=sys.stderr)
        return EXIT_FAILED
    base, _ = link_config(args)
    console = Console(base)
    console.moves = True  # a signal stops the frame with the safe cancel

    async def body(session: Any) -> int:
        settings = settings_by_number(await session.read_settings())
        if args.power is not None:
            if not int(settings.get(32, 0)):
                console.say("frame: --power needs laser mode ($32=1); with a spindle the frame "
                            "would cut. Without --power the frame runs with the laser off")
                return EXIT_FAILED
            top = settings.get(30, 1000.0)
            if not 0 < args.power <= 0.1 * top:
                console.say(f"frame: --power takes a low value, above 0 and at most 10% of $30 "
                            f"({0.1 * top:g})")
                return EXIT_FAILED
        travel, note = await machine_travel(session, settings)
        if travel is not None:
            corners = [(box.lo[0], box.lo[1]), (box.hi[0], box.hi[1])]
            for x, y in corners:
                for a, v in ((0, x), (1, y)):
                    if travel.leaves(a, v):
                        console.say(f"frame: the job's box leaves the machine's travel: "
                                    f"{AXES[a]}{v:.3f} is outside work {AXES[a]} "
                                    f"{travel.lo[a]:.3f} to {travel.hi[a]:.3f}; nothing moved")
                        return EXIT_FAILED
        else:
            console.say(note)
        light = "laser off" if args.power is None else f"laser at S{args.power:g} (M4)"
        print(f"frame: {box.size(0):.1f} x {box.size(1):.1f} mm from X{box.lo[0]:.3f} "
              f"Y{box.lo[1]:.3f} to X{box.hi[0]:.3f} Y{box.hi[1]:.3f} at F{args.feed:g}, "
              f"{light}", flush=True)
        await session.run("\n".join(frame_program(box, args.feed, args.power)) + "\n",
                          wait_for_idle=True)
        print("frame: done, back at the first corner", flush=True)
        return EXIT_OK

    return run_console(console, body)


# ---- zero and probe-z ---------------------------------------------------------------------------


def cmd_zero(args: argparse.Namespace) -> int:
    axes = [a.upper() for a in args.axes] or list(AXES)
    bad = [a for a in axes if a not in AXES]
    if bad or len(set(axes)) != len(axes):
        print(f"zero: takes the axes X, Y and Z, each once (got {' '.join(args.axes)})",
              file=sys.stderr)
        return EXIT_LINK
    base, _ = link_config(args)
    console = Console(base)

    async def body(session: Any) -> int:
        line = "G10 L20 P0 " + " ".join(f"{a}0" for a in axes)
        answers = await session.execute_command(line)
        refused = [a for a in answers if a.startswith(("error:", "ALARM:"))]
        if refused:
            from .console import describe_answer
            console.say(f"{line}: {describe_answer(refused[0])}")
            return EXIT_FAILED
        active, wco = await work_offset(session)
        print(f"{line}: work zero of {active} set at machine "
              + " ".join(f"{a}{wco[AXES.index(a)]:.3f}" for a in axes), flush=True)
        return EXIT_OK

    return run_console(console, body)


async def touch_off(session: Any, plate: float, feed: float, depth: float, retract: float,
                    say) -> bool:
    """Probes Z down (G38.2, at most `depth` mm, incremental), sets work Z zero `plate` mm below
    the point of contact, and retracts `retract` mm. False, with the reason said, when the probe
    did not touch; the probe's alarm is then cleared and absolute positioning restored."""
    state = await session.read_parser_state() or ""
    relative = bool(re.search(r"\bG91\b", state))
    await session.execute_command("G91")
    at = await session.run_probe_cycle("Z", -abs(depth), feed)
    if at is None:
        await asyncio.sleep(0)
        loop = asyncio.get_running_loop()
        end = loop.time() + PROBE_CLEAR
        while session.state.error is None and loop.time() < end:
            await asyncio.sleep(0.05)
        error = session.state.error
        why = f" ({describe(error, is_alarm(error))})" if error is not None else ""
        if error is not None and error.code == 4 and is_alarm(error):
            say(f"probe-z: the probe was already touching before it moved{why}: check the plate "
                "and its clip; nothing was set")
        else:
            say(f"probe-z: the probe did not touch within {abs(depth):g} mm{why}; nothing was "
                "set")
        if error is not None and is_alarm(error):
            await session.unlock()
            say("probe-z: the probe's alarm was cleared ($X)")
        await session.execute_command("G91" if relative else "G90")
        return False
    await session.execute_command(f"G10 L20 P0 Z{plate:g}")
    await session.execute_command(f"G0 Z{abs(retract):g}")
    await session.execute_command("G91" if relative else "G90")
    say(f"probe-z: touched at machine Z{at[2]:.3f}; work Z zero set {plate:g} mm below it "
        f"(the plate's top is Z{plate:g}); retracted {abs(retract):g} mm")
    return True


def cmd_probe_z(args: argparse.Namespace) -> int:
    base, _ = link_config(args)
    console = Console(base)
    console.moves = True

    async def body(session: Any) -> int:
        ok = await touch_off(session, args.plate, args.feed, args.depth, args.retract,
                             lambda text: print(text, flush=True))
        return EXIT_OK if ok else EXIT_FAILED

    return run_console(console, body)


# ---- the command line ---------------------------------------------------------------------------


def _optional_link(p: argparse.ArgumentParser) -> None:
    add_link_arguments(p, required=False, writes=False,
                       port_help="serial port of a machine to read the travel and work offset "
                                 "from (observed only)")


def add_parsers(sub: Any) -> None:
    p = sub.add_parser("preview", help="draw a program's toolpath (PNG or SVG)",
                       description="Draw the toolpath seen from above: grid and origin, rapids "
                                   "dashed, cuts solid and as dark as their power, the job's box "
                                   "and size; with the machine's travel, where the job sits in "
                                   "it and the moves that leave it, in red.")
    p.add_argument("file", metavar="FILE", help="the G-code program")
    p.add_argument("-o", "--output", action="append", metavar="PATH",
                   help="picture to write, .png or .svg (may be given twice; default FILE with "
                        ".png)")
    p.add_argument("--travel", metavar="X,Y[,Z]",
                   help="the machine's travel in mm ($130-$132), instead of reading it")
    p.add_argument("--origin", metavar="X,Y[,Z]",
                   help="with --travel: work zero in machine coordinates, as $# shows the "
                        "offset (default the travel's front-left corner, Z at its top)")
    _optional_link(p)
    p.set_defaults(run=cmd_preview)

    p = sub.add_parser("frame", help="trace the job's box, laser off or low",
                       description="Trace the bounding box of the job's cuts, so that the "
                                   "material can be placed: laser off, or with --power at a "
                                   "low value under M4 (laser mode). Refused when the box leaves "
                                   "the machine's travel.")
    p.add_argument("file", metavar="FILE", help="the G-code program")
    p.add_argument("--feed", type=float, default=1000.0, metavar="MM_MIN",
                   help="feed rate of the trace in mm/min (default 1000)")
    p.add_argument("--power", type=float, metavar="S",
                   help="laser power (S) while tracing, under M4 in laser mode; at most 10%% "
                        "of $30")
    add_link_arguments(p)
    p.set_defaults(run=cmd_frame)

    p = sub.add_parser("zero", help="set work zero here (G10 L20 P0)",
                       description="Make the current position work zero of the active work "
                                   "coordinate system, for the axes named (default X Y Z).")
    p.add_argument("axes", nargs="*", metavar="AXIS", help="X, Y, Z (default all three)")
    add_link_arguments(p)
    p.set_defaults(run=cmd_zero)

    p = sub.add_parser("probe-z", help="touch off Z on a plate (G38.2)",
                       description="Probe down onto a touch plate (G38.2), set work Z zero at "
                                   "the plate's thickness below the contact, and retract. Says "
                                   "so, and sets nothing, when the probe does not touch.")
    p.add_argument("--plate", type=float, required=True, metavar="MM",
                   help="the plate's thickness in mm")
    p.add_argument("--feed", type=float, default=100.0, metavar="MM_MIN",
                   help="probing feed rate in mm/min (default 100)")
    p.add_argument("--depth", type=float, default=20.0, metavar="MM",
                   help="how far down to probe at most, in mm (default 20)")
    p.add_argument("--retract", type=float, default=5.0, metavar="MM",
                   help="how far to go up after the touch, in mm (default 5)")
    add_link_arguments(p)
    p.set_defaults(run=cmd_probe_z)


def add_send_arguments(send: argparse.ArgumentParser) -> None:
    send.add_argument("--force", action="store_true",
                      help="send even when the program leaves the machine's travel")
    send.add_argument("--tool-probe", action="store_true",
                      help="at each tool change, touch off the new tool on the plate "
                           "(--plate, --probe-feed, --probe-depth)")
    send.add_argument("--plate", type=float, default=0.0, metavar="MM",
                      help="with --tool-probe: the touch plate's thickness (default 0)")
    send.add_argument("--probe-feed", type=float, default=100.0, metavar="MM_MIN",
                      help="with --tool-probe: probing feed (default 100)")
    send.add_argument("--probe-depth", type=float, default=20.0, metavar="MM",
                      help="with --tool-probe: how far down to probe at most (default 20)")
