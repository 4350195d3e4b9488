"""`quillrace send` on a program streamed from disk (`--stream`, or a file too large to read
whole): one pass over the file finds what the job needs without holding its lines, a resume is
worked out from the lines before its start alone, and the estimate runs in the background."""

import threading

import pytest

import quillrace
from quillrace_tools.cli import Program, ProgramFile, file_lines
from quillrace_tools.progress import Progress
from quillrace_tools.resume import ResumeError, resume_preamble
from quillrace_tools.tracking import StreamedProgress

from test_cli_resume import PROGRAM, START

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
    import io

    left = [None]
    out = io.StringIO()
    bar = Progress(10, out, plain=True, time_left=lambda: left[0])
    bar.update(3)
    assert "[0:00<estimating…, " in bar.text()
    left[0] = 65.0
    assert "[0:00<1:05, " in bar.text()
