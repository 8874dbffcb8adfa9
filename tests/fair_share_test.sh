#!/usr/bin/env bash
# One agent's flood cannot push the others out. Agents with certificates of their own
# (scripts/make-dev-certs --agent) send while monitor_basis is locked (a stalled database): a
# flooder sends flat out, a polite agent one report a second. The flooder is refused, the polite
# agent never, and once the lock goes every report either was answered "ok" for is stored once.
#   1. without a spool, the share of max-pending-bytes (batch mode)
#   2. with a spool, the share of its max-bytes
#   3. a fleet of 100 polite agents (monitor-load fleet --cert-dir) and the flooder: none of the
#      100 is refused
# Each case also checks the Info line naming the flooder and the refusals counted by reason on the
# metrics endpoint. Loopback only; every wait is bounded. Needs build/monitor-server and
# build/monitor-load. Ends with "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/pg.sh
source tests/support/e2e.sh

e2e_begin fair-share-test
uri="host=127.0.0.1 port=$MONITOR_TEST_PG_PORT user=postgres dbname=monitor sslmode=disable"
psql -q "$MONITOR_TEST_PG_URI" -c "CREATE DATABASE monitor"
psql -q "$uri" -f db/schema.sql
e2e_certs "$work/tls"
fleet_names=()
for ((i = 1; i <= 100; i++)); do fleet_names+=(--agent "polite-$i"); done
scripts/make-dev-certs "$work/tls" --agent flood --agent polite "${fleet_names[@]}" >/dev/null
mkdir -p "$work/fleet-certs"
cp "$work"/tls/agents/polite-*.crt "$work"/tls/agents/polite-*.key "$work/fleet-certs/"
export PGOPTIONS='-c client_min_messages=warning'
export E2E_MAX_PENDING_BYTES=$((16 * 1024 * 1024))
sql() { psql -qtA "$uri" -c "$1"; }
as_agent() {
  printf '%s\n' "--ca=$work/tls/ca.crt" "--cert=$work/tls/agents/$1.crt" \
    "--key=$work/tls/agents/$1.key" --server-name=localhost
}
mapfile -t flood_flags < <(as_agent flood)
mapfile -t polite_flags < <(as_agent polite)

# lock: monitor_basis locked by a session of its own, in the background, until unlock.
lock() { e2e_lock_table "$uri" monitor_basis; }
unlock() { e2e_unlock_table "$uri"; }
# refused BASE: the calls recorded in BASE/calls.* that were not answered "ok".
refused() { cat "$1"/calls.* | grep -vc '^ok ' || true; }
# metric NAME: its value on the metrics endpoint ("reason" label included in NAME).
metric() {
  curl -sf "http://127.0.0.1:$metrics_port/metrics" |
    awk -v name="$1" '$1 == name { print $2; found = 1 } END { if (!found) print 0 }'
}

# run NAME YAML...: a server with YAML, the table locked; the polite agent starts (and has a
# report waiting) before the flooder, which sends flat out in rounds of a few seconds until it
# has been refused (how many reports that takes depends on the machine's pace; six rounds at
# most), and goes on after the flooder is done; then the lock goes and everything acknowledged must be stored.
# With FLEET set, 100 polite agents of a fleet send beside them.
run() {
  local name=$1
  shift
  local base=$work/$name
  port=$(pg_free_port)
  metrics_port=$(pg_free_port)
  sql "TRUNCATE monitor_basis" >/dev/null
  e2e_server_start "$base" "$port" "$uri" "metrics: {listen: '127.0.0.1:$metrics_port'}" "$@"
  lock
  mkdir -p "$base/polite" "$base/flood"
  build/monitor-load load "${polite_flags[@]}" --target="127.0.0.1:$port" --kind=basis --quiet \
    --channels=1 --rate=2 --duration=30s --record="$base/polite/calls.1" >"$base/polite/out" 2>&1 &
  local polite=$!
  local fleet=
  if [[ -n ${FLEET:-} ]]; then
    build/monitor-load fleet --ca="$work/tls/ca.crt" --cert-dir="$work/fleet-certs" \
      --server-name=localhost --target="127.0.0.1:$port" --agents=100 --period=1s \
      --kind=basis --duration=14s --quiet >"$base/fleet.out" 2>&1 &
    fleet=$!
  fi
  e2e_wait_for "the polite agent's first report" \
    "(( \$(metric monitor_pending_reports) + \$(metric monitor_spool_reports) >= 1 ))" || true
  local round
  for ((round = 1; round <= 6; round++)); do
    build/monitor-load load "${flood_flags[@]}" --target="127.0.0.1:$port" --kind=basis --quiet \
      --channels=2 --in-flight=32 --duration=4s --record="$base/flood/calls.$round" \
      >>"$base/flood/out" 2>&1 || true
    (($(refused "$base/flood") > 0)) && break
  done
  e2e_check "$name: the flooder is counted as an agent refused" \
    test "$(metric monitor_agents_refused)" -ge 1
  local by_share
  by_share=$(metric 'monitor_reports_refused_total{reason="agent_share"}')
  wait "$polite" || true
  unlock
  if [[ -n $fleet ]]; then wait "$fleet" || true; fi
  e2e_acked "$uri" "$base/polite" "$base/flood"
  e2e_wait_stored "$uri"
  echo "$name: flooder $(grep -c '^ok ' "$base"/flood/calls.* || true) acknowledged," \
    "$(refused "$base/flood") refused; polite $(grep -c '^ok ' "$base"/polite/calls.* || true)" \
    "acknowledged, $(refused "$base/polite") refused; $by_share refused by share"
  e2e_check "$name: the flooder is refused" test "$(refused "$base/flood")" -gt 0
  e2e_check "$name: refusals counted by the share's reason" test "${by_share%.*}" -gt 0
  e2e_expect "$name: the polite agent is never refused" 0 "$(refused "$base/polite")"
  e2e_check "$name: the polite agent was answered" test "$(grep -c '^ok ' "$base"/polite/calls.*)" -gt 0
  e2e_check "$name: one Info line names the flooder's certificate" \
    test "$(grep -c 'INFO.*agent "CN=flood" holds .*more than its share' "$base/out")" -eq 1
  if [[ -n $fleet ]]; then
    e2e_check "$name: none of the fleet's 100 agents is refused" \
      grep -q ' 0 failed$' "$base/fleet.out"
    # The fleet's agents send their names as sys_no, round after round: their rows are counted
    # against the calls answered "ok", then left out of the checks by sys_no below.
    local fleet_acked
    fleet_acked=$(awk '/^summary:/ { for (i = 1; i <= NF; i++) if ($i ~ /^acks=/) print substr($i, 6) }' \
      "$base/fleet.out")
    e2e_wait_for "the fleet's rows" \
      "(( \$(sql \"SELECT count(*) FROM monitor_basis WHERE sys_no LIKE 'polite-%'\") >= ${fleet_acked:-1} ))" ||
      true
    e2e_expect "$name: every report of the fleet's acknowledged is stored once" "$fleet_acked" \
      "$(sql "SELECT count(*) FROM monitor_basis WHERE sys_no LIKE 'polite-%'")"
    sql "DELETE FROM monitor_basis WHERE sys_no LIKE 'polite-%'" >/dev/null
  fi
  e2e_exactly_once "$name" "$uri"
  e2e_server_stop "$base"
}

E2E_BATCH_SIZE=100 run memory
run spool 'spool: {dir: spool, max-bytes: 16777216}'
FLEET=1 run fleet
e2e_summary
