"""A program resumed at a line leaves the controller as the whole program does at that line: the
same modes (`$G`), the same offsets (`$#`) and the tool at the same machine position. Each row
runs the program's lines before the start on one freshly served controller and the resume's
preamble on another, both set up alike: a startup block that selects inches (`$N0=G20`, run
after every reset) and work offsets the program does not set but relies on."""

from __future__ import annotations

import io

import pytest

from quillrace_tools.cli import Program, Sender
from session_helpers import run, until
from test_firmware_sessions import CONFIG, serve, targets

# The controller's own state before either run: G54 and G56 offsets the programs use without
# setting, and inches after every reset.
SETUP = ["G21 G10 L2 P1 X2 Y1 Z-3", "G21 G10 L2 P3 X7 Y-3 Z1", "$N0=G20"]

PROGRAMS = {
    # A G54 job, retract, switch to G55 (set by the program) and go on from there: Z was placed
    # in G54, whose offset is the controller's.
    "two fixtures": ("G21 G90 G54\nG10 L2 P2 X30 Y0 Z-10\nG0 Z5\nG0 X10 Y0\nG1 Z-1 F300\n"
                     "G0 Z5\nG55\nG0 X0 Y0\nG1 Z-1\n", 8),
    # The active system's origin moves after X was placed.
    "G10 L2 of the active system": ("G21 G90 G54\nG10 L2 P1 X0 Y0 Z0\nG0 X5 Y0 Z1\n"
                                    "G10 L2 P1 X5\nG1 Y20 F300\n", 5),
    # Inches from the startup block: G10 L2 P0 (the active system), a switch to the
    # controller's G56, then to G55 set in inches.
    "inches from the startup block": ("G90 G0 X1 Y0.5 Z0.2\nG10 L2 P0 X0.5\nG56\n"
                                      "G10 L2 P2 X1 Y1 Z0\nG55\nG1 X0 F10\n", 6),
    # A millimetre program under the inch startup block: its offsets stay millimetres.
    "millimetres under G20": ("G21 G90\nG10 L2 P1 X10 Y5\nG0 X2 Y1 Z1\nG1 X3 F100\n", 4),
    # Leaving inverse time without F leaves no feed: the next feed move is refused.
    "G93 then G94 without F": ("G21 G90 G0 X0 Y0 Z0\nG93 G1 X1 F60\nG94\nG1 X5\n", 4),
    # After G80 no motion mode is in force: axis words alone are refused.
    "G80": ("G21 G90 G0 X0 Y0 Z0\nG1 X1 F100\nG80\nX5\n", 4),
}


async def _set_up(t) -> None:
    await t.connect()
    for line in SETUP:
        assert await t.session.execute_command(line) == ["ok"] or line.startswith("$N")
    await t.session.reset()  # the startup block runs
    await t.state("Idle")


async def _idle_report(t) -> None:
    """Waits for a report of Idle that comes after now (not one from before the job)."""
    seen = len(t.relay.to_host)
    await until(lambda: b"<Idle" in bytes(t.relay.to_host[seen:]), timeout=30,
                what="a report of Idle")


async def _controller_state(t) -> tuple:
    """`$G`, `$#` (without the probe) and the machine position once Idle."""
    await t.session.wait_idle(30)
    await _idle_report(t)
    modes = [line for line in await t.session.execute_command("$G") if line != "ok"]
    offsets = [line for line in await t.session.execute_command("$#")
               if line != "ok" and not line.startswith("[PRB:")]
    await _idle_report(t)
    return modes, offsets, t.position()


@pytest.mark.timeout(600)
@pytest.mark.parametrize("kind", targets())
@pytest.mark.parametrize("name", list(PROGRAMS))
def test_the_preamble_leaves_the_controller_as_the_program_does(kind, name):
    gcode, start = PROGRAMS[name]
    lines = gcode.splitlines()

    async def whole(t):
        try:
            await _set_up(t)
            await t.session.run("\n".join(lines[:start - 1]) + "\n")
            return await _controller_state(t)
        finally:
            await t.session.disconnect()

    async def resumed(t):
        try:
            await _set_up(t)
            out = io.StringIO()
            sender = Sender(dict(CONFIG), Program.parse(gcode), None, out=out, start=start)
            preamble = await sender._resume_preamble(t.session, {})
            assert preamble is not None, out.getvalue()
            await t.session.run("\n".join(preamble) + "\n")
            return (*await _controller_state(t), preamble, out.getvalue())
        finally:
            await t.session.disconnect()

    with serve(kind) as t:
        expected = run(whole(t), timeout=240)
    with serve(kind) as t:
        *got, preamble, shown = run(resumed(t), timeout=240)
    modes, offsets, position = expected
    assert got[0] == modes, (preamble, shown)
    assert got[1] == offsets, (preamble, shown)
    assert got[2] == pytest.approx(position, abs=1e-3), (preamble, shown)
