#!/usr/bin/env bash
# What knowing the agents costs: monitor-load fleet with AGENTS agents (each its own connection
# and sysNo) against monitor-server with agents.silent-after 10m and without it, taking turns in
# one run, a fresh server and an empty monitor_agent for each:
#   acks/s                 the fleet's acknowledged reports per second
#   µs per report          the server's processor time from the moment every agent is connected
#                          until the fleet ends, per acknowledged report
#   resident MiB           the server's resident memory when the fleet ends (every agent known)
# and, with tracking on, the rows monitor_agent holds at the end, the size and time of /agents
# (every agent, as JSON) and the time headless Chromium takes to load the page at / and draw its
# first 500 rows, both once the fleet has ended.
#
#   bench/agents.sh [AGENTS]     (default: 19500, what the descriptor limit of 20000 allows a
#                                 process holding one connection per agent)
#
# Environment: AGENTS_RATE reports/s of the whole fleet (4000), AGENTS_SECONDS of sending per run
# (30), AGENTS_ROUNDS (3). The server runs as packaged: batch-size 1000, 16 connections. Loopback
# only; not part of the tests. Both servers have the metrics endpoint (and its readiness pings).
set -euo pipefail
cd "$(dirname "$0")/.."
agents=${1:-19500}
rate=${AGENTS_RATE:-4000}
seconds=${AGENTS_SECONDS:-30}
rounds=${AGENTS_ROUNDS:-3}
export GRPC_VERBOSITY=NONE
ulimit -n "$(ulimit -Hn)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j4 --target monitor-server monitor-load >/dev/null

source scripts/lib/pg.sh
source bench/lib.sh
work=$(mktemp -d /tmp/monitor-agents-bench.XXXXXX)
chmod 711 "$work" # the cluster runs as postgres when this runs as root
server_pid=
finish() {
  [[ -z $server_pid ]] || kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap finish EXIT
bench_cluster "$work"
mkdir -p "$work/server"
ln -s ../tls "$work/server/tls"
resident_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# run on|off: one fleet run; prints "acks_per_s us_per_report resident_mib rows".
run() {
  local tracking=$1 port metrics_port out=$work/fleet.out
  port=$(pg_free_port)
  metrics_port=$(pg_free_port)
  psql -q "$uri" -c 'TRUNCATE monitor_agent'
  {
    printf 'monitor:\n  server:\n    port: %s\n    db:\n      uri: %s\n' "$port" "$uri"
    printf '      max-open-conns: 16\n      max-idle-conns: 16\n      batch-size: 1000\n'
    printf '    metrics:\n      listen: 127.0.0.1:%s\n' "$metrics_port"
    [[ $tracking == off ]] || printf '    agents:\n      silent-after: 10m\n'
  } >"$work/server/config.yaml"
  : >"$work/server.out"
  KELVRA_MONITOR_SERVER_PATH=$work/server build/monitor-server >"$work/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    grep -q 'Serving' "$work/server.out" && break
    sleep 0.05
  done
  build/monitor-load fleet "${tls[@]}" --target="127.0.0.1:$port" --agents="$agents" \
    --rate="$rate" --duration="${seconds}s" --hold=2s --connect-timeout=600s --quiet >"$out" 2>&1 &
  local load_pid=$!
  until grep -q 'agents connected' "$out"; do
    kill -0 "$load_pid" 2>/dev/null || { cat "$out" >&2; exit 1; }
    sleep 0.05
  done
  local t0 t1 rss s rows=0
  t0=$(ticks "$server_pid")
  wait "$load_pid" || { cat "$out" >&2; exit 1; }
  t1=$(ticks "$server_pid")
  rss=$(resident_kib "$server_pid")
  s=$(grep '^summary:' "$out")
  if [[ $tracking == on ]]; then
    curl -s -o /dev/null -w 'agents JSON: %{size_download} bytes in %{time_total} s\n' \
      "http://127.0.0.1:$metrics_port/agents" >&2
    if command -v chromium >/dev/null; then
      local browser=(chromium --headless --disable-gpu --disable-quic --no-first-run
        --disable-background-networking --disable-component-update --disable-sync
        --user-data-dir="$work/chromium" --virtual-time-budget=60000 --dump-dom)
      if [[ $(id -u) -eq 0 ]]; then browser+=(--no-sandbox); fi
      local b0=$EPOCHREALTIME drawn
      drawn=$("${browser[@]}" "http://127.0.0.1:$metrics_port/" 2>/dev/null |
        grep -o '<tr class=' | wc -l)
      echo "page in Chromium: $drawn rows drawn, $(awk -v a="$b0" -v b="$EPOCHREALTIME" \
        'BEGIN {printf "%.2f", b - a}') s from its start to the DOM" >&2
      rm -rf "$work/chromium"
    fi
  fi
  kill -TERM "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  [[ $tracking == off ]] || rows=$(psql -qtA "$uri" -c 'SELECT count(*) FROM monitor_agent')
  echo "$(field "$s" acks_per_s) $(micros $((t1 - t0)) "$(field "$s" acks)")" \
    "$(awk -v k="$rss" 'BEGIN {printf "%.1f", k / 1024}') $rows $(field "$s" failed)"
}

declare -A values
record() { values[$1]+="$2 "; }
spread() { printf '%s\n' ${values[$1]} | sort -g | awk 'NR == 1 {a = $1} {b = $1} END {print a "-" b}'; }

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "$agents agents, $rate reports/s in all, $seconds s per run, $rounds rounds"
for ((round = 1; round <= rounds; round++)); do
  order=(off on)
  ((round % 2)) || order=(on off)
  for tracking in "${order[@]}"; do
    read -r acks us mib rows failed <<<"$(run "$tracking" 2>>"$work/page.log")"
    [[ ! -s $work/page.log ]] || { cat "$work/page.log"; : >"$work/page.log"; }
    record "acks/$tracking" "$acks"
    record "us/$tracking" "$us"
    record "mib/$tracking" "$mib"
    printf 'round %d  tracking %-3s  %s acks/s  %s µs/report  %s MiB resident  %s rows in monitor_agent  %s failed\n' \
      "$round" "$tracking" "$acks" "$us" "$mib" "$rows" "$failed"
  done
done
echo "machine at the end: load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo '| figure | tracking off, median (spread) | tracking on, median (spread) | on / off |'
echo '|---|---|---|---|'
for key in acks us mib; do
  case $key in
    acks) label="acks/s" ;;
    us) label="server processor time per report, µs" ;;
    mib) label="server resident memory at the end, MiB" ;;
  esac
  a=$(m ${values[$key/off]})
  b=$(m ${values[$key/on]})
  printf '| %s | %s (%s) | %s (%s) | %s |\n' "$label" "$a" "$(spread "$key/off")" "$b" \
    "$(spread "$key/on")" "$(ratio "$b" "$a")"
done
echo
echo "resident memory, on - off (medians): $(awk -v a="$(m ${values[mib/off]})" \
  -v b="$(m ${values[mib/on]})" 'BEGIN {printf "%.1f", b - a}') MiB"
