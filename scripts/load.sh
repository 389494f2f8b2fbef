#!/usr/bin/env bash
# Measures a fresh server on loopback with tessaly-bench: the server pinned to
# SERVER_CPUS, the load tool to BENCH_CPUS, the world in memory only. By
# default the server gets the first two of the processors this shell may use
# (its affinity, which a cgroup or taskset may narrow) and the tool the rest.
# Arguments go to tessaly-bench, for example:
#   scripts/load.sh --players 300 --duration 30 --threads 12
# BUILD_DIR (build/release, as scripts/run.sh makes it) holds both binaries and
# is brought up to date first; PORT (18080) is the server's port; NICE (0)
# runs both at that priority, e.g. -10 on a machine busy with builds.
# METRICS=1 turns the server's /metrics on and reads it every second meanwhile.
# SERVER_CONFIG adds members to the server's configuration, for example
#   SERVER_CONFIG='"compression": true' scripts/load.sh --compression ...
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build/release}"
port="${PORT:-18080}"
priority="${NICE:-0}"

# The processors we may run on, one number a line, from a list like "0-3,8".
allowed_cpus() {
  local list range
  list="$(taskset -pc $$ 2>/dev/null | sed 's/.*: *//')" ||
    list="$(cat /sys/fs/cgroup/cpuset.cpus.effective 2>/dev/null)" || list=""
  [[ -n "$list" ]] || list="0-$(($(nproc) - 1))"
  for range in ${list//,/ }; do
    seq "${range%-*}" "${range#*-}"
  done
}
mapfile -t cpus < <(allowed_cpus)
if ((${#cpus[@]} >= 3)); then
  default_server="${cpus[0]},${cpus[1]}"
  default_bench="$(IFS=,; echo "${cpus[*]:2}")"
else
  # Too few to keep them apart: both share all of them, and the figures say less.
  default_server="$(IFS=,; echo "${cpus[*]}")"
  default_bench="$default_server"
  echo "only ${#cpus[@]} processor(s) to run on: the server and the load tool share them" >&2
fi
server_cpus="${SERVER_CPUS:-$default_server}"
bench_cpus="${BENCH_CPUS:-$default_bench}"

# Reuse the tree that holds both programs; make one only where there is none.
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALY_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "${#cpus[@]}" --target tessaly-server tessaly-bench >&2

work="$(mktemp -d)"
# Every simulated player comes from this machine's one address: the budgets
# per address are lifted, so that the run measures the server, not them.
per_address='"new_names_per_address": 0, "address_rate_factor": 1000'
extra="${SERVER_CONFIG:+, $SERVER_CONFIG}"
if [[ "${METRICS:-0}" == 1 ]]; then
  echo "{\"world\": \"\", \"metrics\": true, $per_address$extra}" > "$work/server-config.json"
else
  echo "{\"world\": \"\", $per_address$extra}" > "$work/server-config.json"
fi
CONFIG_PATH="$work/server-config.json" PORT="$port" \
  nice -n "$priority" taskset -c "$server_cpus" "$build/tessaly-server" > "$work/server.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT

for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  if ! kill -0 "$server" 2>/dev/null; then cat "$work/server.log" >&2; exit 1; fi
  sleep 0.1
done

echo "${#cpus[@]} processors to run on; server on CPUs $server_cpus (pid $server), load tool on CPUs $bench_cpus;" \
  "nice $priority; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
# Steal: time the virtual machine's host gave our processors to someone else.
# A run with much of it measured the host, not the server.
steal_ticks() { awk '/^cpu /{print $9}' /proc/stat; }
steal_before=$(steal_ticks)
if [[ "${METRICS:-0}" == 1 ]]; then
  taskset -c "$bench_cpus" bash -c 'while sleep 1; do
      curl -sf -o /dev/null "http://127.0.0.1:$1/metrics" || echo "scrape failed" >&2; done' _ "$port" &
  scraper=$!
  trap 'kill "$scraper" "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
fi
nice -n "$priority" taskset -c "$bench_cpus" "$build/bench/load/tessaly-bench" \
  --url "ws://127.0.0.1:$port/" --server-pid "$server" "$@"
steal=$(( $(steal_ticks) - steal_before ))
echo "machine   steal $(awk -v t="$steal" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.1f", t/hz}')" \
  "CPU-s over the run, all CPUs (above a few seconds, the host disturbed the run)" >&2
