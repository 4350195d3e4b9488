#!/usr/bin/env bash
# Builds the wheel the way `pip install .` does and checks that it is tagged abi3 and imports
# from a clean virtual environment.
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
(cd "$venv" && "$venv/bin/python" -c "import quillrace, threading; assert threading.active_count() == 1; print('wheel imports:', quillrace.grbl.__name__)")
