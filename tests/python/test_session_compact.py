"""The compact wire form as a job option: the controller receives the short lines, while errors
and progress still name the program's own lines; and the pure transform as the parser gives it."""

import asyncio

import pytest

import quillrace

from session_helpers import Rig, run, until

grbl = quillrace.grbl

PROGRAM = ["G21 G90 G94", "M4 S0", "(raster row)", "G1 X1.000000 Y2.000000 S10.000 F6000",
           "G1 X2.000000 Y2.000000 S10.000 F6000", "", "G1 X3.000000 Y2.000000 S20.000 F6000",
           "G1 X3.000000 Y2.000000 S20.000", "G1 X4.000000 Y2.000000 S20.000 F6000", "M5"]
WIRE = [b"G21G90G94", b"M4S0", b"G1X1Y2F6000S10", b"X2", b"X3S20", b"X3", b"X4", b"M5"]


def job_lines(rig):
    """The lines the session wrote, without status queries and realtime bytes."""
    data = b"".join(rig.written()).replace(b"?", b"")
    lines = [line for line in data.split(b"\n") if line]
    return lines[lines.index(WIRE[0]):]


def test_run_sends_the_compact_form_and_reports_progress_in_program_lines():
    async def main():
        async with Rig() as rig:
            await rig.connected()
            done = []
            ops = {i: i for i in range(len(PROGRAM))}
            assert await rig.session.run("\n".join(PROGRAM), ops, None, done.append,
                                         compact=True) == ()
            # A move to where the machine already is stays a move (one axis word).
            assert job_lines(rig) == WIRE
            assert done == sorted(done) and done[-1] == len(PROGRAM) - 1
    run(main())


def test_an_error_names_the_program_line_and_its_own_text():
    async def main():
        async with Rig({"stall_timeout_default": 0.3, "safety_shutdown_delay": 0.02}) as rig:
            await rig.connected()
            rig.device.inject("error", "X3S20", code=20)
            with pytest.raises(grbl.JobFailed) as failed:
                await asyncio.wait_for(rig.session.run("\n".join(PROGRAM), compact=True), 20)
            assert failed.value.line_number == 7
            assert failed.value.line == PROGRAM[6]
            await until(lambda: rig.events.named("job_ended"), what="job_ended")
    run(main())


def test_compact_program_with_rounding_and_merging():
    text, counts = grbl.parser.compact_program(
        "G21 G90 G94 G1 F1000\nX0.0125 Y0\nX10.0125\nX20.0125\nX30.01 Y0.00001\n",
        {"merge": True, "steps_per_mm": (80, 80, 250),
         "offsets": {"G54": (0, 0, 0), "G92": (0, 0, 0), "active": "G54"}})
    # At 80 steps/mm X.0125 is one step, and so is X.01 (0.8 rounds to 1); Y.00001 is step 0.
    # The run from X.01 through X20.01 is one move (the first line starts from an unknown place).
    assert text.split("\n") == ["G21G90G94G1F1000", "X.01Y0", "", "X20.01", "X30.01Y0", ""]
    assert counts["merged"] == 1 and counts["lines"] == 5
    assert counts["bytes_out"] < counts["bytes_in"]
    # Without the offsets nothing is rounded: the step count depends on them.
    text, counts = grbl.parser.compact_program("G90 G1 X1.00001 F100\n",
                                               {"steps_per_mm": (80, 80, 80)})
    assert text == "G90G1X1.00001F100\n" and counts["rounded"] == 0


@pytest.mark.parametrize("options, error", [
    ({"speed": 1}, ValueError),
    ({"steps_per_mm": (80, 80)}, TypeError),
    ({"steps_per_mm": (80, 0, 80)}, ValueError),
    ({"offsets": {"G60": (0, 0, 0)}}, ValueError),
    ("yes", TypeError),
])
def test_compact_options_are_checked(options, error):
    with pytest.raises(error):
        grbl.parser.compact_program("G1 X1\n", options)
