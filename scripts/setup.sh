#!/usr/bin/env bash
# Installs what building and testing need, on a fresh machine or an existing one.
# Idempotent and quick when nothing is missing.
set -euo pipefail

debs=(g++ cmake ninja-build pkg-config libasio-dev libre2-dev libfmt-dev libgtest-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
pymissing=()
for entry in "pytest:pytest" "pytest_timeout:pytest-timeout" "hypothesis:hypothesis" \
            "numpy:numpy" "scikit_build_core:scikit-build-core" "tqdm:tqdm" "mypy:mypy"; do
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
