"""Running the `quillrace` command (or any Python snippet) in a subprocess that imports the
extension under test and the `quillrace_tools` package of this tree."""

import os
import select
import subprocess
import sys
import time
from pathlib import Path

import quillrace

REPO = Path(__file__).resolve().parents[2]


def cli_env():
    env = dict(os.environ)
    paths = [os.path.dirname(quillrace.__file__), str(REPO / "python")]
    env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")])
    env.pop("QUILLRACE_LOG", None)
    return env


class Cli:
    """`quillrace ARGS` in the background; `output` collects what it printed (both streams).
    Keyword arguments go to `subprocess.Popen` (a terminal as standard input, say)."""

    def __init__(self, *args, **popen):
        popen = {"stdout": subprocess.PIPE, "stderr": subprocess.STDOUT, **popen}
        self.proc = subprocess.Popen([sys.executable, "-m", "quillrace_tools", *map(str, args)],
                                     env=cli_env(), **popen)
        self.output = b""

    def read_until(self, pattern, limit=30.0):
        """Read output until `pattern` (a compiled bytes regex) matches; returns the match."""
        end = time.monotonic() + limit
        while not (m := pattern.search(self.output)):
            assert time.monotonic() < end, f"no {pattern.pattern!r} in {self.output!r}"
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                assert chunk or m, f"exited ({self.proc.wait()}) before {pattern.pattern!r}: " \
                                   f"{self.output.decode(errors='replace')}"
                self.output += chunk
        return m

    def wait(self, limit=60.0):
        try:
            rest, _ = self.proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        self.output += rest or b""
        return self.proc.returncode

    @property
    def text(self):
        return self.output.decode(errors="replace").replace("\r", "\n")


def run_cli(*args, limit=60.0):
    cli = Cli(*args)
    return cli.wait(limit), cli.text
