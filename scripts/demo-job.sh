#!/usr/bin/env bash
# The main job, end to end: streams the bundled sample engraving program (or your own) to the
# virtual GRBL controller on a pseudo-terminal, through the serial transport, with the live
# progress bar and the summary of `quillrace demo`.
#   scripts/demo-job.sh                   the sample job
#   scripts/demo-job.sh job.gcode         your own program
#   scripts/demo-job.sh --speedup 50      other options of `quillrace demo`
# Sets the machine up and builds the extension module like the test command does.
set -euo pipefail
here=$PWD  # a program named by a relative path is taken from where the caller stands
cd "$(dirname "$0")/.."
top=$PWD
PY=${PYTHON:-python3}

scripts/setup.sh
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLRACE_TESTS=ON >/dev/null
cmake --build build/dev --target quillrace

cd "$here"
PYTHONPATH="$top/build/dev/python:$top/python" exec "$PY" -m quillrace_tools demo "$@"
