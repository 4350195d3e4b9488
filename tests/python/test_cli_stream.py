"""`quillrace send` on a program streamed from disk (`--stream`, or a file too large to read
whole): one pass over the file finds what the job needs without holding its lines, a resume is
worked out from the lines before its start alone, and the estimate runs in the background."""

import io
import threading
import time

import pytest

import quillrace
from cli_helpers import run_cli
from quillrace_tools import VirtualGrbl, estimate
from quillrace_tools.cli import STREAM_BYTES, Program, ProgramFile, file_lines
from quillrace_tools.progress import Progress, clock
from quillrace_tools.resume import ResumeError, resume_preamble
from quillrace_tools.tracking import StreamedProgress
from test_cli import JOB, job_lines_received, program_lines
from test_cli_resume import PROGRAM, START, final_state, run_on_a_fresh_controller
from test_cli_tools import TWO_TOOLS, homed

STRIP = quillrace.grbl.parser.strip_gcode_comments


@pytest.mark.parametrize("text", [
    "G21\nG0 X1\n",
    "G21\r\n(comment)\r\n\r\nG1 X2 F100 ; cut\r\n%\r\n; end\r\n",
    "G0 X1\nG1 Y2",  # no line feed after the last line
    "\n\nG0 X1\n\n",
])
def test_the_survey_counts_as_the_program_held_whole_does(tmp_path, text):
    path = tmp_path / "job.gcode"
    path.write_bytes(text.encode())
    found = ProgramFile.survey(str(path))
    held = Program.parse(text)
    assert (found.count, found.sent_count, found.size, found.last_sent) == \
        (held.count, len(held.sent), held.size, held.last_sent)
    assert list(file_lines(str(path))) == held.lines


@pytest.mark.parametrize("text, line", [
    ("G0 X1\nM3 S100\nT2 M06 (tool)\nG0 X2\nM6\n", 3),
    ("G0 X1\n(M6 in a comment)\nM60\nM8\n", None),
])
def test_the_survey_finds_the_first_tool_change(tmp_path, text, line):
    path = tmp_path / "job.gcode"
    path.write_text(text)
    assert ProgramFile.survey(str(path)).tool_change == line


def test_only_a_line_feed_ends_a_line_as_the_session_reads_the_file(tmp_path):
    path = tmp_path / "job.gcode"
    path.write_bytes(b"G0 X1\rY2\r\nG0 X3\n")
    assert list(file_lines(str(path))) == ["G0 X1\rY2", "G0 X3"]


def lines_until(lines, last):
    """The lines as a stream that fails when read past line `last` (1-based)."""
    for number, line in enumerate(lines, start=1):
        assert number <= last, f"line {number} was read"
        yield line


def test_a_resume_from_a_stream_reads_no_line_after_its_start():
    lines = PROGRAM.splitlines()
    assert resume_preamble(lines_until(lines, START), START, STRIP) == \
        resume_preamble(lines, START, STRIP)


@pytest.mark.parametrize("start", [1, 14, 40])
def test_a_start_outside_the_stream_is_refused_with_its_length(start):
    lines = PROGRAM.splitlines()
    for given in (lines, iter(lines)):
        with pytest.raises(ResumeError, match=f"from 2 to {len(lines)}$"):
            resume_preamble(given, start, STRIP)


def test_the_background_estimate_is_none_until_done_then_counts_from_the_acknowledged():
    lines = PROGRAM.splitlines()
    gate, done = threading.Event(), []

    def stream():
        yield from lines[:-1]
        assert gate.wait(10)
        yield lines[-1]

    progress = StreamedProgress(stream, speedup=2.0, on_done=done.append)
    progress.start()
    assert progress.time_left() is None and progress.total is None
    gate.set()
    assert progress.wait(10) and done == [progress.total] and progress.total > 0
    whole = progress.total
    assert progress.time_left() == pytest.approx(whole / 2)
    progress.acknowledged(10)  # lines 1 to 11: the M8 of line 10 waited for the moves before
    taken = progress.estimate.taken(11)
    assert 0 < taken < whole
    progress.update(None, (50, 100, 100))  # at half the feed: twice the time
    assert progress.time_left() == pytest.approx((whole - taken) * 2 / 2)


def test_a_stopped_or_failed_estimate_has_no_total(tmp_path):
    progress = StreamedProgress(lambda: file_lines(str(tmp_path / "gone.gcode")))
    assert progress.run() is None and isinstance(progress.error, OSError)
    assert progress.time_left() is None
    stopped = StreamedProgress(lambda: iter(PROGRAM.splitlines()))
    stopped.stop()
    assert stopped.run() is None


def test_the_progress_line_says_estimating_until_there_is_a_time_left():
    left = [None]
    out = io.StringIO()
    bar = Progress(10, out, plain=True, time_left=lambda: left[0])
    bar.update(3)
    assert "[0:00<estimating…, " in bar.text()
    left[0] = 65.0
    assert "[0:00<1:05, " in bar.text()


# ---- end to end, on the virtual controller ----------------------------------------------------



@pytest.mark.parametrize("ending", ["\n", "\r\n"])
def test_a_streamed_file_goes_out_whole_with_the_files_line_numbers(machine, tmp_path, ending):
    # 5 ms a line: the job takes over a second, and the estimate, started before it, has long
    # finished by then.
    controller = VirtualGrbl(speedup=None, service_time=0.005)
    job = tmp_path / "job.gcode"
    text = JOB
    job.write_bytes(text.replace("\n", ending).encode())
    status, out = run_cli("send", job, "--stream", "--port", machine(controller), "--plain",
                          "--interval", "0.2")
    assert status == 0, out
    expected = program_lines(text)
    assert job_lines_received(controller) == expected
    count = len(text.splitlines())
    assert f"finished: {count} lines ({len(expected)} sent" in out, out
    assert f"streaming {count} lines from disk; estimated motion time: estimating…" in out
    assert f"estimated motion time: {clock(estimate(text))}\n" in out, out
    assert f"100% {count}/{count} lines" in out


@pytest.mark.parametrize("args", [[], ["--from-line", "3"]])
def test_a_streamed_failure_names_and_quotes_the_files_line(machine, tmp_path, args):
    controller = VirtualGrbl(speedup=None)
    job = tmp_path / "bad.gcode"
    job.write_text("; header\nG21 G90\n(setup)\nG1 F600 X1\nG1 X2 Q4 ; bad\nG1 X3\nM5\n")
    status, out = run_cli("send", job, "--stream", "--port", machine(controller), *args)
    assert status == 1, out
    assert "line 5: G1 X2 Q4 ; bad  -> error 20: Unsupported Command" in out, out
    assert "job failed after 4 of 7 lines" in out


def test_a_streamed_resume_leaves_the_machine_as_the_whole_program_does(tmp_path):
    whole, _ = run_on_a_fresh_controller(tmp_path)
    resumed, out = run_on_a_fresh_controller(tmp_path, "--stream", "--from-line", START)
    assert final_state(resumed) == final_state(whole)
    assert f"resuming at line {START}" in out and "finished: 13 lines" in out


@pytest.mark.parametrize("text, status, says", [
    ("G21 G90\nG1 F1000\nG1 X10\nG1 X10 Q5\nG0 Y1\nG4 P-1\n", 1,
     ["line 4: G1 X10 Q5  -> error 20", "check: line 4 rejected"]),
    ("G21 G90\nG1 F1000 X10\n; fine\nG0 Y1\n", 0, ["check: all 3 lines accepted"]),
])
def test_a_streamed_check_runs_the_file_in_check_mode(machine, tmp_path, text, status, says):
    controller = VirtualGrbl(speedup=None)
    job = tmp_path / "job.gcode"
    job.write_text(text)
    got, out = run_cli("send", job, "--stream", "--check", "--port", machine(controller))
    assert got == status, out
    for line in says:
        assert line in out, out
    # Check mode left: by the failed job's reset, or else by a $C (GRBL resets on the way out).
    assert controller.lines.count("$C") == 2 - status
    deadline = time.monotonic() + 5
    while controller.check_mode and time.monotonic() < deadline:
        time.sleep(0.01)
    assert controller.mpos == [0.0, 0.0, 0.0] and not controller.check_mode


@pytest.mark.parametrize("controller, text, says", [
    (homed, "G21 G90\nG0 X10 Y10\nG1 X60 F3000\nG0 X0 Y0\n",
     "refused: the program leaves the machine's travel at line 3: G1 X60 F3000"),
    (lambda: VirtualGrbl(speedup=None), TWO_TOOLS,
     "refused: line 2 changes tools (M6), and a program streamed from disk does not stop"),
])
def test_a_streamed_program_is_refused_before_anything_is_written(machine, tmp_path,
                                                                  controller, text, says):
    device = controller()
    job = tmp_path / "job.gcode"
    job.write_text(text)
    status, out = run_cli("send", job, "--stream", "--port", machine(device), "--plain")
    assert status == 1 and says in out, out
    assert job_lines_received(device) == []


def test_a_file_over_the_threshold_is_streamed_without_being_asked(machine, tmp_path):
    controller = VirtualGrbl(speedup=None)
    job = tmp_path / "big.gcode"
    comment = "; " + "x" * 998 + "\n"
    job.write_text("G21 G90\n" + comment * (STREAM_BYTES // len(comment) + 1) + "G0 X1\n")
    status, out = run_cli("send", job, "--port", machine(controller), "--plain")
    assert status == 0, out
    assert "lines from disk" in out and job_lines_received(controller) == ["G21 G90", "G0 X1"]
