"""The `quillrace` commands that control a machine by hand, run as a user runs them against the
virtual controller on a pseudo-terminal: what reaches the controller, what it ends up doing,
what the command prints and its exit status."""

import re
import signal

import pytest

from cli_helpers import Cli, run_cli
from quillrace_tools import VirtualGrbl
from quillrace_tools.controls import holds, list_ports
from test_cli import after_the_reset, wait_for

HOMING = {**VirtualGrbl().settings, 22: "1"}  # homing enabled: the controller starts in Alarm


def test_unlock_and_home_clear_the_alarm_of_a_machine_that_starts_locked(machine):
    for command in ("unlock", "home"):
        controller = VirtualGrbl(speedup=None, settings=dict(HOMING))
        assert controller.state == "Alarm"
        status, out = run_cli(command, "--port", machine(controller))
        assert status == 0, out
        assert controller.state == "Idle"
        assert ("$X" if command == "unlock" else "$H") in controller.lines
        assert re.search(r"(unlocked|homed): Idle", out), out


def test_a_signal_during_homing_cancels_it_safely(machine):
    controller = VirtualGrbl(speedup=None, settings=dict(HOMING), homing_time=30.0)
    cli = Cli("home", "--port", machine(controller))
    wait_for(lambda: controller.state == "Home", "homing cycle")
    cli.proc.send_signal(signal.SIGTERM)
    assert cli.wait() == 143, cli.text
    assert after_the_reset(controller) == ["M5"]


def test_a_refused_operation_fails_with_the_errors_title(machine):
    status, out = run_cli("home", "--port", machine(VirtualGrbl(speedup=None)))  # no homing
    assert status == 1, out
    assert "Homing Disabled" in out


def test_cmd_prints_the_answers_and_fails_on_an_error(machine):
    controller = VirtualGrbl(speedup=None)
    path = machine(controller)
    status, out = run_cli("cmd", "$G", "G1 Q5", "G20", "--port", path)
    assert status == 1, out
    assert re.search(r"^\[GC:G0 G54 G17 G21 G90 .*\]\nok\n"
                     r"error:20  \(error 20: Unsupported Command: .*\)\nok$", out, re.M), out
    assert controller.modal["units"] == "G20"  # the lines after an error still went out
    status, out = run_cli("cmd", "G21", "--port", path)
    assert (status, out.strip()) == (0, "ok")


def test_status_shows_state_positions_overrides_and_pins(machine):
    # A controller that has been running for a while: no power-up greeting, which would say
    # its overrides were just reset.
    controller = VirtualGrbl(speedup=None, power_up_banner=False)
    controller.mpos = [1.5, -2, 3]
    controller.pins = "XZ"
    status, out = run_cli("status", "--port", machine(controller))
    assert status == 0, out
    for expected in ("state: Idle", "machine position: X1.500 Y-2.000 Z3.000",
                     "overrides: feed 100%, rapid 100%, spindle 100%", "pins: XZ"):
        assert expected in out, out


def test_settings_save_then_load_writes_only_the_differences_after_showing_them(
        machine, tmp_path):
    controller = VirtualGrbl(speedup=None)
    path = machine(controller)
    backup = tmp_path / "settings.txt"
    status, out = run_cli("settings", "--save", backup, "--port", path)
    assert status == 0, out
    saved = backup.read_text()
    assert "$110=500.000\n" in saved and len(saved.splitlines()) == len(controller.settings)

    backup.write_text(saved.replace("$110=500.000", "$110=800 ; faster X")
                      .replace("$0=10", "$0=10.0"))  # the same value, written differently
    status, out = run_cli("settings", "--load", backup, "--port", path)  # not confirmed
    assert status == 1, out
    assert "$110: 500.000 -> 800" in out and "nothing written" in out
    assert controller.settings[110] == "500.000"

    status, out = run_cli("settings", "--load", backup, "--yes", "--port", path)
    assert status == 0, out
    assert "1 of 34 settings differ" in out and "wrote 1 settings" in out
    assert controller.settings[110] == "800.000"
    assert [line for line in controller.lines if "=" in line] == ["$110=800"]

    backup.write_text("$110=800\n$999=1\n")
    status, out = run_cli("settings", "--load", backup, "--yes", "--port", path)
    assert status == 1 and "has no $999" in out, out


@pytest.mark.parametrize("reported, wanted, same", [
    ("78.740", "78.7402", True),  # stored as a 32-bit float, shown with three decimals
    ("78.740", "78.74", True),
    ("78.741", "78.7402", False),
    ("167.400", "167.3995", True),  # GRBL rounds the half up in its 32-bit arithmetic
    ("167.399", "167.3995", True),  # a controller that rounds it the other way
    ("167.399", "167.3984", False),
    ("5", "5.0", True),  # a whole-number setting (a mask): the value written is truncated
    ("10", "10.7", True),
    ("10", "11", False),
    ("0.010", "1e-2", True),
    ("hello", "hello", True),  # not a number: as text
    ("500.000", "abc", False),
])
def test_a_setting_compares_as_the_controller_stores_and_shows_it(reported, wanted, same):
    assert holds(reported, wanted) is same


def test_settings_load_of_a_value_shown_rounded_takes_it_once(machine, tmp_path):
    controller = VirtualGrbl(speedup=None)
    path = machine(controller)
    wanted = tmp_path / "settings.txt"
    wanted.write_text("$100=78.7402\n$3=5.0\n$0=10\n")
    status, out = run_cli("settings", "--load", wanted, "--yes", "--port", path)
    assert status == 0, out
    assert "2 of 3 settings differ" in out and "wrote 2 settings" in out
    assert controller.settings[100] == "78.740" and controller.settings[3] == "5"
    status, out = run_cli("settings", "--load", wanted, "--yes", "--port", path)
    assert status == 0 and "the settings already match" in out, out
    assert [line for line in controller.lines if "=" in line] == ["$100=78.7402", "$3=5.0"]


def test_jog_moves_by_the_distances_and_a_signal_stops_it_without_a_reset(machine):
    controller = VirtualGrbl(speedup=None)
    status, out = run_cli("jog", "X10", "y-5", "--feed", "3000", "--port", machine(controller))
    assert status == 0, out
    assert controller.mpos == [10.0, -5.0, 0.0]
    assert "jogged: Idle at X10.000 Y-5.000" in out

    slow = VirtualGrbl(speedup=1.0)
    cli = Cli("jog", "X100", "--feed", "600", "--port", machine(slow))
    wait_for(lambda: slow.state == "Jog", "jog")
    cli.proc.send_signal(signal.SIGINT)
    assert cli.wait() == 130, cli.text
    resets = slow.auditor.resets  # a reset as the link opened is the only one
    assert 0x85 in slow.realtime and (not resets or b"\x85" in resets[-1].received)
    assert 0 < slow.mpos[0] < 100 and slow.state == "Idle"

    status, out = run_cli("jog", "X1", "Q2", "--port", machine(VirtualGrbl()))
    assert status == 2 and "'Q2' is not an axis and a distance" in out


def test_send_unlock_clears_the_alarm_before_the_job(machine, tmp_path):
    job = tmp_path / "job.gcode"
    job.write_text("G21 G90\nG1 F1000 X2\n")
    controller = VirtualGrbl(speedup=None, settings=dict(HOMING))
    path = machine(controller)
    for extra in ([], ["--check"]):  # check mode too: not "$C was refused with error:8"
        status, out = run_cli("send", job, *extra, "--port", path)
        assert status == 1, out
        assert "the machine is in alarm: unlock it (quillrace unlock, or send --unlock)" in out
        assert "error:8" not in out and "$C" not in controller.lines
    status, out = run_cli("send", job, "--unlock", "--port", path)
    assert status == 0, out
    # ($I and $$: the connection's build-info query and the settings the estimate plans with.)
    lines = [line for line in controller.lines if line not in ("$I", "$$")]
    assert lines[lines.index("$X"):] == ["$X", "G21 G90", "G1 F1000 X2"]


def test_commands_on_an_unreachable_machine_exit_2(tmp_path):
    for command in (["status"], ["unlock"], ["cmd", "G0 X1"], ["settings"]):
        status, out = run_cli(*command, "--port", tmp_path / "no-such-port")
        assert status == 2 and "cannot connect to" in out, out


def test_ports_lists_the_by_id_names_first_and_only_devices_that_exist(tmp_path):
    dev, sysfs = tmp_path / "dev", tmp_path / "sys"
    (dev / "serial" / "by-id").mkdir(parents=True)
    (dev / "serial" / "by-id" / "usb-Maker_Board-if00").symlink_to(dev / "ttyACM0")
    for name, uart in (("ttyACM0", None), ("ttyUSB1", None), ("ttyS0", "4"), ("ttyS1", "0"),
                       ("tty3", None)):
        (sysfs / name / "device").mkdir(parents=True)
        if uart is not None:
            (sysfs / name / "type").write_text(uart + "\n")
    (sysfs / "ttyUSB2").mkdir()  # no device behind it
    names = [path for path, _ in list_ports(str(dev), str(sysfs))]
    assert names == [str(dev / "serial/by-id/usb-Maker_Board-if00"), str(dev / "ttyS0"),
                     str(dev / "ttyUSB1")]
