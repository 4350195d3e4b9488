"""The `quillrace` command against GRBL 1.1h in its simulator, behind the byte relay: what it
writes when a signal comes before it has sent anything, what it says after the soft reset of a
cancel or a failed job (read back from the firmware, with the firmware's answers on the wire as
the evidence), check mode on a machine in alarm, and a settings load of values GRBL shows
rounded. Skipped without GRBL_SIM."""

from __future__ import annotations

import contextlib
import re
import signal

import pytest

from cli_helpers import Cli, run_cli
from harness import FIRMWARES, FirmwareEndpoint, Relay, Simulator, booted, simulator_path, \
    skip_reason
from test_cli import wait_for

pytestmark = pytest.mark.skipif(simulator_path("grbl") is None, reason=skip_reason("grbl"))

# Each move takes seconds at the simulator's default acceleration: a signal finds it moving.
SLOW_JOB = "G21 G90\nG1 F300 X10\nG1 X0\nG1 X10\nG1 X0\n"


@pytest.fixture
def grbl():
    """GRBL 1.1h booted in its simulator, behind a relay (`relay.path` is the port to open)."""
    sim = Simulator("grbl").start()
    try:
        # A new settings file makes it greet with error:7 first: let it boot before the tool.
        with contextlib.closing(FirmwareEndpoint(sim.path)) as boot:
            boot.read(booted, 20.0)
        with Relay(sim.path, FIRMWARES["grbl"]["rx_buffer"]) as relay:
            yield relay
    finally:
        sim.stop()


def since_last_banner(relay: Relay) -> bytes:
    """What GRBL sent from its last greeting on."""
    text = bytes(relay.to_host)
    return text[text.rindex(b"Grbl 1.1h"):]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("command", [["jog", "X-5"], ["send", "JOB"]], ids=["jog", "send"])
def test_a_signal_while_connecting_writes_nothing(command, grbl, tmp_path):
    job = tmp_path / "job.gcode"
    job.write_text(SLOW_JOB)
    grbl.hold_replies.set()  # a controller that has not answered yet
    cli = Cli(*[str(job) if a == "JOB" else a for a in command], "--port", grbl.path)
    wait_for(lambda: b"?" in grbl.to_device, "the handshake's status query")
    cli.proc.send_signal(signal.SIGINT)
    grbl.hold_replies.clear()  # the controller answers now
    assert cli.wait() == 130, cli.text
    assert "SIGINT: stopped while connecting; nothing was sent" in cli.text, cli.text
    assert bytes(grbl.to_device).replace(b"?", b"") == b""


def cancel_mid_motion(relay: Relay, job) -> str:
    cli = Cli("send", job, "--port", relay.path, "--plain")
    wait_for(lambda: relay.last_report.startswith("<Run"), "the job running", limit=30)
    cli.proc.send_signal(signal.SIGINT)
    assert cli.wait() == 130, cli.text
    return cli.text


@pytest.mark.timeout(240)
def test_after_a_reset_in_motion_the_tool_tells_the_alarm_and_the_refused_safety_command(
        grbl, tmp_path):
    job = tmp_path / "slow.gcode"
    job.write_text(SLOW_JOB)
    text = cancel_mid_motion(grbl, job)
    # On the wire: the reset stopped the motion (ALARM:3); after it only M5 went out, and
    # GRBL in alarm refused it.
    sent = bytes(grbl.to_device)
    assert sent[sent.rindex(b"\x18") + 1:].replace(b"?", b"") == b"M5\n"
    assert b"ALARM:3" in bytes(grbl.to_host)
    assert b"error:9" in since_last_banner(grbl)
    assert re.search(r"the safety command M5 was refused \(error:9", text), text
    assert re.search(r"the machine is in alarm: .*quillrace unlock.*send --unlock", text), text

    # Check mode on the machine in alarm: told so, and $C never written.
    status, out = run_cli("send", job, "--check", "--port", grbl.path)
    assert status == 1 and "the machine is in alarm: unlock it" in out, out
    assert b"$C" not in bytes(grbl.to_device)

    status, out = run_cli("unlock", "--port", grbl.path)
    assert status == 0 and "unlocked: Idle" in out, out

    # A job that fails while the machine moves: its reset leaves the machine in alarm too.
    # (GRBL starts a cycle once its receive buffer is drained or its planner is full: the moves
    # before the bad line fill the planner, so the machine moves when the line is refused.)
    bad = tmp_path / "bad.gcode"
    bad.write_text("G21 G90 G1 F300\n" + "".join(f"G1 X{i / 2}\n" for i in range(1, 21)) +
                   "G1 X2 Q4\nG1 X0\n")
    answered = len(grbl.to_host)
    status, out = run_cli("send", bad, "--port", grbl.path, "--plain")
    assert status == 1, out
    assert re.search(r"^line 22: G1 X2 Q4  -> error 20", out, re.M), out
    assert re.search(rb"error:20.*ALARM:3", bytes(grbl.to_host)[answered:], re.S)
    assert re.search(r"the safety command M5 was refused \(error:9", out), out
    assert re.search(r"the machine is in alarm: .*quillrace unlock", out), out


@pytest.mark.timeout(120)
def test_settings_load_compares_as_grbl_stores_and_shows_the_values(grbl, tmp_path):
    wanted = tmp_path / "settings.txt"
    # 78.7402 shows as 78.740; 167.3995 as 167.400 (GRBL rounds the half up in its 32-bit
    # arithmetic); $3 is a mask, a whole number.
    wanted.write_text("$100=78.7402\n$101=167.3995\n$3=5.0\n")
    status, out = run_cli("settings", "--load", wanted, "--yes", "--port", grbl.path)
    assert status == 0 and "wrote 3 settings" in out, out
    saved = tmp_path / "saved.txt"
    status, out = run_cli("settings", "--save", saved, "--port", grbl.path)
    assert status == 0, out
    for shown in ("$100=78.740\n", "$101=167.400\n", "$3=5\n"):
        assert shown in saved.read_text(), saved.read_text()
    status, out = run_cli("settings", "--load", wanted, "--yes", "--port", grbl.path)
    assert status == 0 and "the settings already match" in out, out
    sent = bytes(grbl.to_device)
    assert [sent.count(s) for s in (b"$100=78.7402\n", b"$101=167.3995\n", b"$3=5.0\n")] == \
        [1, 1, 1]


@pytest.mark.timeout(180)
def test_looking_leaves_the_machine_moving_and_unlock_recovers_a_limit_alarm(grbl):
    # `cmd 'G1 ...'` then `status`: the move goes on; nothing but status queries went out.
    assert run_cli("cmd", "G1 X-10 F300", "--port", grbl.path)[0] == 0
    since = len(grbl.to_device)
    status, out = run_cli("status", "--port", grbl.path)
    assert status == 0 and "state: Run" in out, out
    assert set(bytes(grbl.to_device[since:])) == {ord("?")}
    # Wait for the end of the move through a watcher that only looks.
    watch = Cli("watch", "--port", grbl.path)
    watch.read_until(re.compile(rb"^Idle .*MPos X-10\.000", re.M), limit=60)
    watch.proc.send_signal(signal.SIGINT)
    watch.wait()
    assert 0x18 not in bytes(grbl.to_device)
    # A soft-limit alarm raised before the tool connects: GRBL answers nothing until a reset.
    for setting in ("$22=1", "$20=1"):
        assert run_cli("cmd", setting, "--port", grbl.path)[0] == 0
    assert run_cli("unlock", "--port", grbl.path)[0] == 0
    with contextlib.closing(FirmwareEndpoint(grbl.path)) as other:
        other.write(b"G0 X10\n")
        other.read(lambda lines: "[MSG:Reset to continue]" in lines, 10.0)
    since = len(grbl.to_device)
    status, out = run_cli("status", "--port", grbl.path, limit=90)
    assert status == 2 and "`quillrace unlock` resets it" in out, out
    assert 0x18 not in bytes(grbl.to_device[since:])
    status, out = run_cli("unlock", "--port", grbl.path, limit=90)
    assert status == 0 and "unlocked: Idle" in out, out
    assert 0x18 in bytes(grbl.to_device[since:])
