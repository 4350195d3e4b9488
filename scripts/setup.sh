#!/usr/bin/env bash
# Installs what building and testing need, on a fresh machine or an existing one.
# Idempotent and quick when nothing is missing.
#   scripts/setup.sh          what the build and the test command need
#   scripts/setup.sh --fuzz   also clang and its libFuzzer runtime (scripts/fuzz.sh)
set -euo pipefail

sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
updated=0
install_debs() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "setup: installing ${missing[*]}"
  [ "$updated" = 1 ] || { $sudo apt-get update -qq; updated=1; }
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

install_debs g++ cmake ninja-build pkg-config libasio-dev libre2-dev libfmt-dev libgtest-dev
if [ "${1:-}" = "--fuzz" ]; then
  install_debs clang
  # libFuzzer ships in the compiler runtime package of clang's own major version.
  install_debs "libclang-rt-$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)-dev"
fi

PY=${PYTHON:-python3}
pymissing=()
for entry in "pytest:pytest" "pytest_timeout:pytest-timeout" "hypothesis:hypothesis" \
            "numpy:numpy" "scikit_build_core:scikit-build-core" "tqdm:tqdm" "mypy:mypy" "PIL:pillow"; do
  mod=${entry%%:*}; pkg=${entry#*:}
  "$PY" -c "import $mod" 2>/dev/null || pymissing+=("$pkg")
done
if [ ${#pymissing[@]} -gt 0 ]; then
  echo "setup: pip installing ${pymissing[*]}"
  "$PY" -m pip install -q "${pymissing[@]}"
fi

# The abi3 extension target needs CMake 3.26 or newer (Debian's is older): take PyPI's if so.
if ! cmake --version 2>/dev/null | awk 'NR==1{split($3,v,"."); exit !(v[1]>3 || (v[1]==3 && v[2]>=26))}'; then
  echo "setup: pip installing cmake (3.26 or newer needed)"
  "$PY" -m pip install -q "cmake>=3.26"
  hash -r
fi
