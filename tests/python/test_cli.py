"""The `quillrace` command, run as a user runs it (a subprocess), against the virtual controller
on a pseudo-terminal and on a loopback TCP port."""

import fcntl
import os
import pty
import re
import signal
import struct
import termios
import time

import pytest

import quillrace
from cli_helpers import Cli, run_cli
from tracking_helpers import zigzag
from quillrace_tools import VirtualGrbl, estimate, progress, serve_pty, serve_tcp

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
    # Before it starts: the motion time with the settings the machine reports.
    assert f"estimated motion time: {progress.clock(estimate(JOB))}\n" in out, out


def test_the_bar_counts_the_lines_the_machine_has_run(tmp_path):
    # grblHAL's planner takes this whole job at once: every line is acknowledged within a
    # fraction of a second, and the machine then runs them for seconds.
    controller = VirtualGrbl(profile="grblhal", speedup=10)
    path, handle = serve_pty(controller)
    try:
        job = tmp_path / "zigzag.gcode"
        job.write_text(zigzag(80))
        status, out = run_cli("send", job, "--port", path, "--plain", "--interval", "0.3")
    finally:
        handle.close()
    assert status == 0, out
    shown = [(int(n), int(m) * 60 + int(s), state) for n, m, s, state in
             re.findall(r"\d+% (\d+)/80 lines \[\d+:\d+<(\d+):(\d+), [^,]+, (\w+)\]", out)]
    running = [(n, left) for n, left, state in shown if state == "Run"]
    assert any(10 <= n <= 70 for n, _ in running), out
    assert [n for n, _ in running] == sorted(n for n, _ in running), out
    assert [left for _, left in running] == sorted((left for _, left in running), reverse=True)


def wait_for(predicate, what, limit=15.0):
    end = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < end, f"no {what}"
        time.sleep(0.02)


def after_the_reset(controller):
    """The lines the controller received after the last soft reset (the command has ended: that
    is its cancel's), once a complete one came."""
    auditor = controller.auditor
    wait_for(lambda: auditor.resets and
             auditor.received_after_reset(realtime=False).endswith(b"\n"),
             "line after the soft reset")
    return auditor.lines_after_reset()


SLOW_JOB = "G21 G90\nG1 F600\n" + "".join(f"G1 X{10 * (i % 2)}\n" for i in range(200))


@pytest.mark.parametrize("first, second, status", [
    (signal.SIGINT, None, 130),
    (signal.SIGTERM, signal.SIGINT, 143),  # a second signal during the cancel changes nothing
    (signal.SIGHUP, signal.SIGHUP, 129),
], ids=["INT", "TERM+INT", "HUP+HUP"])
def test_a_signal_cancels_with_a_soft_reset_then_only_the_safety_commands(
        first, second, status, tmp_path):
    # Real-time motion: each move takes a second, so the job is mid-way when the signal comes;
    # a slow reset keeps the cancel busy while the second signal arrives.
    controller = VirtualGrbl(speedup=1.0, reset_time=0.5)
    path, handle = serve_pty(controller)
    try:
        job = tmp_path / "slow.gcode"
        job.write_text(SLOW_JOB)
        cli = Cli("send", job, "--port", path)
        wait_for(lambda: "G1 X10" in controller.lines, "job line at the controller")
        cli.proc.send_signal(first)
        if second is not None:
            cli.read_until(re.compile(rb"cancelling: soft reset"))
            cli.proc.send_signal(second)
        assert cli.wait() == status, cli.text
        assert after_the_reset(controller) == ["M5"]
        assert controller.auditor.resets[-1].in_motion
    finally:
        handle.close()
    assert f"{signal.Signals(first).name}: cancelling: soft reset" in cli.text
    assert re.search(r"cancelled after \d+ of 202 lines", cli.text), cli.text
    assert "alarm 3" not in cli.text.lower()  # the reset was the tool's own, not the machine's


def test_a_cancelled_check_leaves_check_mode_off(tmp_path):
    controller = VirtualGrbl(speedup=None, service_time=0.02)  # a check that takes a while
    path, handle = serve_pty(controller)
    try:
        job = tmp_path / "job.gcode"
        job.write_text(SLOW_JOB)
        cli = Cli("send", job, "--port", path, "--check")
        wait_for(lambda: controller.check_mode and "G1 X10" in controller.lines,
                 "checked line at the controller")
        cli.proc.send_signal(signal.SIGTERM)
        assert cli.wait() == 143, cli.text
        lines = after_the_reset(controller)
    finally:
        handle.close()
    assert "$C" not in lines and lines == ["M5"]
    assert not controller.check_mode
    assert "check cancelled" in cli.text or "cancelled after" in cli.text


def test_the_job_ends_when_the_machine_has_stopped(tmp_path):
    # Every line is acknowledged at once (the planner takes them all); the motion takes a second.
    controller = VirtualGrbl(speedup=1.0)
    path, handle = serve_pty(controller)
    try:
        job = tmp_path / "short.gcode"
        job.write_text("G21 G90\nG1 F1200 X10\nG1 X0\n")
        status, out = run_cli("send", job, "--port", path)
        state = controller.state
    finally:
        handle.close()
    assert status == 0, out
    assert state == "Idle" and controller.mpos == [0.0, 0.0, 0.0]
    m = re.search(r"the machine stopped (\d+\.\d) s after the last line was acknowledged", out)
    assert m and float(m.group(1)) > 0, out


def on_a_terminal():
    """Popen arguments that give the command a terminal of its own as standard input, with it
    in the terminal's foreground (as a command typed at a shell is); and the master side."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))

    def take_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    return master, {"stdin": slave, "preexec_fn": take_terminal}


def test_keys_hold_resume_step_the_feed_override_and_cancel(tmp_path):
    controller = VirtualGrbl(speedup=1.0)
    path, handle = serve_pty(controller)
    master, popen = on_a_terminal()
    saved = termios.tcgetattr(popen["stdin"])
    try:
        job = tmp_path / "slow.gcode"
        job.write_text(SLOW_JOB)
        cli = Cli("send", job, "--port", path, **popen)
        cli.read_until(re.compile(rb"keys: space holds or resumes"))
        wait_for(lambda: "G1 X10" in controller.lines, "job line at the controller")
        for key, expected in ((b"+", 110), (b"+", 120), (b"-", 110)):
            os.write(master, key)
            wait_for(lambda: controller.feed_override == expected, f"feed override {expected}")
        os.write(master, b" ")
        wait_for(lambda: controller.state == "Hold:0", "hold")
        os.write(master, b" ")
        wait_for(lambda: controller.state == "Run", "resume")
        os.write(master, b"q")
        assert cli.wait() == 130, cli.text
        assert after_the_reset(controller) == ["M5"]
        assert termios.tcgetattr(popen["stdin"]) == saved  # the terminal is as it was
    finally:
        handle.close()
        os.close(master)
        os.close(popen["stdin"])
    assert "q: cancelling: soft reset" in cli.text and "alarm 3" not in cli.text.lower()


def test_a_closed_terminal_cancels_the_job_safely(tmp_path):
    # The command runs on a terminal (bar, keys); closing it hangs up: SIGHUP, and every later
    # write to the terminal fails. The cancel still goes out whole.
    controller = VirtualGrbl(speedup=1.0)
    path, handle = serve_pty(controller)
    master, popen = on_a_terminal()
    slave = popen["stdin"]
    try:
        job = tmp_path / "slow.gcode"
        job.write_text(SLOW_JOB)
        cli = Cli("send", job, "--port", path, stdout=slave, stderr=slave, **popen)
        shown = b""
        while b"lines/s" not in shown:
            shown += os.read(master, 4096)
        wait_for(lambda: "G1 X10" in controller.lines, "job line at the controller")
        os.close(slave)
        os.close(master)  # the terminal goes away
        assert cli.wait() == 129
        assert after_the_reset(controller) == ["M5"]
    finally:
        handle.close()
    assert b"|" in shown  # it was the bar, drawn on the terminal


def test_without_a_terminal_progress_lines_come_at_a_fixed_interval(tmp_path):
    # A dwell keeps the controller from answering for three seconds: the progress lines keep
    # coming all the same, each a whole line, flushed as it is printed.
    controller = VirtualGrbl(speedup=1.0)
    path, handle = serve_pty(controller)
    try:
        job = tmp_path / "slow.gcode"
        job.write_text("G21 G90\nG4 P3\nG1 F600 X1\n")
        cli = Cli("send", job, "--port", path, "--interval", "0.5")
        cli.read_until(re.compile(rb"(?:\n\s*\d+% 1/3 lines[^\n]*){3}"))
        assert cli.wait() == 0, cli.text
    finally:
        handle.close()
    progress = re.findall(r"^\s*\d+%.*$", cli.output.decode(), re.M)
    for line in progress:
        assert re.fullmatch(r"\s*\d+% \d/3 lines \[\d+:\d\d<\S+, \d+(\.\d)? lines/s, \w+\]", line), \
            progress
    assert "\r" not in cli.output.decode()


def test_a_streaming_error_shows_its_line_and_how_far_the_job_got(link, tmp_path):
    controller = VirtualGrbl(speedup=None)
    args = link(controller)
    job = tmp_path / "bad.gcode"
    job.write_text("; header\nG21 G90\n(setup)\nG1 F600 X1\nG1 X2 Q4 ; bad\nG1 X3\nM5\n")
    for _ in range(3):  # the same every time
        status, out = run_cli("send", job, *args, "--unlock")
        assert status == 1, out
        assert re.search(r"^line 5: G1 X2 Q4 ; bad  -> error 20: Unsupported Command", out, re.M), out
        assert "job failed after 4 of 7 lines" in out
        assert "alarm 3" not in out.lower()  # the job's own reset is not the machine's alarm


def test_an_empty_program_is_refused(link, tmp_path):
    controller = VirtualGrbl(speedup=None)
    args = link(controller)
    job = tmp_path / "empty.gcode"
    job.write_text("%\n; nothing but comments\n\n(and this)\n%\n")
    for extra in ([], ["--check"]):
        status, out = run_cli("send", job, *args, *extra)
        assert status == 1, out
        assert "nothing to send" in out and "finished" not in out
    assert job_lines_received(controller) == []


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


def test_check_mode_shows_its_progress(tmp_path):
    controller = VirtualGrbl(speedup=None, service_time=0.005)  # a check that takes a while
    path, handle = serve_pty(controller)
    try:
        job = tmp_path / "job.gcode"
        job.write_text(SLOW_JOB)
        status, out = run_cli("send", job, "--port", path, "--check", "--interval", "0.2")
    finally:
        handle.close()
    assert status == 0, out
    counts = [int(n) for n in re.findall(r"^\s*\d+% (\d+)/202 lines .*, \w+\]$", out, re.M)]
    assert any(0 < n < 202 for n in counts) and counts[-1] == 202, out
    assert counts == sorted(counts)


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


def test_send_compact_writes_the_short_form_with_the_machines_resolution(tmp_path):
    controller = VirtualGrbl(speedup=None)
    path, handle = serve_pty(controller)
    try:
        raster = "G21 G90 G94\nM4 S0\nG1 F6000\n" + "".join(
            f"G1 X{i * 0.1:.6f} Y2.000000 S{(i // 7) * 10:.6f}\n" for i in range(200)) + "M5\n"
        job = tmp_path / "raster.gcode"
        job.write_text(raster)
        status, out = run_cli("send", job, "--port", path, "--compact", "--round", "--merge")
        assert status == 0, out
        steps = tuple(float(controller.settings[n]) for n in (100, 101, 102))
        want, counts = quillrace.grbl.parser.compact_program(raster, {
            "merge": True, "steps_per_mm": steps,
            "offsets": {"G54": (0, 0, 0), "G92": (0, 0, 0), "TLO": 0, "active": "G54"}})
        assert job_lines_received(controller) == [line for line in want.splitlines() if line]
        assert counts["merged"] > 100 and counts["rounded"] > 0
        assert f"compact: {counts['bytes_out']} bytes on the wire instead of " \
               f"{counts['bytes_in']}" in out
        assert "finished: 204 lines" in out
    finally:
        handle.close()
