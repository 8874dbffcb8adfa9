#!/usr/bin/env bash
# Hostile reports in the spool. An agent with a valid certificate sends disk reports of about
# 4 MB holding two million empty entries each (two bytes each on the wire, some hundred once
# decoded) while the database is down, so that they wait in the spool; the server is killed.
# At each later start the writers decode them one at a time under max-pending-bytes: the
# server's peak resident memory stays under max-pending-bytes plus the allowance docs/operations.md
# states, each hostile report is logged once by the write-failure rule, and every other
# acknowledged report is stored.
# Loopback only; every wait is bounded. Needs build/monitor-server and build/monitor-load. Ends
# with "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/pg.sh
source tests/support/e2e.sh

hostile=${SPOOL_HOSTILE_REPORTS:-12}
budget=$((256 * 1024 * 1024))
allowance=$((256 * 1024 * 1024))  # as docs/operations.md states
e2e_begin spool-memory-test
uri="host=127.0.0.1 port=$MONITOR_TEST_PG_PORT user=postgres dbname=monitor sslmode=disable"
psql -q "$MONITOR_TEST_PG_URI" -c "CREATE DATABASE monitor"
psql -q "$uri" -f db/schema.sql
e2e_certs "$work/tls"
port=$(pg_free_port)
export E2E_MAX_PENDING_BYTES=$budget
export PGOPTIONS='-c client_min_messages=warning'
settings=(spool: '  dir: spool')
base=$work/server
sql() { psql -qtA "$uri" -c "$1"; }
pg_down() { pg_as_owner "$MONITOR_PG_BIN/pg_ctl" -D "$work/pg/data" -m immediate -w stop >/dev/null; }
pg_up() { pg_start "$work/pg" "$MONITOR_TEST_PG_PORT"; }
# peak: the server's peak resident memory so far, in KiB.
peak() { awk '/^VmHWM:/ { print $2 }' "/proc/$(cat "$base/pid")/status"; }
# log_text: every line the server logged, each file read once (a backup whose gzip a stop cut
# short, or that is being gzipped, is read from its .log).
log_text() {
  local file
  for file in "$base"/logs/app*; do
    [[ $file == *.gz && -f ${file%.gz} ]] && continue
    zcat -f "$file" 2>/dev/null || true
  done
}
# logged: how many hostile reports have their write-failure line.
logged() { log_text | grep -o '"sysNo":"hostile-[0-9]*"' | sort -u | wc -l; }

/usr/bin/python3 - "$work/hostile.json" <<'PY'
import sys
with open(sys.argv[1], "w") as out:
    out.write('{"sysNo":"SYSNO","time":"2026-01-01T00:00:00Z","diskList":[')
    out.write(",".join(["{}"] * 2000000))
    out.write("]}")
PY

pg_down
e2e_server_start "$base" "$port" "$uri" "${settings[@]}"
for ((i = 1; i <= hostile; i++)); do
  e2e_send "$port" basis "{\"sysNo\":\"good-$i\",\"time\":\"2026-01-01T00:00:00Z\"}"
  sed "s/SYSNO/hostile-$i/" "$work/hostile.json" | {
    mapfile -t flags < <(e2e_client_flags)
    build/monitor-load send "${flags[@]}" --target="127.0.0.1:$port" --kind=disk --json=- >/dev/null
  }
done
kill -KILL "$(cat "$base/pid")"
wait "$(cat "$base/pid")" 2>/dev/null || true
rm -f "$base/pid"
pg_up

for start in 1 2; do
  e2e_server_start "$base" "$port" "$uri" "${settings[@]}"
  e2e_wait_for "every report written or logged" \
    "(( \$(sql 'SELECT count(*) FROM monitor_basis') == $hostile &&
        \$(logged) == $hostile ))" || true
  sleep 1
  top=$(peak)
  echo "start $start: peak resident memory $((top / 1024)) MiB"
  e2e_check "start $start: peak resident memory $((top / 1024)) MiB <= max-pending-bytes + $((allowance / 1048576)) MiB" \
    test "$top" -le $(((budget + allowance) / 1024))
  e2e_server_stop "$base"
done
e2e_expect "every good report is stored once" "$hostile" \
  "$(sql "SELECT count(DISTINCT sys_no) FROM monitor_basis WHERE sys_no LIKE 'good-%'")"
for ((i = 1; i <= hostile; i++)); do
  n=$(log_text | grep -c "\"hostile-$i\"" || true)
  [[ $n == 1 ]] || e2e_expect "hostile-$i is logged once" 1 "$n"
done
e2e_expect "each hostile report is logged once" "$hostile" "$(logged)"
e2e_summary
