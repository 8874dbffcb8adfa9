#!/usr/bin/env bash
# The spool across a restart while its last transactions still wait inside PostgreSQL. A session
# holds monitor_basis locked (as a long VACUUM FULL or index build would), so the server's batches,
# with their position rows, wait in their backends; the server is then killed (SIGKILL, and in a
# second round stopped with SIGINT) and started again at once. The old backends commit once the
# lock is gone, while the new process has taken the same records again: the database must let
# exactly one of the two writes of each record commit. Then the same with two servers, each with a
# spool of its own, writing into one database.
# After each round the servers run until every acknowledged report is stored, and then: every
# acknowledged report is in monitor_basis exactly once, the writers met the old transactions and
# said so with a bounded number of lines, and an idle server uses next to no processor time (no
# writer spins on a conflict).
# Loopback only; every wait is bounded. Needs build/monitor-server and build/monitor-load. Ends
# with "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/pg.sh
source tests/support/e2e.sh

e2e_begin spool-fencing-test
uri="host=127.0.0.1 port=$MONITOR_TEST_PG_PORT user=postgres dbname=monitor sslmode=disable"
psql -q "$MONITOR_TEST_PG_URI" -c "CREATE DATABASE monitor"
psql -q "$uri" -f db/schema.sql
e2e_certs "$work/tls"
mapfile -t client_flags < <(e2e_client_flags)
export E2E_MAX_OPEN_CONNS=4
export PGOPTIONS='-c client_min_messages=warning'
sql() { psql -qtA "$uri" -c "$1"; }
# Small batches, so that many transactions wait behind the lock at once.
export E2E_BATCH_SIZE=50
settings=(spool: '  dir: spool')

# lock: monitor_basis locked by a session of its own, in the background, until unlock.
lock() { e2e_lock_table "$uri" monitor_basis; }
unlock() { e2e_unlock_table "$uri"; }
# waiting N: at least N backends wait for the lock.
waiting() {
  e2e_wait_for "$1 waiting transactions" "(( \$(sql \"SELECT count(*) FROM pg_stat_activity
    WHERE wait_event_type = 'Lock' AND datname = 'monitor'\") >= $1 ))"
}

# load BASE PORT N: an agent sending flat out to the server in BASE, each report with a sys_no of
# its own, its outcomes in BASE/calls.N; load_end BASE stops it.
load() {
  build/monitor-load load "${client_flags[@]}" --target="127.0.0.1:$2" --kind=basis --quiet \
    --channels=2 --in-flight=8 --duration=1h --record="$1/calls.$3" >"$1/load.$3" 2>&1 &
  echo $! >"$1/load.pid"
}
load_end() {
  kill -KILL "$(cat "$1/load.pid")" 2>/dev/null || true
  wait "$(cat "$1/load.pid")" 2>/dev/null || true
}
# stop BASE SIGNAL: the server in BASE ended with SIGNAL, without waiting for its end to be tidy.
stop() {
  local pid
  pid=$(cat "$1/pid")
  rm -f "$1/pid"
  kill "-$2" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# cpu BASE: the processor time, in clock ticks, the server in BASE has used.
cpu() { awk '{ print $14 + $15 }' "/proc/$(cat "$1/pid")/stat"; }
lines() { zcat -f "$1"/logs/app* 2>/dev/null | grep -c "$2" || true; }

# check NAME BASE...: the invariants once settled.
check() {
  local name=$1 base before after acked=0
  shift
  for base in "$@"; do acked=$((acked + $(wc -l <"$base/acked"))); done
  echo "$name: $acked calls acknowledged"
  e2e_check "$name: calls were acknowledged" test "$acked" -gt 0
  e2e_expect "$name: no report is stored twice" 0 \
    "$(sql "SELECT count(*) FROM (SELECT sys_no FROM monitor_basis GROUP BY sys_no
            HAVING count(*) > 1) twice")"
  e2e_expect "$name: every acknowledged report is stored" 0 \
    "$(sql "SELECT count(*) FROM acked a WHERE NOT EXISTS
            (SELECT 1 FROM monitor_basis b WHERE b.sys_no = a.sys_no)")"
  for base in "$@"; do
    before=$(cpu "$base")
    sleep 3
    after=$(cpu "$base")
    # 3 s idle: a writer spinning on a conflict would take most of them (300 ticks).
    e2e_check "$name: $(basename "$base") idles ($((after - before)) ticks in 3 s)" \
      test $((after - before)) -le 30
    e2e_check "$name: $(basename "$base") logged each conflict once ($(lines "$base" \
      'overlap a range') lines)" test "$(lines "$base" 'overlap a range')" -le 200
    e2e_send "$(cat "$base/port")" basis \
      "{\"sysNo\":\"after-$name-$(basename "$base")\",\"time\":\"2026-01-01T00:00:00Z\"}"
  done
  e2e_wait_for "the reports sent after" "(( \$(sql \"SELECT count(*) FROM monitor_basis
    WHERE sys_no LIKE 'after-$name-%'\") == $# ))"
  e2e_expect "$name: the writers still write" "$#" \
    "$(sql "SELECT count(*) FROM monitor_basis WHERE sys_no LIKE 'after-$name-%'")"
  for base in "$@"; do e2e_server_stop "$base"; done
}

# round NAME SIGNAL BASE...: each server in BASE... started with agents sending, monitor_basis
# locked until transactions of every server wait behind it, the servers ended with SIGNAL and
# started again at once, their new transactions waiting too, then the lock released.
round() {
  local name=$1 signal=$2 base n=0
  shift 2
  sql "TRUNCATE monitor_basis"
  for base in "$@"; do
    mkdir -p "$base"
    [[ -f $base/port ]] || pg_free_port >"$base/port"
    e2e_server_start "$base" "$(cat "$base/port")" "$uri" "${settings[@]}"
    load "$base" "$(cat "$base/port")" 1
  done
  sleep 1
  lock
  waiting $((2 * $#))
  for base in "$@"; do
    load_end "$base"
    stop "$base" "$signal"
  done
  for base in "$@"; do
    e2e_server_start "$base" "$(cat "$base/port")" "$uri" "${settings[@]}"
    load "$base" "$(cat "$base/port")" 2
  done
  # The new writers' transactions wait behind the old ones.
  waiting $((4 * $#))
  sleep 1
  for base in "$@"; do load_end "$base"; done
  unlock
  e2e_acked "$uri" "$@"
  e2e_wait_stored "$uri"
  check "$name" "$@"
}

# A second server on the folder of a running one is refused before it touches anything.
base=$work/second
mkdir -p "$base"
pg_free_port >"$base/port"
e2e_server_start "$base" "$(cat "$base/port")" "$uri" "${settings[@]}"
load "$base" "$(cat "$base/port")" 1
sleep 1
load_end "$base"
sleep 2  # what was acknowledged is written
before=$(cd "$base/spool" && find . -type f | sort | xargs md5sum)
code=0
KELVRA_MONITOR_SERVER_PATH=$base timeout 20 build/monitor-server >"$base/second.out" 2>&1 || code=$?
e2e_expect "a second server on the same spool folder ends with exit code 1" 1 "$code"
e2e_check "it says which process holds the folder" \
  grep -q "is in use by process $(cat "$base/pid")" "$base/second.out"
e2e_expect "the folder is as the first server left it" "$before" \
  "$(cd "$base/spool" && find . -type f | sort | xargs md5sum)"
e2e_server_stop "$base"

round "SIGKILL" KILL "$work/kill"
round "SIGINT" INT "$work/int"
round "two servers" KILL "$work/one" "$work/two"
e2e_check "the writers met the transactions the killed processes left" \
  test "$(zcat -f "$work"/kill/logs/app* "$work"/one/logs/app* | grep -c 'overlap a range')" -ge 1

e2e_summary
