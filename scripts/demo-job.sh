#!/usr/bin/env bash
# Streams a G-code job to the built-in virtual controller (the GRBL emulator the tests use, behind
# the in-memory transport) through the Python API, printing progress as operations finish.
#   scripts/demo-job.sh                 a generated demo job
#   scripts/demo-job.sh job.gcode       your own program (one operation per 10 lines)
# Sets the machine up and builds the extension module like the test command does.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}

scripts/setup.sh
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLRACE_TESTS=ON >/dev/null
cmake --build build/dev --target quillrace

PYTHONPATH="$PWD/build/dev/python:$PWD/tests/python" "$PY" scripts/demo_job.py "$@"
