#!/usr/bin/env bash
# The project's test command: sets up a fresh machine, builds the engine, the extension module and
# the C++ tests, runs the C++ tests through CTest and the Python tests through pytest, checks the
# type stubs with mypy, and checks that `pip` builds an abi3 wheel that installs and imports.
#   scripts/test.sh            everything
#   scripts/test.sh -k expr    extra arguments go to pytest
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}

scripts/setup.sh

cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLRACE_TESTS=ON >/dev/null
cmake --build build/dev
ctest --test-dir build/dev --output-on-failure -j2

PYTHONPATH="$PWD/build/dev/python" "$PY" -m pytest -q -p no:cacheprovider "$@"

# The type stubs, checked by mypy against a typed host program that uses them.
MYPYPATH="$PWD/python" "$PY" -m mypy --strict --warn-unused-ignores --cache-dir build/mypy \
  tests/typing

if [ "${QUILLRACE_SKIP_WHEEL:-0}" != "1" ]; then
  scripts/check-wheel.sh
fi
