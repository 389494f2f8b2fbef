#!/usr/bin/env bash
# The one test command: installs what is missing, builds each configuration
# once and runs every test in it:
#   0. the tree's format (scripts/check-format.sh);
#   1. the unit and end-to-end suites (build/test);
#   2. all of them again under AddressSanitizer and UBSan (build/test-asan);
#   3. the end-to-end suites and the threads/ unit tests under ThreadSanitizer (build/test-tsan),
#      which builds only those;
#   4. a short run of every fuzz target under libFuzzer (build/fuzz).
# Each stage is a function; a new configuration is one more stage in main.
#   TESSALY_JOBS=N     parallel build jobs (default: every processor)
#   TESSALY_STAGES=..  the stages to run (default: "default asan tsan fuzz")
#   TESSALY_FUZZ_SECONDS=N  each fuzz target's run (default 30)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${TESSALY_JOBS:-$(nproc)}"
# Many end-to-end tests mostly wait (timeouts, partitions, cadence), so run
# more of them at once than there are processors; the long ones (label "long")
# start first, by their COST.
test_jobs=$((jobs * 2 < 4 ? 4 : jobs * 2))
stages="${TESSALY_STAGES:-default asan tsan fuzz}"

install_deps() {
  "$here/scripts/install-deps.sh" --test
}

# build DIR [cmake options...]: configure once, then build everything. A
# warning fails the build here, not in the project's own configuration: a
# packager's newer compiler may warn of more.
configure() {
  local dir="$1"; shift
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
}
build() {
  configure "$@"
  cmake --build "$1" -j "$jobs"
}
# build_for LABELS DIR [cmake options...]: only the executables of the tests
# the labels pick (each named as its test) and what they depend on.
build_for() {
  local labels="$1"; shift
  configure "$@"
  local targets
  mapfile -t targets < <(ctest --test-dir "$1" -N -L "$labels" | sed -n 's/^ *Test *#[0-9]*: //p')
  cmake --build "$1" -j "$jobs" --target "${targets[@]}"
}

passed=0
# run_tests DIR [ctest options...]: fails the run on any failed test.
run_tests() {
  local dir="$1"; shift
  local log="$dir/ctest-output.txt"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$test_jobs" "$@" | tee "$log"
  local ran
  ran="$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)"
  passed=$((passed + ${ran:-0}))
}

stage_default() {
  # No debug information: it doubles the build time of the network code.
  build "$here/build/test" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2" \
    -DTESSALY_TESTS=ON
  run_tests "$here/build/test"
}

# Any report ends the test that made it, so it fails.
sanitizer_env() {
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
}

stage_asan() {
  build "$here/build/test-asan" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" \
    -DTESSALY_TESTS=ON -DTESSALY_SANITIZE=address,undefined \
    -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=undefined"
  sanitizer_env
  run_tests "$here/build/test-asan"
}

stage_tsan() {
  build_for 'e2e|threads' "$here/build/test-tsan" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" -DTESSALY_TESTS=ON -DTESSALY_UNIT_TESTS=OFF \
    -DTESSALY_SANITIZE=thread
  sanitizer_env
  run_tests "$here/build/test-tsan" -L 'e2e|threads'
}

stage_fuzz() {
  "$here/scripts/fuzz.sh" "${TESSALY_FUZZ_SECONDS:-30}"
}

main() {
  install_deps
  # The tree as .clang-format has it, before anything is built.
  "$here/scripts/check-format.sh"
  local stage
  for stage in $stages; do
    echo "== stage: $stage"
    "stage_$stage"
  done
  # Every stage above stops the run on its first failure.
  echo "all stages: $passed passed, 0 failed"
}

main "$@"
