#!/usr/bin/env bash
# Builds the wheel the way `pip install .` does and checks, in a clean virtual environment, that it
# is tagged abi3, imports, and installs the `quillrace_tools` package with its sample job, the
# `quillrace` command and the type stubs (mypy checks the typed example against the installed
# stubs).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
rm -rf dist
"$PY" -m pip wheel -q --no-build-isolation --no-deps -w dist .
wheel=$(ls dist/quillrace-*.whl)
case "$wheel" in
  *-cp311-abi3-*.whl) echo "wheel: $wheel" ;;
  *) echo "wheel is not tagged abi3: $wheel" >&2; exit 1 ;;
esac
venv=$(mktemp -d)
trap 'rm -rf "$venv"' EXIT
"$PY" -m venv "$venv"
"$venv/bin/pip" install -q --no-index "$wheel"
(cd "$venv" && "$venv/bin/python" - <<'PYEOF'
import sysconfig, threading
from importlib import resources
from pathlib import Path
import quillrace
assert threading.active_count() == 1
print("wheel imports:", quillrace.grbl.__name__)
import quillrace_tools.cli
sample = resources.files("quillrace_tools").joinpath("data", "sample_engraving.gcode")
assert sample.read_text().count("\n") > 1000, "sample job missing"
assert resources.files("quillrace_tools").joinpath("py.typed").is_file(), "py.typed missing"
site = Path(sysconfig.get_paths()["platlib"])
for stub in ("quillrace.pyi", "quillrace-stubs/__init__.pyi"):
    assert (site / stub).is_file(), f"{stub} missing"
print("wheel installs: quillrace_tools, the sample job and the type stubs")
PYEOF
)
"$venv/bin/quillrace" --help | head -1
"$PY" -m mypy --strict --warn-unused-ignores --python-executable "$venv/bin/python" \
  --cache-dir "$venv/.mypy_cache" tests/typing
