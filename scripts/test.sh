#!/usr/bin/env bash
# Builds and runs every test: the unit and end-to-end suites.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/install-deps.sh" --test
jobs="$(nproc)"

build() {  # build DIR [cmake options...]
  local dir="$1"; shift
  cmake -S "$here" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build "$here/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALY_TESTS=ON
ctest --test-dir "$here/build/test" --output-on-failure -j "$jobs"
