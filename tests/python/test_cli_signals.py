"""What the `quillrace` commands do with a signal that comes before they have sent anything that
moves the machine, and what they say after a soft reset stopped it: run as a user runs them,
against the virtual controller on a pseudo-terminal, with the bytes the controller received as
the evidence."""

import re
import signal
import subprocess

import pytest

from cli_helpers import Cli, run_cli
from quillrace_tools import VirtualGrbl, serve_pty
from test_cli import SLOW_JOB, after_the_reset, wait_for


@pytest.fixture
def served():
    """Serves controllers on pseudo-terminals; `served(controller)` gives the port's path and
    the link's handle (its `received` holds every byte the host sent)."""
    handles = []

    def serve(controller):
        path, handle = serve_pty(controller)
        handles.append(handle)
        return path, handle

    yield serve
    for handle in handles:
        handle.close()


def lines_written(received: bytes) -> bytes:
    """What the host wrote besides status queries: line bytes and the other realtime bytes."""
    return received.replace(b"?", b"")


@pytest.mark.parametrize("command, sig", [
    (["jog", "X-20"], signal.SIGINT),
    (["home"], signal.SIGTERM),
    (["cmd", "G0 X5"], signal.SIGHUP),
    (["send", "JOB"], signal.SIGINT),
    (["send", "JOB", "--check"], signal.SIGTERM),
], ids=["jog", "home", "cmd", "send", "check"])
def test_a_signal_while_connecting_ends_the_command_with_nothing_sent(
        command, sig, served, tmp_path):
    # A board that restarts when its port opens: the handshake waits seconds for its banner.
    controller = VirtualGrbl(speedup=None, reset_on_open=True, reset_time=2.0)
    path, handle = served(controller)
    job = tmp_path / "job.gcode"
    job.write_text("G21 G90\nG0 X5\n")
    cli = Cli(*[str(job) if a == "JOB" else a for a in command], "--port", path)
    wait_for(lambda: controller.auditor.resets, "the port opened (the board restarting)")
    cli.proc.send_signal(sig)
    assert cli.wait() == 128 + sig, cli.text
    assert f"{signal.Signals(sig).name}: stopped while connecting; nothing was sent" in cli.text
    assert "cancelling" not in cli.text and "Future exception" not in cli.text, cli.text
    # The command has ended and closed the port: nothing more can reach the controller.
    assert lines_written(handle.take_received()) == b""
    assert controller.lines == []


def test_a_signal_before_the_job_starts_sends_none_of_it(served, tmp_path):
    # Connected; the settings the estimate plans with are slow to come.
    controller = VirtualGrbl(speedup=None)
    controller.inject("delay", "$$", seconds=3.0)
    path, handle = served(controller)
    job = tmp_path / "job.gcode"
    job.write_text("G21 G90\nG0 X5\n")
    cli = Cli("send", job, "--port", path)
    wait_for(lambda: b"$$\n" in handle.received, "the settings query at the controller")
    cli.proc.send_signal(signal.SIGINT)
    assert cli.wait() == 130, cli.text
    sent = bytes(handle.received)
    after = sent[sent.index(b"$$\n") + 3:]
    assert lines_written(after) == b"", sent  # no job line, no reset, no safety command
    assert "SIGINT: stopped before the job started; none of it was sent" in cli.text, cli.text
    assert "cancelling" not in cli.text


@pytest.mark.parametrize("job, alarm", [
    (SLOW_JOB, True),  # the reset stops the machine in motion
    ("G21 G90\nG4 P30\nG1 F600 X10\n", False),  # a dwell: the machine stands still
], ids=["moving", "dwelling"])
def test_after_a_cancel_the_command_tells_the_state_it_reads_back(job, alarm, served, tmp_path):
    controller = VirtualGrbl(speedup=1.0)
    path, handle = served(controller)
    program = tmp_path / "job.gcode"
    program.write_text(job)
    cli = Cli("send", program, "--port", path)
    second = job.splitlines()[1]
    wait_for(lambda: second in controller.lines or controller.state == "Run", "the job running")
    cli.proc.send_signal(signal.SIGINT)
    assert cli.wait() == 130, cli.text
    assert after_the_reset(controller) == ["M5"]
    assert controller.auditor.resets[-1].in_motion == alarm
    assert (controller.state == "Alarm") == alarm
    text = cli.text
    if alarm:
        # GRBL in alarm takes no G-code: the safety command was refused, and that is no harm.
        assert re.search(r"the safety command M5 was refused \(error:9[^)]*\)", text), text
        assert "the reset itself stopped the spindle and the coolant" in text
        assert "safety commands sent" not in text
        assert re.search(r"the machine is in alarm: .*quillrace unlock.*send --unlock", text), text
    else:
        assert "safety command sent: M5" in text, text
        assert "in alarm" not in text and "refused" not in text, text


def test_a_failed_job_says_the_machine_is_left_in_alarm(served, tmp_path):
    # The bad line comes while the first move runs: the job's reset stops the machine in motion.
    controller = VirtualGrbl(speedup=1.0)
    path, _ = served(controller)
    program = tmp_path / "bad.gcode"
    program.write_text("G21 G90\nG1 F600 X10\nG1 X2 Q4\nG1 X0\n")
    status, out = run_cli("send", program, "--port", path)
    assert status == 1, out
    assert controller.state == "Alarm" and controller.auditor.resets[-1].in_motion
    assert re.search(r"^line 3: G1 X2 Q4  -> error 20", out, re.M), out
    assert re.search(r"the machine is in alarm: .*quillrace unlock.*send --unlock", out), out


@pytest.mark.parametrize("command", [["status"], ["settings"], ["cmd", "$G"]],
                         ids=["status", "settings", "cmd"])
def test_a_closed_pipe_ends_the_command_quietly(command, served):
    # `quillrace status | head -1` with a reader that has gone before the answers come.
    controller = VirtualGrbl(speedup=None, power_up_banner=False)
    path, _ = served(controller)
    cli = Cli(*command, "--port", path, stderr=subprocess.PIPE)
    cli.proc.stdout.close()
    cli.proc.stdout = None
    status = cli.proc.wait(60)
    complaint = cli.proc.stderr.read().decode(errors="replace")
    assert (status, complaint) == (0, "")
