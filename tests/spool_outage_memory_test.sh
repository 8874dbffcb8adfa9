#!/usr/bin/env bash
# A long outage with a spool: the database is down while an agent sends small reports flat out,
# well over a million of them, until the spool (a small max-bytes) is full and refuses. What the
# server keeps for what waits in the spool is bounded, so its resident memory once the spool is
# full is within a few MiB of what it was after the first hundred thousand reports. Then the
# database comes back and the spool drains.
# Loopback only; every wait is bounded. Needs build/monitor-server and build/monitor-load. Ends
# with "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/pg.sh
source tests/support/e2e.sh

max_bytes=$((256 * 1024 * 1024))
growth_kib=$((8 * 1024))  # "a few MiB"
e2e_begin spool-outage-memory-test
uri="host=127.0.0.1 port=$MONITOR_TEST_PG_PORT user=postgres dbname=monitor sslmode=disable"
psql -q "$MONITOR_TEST_PG_URI" -c "CREATE DATABASE monitor"
psql -q "$uri" -f db/schema.sql
e2e_certs "$work/tls"
mapfile -t client_flags < <(e2e_client_flags)
port=$(pg_free_port)
metrics_port=$(pg_free_port)
base=$work/server
pg_down() { pg_as_owner "$MONITOR_PG_BIN/pg_ctl" -D "$work/pg/data" -m immediate -w stop >/dev/null; }
resident() { awk '/^VmRSS:/ { print $2 }' "/proc/$(cat "$base/pid")/status"; }
metric() {
  curl -sf "http://127.0.0.1:$metrics_port/metrics" |
    awk -v name="$1" '$1 == name { print $2; found = 1 } END { if (!found) print 0 }'
}
waiting() { printf '%.0f' "$(metric monitor_spool_reports)"; }

pg_down
e2e_server_start "$base" "$port" "$uri" "metrics: {listen: '127.0.0.1:$metrics_port'}" \
  "spool: {dir: spool, max-bytes: $max_bytes}"
build/monitor-load load "${client_flags[@]}" --target="127.0.0.1:$port" --kind=basis --quiet \
  --channels=4 --in-flight=32 --count=3000000 >"$work/load.out" 2>&1 &
load=$!
# The first stretch: 100,000 reports in the spool (bounded: 60 tries of 0.5 s, twice).
e2e_wait_for "100,000 reports" "(( \$(waiting) >= 100000 ))" ||
  e2e_wait_for "100,000 reports" "(( \$(waiting) >= 100000 ))" || true
first=$(resident)
first_waiting=$(waiting)
wait "$load" || true
full=$(resident)
full_waiting=$(waiting)
echo "resident memory: $((first / 1024)) MiB with $first_waiting reports waiting," \
  "$((full / 1024)) MiB with $full_waiting (spool full: $(metric monitor_spool_bytes) bytes)"
e2e_check "more than a million reports wait in the spool" test "$full_waiting" -gt 1000000
e2e_check "the spool filled up and refused" grep -q 'spool refusing reports' "$base/out"
e2e_check "resident memory grew by $(((full - first) / 1024)) MiB, at most $((growth_kib / 1024))" \
  test $((full - first)) -le "$growth_kib"
pg_start "$work/pg" "$MONITOR_TEST_PG_PORT"
e2e_wait_for "the database" "psql -qtA '$uri' -c 'SELECT 1' >/dev/null 2>&1"
drained() { (($(waiting) < full_waiting)); }
e2e_wait_for "the spool to drain" drained || true
e2e_check "the spool drains once the database is back" drained
e2e_server_stop "$base"
e2e_summary
