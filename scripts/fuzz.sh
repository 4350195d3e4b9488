#!/usr/bin/env bash
# Fuzzes every target in tests/fuzz/ with libFuzzer (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) for a set time each, starting from the kept corpus, and prints each
# target's executions and whether it found anything.
#   scripts/fuzz.sh [seconds]      seconds per target, 60 when not given
# Inputs that reach new code collect in build/fuzz/corpus/<target>/; a crash or broken invariant
# is written to build/fuzz/findings/<target>/ and the script exits non-zero. The test command
# replays tests/fuzz/corpus/ with the normal compiler: keep a fixed finding there, and a few
# small inputs that reach new paths.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/setup.sh --fuzz

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DQUILLRACE_FUZZ=ON -DQUILLRACE_TESTS=OFF -DQUILLRACE_SANITIZE=address,undefined >/dev/null
targets=()
for src in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build build/fuzz --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t" "build/fuzz/findings/$t"
  log="build/fuzz/$t.log"
  if "build/fuzz/$t" "build/fuzz/corpus/$t" "tests/fuzz/corpus/$t" -max_total_time="$seconds" \
       -timeout=10 -print_final_stats=1 -artifact_prefix="build/fuzz/findings/$t/" >"$log" 2>&1; then
    outcome="nothing found"
  else
    outcome="FOUND a fault: see $log and build/fuzz/findings/$t/"
    status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "$t: ${execs:-?} executions in ${seconds}s, $outcome"
done
exit $status
