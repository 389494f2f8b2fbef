#!/usr/bin/env bash
# Do ticks keep pace while a large world is saved? Runs a server (CPUs 0-1)
# on the benchmark world (1,000,000 edits, 10,000 states, 1,000 drops), has
# tessaly-bench play on it, and types "save" on the server's console every
# SAVE_EVERY seconds. A save holds the hub, so the tick after it is late and
# the ticker runs the missed one at once: the snaps per player stay ten a
# second. Arguments go to tessaly-bench (default: 50 players for 30 s).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build/bench}"
port="${PORT:-18081}"
every="${SAVE_EVERY:-2}"
last_cpu=$(( $(nproc) - 1 ))

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALY_TESTS=OFF \
  -DTESSALY_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target tessaly-server tessaly-bench world_bench >/dev/null

work="$(mktemp -d)"
trap 'exec 3>&- 2>/dev/null || true; kill "${server:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
TESSALY_KEEP_WORLD="$work/world.json" "$build/bench/world_bench" \
  --benchmark_filter=BM_LoadWorld --benchmark_min_time=0.01 >/dev/null
# All players come from loopback: no budget per address gets in the way.
printf '{"world": "%s", "new_names_per_address": 0, "address_rate_factor": 1000}\n' \
  "$work/world.json" > "$work/server-config.json"
mkfifo "$work/console"
CONFIG_PATH="$work/server-config.json" PORT="$port" taskset -c 0-1 "$build/tessaly-server" \
  < "$work/console" > "$work/server.log" 2>&1 &
server=$!
exec 3> "$work/console"  # the console stays open while the run lasts

for _ in $(seq 100); do
  if (exec 4<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done
echo "world file $(stat -c %s "$work/world.json") bytes; saving every ${every} s" >&2

( while kill -0 "$server" 2>/dev/null; do sleep "$every"; echo save >&3 || exit 0; done ) &
typer=$!
taskset -c "2-$last_cpu" "$build/bench/load/tessaly-bench" --url "ws://127.0.0.1:$port/" \
  --server-pid "$server" --players 50 --ramp 50 --duration 30 --pos-hz 10 "$@"
kill "$typer" 2>/dev/null || true
echo "saves: $(grep -c '^World saved' "$work/server.log")" >&2
