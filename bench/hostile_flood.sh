#!/usr/bin/env bash
# Peak resident memory of monitor-server under a flood of the largest list reports an agent may
# send (4 MiB of empty disk, network or alarm entries each: some two million entries), AT_ONCE of
# them in flight together, ROUNDS times, with the default max-pending-bytes (1 GiB) or
# BENCH_MAX_PENDING_BYTES. Every one is answered (ok, or UNAVAILABLE past the budget), each
# acknowledged one ends in its Error line, and a small report sent afterwards must be stored.
#
#   bench/hostile_flood.sh [AT_ONCE] [ROUNDS]      (defaults 8 and 2)
#
# Prints the answers, the failure lines counted, and the server's peak resident memory (VmHWM).
# Not part of the tests: it needs several GB free at the worst.
set -euo pipefail
cd "$(dirname "$0")/.."
at_once=${1:-8}
rounds=${2:-2}
export GRPC_VERBOSITY=NONE

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target monitor-server >/dev/null

source scripts/lib/pg.sh
work=$(mktemp -d /tmp/monitor-flood.XXXXXX)
chmod 711 "$work"
server_pid=
finish() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap finish EXIT

pg_start "$work/pg"
uri="$MONITOR_TEST_PG_URI dbname=flood"
psql -q "$MONITOR_TEST_PG_URI" -c 'CREATE DATABASE flood'
psql -q "$uri" -f db/schema.sql
base=$work/server
mkdir -p "$base"
scripts/make-dev-certs "$base/tls" >/dev/null
port=$(pg_free_port)
cat >"$base/config.yaml" <<CONFIG
monitor:
  server:
    port: $port
    db:
      uri: $uri
      max-open-conns: 16
      max-idle-conns: 16
${BENCH_MAX_PENDING_BYTES:+      max-pending-bytes: $BENCH_MAX_PENDING_BYTES}
CONFIG
KELVRA_MONITOR_SERVER_PATH=$base build/monitor-server >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q '^Serving\|Serving ' "$work/server.out" && break; sleep 0.1; done
rss() { awk "/^$1:/ {print \$2 * 1024}" "/proc/$server_pid/status"; }
echo "resident at start: $(rss VmRSS) bytes"

/usr/bin/python3 bench/hostile_flood.py "127.0.0.1:$port" "$base/tls/ca.crt" \
  "$base/tls/client.crt" "$base/tls/client.key" "$at_once" "$rounds" | sort | uniq -c
for _ in $(seq 600); do
  [[ $(psql -qtAX "$uri" -c "SELECT count(*) FROM monitor_basis") == 1 ]] && break
  sleep 0.5
done
echo "small report stored afterwards: $(psql -qtAX "$uri" -c "SELECT count(*) FROM monitor_basis")"
echo "failure lines: $(grep -c 'more than the 65535 one statement can carry' "$work/server.out")"
echo "overload lines: $(grep -c 'server overloaded' "$work/server.out" || true)"
echo "peak resident (VmHWM): $(rss VmHWM) bytes; now $(rss VmRSS) bytes"
