"""The `quillrace` command, run as a user runs it (a subprocess), against the virtual controller
on a pseudo-terminal and on a loopback TCP port."""

import re
import signal
import time

import pytest

import quillrace
from cli_helpers import Cli, run_cli
from quillrace_tools import VirtualGrbl, serve_pty, serve_tcp

PROGRESS = re.compile(rb"\d+%.{0,40}?[1-9]\d*/\d+ lines")  # some lines done


@pytest.fixture(params=["pty", "tcp"])
def link(request):
    """Serves a controller on the parametrised link; yields (controller, CLI link arguments).
    Serial runs use the progress bar, TCP runs the plain progress lines."""
    handles = []

    def serve(controller):
        if request.param == "pty":
            path, handle = serve_pty(controller)
            handles.append(handle)
            return ["--port", path]
        port, handle = serve_tcp(controller, 0)
        handles.append(handle)
        return ["--host", "127.0.0.1", "--tcp-port", port, "--plain"]

    yield serve
    for handle in handles:
        handle.close()


def program_lines(gcode):
    strip = quillrace.grbl.parser.strip_gcode_comments
    return [s for s in (strip(line) for line in gcode.splitlines()) if s and s != "%"]


# Tape markers at both ends, as CAM programs for mills write them.
JOB = "".join(["%\n; test job\nG21 G90\n(header)\nG1 F3000\n\n"] +
              [f"G1 X{i % 50} Y{(i * 7) % 40} ; move {i}\n" for i in range(300)] + ["M5\n%\n"])


def job_lines_received(controller):
    """The lines the controller received, without the session's own `$` queries."""
    return [line for line in controller.lines if line and not line.startswith("$")]


def test_send_streams_a_file_to_completion(link, tmp_path):
    controller = VirtualGrbl(speedup=None)
    args = link(controller)
    job = tmp_path / "job.gcode"
    job.write_text(JOB)
    status, out = run_cli("send", job, *args)
    assert status == 0, out
    expected = program_lines(JOB)
    assert job_lines_received(controller) == expected
    assert re.search(rf"finished: {len(JOB.splitlines())} lines \({len(expected)} sent", out), out
    assert "lines/s" in out and "kB/s" in out
    assert ("of the 11.52 kB/s a 115200 baud link carries" in out) == ("--port" in args)
    assert controller.overflows == 0


def test_ctrl_c_cancels_with_a_soft_reset_then_only_the_safety_commands(link, tmp_path):
    # Real-time motion: each move takes a second, so the job is mid-way when Ctrl-C comes.
    controller = VirtualGrbl(speedup=1.0)
    args = link(controller)
    job = tmp_path / "slow.gcode"
    job.write_text("G21 G90\nG1 F600\n" + "".join(f"G1 X{10 * (i % 2)}\n" for i in range(200)))
    cli = Cli("send", job, *args)
    cli.read_until(PROGRESS)
    cli.proc.send_signal(signal.SIGINT)
    status = cli.wait()
    assert status == 130, cli.text
    assert "cancelling: soft reset" in cli.text and "cancelled after" in cli.text
    # The controller saw the connection's soft reset, then the cancel's; after the cancel's,
    # nothing but the default safety command.
    auditor = controller.auditor
    end = time.monotonic() + 10
    while not (len(auditor.resets) >= 2 and
               auditor.received_after_reset(realtime=False).endswith(b"\n")):
        assert time.monotonic() < end, "no line after the soft reset"
        time.sleep(0.02)
    assert len(auditor.resets) == 2
    assert not auditor.resets[0].in_motion and auditor.resets[1].in_motion
    assert auditor.lines_after_reset() == ["M5"]
    assert "alarm 3:" in cli.text.lower()  # the reset stopped motion: shown with its title


def test_a_program_that_cannot_be_sent_safely_is_refused_before_anything_moves(link, tmp_path):
    controller = VirtualGrbl(speedup=None)
    args = link(controller)
    job = tmp_path / "long.gcode"
    job.write_text("G21\nG1 F100 X1 " + "Y1 " * 60 + "\nG0 X0\n")  # line 2 outgrows the buffer
    status, out = run_cli("send", job, *args)
    assert status == 1, out
    assert re.search(r"cannot send this program: line 2 ", out), out
    assert job_lines_received(controller) == []


def test_check_mode_lists_the_rejected_lines(link, tmp_path):
    controller = VirtualGrbl(speedup=None)
    args = link(controller)
    job = tmp_path / "bad.gcode"
    job.write_text("G21 G90\nG1 F1000\nG1 X10\nG1 X10 Q5\nG0 Y1\n; fine\nG4 P-1\nG1 X0 Y0\n")
    status, out = run_cli("send", job, *args, "--check")
    assert status == 1, out
    rejected = re.findall(r"^line (\d+): (.*?)  -> error (\d+): (.+)$", out, re.M)
    assert [(n, text) for n, text, _, _ in rejected] == [("4", "G1 X10 Q5"), ("7", "G4 P-1")]
    for _, _, code, title in rejected:
        assert title.startswith(quillrace.grbl.parser.error_code_to_device_error(code).title)
    assert "check: 2 of 7 lines rejected" in out
    assert controller.mpos == [0.0, 0.0, 0.0]  # nothing moved
    assert not controller.check_mode  # left check mode at the end


@pytest.mark.parametrize("where", [["--pty"], ["--tcp", "0"]])
def test_sim_serves_the_controller_for_send(where, tmp_path):
    job = tmp_path / "job.gcode"
    job.write_text(JOB)
    sim = Cli("sim", *where, "--speedup", "1000")
    try:
        m = sim.read_until(re.compile(rb"try: quillrace send FILE (.*)\n"))
        status, out = run_cli("send", job, *m.group(1).decode().split())
        assert status == 0, out
    finally:
        sim.proc.send_signal(signal.SIGINT)
        assert sim.wait() == 0, sim.text
    received = int(re.search(r"stopped: (\d+) lines received, 0 receive-buffer overflows",
                             sim.text).group(1))
    assert received >= len(program_lines(JOB))


def test_demo_streams_the_bundled_job():
    status, out = run_cli("demo", "--speedup", "1000", "--baud", "1000000", "--plain",
                          limit=120)
    assert status == 0, out
    assert re.search(r"finished: \d{4} lines", out), out
    assert "0 receive-buffer overflows" in out


def test_unreachable_machine_fails_with_the_reason(tmp_path):
    job = tmp_path / "job.gcode"
    job.write_text("G0 X1\n")
    status, out = run_cli("send", job, "--port", tmp_path / "no-such-port")
    assert status == 2
    assert "cannot connect to" in out and "no-such-port" in out
