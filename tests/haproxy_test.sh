#!/usr/bin/env bash
# Two real servers behind a real HAProxy in TCP mode, configured by deploy/haproxy.cfg (only its
# addresses replaced), mutual TLS passing through; each server writes to a database of its own,
# so that the rows tell which server stored a report. monitor-load sends through the balancer:
#   1. a load run spreads its connections over both servers, each stores a share, none is lost;
#   2. one server stopped mid-run: agents reconnect through the balancer to the other, and every
#      acknowledged report is stored or has its Error line;
#   3. with a short max-connection-age, one agent's single connection moves between the servers,
#      and no call fails for it.
# Loopback only; every run is bounded. Needs build/monitor-server, build/monitor-load and
# haproxy. Ends with "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/pg.sh
source tests/support/e2e.sh

e2e_begin haproxy-test
uri_of() { echo "host=127.0.0.1 port=$MONITOR_TEST_PG_PORT user=postgres dbname=monitor_$1 sslmode=disable"; }
for server in a b; do
  psql -q "$MONITOR_TEST_PG_URI" -c "CREATE DATABASE monitor_$server"
  psql -q "$(uri_of $server)" -f db/schema.sql
done
e2e_certs "$work/tls"
port_a=$(pg_free_port)
port_b=$(pg_free_port)
port_lb=$(pg_free_port)

e2e_server_start "$work/a" "$port_a" "$(uri_of a)"
e2e_server_start "$work/b" "$port_b" "$(uri_of b)"
e2e_haproxy "$port_lb" "a=$port_a" "b=$port_b"

# up SERVER: the balancer's last word on SERVER's health check is UP (none at all: up since the
# start).
up() {
  local said
  said=$(grep -o "monitor_servers/$1 is [A-Z]*" "$work/haproxy.out" | tail -1)
  [[ -z $said || $said == *UP ]]
}

# stored SERVER PID: the basis rows that the load run PID left in SERVER's database.
stored() {
  psql -qtA "$(uri_of "$1")" -c "SELECT count(*) FROM monitor_basis WHERE sys_no LIKE 'load-$2-%'"
}
errors() { cat "$work"/[ab]/logs/app*.log 2>/dev/null | grep -c $'\tERROR\t' || true; }

# load NAME ARGS...: a run of basis reports through the balancer, in the background; its pid is
# in $load and its output goes to $work/NAME.out.
load() {
  local name=$1
  shift
  mapfile -t flags < <(e2e_client_flags)
  build/monitor-load load "${flags[@]}" --target="127.0.0.1:$port_lb" --kind=basis --quiet \
    "$@" >"$work/$name.out" 2>&1 &
  load=$!
}

# finish NAME: waits for the run and for its rows; sets acks, failed, rows_a, rows_b.
finish() {
  local name=$1 i total last=-1 still=0
  wait "$load" || { cat "$work/$name.out"; return 1; }
  acks=$(sed -n 's/^summary: acks=\([0-9]*\) .*/\1/p' "$work/$name.out")
  failed=$(sed -n 's/^summary: .* failed=\([0-9]*\) .*/\1/p' "$work/$name.out")
  # Until every acknowledged report is in, or the count stays still for 5 s (bounded).
  for ((i = 0; i < 40; i++)); do
    rows_a=$(stored a "$load")
    rows_b=$(stored b "$load")
    total=$((rows_a + rows_b))
    ((total >= acks)) && break
    if ((total == last)); then ((++still < 10)) || break; else still=0; fi
    last=$total
    sleep 0.5
  done
  echo "$name: acks $acks, failed $failed, stored by a $rows_a, by b $rows_b"
}

# 1. Spread.
load spread --channels=4 --rate=400 --duration=3s
finish spread
e2e_check "both servers store a share of the calls" test "$rows_a" -gt 0 -a "$rows_b" -gt 0
e2e_expect "every acknowledged report is stored, once" "$acks" "$((rows_a + rows_b))"
e2e_expect "no call failed" 0 "$failed"

# 2. Server a stops in the middle of a run.
errors_before=$(errors)
load failover --channels=4 --rate=400 --duration=6s
sleep 2
e2e_server_stop "$work/a"
finish failover
lost=$((acks - rows_a - rows_b))
e2e_check "every acknowledged report is stored or has its Error line (missing $lost)" \
  test "$lost" -le "$(($(errors) - errors_before))"
e2e_check "nothing is stored twice" test "$((rows_a + rows_b))" -le "$((acks + failed))"
e2e_check "agents reconnect to b: only calls cut off by the stop fail ($failed of $((acks + failed)))" \
  test "$((failed * 20))" -lt "$((acks + failed))"
e2e_check "b stored the rest of the run" test "$rows_b" -gt "$rows_a"
errors_after_failover=$(errors)

# 3. One agent's connection moves when the servers ask it to reconnect.
e2e_server_stop "$work/b"
for server in a b; do
  port_var=port_$server
  e2e_server_start "$work/$server" "${!port_var}" "$(uri_of $server)" \
    'max-connection-age: 1s' 'max-connection-age-grace: 5s'
done
e2e_wait_for "the balancer to see a again" 'up a && up b'
load move --channels=1 --rate=50 --duration=5s
finish move
e2e_check "one agent's calls reach both servers" test "$rows_a" -gt 0 -a "$rows_b" -gt 0
e2e_expect "every acknowledged report is stored, once" "$acks" "$((rows_a + rows_b))"
e2e_expect "no call fails when the connection moves" 0 "$failed"

e2e_expect "no Error line in the first and last run" "$errors_before $errors_after_failover" \
  "0 $(errors)"
e2e_summary
