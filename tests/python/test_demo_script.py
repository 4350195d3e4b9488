"""scripts/demo-job.sh as a user runs it: from any directory, with a program named by a path
relative to where they stand."""
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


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
