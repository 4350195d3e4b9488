"""The README's examples work as written: each Python block runs against the virtual controller
(the blocks that need a machine take its port from GRBL_PORT), and each `quillrace` command line
in its shell blocks is one the command accepts."""

import re
import shlex
import subprocess
import sys

import pytest

from cli_helpers import REPO, cli_env
from quillrace_tools import VirtualGrbl, serve_pty
from quillrace_tools.cli import parser

README = (REPO / "README.md").read_text()


def blocks(language):
    return re.findall(rf"^```{language}\n(.*?)^```", README, re.M | re.S)


@pytest.mark.parametrize("code", blocks("python"), ids=lambda c: c.splitlines()[0][:40])
def test_python_examples_run_against_the_virtual_controller(code):
    path, handle = serve_pty(VirtualGrbl(speedup=100))
    try:
        env = dict(cli_env(), GRBL_PORT=path)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             env=env, timeout=60)
    finally:
        handle.close()
    assert out.returncode == 0, out.stdout + out.stderr
    assert "unknown configuration key" not in out.stderr and "Traceback" not in out.stderr


def test_command_lines_are_accepted_by_the_command():
    lines = [line.split(" #")[0] for block in blocks("sh") for line in block.splitlines()
             if line.startswith("quillrace ")]
    assert {"send", "sim"} <= {shlex.split(line)[1] for line in lines}
    for line in lines:
        parser().parse_args(shlex.split(line)[1:])  # exits with status 2 on a bad command line


def test_command_lines_in_the_command_docs_are_accepted():
    text = (REPO / "docs" / "cli.md").read_text()
    lines = [line.split(" #")[0].split(" >")[0]
             for block in re.findall(r"^```sh\n(.*?)^```", text, re.M | re.S)
             for line in block.splitlines() if line.startswith("quillrace ")]
    assert {"send", "status", "settings", "jog", "ports"} <= {shlex.split(l)[1] for l in lines}
    for line in lines:
        parser().parse_args(shlex.split(line)[1:])
