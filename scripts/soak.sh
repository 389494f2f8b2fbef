#!/usr/bin/env bash
# The long soak: waves of simulated players (tessaly-bench) join, move, build,
# chat and leave, a new wave starting while the last one still plays, for
# SOAK_SECONDS on one fresh server with a world file. Afterwards it checks
# that the status reply counts no players, that every "[+] Player" line has
# its "[-] Player" line, and how far resident memory is from its start.
#   SOAK_SECONDS (600)   how long waves keep starting
#   WAVE_PLAYERS (150)   players per wave; two or three waves overlap
#   WAVE_EVERY (15)      seconds between wave starts
#   WAVE_SECONDS (25)    each wave's measured time after its ramp
#   BUILD_DIR (build/reliability), PORT (18090)
# Exit status 0 when every check held. The wave reports and the server's log
# stay in the printed work directory when a check fails (or with SOAK_KEEP=1).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build/reliability}"
port="${PORT:-18090}"
soak_seconds="${SOAK_SECONDS:-600}"
wave_players="${WAVE_PLAYERS:-150}"
wave_every="${WAVE_EVERY:-15}"
wave_seconds="${WAVE_SECONDS:-25}"

if [[ ! -x "$build/tessaly-server" || ! -x "$build/bench/load/tessaly-bench" ]]; then
  cmake -S "$here" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j 8 --target tessaly-server tessaly-bench
fi

work="$(mktemp -d -t tessaly-soak-XXXXXX)"
# Thousands of simulated players from loopback: no budget per address.
echo '{"seed": 7, "world": "world.json", "new_names_per_address": 0, "address_rate_factor": 1000}' \
  > "$work/server-config.json"
(cd "$work" && CONFIG_PATH=server-config.json PORT="$port" exec "$build/tessaly-server") \
  > "$work/server.log" 2> "$work/server.err" &
server=$!
waves=()
cleanup() {
  for w in "${waves[@]}"; do kill "$w" 2>/dev/null || true; done
  kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  if ! kill -0 "$server" 2>/dev/null; then cat "$work/server.err" >&2; exit 1; fi
  sleep 0.1
done

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$server/status"; }
players_in_status() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET / HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n' >&3
  sed -n 's/.*"players":\([0-9]*\).*/\1/p' <&3
  exec 3<&-
}

rss_start=$(rss_kib)
rss_peak=$rss_start
echo "soak: server pid $server on port $port, work directory $work" >&2
echo "soak: RSS at start ${rss_start} KiB; waves of $wave_players players every ${wave_every} s for ${soak_seconds} s" >&2

start=$SECONDS
wave=0
timeline=()  # RSS at each wave's start: a leak climbs, a cache levels off
while (( SECONDS - start < soak_seconds )); do
  "$build/bench/load/tessaly-bench" --url "ws://127.0.0.1:$port/" --players "$wave_players" \
    --ramp 50 --duration "$wave_seconds" --threads 2 --pos-hz 5 --set-hz 0.5 --chat-hz 0.05 \
    --name-prefix "s${wave}-" > "$work/wave-$wave.txt" 2>&1 &
  waves+=($!)
  wave=$((wave + 1))
  timeline+=("$(rss_kib)")
  for _ in $(seq "$wave_every"); do
    sleep 1
    now=$(rss_kib)
    (( now > rss_peak )) && rss_peak=$now
  done
done

failed_waves=0
for w in "${waves[@]}"; do
  wait "$w" || failed_waves=$((failed_waves + 1))
done
waves=()
sleep 2  # the last leaves and the save

players=$(players_in_status)
rss_end=$(rss_kib)
joins=$(grep -c '^\[+\] Player ' "$work/server.log" || true)
leaves=$(grep -c '^\[-\] Player ' "$work/server.log" || true)
# Pairs by name and pid: a join line that no leave line answers, or the reverse.
unpaired=$(sed -n 's/^\[[-+]\] Player \(.*\) (\([0-9]*\)) \(dis\)\{0,1\}connected$/\1 \2/p' "$work/server.log" |
  sort | uniq -c | awk '$1 != 2' | wc -l)
admitted=$(sed -n 's/^players .* admitted \([0-9]*\) .*/\1/p' "$work"/wave-*.txt | awk '{ s += $1 } END { print s + 0 }')
lost=$(sed -n 's/^players .* lost \([0-9]*\).*/\1/p' "$work"/wave-*.txt | awk '{ s += $1 } END { print s + 0 }')
warnings=$(grep -c '^WARNING' "$work/server.err" || true)

echo "soak: $wave waves ($failed_waves failed), $admitted players admitted, $lost lost by the tool"
echo "soak: $joins join lines, $leaves leave lines, $unpaired unpaired; status reply: ${players:-?} players"
echo "soak: server RSS ${rss_start} KiB at start, ${rss_peak} KiB at peak, ${rss_end} KiB at the end"
quarter=$(( (${#timeline[@]} + 3) / 4 ))
samples=()
for ((i = 0; i < ${#timeline[@]}; i += quarter)); do samples+=("${timeline[i]}"); done
echo "soak: RSS in KiB at the start of waves 0, $quarter, $((2 * quarter)), ...: ${samples[*]} (last ${timeline[-1]})"
echo "soak: $warnings warnings; $(grep -c '^World saved: ' "$work/server.log" || true) saves on last leave"

ok=1
[[ "$players" == 0 ]] || { echo "soak: FAIL players left in the status reply" >&2; ok=0; }
(( joins == leaves && unpaired == 0 )) || { echo "soak: FAIL join and leave lines do not pair" >&2; ok=0; }
(( joins == admitted )) || { echo "soak: FAIL $joins join lines for $admitted admitted players" >&2; ok=0; }
(( failed_waves == 0 )) || { echo "soak: FAIL a wave's load tool failed" >&2; ok=0; }
if (( ok )); then
  echo "soak: all checks held"
  [[ "${SOAK_KEEP:-0}" == 1 ]] || rm -rf "$work"
fi
(( ok ))
