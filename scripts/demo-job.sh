#!/usr/bin/env bash
# The main job, end to end: streams the bundled sample engraving program (or your own) to the
# virtual GRBL controller on a pseudo-terminal, through the serial transport, with the live
# progress bar and the summary of `quillrace demo`.
#   scripts/demo-job.sh                   the sample job
#   scripts/demo-job.sh job.gcode         your own program
#   scripts/demo-job.sh --speedup 100     other options of `quillrace demo`
# Runs the installed package when Python finds one (after `pip install .`, say); otherwise sets
# the machine up and builds the extension module like the test command does.
set -euo pipefail
here=$PWD  # a program named by a relative path is taken from where the caller stands
cd "$(dirname "$0")/.."
top=$PWD
PY=${PYTHON:-python3}

# Asked from outside the source tree, so that only an installed package (or one on the
# caller's PYTHONPATH) answers.
if (cd / && "$PY" -c 'import quillrace, quillrace_tools') >/dev/null 2>&1; then
  cd "$here"
  exec "$PY" -m quillrace_tools demo "$@"
fi

scripts/setup.sh
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLRACE_TESTS=ON >/dev/null
cmake --build build/dev --target quillrace

cd "$here"
PYTHONPATH="$top/build/dev/python:$top/python" exec "$PY" -m quillrace_tools demo "$@"
