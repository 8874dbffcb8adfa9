#!/usr/bin/env bash
# The spool under SIGKILL. The real server with a spool, a real PostgreSQL cluster of its own, and
# agents (monitor-load, each report with a sys_no of its own, each call's outcome recorded)
# sending flat out, in rounds: the server is started, killed with SIGKILL at a random moment and
# started again, many times over.
#   1. kill rounds, with the database stopped for some of them (the server starts and accepts
#      while it is down) and, between two rounds, garbage written at the end of the newest
#      segment (a torn tail) and a byte flipped inside a record of it (a damaged record);
#   2. the same with the spool on a small tmpfs that fills up while the database is down (calls
#      are then refused); skipped with a message where mounting is not allowed (not root).
# After each part the server runs until the spool is empty, and then: every acknowledged report
# is in monitor_basis exactly once (duplicates counted by sys_no), none refused by the server is
# stored, and none is missing but the one whose record was damaged (logged with an Error line).
#   SPOOL_CRASH_SECONDS   how long the kill rounds of part 1 last (default 45; scripts/test: 30;
#                         by hand, e.g. 1800)
# Loopback only; every wait is bounded. Needs build/monitor-server and build/monitor-load. Ends
# with "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/pg.sh
source tests/support/e2e.sh

seconds=${SPOOL_CRASH_SECONDS:-45}
e2e_begin spool-crash-test
uri="host=127.0.0.1 port=$MONITOR_TEST_PG_PORT user=postgres dbname=monitor sslmode=disable"
psql -q "$MONITOR_TEST_PG_URI" -c "CREATE DATABASE monitor"
psql -q "$uri" -f db/schema.sql
e2e_certs "$work/tls"
port=$(pg_free_port)
mapfile -t client_flags < <(e2e_client_flags)
export E2E_MAX_OPEN_CONNS=4
export PGOPTIONS='-c client_min_messages=warning'

pg_down() { pg_as_owner "$MONITOR_PG_BIN/pg_ctl" -D "$work/pg/data" -m immediate -w stop >/dev/null; }
pg_up() { pg_start "$work/pg" "$MONITOR_TEST_PG_PORT"; }
sql() { psql -qtA "$uri" -c "$1"; }

# kill9 BASE: the server in BASE killed with SIGKILL.
kill9() {
  local pid
  pid=$(cat "$1/pid")
  rm -f "$1/pid"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# round BASE N YAML...: the server in BASE started, agents sending flat out, both killed with
# SIGKILL after a random 0.3 to 2.3 s (with $mid, a command, run half way, 4 s more); the calls' outcomes go
# to BASE/calls.N.
round() {
  local base=$1 n=$2 load
  shift 2
  e2e_server_start "$base" "$port" "$uri" "$@"
  build/monitor-load load "${client_flags[@]}" --target="127.0.0.1:$port" --kind=basis --quiet \
    --channels=2 --in-flight=16 --duration=1h --record="$base/calls.$n" >"$base/load.$n" 2>&1 &
  load=$!
  local pause
  pause=$(awk -v r="$RANDOM" 'BEGIN { printf "%.2f", 0.15 + r / 32767 }')
  sleep "$pause"
  if [[ -n ${mid:-} ]]; then
    $mid
    sleep 4  # the writers' next try, after a backoff of up to 5 s
  fi
  sleep "$pause"
  kill9 "$base"
  kill -KILL "$load" 2>/dev/null || true
  wait "$load" 2>/dev/null || true
}

# drain BASE DAMAGED YAML...: the server started once more and left running until every
# acknowledged report of BASE's rounds but DAMAGED is stored and the count has stayed for 2 s, or
# nothing new arrives for 20 s; then stopped. The acknowledged reports go to the table acked.
drain() {
  local base=$1 damaged=$2
  shift 2
  cat "$base"/calls.* >"$base/calls"
  e2e_acked "$uri" "$base"
  e2e_server_start "$base" "$port" "$uri" "$@"
  e2e_wait_stored "$uri" "$damaged"
  e2e_server_stop "$base"
}

# refused_calls BASE: the calls the server refused (UNAVAILABLE: the spool full, its disk full, or
# too many waiting for it), not those cut off by a kill.
refused_calls() { grep -E '^failed [^ ]+ 14 (spool |server overloaded)' "$1/calls"; }

# check NAME BASE DAMAGED: the invariants for the rounds of BASE; DAMAGED is the sys_no of the
# report whose record was damaged (or empty).
check() {
  local name=$1 base=$2 damaged=$3 acked refused rounds
  sql "DROP TABLE IF EXISTS refused; CREATE TABLE refused (sys_no text)"
  # Calls the server refused (the spool full, or its disk): not those cut off by a kill.
  refused_calls "$base" | cut -d' ' -f2 >"$base/refused" || true
  psql -q "$uri" -c "\\copy refused FROM '$base/refused'"
  acked=$(wc -l <"$base/acked")
  refused=$(wc -l <"$base/refused")
  rounds=$(ls "$base"/calls.* | wc -l)
  echo "$name: $rounds rounds, $acked calls acknowledged, $refused refused by the server," \
    "$(grep -c '^failed ' "$base/calls" || true) failed in all"
  e2e_check "$name: calls were acknowledged" test "$acked" -gt 0
  e2e_exactly_once "$name" "$uri" "$damaged"
  e2e_expect "$name: no refused report is stored" 0 \
    "$(sql "SELECT count(*) FROM refused r JOIN monitor_basis b USING (sys_no)")"
}

# damage SPOOL: garbage at the end of the newest segment, and a byte flipped in the sys_no of a
# record in its middle; prints that sys_no.
damage() {
  /usr/bin/python3 - "$1" <<'EOF'
import glob, os, re, sys
segment = sorted(glob.glob(os.path.join(sys.argv[1], "*.seg")))[-1]
data = bytearray(open(segment, "rb").read())
found = [m for m in re.finditer(rb"load-[0-9]+-[0-9]+-u[0-9]+", data)]
hit = found[len(found) // 2]
at = hit.end() - 1
data[at] = ord("0") + (data[at] - ord("0") + 1) % 10
data += os.urandom(100)
open(segment, "wb").write(bytes(data))
print(hit.group().decode())
EOF
}

errors() { cat "$1"/logs/app*.log 2>/dev/null | grep -c "$2" || true; }

# 1. Kill rounds; the database down for the second quarter of them; a torn tail and a damaged
# record made once it is back.
base=$work/kill
spool=(spool: '  dir: spool')
start=$SECONDS
n=0
db=up
damaged=
while ((SECONDS - start < seconds)) || [[ $db != back || -z $damaged ]]; do
  n=$((n + 1))
  elapsed=$((SECONDS - start))
  if [[ $db == up ]] && ((elapsed * 4 >= seconds)); then
    pg_down
    db=down
    down_rounds=0
  elif [[ $db == down ]] && ((elapsed * 2 >= seconds && down_rounds >= 3)); then
    # Back while a server waits it out, which then says that writing resumed.
    db=back
    mid=pg_up round "$base" "$n" "${spool[@]}"
    continue
  elif [[ $db == back && -z $damaged ]]; then
    damaged=$(damage "$base/spool")
  fi
  [[ $db != down ]] || down_rounds=$((down_rounds + 1))
  round "$base" "$n" "${spool[@]}"
done
drain "$base" "$damaged" "${spool[@]}"
check "kill rounds" "$base" "$damaged"
e2e_check "kill rounds: the outage was logged when it began and when it ended" \
  test "$(errors "$base" 'database unavailable')" -ge 1 -a \
  "$(errors "$base" 'database available again')" -ge 1
e2e_check "kill rounds: the torn tail was cut with an Info line" \
  test "$(errors "$base" $'\tINFO\t.*spool .*: cut [0-9]* bytes at the end')" -ge 1
e2e_check "kill rounds: the damaged record was logged with an Error line" \
  test "$(errors "$base" $'\tERROR\t.*damaged bytes in .*seg at offset')" -ge 1

# 2. The spool's disk fills up while the database is down.
base=$work/full
mkdir -p "$base/spoolfs"
if mount -t tmpfs -o size=2m monitor-spool-test "$base/spoolfs" 2>/dev/null; then
  trap 'umount "$base/spoolfs" 2>/dev/null || true; e2e_end' EXIT
  sql "TRUNCATE monitor_basis, monitor_spool_position"
  spool=(spool: '  dir: spoolfs/spool' '  max-bytes: 4194304')
  pg_down
  for ((n = 1; n <= 8; n++)); do round "$base" "$n" "${spool[@]}"; done
  pg_up
  for ((n = 9; n <= 12; n++)); do round "$base" "$n" "${spool[@]}"; done
  drain "$base" "" "${spool[@]}"
  check "disk full" "$base" ""
  e2e_check "disk full: calls were refused while the disk was full" \
    test "$(refused_calls "$base" | wc -l)" -gt 0
  umount "$base/spoolfs"
else
  echo "skipped: the spool's disk filling up (mounting a tmpfs needs root)"
fi

e2e_summary
