"""`quillrace send --from-line N`: a program resumed at a line leaves the machine as the whole
program does, reaches the start point in a safe order, and is refused where the skipped lines
make that impossible."""

import pytest

import quillrace
from cli_helpers import run_cli
from quillrace_tools import VirtualGrbl, serve_pty
from quillrace_tools.resume import ResumeError, resume_preamble

# Units, work offsets, spindle and coolant change before line 11; the lines from it on move
# incrementally first, so they land right only from the right start point.
PROGRAM = """\
G21 G90 G54 ; metric
G10 L2 P2 X5 Y5 Z0
G55
M3 S500
G0 Z5
G1 X10 Y10 F600
G1 Z-1
G20 (inches from here)
G1 X1 Y1
M8
G91 G1 X0.5
M3 S800
G90 G1 X2 Y2 Z0.1
"""
START = 11


def final_state(controller):
    return {"mpos": [round(v, 3) for v in controller.mpos],
            "modal": {k: controller.modal[k]
                      for k in ("units", "distance", "wcs", "spindle", "speed", "coolant")},
            "offsets": controller.offsets}


def run_on_a_fresh_controller(tmp_path, *args):
    job = tmp_path / "job.gcode"
    job.write_text(PROGRAM)
    controller = VirtualGrbl(speedup=None)
    path, handle = serve_pty(controller)
    try:
        status, out = run_cli("send", job, "--port", path, *args)
    finally:
        handle.close()
    assert status == 0, out
    return controller, out


def test_a_resumed_program_leaves_the_machine_as_the_whole_program_does(tmp_path):
    whole, _ = run_on_a_fresh_controller(tmp_path)
    resumed, out = run_on_a_fresh_controller(tmp_path, "--from-line", START)
    assert final_state(resumed) == final_state(whole)
    assert final_state(whole)["modal"]["units"] == "G20"  # the program did change them

    # The preamble is shown before it runs; after it come the program's lines from the start.
    lines = [line for line in resumed.lines if not line.startswith("$")]
    preamble = lines[:lines.index("G91 G1 X0.5")]
    assert out.index(f"resuming at line {START}") < out.index("finished:")
    for line in preamble:
        assert f"  {line}\n" in out
    # Laser or spindle off, up to the safe height, across, spindle on, then down at the feed.
    order = ["M5 G21 G90 G17 G94 G55", "G0 Z5", "G0 X25.4 Y25.4", "M3 S500", "G1 Z-1 F600"]
    assert [line for line in preamble if line in order] == order
    assert lines[len(preamble):] == [s.split(";")[0].strip()
                                     for s in PROGRAM.splitlines()[START - 1:]]


@pytest.mark.parametrize("lines, why", [
    (["G21 G90", "G92 X0 Y0", "G1 X5 F100"], "line 2 sets a coordinate offset"),
    (["G21 G90", "G10 L20 P1 X0", "G1 X5 F100"], "line 2 sets a work offset"),
    (["G21 G90", "G28", "G1 Z1 F100"], "line 2 moves to the stored G28 position, so the X"),
    (["G21 G91", "G1 X5 F100", "G1 X5"], "line 2 moves incrementally"),
    (["$H", "G0 X1", "G1 X5 F100"], "line 1 homes the machine, so the Y"),
    (["G21 G90 G0 X0 Y0", "G2 X2 Y0 I1 J0 F100", "X4 Y0 I1 J0"], "line 3 goes on in the "
     "motion mode G2"),
])
def test_skipped_lines_that_leave_the_start_unknown_refuse_the_resume(lines, why):
    strip = quillrace.grbl.parser.strip_gcode_comments
    with pytest.raises(ResumeError, match=why):
        resume_preamble(lines, 3, strip)
    # Without the line in the way, the same program resumes.
    assert resume_preamble(lines[:1] + ["G90 G0 X0 Y0 Z0"] + lines[2:], 3, strip)


def test_a_refused_resume_sends_nothing(tmp_path):
    job = tmp_path / "job.gcode"
    job.write_text("G21 G90\nG92 X0 Y0\nG1 X5 F100\n")
    controller = VirtualGrbl(speedup=None)
    path, handle = serve_pty(controller)
    try:
        for start in ("3", "9"):
            status, out = run_cli("send", job, "--port", path, "--from-line", start)
            assert status == 1 and f"cannot resume at line {start}" in out, out
    finally:
        handle.close()
    assert controller.lines == []
