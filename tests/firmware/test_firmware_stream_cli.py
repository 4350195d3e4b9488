"""`quillrace send --stream` against GRBL 1.1h in its simulator, behind the byte relay: a program
streamed from disk reaches the firmware line for line, a resume from disk sends its preamble and
then the file from the start line, and a streamed check leaves the firmware out of check mode.
Skipped without GRBL_SIM."""

from __future__ import annotations

import pytest

import quillrace
from cli_helpers import run_cli
from harness import simulator_path, skip_reason
from test_firmware_cli import grbl  # noqa: F401  (the fixture)

pytestmark = pytest.mark.skipif(simulator_path("grbl") is None, reason=skip_reason("grbl"))

PROGRAM = ("%\r\n; streamed\r\nG21 G90 G94\r\n(setup)\r\nG1 F2000 X1 Y1\r\n\r\n"
           "G1 X2 ; two\r\nG1 Y2\r\nG0 X0 Y0\r\n%\r\n")


def program_lines(text, start=1):
    strip = quillrace.grbl.parser.strip_gcode_comments
    return [s for s in (strip(line) for line in text.splitlines()[start - 1:]) if s and s != "%"]


def gcode_on_the_wire(relay):
    """The lines written to the firmware, without status queries and `$` commands."""
    lines = bytes(relay.to_device).replace(b"?", b"").decode().split("\n")
    return [line for line in lines if line and not line.startswith("$")]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("args, start", [([], 1), (["--from-line", "7"], 7)])
def test_a_streamed_file_reaches_the_firmware_line_for_line(grbl, tmp_path, args, start):
    job = tmp_path / "job.gcode"
    job.write_bytes(PROGRAM.encode())
    status, out = run_cli("send", job, "--stream", "--port", grbl.path, "--plain", *args)
    assert status == 0, out
    sent = gcode_on_the_wire(grbl)
    rest = program_lines(PROGRAM, start)
    assert sent[len(sent) - len(rest):] == rest
    if start > 1:  # the preamble, shown and sent before the rest
        preamble = sent[:len(sent) - len(rest)]
        assert preamble and all(f"  {line}\n" in out for line in preamble), out
    assert "finished: 10 lines" in out and "error" not in bytes(grbl.to_host).decode()


@pytest.mark.timeout(120)
def test_a_streamed_check_stops_at_the_rejection_and_leaves_check_mode(grbl, tmp_path):
    job = tmp_path / "job.gcode"
    job.write_text("G21 G90\nG1 F1000 X5\nG1 X5 Q2\nG0 Y1\n")
    status, out = run_cli("send", job, "--stream", "--check", "--port", grbl.path, "--plain")
    assert status == 1, out
    assert "line 3: G1 X5 Q2  -> error 20" in out, out
    wire = bytes(grbl.to_device)
    # Check mode on once; the failed job's reset ended it, so no second $C turned it back on.
    assert wire.count(b"$C\n") == 1 and b"\x18" in wire[wire.index(b"$C\n"):]
    status, out = run_cli("status", "--port", grbl.path)
    assert status == 0 and "Idle" in out and "Check" not in out, out
