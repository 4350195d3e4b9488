"""`quillrace send --from-line N`: a program resumed at a line leaves the machine as the whole
program does, reaches the start point in a safe order, and is refused where the skipped lines
make that impossible."""

import re

import pytest

import quillrace
from quillrace_tools import progress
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


def send_on_a_fresh_controller(tmp_path, gcode, *args, setup=None):
    """`send` of `gcode` to a fresh virtual controller (`setup(controller)` first): the exit
    status, the output and the controller."""
    job = tmp_path / "job.gcode"
    job.write_text(gcode)
    controller = VirtualGrbl(speedup=None)
    if setup is not None:
        setup(controller)
    path, handle = serve_pty(controller)
    try:
        status, out = run_cli("send", job, "--port", path, *args)
    finally:
        handle.close()
    return status, out, controller


def the_controllers_offsets(controller):
    controller.offsets["G54"] = [2.0, 1.0, -3.0]
    controller.offsets["G56"] = [7.0, -3.0, 1.0]
    controller.startup_lines[0] = "G20"


@pytest.mark.parametrize("gcode, start, read", [
    # A G54 job, retract, then the next fixture: Z was placed in G54, whose offset only the
    # controller knows.
    ("G21 G90 G54\nG10 L2 P2 X30 Y0 Z-10\nG0 Z5\nG0 X10 Y0\nG1 Z-1 F300\nG0 Z5\nG55\n"
     "G0 X0 Y0\nG1 Z-1\n", 8, ["G54 offset (read with $#): X2 Y1 Z-3"]),
    # The active system's origin moves after X was placed.
    ("G21 G90\nG10 L2 P1 X0 Y0 Z0\nG0 X5 Y0 Z1\nG10 L2 P0 X5\nG1 Y20 F300\n", 5, []),
    # Inches from the startup block, then another system the controller set.
    ("G90 G0 X1 Y0.5 Z0.2\nG56\nG1 X0 F10\n", 3,
     ["G54 offset (read with $#): X2 Y1 Z-3", "G56 offset (read with $#): X7 Y-3 Z1"]),
])
def test_a_resume_after_a_work_coordinate_change_goes_where_the_program_does(
        tmp_path, gcode, start, read):
    status, _, whole = send_on_a_fresh_controller(tmp_path, gcode, setup=the_controllers_offsets)
    assert status == 0
    status, out, resumed = send_on_a_fresh_controller(tmp_path, gcode, "--from-line", start,
                                                      setup=the_controllers_offsets)
    assert status == 0, out
    assert final_state(resumed) == final_state(whole), out
    assert re.findall(r"the controller's (.*)\)", out) == read, out


@pytest.mark.parametrize("gcode, start, error", [
    # Inverse time, then per minute without F: the feed is undefined.
    ("G21 G90 G0 X0 Y0\nG93 G1 X1 F60\nG94\nG1 X5\n", 4, "line 4: G1 X5  -> error 22"),
    ("G21 G90 G0 X0 Y0\nG93 G1 X1 F60\nG94 G1 X5\n", 3, "line 3: G94 G1 X5  -> error 22"),
    # No motion mode after G80: axis words alone are refused.
    ("G21 G90 G0 X0 Y0\nG1 X1 F100\nG80\nX5\n", 4, "line 4: X5  -> error 31"),
])
def test_a_resume_refuses_the_line_the_whole_program_refuses(tmp_path, gcode, start, error):
    status, out, whole = send_on_a_fresh_controller(tmp_path, gcode)
    assert status == 1 and error in out, out
    status, out, resumed = send_on_a_fresh_controller(tmp_path, gcode, "--from-line", start)
    assert status == 1 and error in out, out
    assert resumed.mpos == whole.mpos


def estimated(out):
    m, s = re.search(r"estimated motion time: (\d+):(\d\d)\n", out).groups()
    return int(m) * 60 + int(s)


def test_the_estimate_of_a_resume_plans_the_rest_from_the_state_at_its_line(tmp_path):
    # Inches, incremental moves and a feed set by the skipped lines.
    gcode = ("G20 G90 G0 X0 Y0 Z0\nG1 F20\nG91\n" + "G1 X0.5\nG1 X-0.5\n" * 5)
    status, out, _ = send_on_a_fresh_controller(tmp_path, gcode)
    assert status == 0, out
    whole = estimated(out)
    status, out, _ = send_on_a_fresh_controller(tmp_path, gcode, "--from-line", 4)
    assert status == 0, out
    assert 0 < estimated(out) <= whole, out


def test_the_rates_of_a_tiny_resumed_job_count_what_was_sent(tmp_path):
    gcode = "G21 G90 G0 X0 Y0\nG1 F600\n" + "".join(f"G1 X{i % 3}\n" for i in range(300))
    status, out, controller = send_on_a_fresh_controller(tmp_path, gcode, "--from-line", 300)
    assert status == 0, out
    sent = len([line for line in controller.lines if not line.startswith("$")])
    assert re.search(rf"finished: 302 lines \({sent} sent, 0\.\d kB\) in ", out), out
    assert "% of the" not in out or int(re.search(r"(\d+)% of the", out).group(1)) <= 100


def test_the_bar_counts_its_rate_from_the_lines_it_started_with(monkeypatch):
    now = [100.0]
    monkeypatch.setattr(progress.time, "monotonic", lambda: now[0])
    bar = progress.Progress(4000, stream=open("/dev/null", "w"), plain=True, start=3990)
    now[0] += 0.01
    bar.update(3992)
    assert "lines/s" in bar.text()
    rate = float(re.search(r"([\d.]+) lines/s", bar.text()).group(1))
    assert rate <= 2 / progress.RATE_MIN_SECONDS
    now[0] += 2.0
    bar.update(4000)
    assert float(re.search(r"([\d.]+) lines/s", bar.text()).group(1)) == pytest.approx(
        10 / 2.01, abs=0.1)
