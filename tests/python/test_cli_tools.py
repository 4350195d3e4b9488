"""What the owner sees before and during a job, against the virtual controller: the preview and
its travel check (also in `send`), the frame, work zero, touch-off on a plate, tool changes in
`send` and the library's line hook under them, and settings by name."""

import asyncio
import re
import struct

import pytest

import quillrace
from cli_helpers import Cli, run_cli
from quillrace_tools import VirtualGrbl, serve_mock
from quillrace_tools.cli import sample_job
from quillrace_tools.gcode_model import Travel, walk
from quillrace_tools.toolchange import Hook, run_with_hooks

# Homing and soft limits on: the travel places the job.
HOMED = {**VirtualGrbl().settings, 20: "1", 22: "1"}


def homed(settings=(), **kw):
    """A controller with homing on, taken as homed (Idle) with work zero at machine
    (-50, -50, 0): its 200 mm travel runs from -150 to 50 in work X and Y."""
    c = VirtualGrbl(speedup=None, settings={**HOMED, **dict(settings)}, **kw)
    c.state = "Idle"
    c.offsets["G54"] = [-50.0, -50.0, 0.0]
    return c


def gcode_lines(controller):
    return [line for line in controller.lines if line and not line.startswith("$")]


# ---- the model -------------------------------------------------------------------------------


@pytest.mark.parametrize("program, lo, hi", [
    # The first move's start is not known: the box starts at its end.
    ("G0 X10 Y10\nG1 X20 F100\n", (10, 10), (20, 10)),
    # Incremental moves, inches.
    ("G20 G91\nG0 X1 Y1\nG1 X1 F10\n", (25.4, 25.4), (50.8, 25.4)),
    # A half circle bulges past its ends: its quadrant point counts (IJ and R forms).
    ("G0 X0 Y0\nG2 X20 Y0 I10 J0 F100\n", (0, 0), (20, 10)),
    ("G0 X0 Y0\nG3 X20 Y0 R10 F100\n", (0, -10), (20, 0)),
    # A full circle.
    ("G0 X10 Y0\nG2 X10 Y0 I-10 J0 F100\n", (-10, -10), (10, 10)),
    # A work offset the program sets moves what follows.
    ("G10 L2 P1 X5\nG0 X1 Y1\nG1 X2 F100\n", (6, 1), (7, 1)),
])
def test_the_model_finds_the_extents(program, lo, hi):
    found = walk(program.splitlines())
    assert found.box.lo[:2] == pytest.approx(lo) and found.box.hi[:2] == pytest.approx(hi)


def test_the_model_names_the_first_line_that_leaves_the_travel():
    travel = Travel.from_machine([100, 100, 50], [-90, -90, 0])  # work X, Y from -10 to 90
    program = ["G21", "G0 X5 Y5 (in)", "G1 X80 F500", "G1 X95 Y5 ; out", "G0 X0 Y0"]
    found = walk(program, travel=travel)
    assert (found.outside.number, found.outside.axis) == (4, "X")
    assert found.outside.value == pytest.approx(95)
    assert "line 4: G1 X95 Y5 ; out" in found.outside.describe(travel)
    assert walk(program[:3], travel=travel).outside is None


# ---- preview -----------------------------------------------------------------------------------


def test_preview_draws_the_sample_as_png_and_svg(tmp_path):
    job = tmp_path / "sample.gcode"
    job.write_text(sample_job() + "G0 X10 Y10\nM3 S300\nG2 X50 Y10 I20 J0 F900\nM5\n")
    png, svg = tmp_path / "a.png", tmp_path / "a.svg"
    status, out = run_cli("preview", job, "-o", png, "-o", svg)
    assert status == 0, out
    assert "job: 59.0 x 59.0 mm" in out, out
    data = png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    assert 600 < width <= 1400 and 600 < height <= 1050
    text = svg.read_text()
    assert "stroke-dasharray" in text  # rapids
    assert re.search(r'<path d="M[^"]* A[\d.]+ [\d.]+ 0 0 [01] ', text)  # arcs stay arcs
    assert "59.0 x 59.0 mm" in text


def test_preview_shows_a_job_that_leaves_the_travel(tmp_path):
    job = tmp_path / "wide.gcode"
    job.write_text("G21 G90\nM4 S500\nG0 X0 Y0\nG1 X150 Y0 F1000\nG1 X150 Y20\nM5\n")
    status, out = run_cli("preview", job, "--travel", "100,100,50", "-o", tmp_path / "w.png")
    assert status == 0, out
    assert re.search(r"warning: the job leaves the machine's travel .*line 4: G1 X150 Y0 F1000 "
                     r" -> X150.000 is outside", out), out
    from PIL import Image
    image = Image.open(tmp_path / "w.png").convert("RGB")
    width, height = image.size
    pixels = image.load()
    reds = sum(1 for x in range(width) for y in range(height)
               if (p := pixels[x, y])[0] > 190 and p[1] < 60 and p[2] < 60)
    assert reds > 100  # the moves beyond X100 are red


def test_preview_reads_the_travel_from_the_machine_without_acting_on_it(machine, tmp_path):
    controller = homed()
    job = tmp_path / "job.gcode"
    job.write_text("G0 X10 Y10\nG1 X60 Y10 F800\n")  # X60 is past work X50
    status, out = run_cli("preview", job, "--port", machine(controller), "-o",
                          tmp_path / "p.svg")
    assert status == 0, out
    assert "work zero at machine X-50.000 Y-50.000" in out, out
    assert "line 2: G1 X60 Y10 F800" in out, out
    assert gcode_lines(controller) == []  # only $ reads reached it


def test_send_refuses_a_program_that_leaves_the_travel_unless_forced(machine, tmp_path):
    controller = homed()
    port = machine(controller)
    job = tmp_path / "job.gcode"
    job.write_text("G21 G90\nG0 X10 Y10\nG1 X60 F3000\nG0 X0 Y0\n")
    status, out = run_cli("send", job, "--port", port, "--plain")
    assert status == 1, out
    assert "refused: the program leaves the machine's travel at line 3: G1 X60 F3000" in out
    assert gcode_lines(controller) == []
    # Forced, it goes out, and the controller's soft limits stop it at that very line.
    status, out = run_cli("send", job, "--port", port, "--plain", "--force")
    assert status == 1 and "alarm 2: Soft Limit" in out, out
    assert gcode_lines(controller)[:3] == ["G21 G90", "G0 X10 Y10", "G1 X60 F3000"]


# ---- frame, zero, probe-z -------------------------------------------------------------------------


def test_frame_traces_the_box_of_the_cuts(machine, tmp_path):
    job = tmp_path / "job.gcode"
    job.write_text("G0 X5 Y5\nM4 S800\nG1 X25 Y5 F900\nG3 X25 Y25 I0 J10\nM5\nG0 X0 Y0\n")
    controller = homed({32: "1"})
    port = machine(controller)
    status, out = run_cli("frame", job, "--feed", 1500, "--port", port)
    assert status == 0, out
    assert gcode_lines(controller) == ["G21 G90 M5", "G0 X5 Y5", "M5", "G1 X35 Y5 F1500",
                                       "G1 X35 Y25", "G1 X5 Y25", "G1 X5 Y5", "M5"]
    assert controller.mpos == pytest.approx([-45, -45, 0])
    status, out = run_cli("frame", job, "--power", 10, "--port", port)
    assert status == 0, out
    assert "M4 S10" in gcode_lines(controller)


@pytest.mark.parametrize("settings, args, why", [
    ({}, ["--power", "10"], "--power needs laser mode ($32=1)"),
    ({32: "1"}, ["--power", "500"], "--power takes a low value"),
    ({20: "1", 22: "1"}, [], "the job's box leaves the machine's travel: X60.000"),
])
def test_frame_refuses(machine, tmp_path, settings, args, why):
    job = tmp_path / "job.gcode"
    job.write_text("G0 X5 Y5\nG1 X60 F900\n")
    controller = VirtualGrbl(speedup=None, settings={**VirtualGrbl().settings, **settings})
    controller.state = "Idle"
    controller.offsets["G54"] = [-50.0, -50.0, 0.0]
    status, out = run_cli("frame", job, *args, "--port", machine(controller))
    assert status == 1 and why in out, out
    assert gcode_lines(controller) == []


def test_zero_sets_work_zero_where_the_machine_stands(machine):
    controller = VirtualGrbl(speedup=None)
    controller.mpos = [12.5, -3.0, -1.0]
    port = machine(controller)
    status, out = run_cli("zero", "X", "Z", "--port", port)
    assert status == 0, out
    assert "G10 L20 P0 X0 Z0" in gcode_lines(controller)
    assert controller.offsets["G54"] == pytest.approx([12.5, 0.0, -1.0])
    assert "work zero of G54 set at machine X12.500 Z-1.000" in out


def test_probe_z_sets_z_zero_at_the_plate_and_retracts(machine):
    controller = VirtualGrbl(speedup=None, probe_result=(0.0, 0.0, -7.5))
    status, out = run_cli("probe-z", "--plate", 1.5, "--feed", 200, "--depth", 10,
                          "--port", machine(controller))
    assert status == 0, out
    assert gcode_lines(controller) == ["G91", "G38.2 Z-10.0 F200", "G10 L20 P0 Z1.5", "G0 Z5",
                                       "G90"]
    assert controller.offsets["G54"][2] == pytest.approx(-9.0)  # 1.5 mm below the contact
    assert controller.mpos[2] == pytest.approx(-2.5)
    assert "touched at machine Z-7.500" in out


@pytest.mark.parametrize("fault, says", [
    ({"probe_contact": False}, "the probe did not touch within 4 mm (alarm 5"),
    ({"probe_triggered": True}, "the probe was already touching before it moved (alarm 4"),
])
def test_probe_z_says_when_the_probe_did_not_touch(machine, fault, says):
    controller = VirtualGrbl(speedup=None, **fault)
    status, out = run_cli("probe-z", "--plate", 1, "--depth", 4, "--port", machine(controller))
    assert status == 1, out
    assert says in out and "nothing was set" in out, out
    assert not any(line.startswith("G10") for line in controller.lines)
    # The alarm is cleared and absolute positioning back.
    assert controller.state == "Idle" and controller.modal["distance"] == "G90"


# ---- tool changes -----------------------------------------------------------------------------------

TWO_TOOLS = """G21 G90
T1 M6 (first tool)
M3 S1000
G0 X5 Y5 Z5
G1 Z-1 F300
G0 Z5
M5
T2
M06
M3 S12000
G1 X20 Y5 F500
G0 Z5
M5
M2
"""


def test_send_changes_tools_at_m6(machine, tmp_path):
    controller = VirtualGrbl(speedup=50)
    job = tmp_path / "two.gcode"
    job.write_text(TWO_TOOLS)
    cli = Cli("send", job, "--port", machine(controller), "--plain", stdin=-1)
    cli.read_until(re.compile(rb"tool change: insert T1, then press Enter \(q cancels\)"))
    cli.proc.stdin.write(b"\n")
    cli.proc.stdin.flush()
    cli.read_until(re.compile(rb"insert T2"))
    # The change waits for the machine: everything before it has run.
    assert controller.state == "Idle" and controller.mpos == pytest.approx([5, 5, 5])
    assert controller.modal["spindle"] == "M5"
    cli.proc.stdin.write(b"\n")
    cli.proc.stdin.flush()
    assert cli.wait() == 0, cli.text
    assert "finished: 14 lines" in cli.text
    lines = gcode_lines(controller)
    assert not any(re.search(r"M0*6\b", line) for line in lines)
    # M5 before each change; after the second, the spindle comes back as it was (M5: off).
    assert lines[:3] == ["G21 G90", "M5", "T1"]
    assert lines[lines.index("T2"):] == ["T2", "M5", "", "M3 S12000", "G1 X20 Y5 F500",
                                         "G0 Z5", "M5", "M2"] or \
        lines[lines.index("T2"):] == ["T2", "M5", "M3 S12000", "G1 X20 Y5 F500", "G0 Z5", "M5",
                                      "M2"]


def test_a_tool_change_restores_the_spindle_and_touches_off(machine, tmp_path):
    controller = VirtualGrbl(speedup=None, probe_result=(5.0, 5.0, -12.0))
    job = tmp_path / "t.gcode"
    job.write_text("G21 G90\nM3 S9000\nG0 X5 Y5 Z5\nM6 T3\nG1 Z-1 F200\nM5\n")
    status, out = run_cli_with_input(["send", job, "--port", machine(controller), "--plain",
                                      "--tool-probe", "--plate", "0", "--probe-depth", "30"],
                                     b"\n")
    assert status == 0, out
    lines = gcode_lines(controller)
    start = lines.index("M5")
    assert lines[start:start + 4] == ["M5", "G91", "G38.2 Z-30.0 F100", "G10 L20 P0 Z0"]
    assert lines[lines.index("G53 G0 Z5.000") + 1] == "M3 S9000"  # back up, spindle back on
    assert "T3" in lines
    assert controller.offsets["G54"][2] == pytest.approx(-12.0)


def test_a_closed_input_cancels_at_the_tool_change(machine, tmp_path):
    controller = VirtualGrbl(speedup=None)
    job = tmp_path / "t.gcode"
    job.write_text("G0 X1\nM6 T2\nG0 X2\n")
    status, out = run_cli_with_input(["send", job, "--port", machine(controller), "--plain"],
                                     b"")
    assert status == 1, out
    assert "cancelled at the tool change of line 2" in out
    assert "G0 X2" not in controller.lines


def run_cli_with_input(args, data, limit=60.0):
    cli = Cli(*args, stdin=-1)
    cli.proc.stdin.write(data)
    cli.proc.stdin.close()
    cli.proc.stdin = None
    return cli.wait(limit), cli.text


def test_the_hook_pauses_the_stream_and_counts_the_whole_program():
    """The library's hook: the lines before a match run to a stop first, the callback's text
    replaces the line, progress and a failure's line number count the whole program."""
    async def main():
        controller = VirtualGrbl(speedup=None)
        transport = quillrace.grbl.MockTransport()
        pump = serve_mock(transport, controller)
        session = quillrace.grbl.GrblSession.with_transport(transport)
        await session.connect()
        await session.wait_connected(10)
        seen, progress = [], []

        async def hook(number, line):
            seen.append((number, line, controller.state, len(gcode_lines(controller))))
            return "G4 P0.01"

        program = "G21\n(comment)\nG0 X1\nPAUSE_HERE\nG0 X2\n\nG0 X3\n"
        await run_with_hooks(session, program.replace("PAUSE_HERE", "M0 (stop)"),
                             [Hook(r"^M0$", hook)], progress_callback=progress.append)
        assert seen == [(4, "M0 (stop)", "Idle", 2)]
        assert gcode_lines(controller)[-4:] == ["G0 X1", "G4 P0.01", "G0 X2", "G0 X3"]
        assert progress == list(range(7))
        controller.inject("error", "G0 X9", code=20)
        with pytest.raises(quillrace.grbl.JobFailed) as failed:
            await run_with_hooks(session, "G0 X1\nM0\nG0 X5\nG0 X9\n",
                                 [Hook("M0", hook)])
        assert failed.value.line_number == 4 and failed.value.line == "G0 X9"
        assert failed.value.acknowledged == 3
        assert "at line 4 " in str(failed.value)
        await session.disconnect()
        pump.close()

    asyncio.run(main())


# ---- settings by name ------------------------------------------------------------------------------


def test_settings_are_printed_with_names_and_saved_as_numbers(machine, tmp_path):
    controller = VirtualGrbl(speedup=None, settings={**VirtualGrbl().settings, 110: "5000.000"})
    port = machine(controller)
    status, out = run_cli("settings", "--port", port)
    assert status == 0, out
    assert re.search(r"^\$110 = 5000\.000 +X max rate, mm/min$", out, re.M), out
    assert re.search(r"^\$32 = 0 +Laser mode enable, boolean$", out, re.M), out
    saved = tmp_path / "m.txt"
    status, out = run_cli("settings", "--save", saved, "--port", port)
    assert status == 0, out
    assert "$110=5000.000\n" in saved.read_text() and " " not in saved.read_text()
