#!/usr/bin/env bash
# Where an idle connection's memory goes: monitor-server (default settings, per-report mode) or
# bench/bare_server under heaptrack, attached once it serves, so that only what the connections
# take is recorded; AGENTS agents connect and stay idle, and the server is killed while they wait,
# so that everything they hold shows as not freed. Prints the server's resident memory then (KiB)
# and heaptrack's largest holders, per connection (kB, as heaptrack counts).
#
#   bench/idle_heap.sh [AGENTS] [server|bare]     (defaults 1000 and server)
#
# BENCH_KEEP=1 keeps the work folder with heaptrack's file (heaptrack_gui or heaptrack_print read
# it). Needs heaptrack (Debian's package). Loopback only; not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
agents=${1:-1000}
target=${2:-server}
export GRPC_VERBOSITY=NONE
ulimit -n "$(ulimit -Hn)"
command -v heaptrack >/dev/null || { echo "heaptrack is not installed" >&2; exit 2; }

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target monitor-server monitor-load bare_server >/dev/null

source scripts/lib/pg.sh
source bench/lib.sh
work=$(mktemp -d /tmp/monitor-heap.XXXXXX)
chmod 711 "$work" # the cluster runs as postgres when this runs as root
pid= heap_pid= load_pid=
finish() {
  for p in $load_pid $pid $heap_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pg_stop "$work/pg"
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
bench_cluster "$work" >/dev/null
port=$(pg_free_port)
if [[ $target == server ]]; then
  mkdir -p "$work/server"
  ln -s ../tls "$work/server/tls"
  printf 'monitor:\n  server:\n    port: %s\n    db:\n      uri: %s\n' "$port" "$uri" \
    >"$work/server/config.yaml"
  KELVRA_MONITOR_SERVER_PATH=$work/server build/monitor-server >"$work/target.out" 2>&1 &
else
  build/bench/bare_server "$port" "$work/tls/server.crt" "$work/tls/server.key" \
    "$work/tls/ca.crt" >"$work/target.out" 2>&1 &
fi
pid=$!
for _ in $(seq 200); do
  grep -qi serving "$work/target.out" && break
  sleep 0.05
done
heaptrack -o "$work/heap" -p "$pid" >"$work/heaptrack.out" 2>&1 &
heap_pid=$!
for _ in $(seq 600); do
  grep -q 'injection finished' "$work/heaptrack.out" && break
  sleep 0.1
done
before=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
build/monitor-load fleet "${tls[@]}" --target="127.0.0.1:$port" --agents="$agents" --rate=1 \
  --duration=1s --hold=600s --connect-timeout=600s --quiet >"$work/fleet.out" 2>&1 &
load_pid=$!
until grep -q 'agents connected' "$work/fleet.out"; do
  kill -0 "$load_pid" 2>/dev/null || { cat "$work/fleet.out" >&2; exit 1; }
  sleep 0.2
done
sleep 2
after=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
kill -KILL "$pid"
wait "$heap_pid" || true
heap_pid=
echo "$target, $agents idle agents: resident $(awk -v a="$before" -v b="$after" -v n="$agents" \
  'BEGIN {printf "%.1f", (b - a) / n}') KiB a connection (heaptrack's own share included)"
heaptrack_print -f "$work"/heap.* --print-peaks 0 --print-allocators 0 --print-temporary 0 \
  --print-leaks 1 -n 16 --merge-backtraces 0 2>/dev/null |
  awk -v n="$agents" '
    / leaked over / {
      size = $1; unit = substr(size, length(size)); size = substr(size, 1, length(size) - 1)
      kb = unit == "G" ? size * 1e6 : unit == "M" ? size * 1000 : unit == "K" ? size : size / 1000
      getline first; getline; getline second; getline; getline third
      gsub(/^ +/, "", first); gsub(/^ +/, "", second); gsub(/^ +/, "", third)
      printf "%7.2f kB  %s < %s < %s\n", kb / n, first, second, third
    }
    /total memory leaked/ { total = $4 }
    END { print "total not freed: " total }'
