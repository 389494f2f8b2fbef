#!/usr/bin/env bash
# The one test command: installs what is missing, builds each configuration
# once and runs every test (unit and end-to-end suites side by side).
# Each stage is a function; a new configuration is one more stage in main.
#   TESSALY_JOBS=N   parallel build and test jobs (default: every processor)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${TESSALY_JOBS:-$(nproc)}"

install_deps() {
  "$here/scripts/install-deps.sh" --test
}

# build DIR [cmake options...]: configure once, then build everything.
build() {
  local dir="$1"; shift
  cmake -S "$here" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# run_tests DIR [ctest options...]
run_tests() {
  local dir="$1"; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

# The release-like build every other stage is measured against.
stage_default() {
  build "$here/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALY_TESTS=ON
  run_tests "$here/build/test"
}

main() {
  install_deps
  stage_default
}

main "$@"
