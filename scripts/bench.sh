#!/usr/bin/env bash
# Builds the micro-benchmarks in build/bench (Release) and runs each of them,
# reporting medians over five repetitions. Extra arguments go to every
# benchmark, e.g. scripts/bench.sh --benchmark_filter=Snap
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/install-deps.sh" --test
cmake -S "$here" -B "$here/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTESSALY_TESTS=OFF -DTESSALY_BENCH=ON >/dev/null
cmake --build "$here/build/bench" -j "$(nproc)"
echo "cores: $(nproc)"
for bench in "$here"/build/bench/bench/*_bench; do
  echo "== $(basename "$bench")"
  "$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_display_aggregates_only=true "$@" | grep -E "_median|^Benchmark|^-" || true
done
