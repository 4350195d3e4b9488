#!/usr/bin/env bash
# Builds and runs the C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer, then under
# ThreadSanitizer.  scripts/sanitize.sh [asan|tsan]  (both when no argument is given)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
run() {
  local dir=build/$1 flags=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLRACE_SANITIZE="$flags" >/dev/null
  cmake --build "$dir" --target quillrace_tests
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 TSAN_OPTIONS=halt_on_error=1 \
    "$dir/quillrace_tests"
}
case "${1:-all}" in
  asan) run asan address,undefined ;;
  tsan) run tsan thread ;;
  all) run asan address,undefined; run tsan thread ;;
esac
