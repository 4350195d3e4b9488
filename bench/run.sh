#!/bin/sh
# The streaming benchmark table (see bench/stream_table.py): builds the engine-only benchmark,
# then runs every row. Arguments go to stream_table.py (--quick, --lines N, ...).
# BUILD names the build directory (default build/dev); it must hold the built extension.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/dev}
cmake --build "$build" --target bench_stream >/dev/null
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" exec python3 "$root/bench/stream_table.py" --build "$build" "$@"
