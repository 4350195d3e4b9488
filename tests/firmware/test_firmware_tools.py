"""The commands that move the machine before and during a job, run as a user runs them against
GRBL 1.1h (and settings by name on grblHAL), with the bytes captured on the way: `zero`,
`probe-z` (the simulator's probe cannot touch: its failure path), `frame`, and `send` with a tool
change. Skipped without the simulators."""

from __future__ import annotations

import contextlib
import os
import re
import subprocess
import sys

import pytest

from harness import FirmwareEndpoint, Relay, Simulator, booted, simulator_path, skip_reason

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

from cli_helpers import cli_env  # noqa: E402

needs_grbl = pytest.mark.skipif(simulator_path("grbl") is None, reason=skip_reason("grbl"))
needs_hal = pytest.mark.skipif(simulator_path("grblhal") is None, reason=skip_reason("grblhal"))


@contextlib.contextmanager
def firmware(name: str = "grbl"):
    """A simulator behind a relay that records the bytes; yields the relay."""
    sim = Simulator(name).start()
    try:
        with contextlib.closing(FirmwareEndpoint(sim.path)) as boot:
            boot.read(booted, 20.0)
        with Relay(sim.path, 128 if name == "grbl" else 1024) as relay:
            yield relay
    finally:
        sim.stop()


def cli(relay: Relay, *args, stdin: bytes = b"", limit: float = 120.0):
    proc = subprocess.run([sys.executable, "-m", "quillrace_tools", *map(str, args),
                           "--port", relay.path], input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env=cli_env(), timeout=limit)
    return proc.returncode, proc.stdout.decode(errors="replace")


def sent_lines(relay: Relay) -> list:
    """The lines that reached the firmware, without status queries and `$` reads."""
    text = bytes(relay.to_device).replace(b"?", b"").replace(b"\x18", b"")
    return [line for line in text.decode("latin-1").split("\n")
            if line and not line.startswith("$")]


QUICK = ["$120=1000", "$121=1000", "$122=1000"]


@pytest.mark.timeout(300)
@needs_grbl
def test_zero_and_frame_on_grbl(tmp_path):
    with firmware() as relay:
        status, out = cli(relay, "cmd", *QUICK)
        assert status == 0, out
        move = tmp_path / "move.gcode"
        move.write_text("G0 X4 Y3 Z-1\n")
        status, out = cli(relay, "send", move, "--plain")  # ends once the machine stopped
        assert status == 0, out
        status, out = cli(relay, "zero", "X", "Y")
        assert status == 0, out
        assert "G10 L20 P0 X0 Y0" in sent_lines(relay)
        assert "work zero of G54 set at machine X4.000 Y3.000" in out, out
        job = tmp_path / "job.gcode"
        job.write_text("G0 X1 Y1\nM4 S500\nG1 X6 Y1 F800\nG1 X6 Y4\nM5\n")
        status, out = cli(relay, "frame", job, "--feed", 1200)
        assert status == 0, out
        # Soft limits are off on the simulator: no travel to check, said so.
        assert "travel not checked: soft limits are off" in out
        lines = sent_lines(relay)
        assert lines[lines.index("G21 G90 M5"):] == [
            "G21 G90 M5", "G0 X1 Y1", "M5", "G1 X6 Y1 F1200", "G1 X6 Y4", "G1 X1 Y4",
            "G1 X1 Y1", "M5"]
        assert relay.last_report.startswith("<Idle|MPos:5.000,4.000,-1.000")
        assert relay.auditor.excess == []


@pytest.mark.timeout(300)
@needs_grbl
@pytest.mark.parametrize("invert, says", [
    ("1", r"the probe did not touch within 3 mm \(alarm 5"),       # the probe input open
    ("0", r"the probe was already touching before it moved \(alarm 4"),  # read as closed
])
def test_probe_z_failure_on_grbl(invert, says):
    # The simulator reads every input pin high: its probe either never closes ($6=1) or is
    # closed before it moves ($6=0). Either way nothing may be set, and the machine is left
    # unlocked in absolute positioning.
    with firmware() as relay:
        status, out = cli(relay, "cmd", *QUICK, f"$6={invert}")
        assert status == 0, out
        status, out = cli(relay, "probe-z", "--plate", 1.5, "--feed", 300, "--depth", 3)
        assert status == 1, out
        assert re.search(says, out), out
        assert "nothing was set" in out and "alarm was cleared ($X)" in out
        data = bytes(relay.to_device).replace(b"?", b"")  # without the status queries
        assert b"$G\nG91\nG38.2 Z-3.0 F300\n$X\nG90\n" in data
        assert b"G10" not in data
        answers = bytes(relay.to_host).decode("latin-1")
        assert ("ALARM:5" if invert == "1" else "ALARM:4") in answers
        status, out = cli(relay, "cmd", "$G")
        assert " G90 " in out and relay.last_report.startswith("<Idle"), out


TWO_TOOLS = ("G21 G90\nT1 M6\nM3 S1000\nG0 X2 Y2\nG1 X4 F600\nM5\nT2 M6\nM3 S800\n"
             "G1 X1 Y1\nM5\nG0 X0 Y0\nM2\n")


@pytest.mark.timeout(300)
@needs_grbl
def test_send_with_two_tools_on_grbl(tmp_path):
    with firmware() as relay:
        status, out = cli(relay, "cmd", *QUICK)
        assert status == 0, out
        job = tmp_path / "two.gcode"
        job.write_text(TWO_TOOLS)
        status, out = cli(relay, "send", job, "--plain", stdin=b"\n\n")
        assert status == 0, out
        assert "tool change: insert T1, then press Enter (q cancels)" in out
        assert "tool change: insert T2" in out and "finished: 12 lines" in out
        answers = bytes(relay.to_host).decode("latin-1")
        assert "error:20" not in answers  # GRBL 1.1h never saw an M6
        lines = sent_lines(relay)
        assert not any(re.search(r"M0*6(?!\d)", line) for line in lines)
        job_lines = lines[lines.index("G21 G90"):]
        # Spindle off at each change; after the second, the spindle as it was (off) stays so.
        assert job_lines[:4] == ["G21 G90", "M5", "T1", "M3 S1000"]
        assert job_lines[job_lines.index("T2") - 1] == "M5"
        assert relay.last_report.startswith("<Idle|MPos:0.000,0.000,0.000")
        assert relay.auditor.excess == []


@pytest.mark.timeout(300)
@pytest.mark.parametrize("name, pattern", [
    pytest.param("grbl", r"^\$110 = 500\.000 +X max rate, mm/min$", marks=needs_grbl),
    pytest.param("grblhal", r"^\$110 = 500\.000 +X-axis maximum rate, mm/min$",
                 marks=needs_hal),
])
def test_settings_by_name_on_firmware(name, pattern):
    with firmware(name) as relay:
        status, out = cli(relay, "settings")
        assert status == 0, out
        assert re.search(pattern, out, re.M), out
        if name == "grblhal":  # the names came from the controller itself
            assert b"$ES\n" in bytes(relay.to_device) and "# Stepper" in out
