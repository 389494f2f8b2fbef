#!/usr/bin/env bash
# Builds the tests with sanitizers and runs them; any report fails the run.
#   scripts/sanitize.sh asan [CTEST-ARGS...]   every test under ASan and UBSan, in build/asan
#   scripts/sanitize.sh tsan [CTEST-ARGS...]   the end-to-end tests under TSan, in build/tsan
# The server binary the end-to-end tests start is built the same way, and the
# sanitizer options below reach it through the environment.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-}"
[[ $# -gt 0 ]] && shift

case "$mode" in
  asan)
    build="$here/build/asan"
    options=(-DTESSALY_SANITIZE=address,undefined
             -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=undefined")
    select=()
    ;;
  tsan)
    build="$here/build/tsan"
    options=(-DTESSALY_SANITIZE=thread)
    select=(-L e2e)
    ;;
  *)
    echo "usage: scripts/sanitize.sh asan|tsan [CTEST-ARGS...]" >&2
    exit 2
    ;;
esac

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALY_TESTS=ON \
  "${options[@]}" >/dev/null
cmake --build "$build" -j 8

# Reports go to files, so that one from a server process that a test has
# already stopped watching still fails the run.
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
log="log_path=$reports/report"
export ASAN_OPTIONS="$log:halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="$log:halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="$log:halt_on_error=1:second_deadlock_stack=1"
status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j 8 "${select[@]}" "$@" || status=$?

shopt -s nullglob
found=("$reports"/report.*)
if ((${#found[@]})); then
  echo "${#found[@]} sanitizer report(s):" >&2
  for f in "${found[@]}"; do
    echo "== $f" >&2
    head -n 40 "$f" >&2
  done
  status=1
fi
exit "$status"
