#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan in build/fuzz
# and runs them all at once, one process (one core) each.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   (default 30 seconds, every fuzz/*_fuzz.cpp)
# Prints the executions per target; fails on any crash, leak, timeout, broken
# invariant or sanitizer report. Inputs found go to build/fuzz/corpus/<target>,
# crashing inputs to build/fuzz/artifacts/<target>/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
[[ $# -gt 0 ]] && shift
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in "$here"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

build="$here/build/fuzz"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DTESSALY_FUZZ=ON -DTESSALY_TESTS=OFF \
  -DTESSALY_SANITIZE=address,undefined -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=all" >/dev/null
cmake --build "$build" -j 8 --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
pids=()
for t in "${targets[@]}"; do
  corpus="${t%_fuzz}"
  mkdir -p "$build/corpus/$corpus" "$build/artifacts/$t" "$build/logs"
  dict=()
  [[ -f "$here/fuzz/dict/$corpus.dict" ]] && dict=(-dict="$here/fuzz/dict/$corpus.dict")
  # New inputs go to the first directory; the seed corpus in the tree stays as it is.
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=16384 -use_value_profile=1 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="$build/artifacts/$t/" \
    "$build/corpus/$corpus" "$here/fuzz/corpus/$corpus" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  log="$build/logs/$t.log"
  status=0
  wait "${pids[$i]}" || status=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if ((status == 0)) && ! grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|INVARIANT BROKEN' "$log"; then
    echo "$t: ${execs:-?} executions in ${seconds} s, no failure"
  else
    failed=1
    echo "$t: FAILED (exit status $status) after ${execs:-?} executions; log $log" >&2
    grep -E -A 12 'ERROR:|runtime error:|INVARIANT BROKEN|SUMMARY' "$log" | head -n 60 >&2 || true
    ls "$build/artifacts/$t" >&2
  fi
done
exit "$failed"
