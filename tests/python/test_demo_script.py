"""scripts/demo-job.sh as a user runs it: from any directory, with a program named by a path
relative to where they stand; with the package installed, it runs that and builds nothing, and
prints what the README shows."""
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import termios
import time
from pathlib import Path

import pytest

from cli_helpers import cli_env

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()


@pytest.mark.timeout(600)
def test_demo_script_takes_a_relative_program_path_from_the_callers_directory(tmp_path):
    (tmp_path / "square.gcode").write_text("G21 G90\nG1 X5 Y0 F3000\nG1 X5 Y5\nG1 X0 Y5\nG0 X0 Y0\n")
    out = subprocess.run(
        [str(ROOT / "scripts" / "demo-job.sh"), "square.gcode", "--speedup", "100", "--plain"],
        cwd=tmp_path, capture_output=True, text=True, timeout=590,
        env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert "square.gcode (5 lines" in out.stdout


def readme_sample():
    """The output the README shows under `scripts/demo-job.sh`."""
    m = re.search(r"^```sh\nscripts/demo-job.sh\n```\n\n```text\n(.*?)^```", README, re.M | re.S)
    assert m, "no sample output under scripts/demo-job.sh in the README"
    return m.group(1).splitlines()


BAR = re.compile(r"^\s*\d+%\|")


def normalised(line):
    """A line without what changes from run to run: the pseudo-terminal's path, the progress
    bar's figures, the streaming times and rates."""
    line = re.sub(r"/tmp/grbl-pty-[^/]+/", "/tmp/grbl-pty-…/", line)
    if BAR.match(line):
        return re.sub(r"\d+(\.\d+)?", "N", re.sub(r"\|[^|]*\|", "|…|", line, count=1))
    line = re.sub(r" in \d+:\d\d \(\d+\.\d s\): \d+ lines/s, \d+\.\d\d kB/s, \d+% of",
                  " in M:SS (S s): N lines/s, N kB/s, N% of", line)
    return re.sub(r"stopped \d+\.\d s after (.*) \(\d+:\d\d in all\)",
                  r"stopped S s after \1 (M:SS in all)", line)


def on_a_terminal(cols=100):
    """The run's own terminal (as a command typed at a shell has): the master side, and the
    Popen arguments that give the command the slave side."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))

    def take_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    return master, {"stdin": slave, "stdout": slave, "stderr": slave,
                    "preexec_fn": take_terminal}


@pytest.mark.timeout(300)
def test_with_the_package_installed_the_demo_builds_nothing_and_prints_the_readme_sample(
        tmp_path):
    # Python finds the package under test (as after `pip install .`); a build would fail.
    tools = tmp_path / "bin"
    tools.mkdir()
    for name in ("cmake", "ninja"):
        (tools / name).write_text("#!/bin/sh\necho \"$0 was run\"\nexit 97\n")
        (tools / name).chmod(0o755)
    env = dict(cli_env(), PATH=f"{tools}{os.pathsep}{os.environ['PATH']}")
    master, popen = on_a_terminal()
    proc = subprocess.Popen([str(ROOT / "scripts" / "demo-job.sh")], cwd=tmp_path, env=env,
                            **popen)
    os.close(popen["stdin"])
    output = b""
    end = time.monotonic() + 280
    while time.monotonic() < end:
        ready, _, _ = select.select([master], [], [], 1.0)
        try:
            chunk = os.read(master, 65536) if ready else b""
        except OSError:  # the terminal's last writer is gone
            break
        if ready and not chunk:
            break
        output += chunk
    status = proc.wait(10)
    os.close(master)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", output.decode(errors="replace"))
    assert status == 0 and "was run" not in text, text
    # Every state of the bar and every line printed, each once.
    lines = [line.rstrip() for line in re.split(r"[\r\n]+", text) if line.strip()]
    printed = [normalised(line) for line in lines if not BAR.match(line)]
    bars = {normalised(line) for line in lines if BAR.match(line)}
    sample = [line for line in readme_sample() if line != "…"]
    assert [normalised(line) for line in sample if not BAR.match(line)] == printed, text
    shown = [normalised(line) for line in sample if BAR.match(line)]
    assert shown and all(line in bars for line in shown), (shown, sorted(bars))
