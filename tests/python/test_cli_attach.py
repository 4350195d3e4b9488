"""The command-line tool connects to a machine as it is: looking at it never stops it, a command
that writes lines resets only a machine that needs it (and asks before stopping another host's
job), and a controller halted by a limit alarm is brought back by `unlock`."""

import re
import signal

import pytest

from cli_helpers import Cli, run_cli
from quillrace_tools import VirtualGrbl
from test_cli import wait_for

SOFT_LIMITS = {**VirtualGrbl().settings, 20: "1", 130: "200.000"}


def test_looking_at_a_moving_machine_leaves_it_moving(machine):
    controller = VirtualGrbl(speedup=1.0)
    path = machine(controller)
    assert run_cli("cmd", "G1 X20 F600", "--port", path)[0] == 0
    status, out = run_cli("status", "--port", path)
    assert status == 0 and "state: Run" in out, out
    watch = Cli("watch", "--port", path)
    watch.read_until(re.compile(rb"^Run .*MPos X\d", re.M))
    watch.proc.send_signal(signal.SIGINT)
    assert watch.wait() == 130, watch.text
    wait_for(lambda: controller.state == "Idle", "the move's end")
    assert controller.mpos[0] == pytest.approx(20.0)
    # Nothing but status queries reached it after the move: no reset, no line.
    assert 0x18 not in controller.realtime and controller.lines == ["$I", "G1 X20 F600"]


def test_a_command_that_writes_asks_before_it_stops_another_hosts_job(machine):
    controller = VirtualGrbl(speedup=1.0)
    path = machine(controller)
    assert run_cli("cmd", "G1 X20 F600", "--port", path)[0] == 0
    status, out = run_cli("cmd", "G0 X0", "--port", path)
    assert status == 2, out
    assert re.search(r"the machine is running a job \(Run\); `cmd` stops it with a soft reset: "
                     r"run it again with --reset", out), out
    assert 0x18 not in controller.realtime and "G0 X0" not in controller.lines
    status, out = run_cli("cmd", "G0 X0", "--port", path, "--reset")
    assert status == 1, out  # reset in motion: GRBL refuses G-code until unlocked
    assert "soft-resetting it, as this session will write lines" in out, out
    assert 0x18 in controller.realtime and controller.state == "Alarm"


def test_unlock_brings_back_a_controller_halted_by_a_limit_alarm(machine):
    controller = VirtualGrbl(speedup=None, settings=dict(SOFT_LIMITS), power_up_banner=False)
    path = machine(controller)
    controller.feed(b"G0 X-500\n")  # another host's move beyond the travel
    wait_for(lambda: controller.state == "Alarm", "the soft-limit alarm")
    controller.discard_output()  # said to the host that went away
    status, out = run_cli("status", "--port", path, limit=90)
    assert status == 2 and "limit alarm" in out, out
    assert 0x18 not in controller.realtime
    status, out = run_cli("unlock", "--port", path, limit=90)
    assert status == 0, out
    assert "it may be waiting for a reset after a limit alarm; resetting it" in out, out
    assert "unlocked: Idle" in out, out
