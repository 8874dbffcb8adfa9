#!/usr/bin/env bash
# Revocation (tls.crl-file) and bound sysNo (tls.bind-sys-no) with the real server, a real
# PostgreSQL and monitor-load as the agents, each agent with a certificate of its own made by
# scripts/make-dev-certs and revoked with openssl ca:
#   1. a CRL that the client CA did not sign stops the start, with one Error line naming the file;
#   2. a report whose sysNo is its certificate's name is stored, one under another name is
#      refused PERMISSION_DENIED and not stored, and the refusals are logged once a minute;
#   3. two agents send every 100 ms on their connections; the CRL file is replaced (mv) to revoke
#      one: it gets no "ok" later than two reload intervals after (its rows carry its clock; one
#      second is allowed for the machine's scheduling), its agent is told UNAUTHENTICATED, its
#      reconnections are refused; the other agent sees no error and its rows go on.
# Loopback only; every run is bounded. Needs build/monitor-server and build/monitor-load. Ends
# with "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/pg.sh
source tests/support/e2e.sh

e2e_begin tls-identity-test
uri="host=127.0.0.1 port=$MONITOR_TEST_PG_PORT user=postgres dbname=monitor sslmode=disable"
psql -q "$MONITOR_TEST_PG_URI" -c 'CREATE DATABASE monitor'
psql -q "$uri" -f db/schema.sql
e2e_tls=$work/tls
scripts/make-dev-certs "$e2e_tls" --agent host-a --agent host-b >/dev/null
scripts/make-dev-certs "$work/other" --agent stranger --revoke stranger >/dev/null
interval=1
port=$(pg_free_port)
rows() { psql -qtA "$uri" -c "SELECT count(*) FROM monitor_basis WHERE sys_no = '$1'"; }
errors() { grep -c $'\tERROR\t.*'"$1" "$work/server/logs/app.log" || true; }
# agent_flags NAME: monitor-load's TLS flags for the agent NAME's own certificate.
agent_flags() {
  printf '%s\n' "--ca=$e2e_tls/ca.crt" "--cert=$e2e_tls/agents/$1.crt" \
    "--key=$e2e_tls/agents/$1.key" --server-name=localhost "--target=127.0.0.1:$port"
}
# send NAME SYSNO: one basis report as agent NAME under SYSNO; its output in $work/send.out.
send() {
  mapfile -t flags < <(agent_flags "$1")
  build/monitor-load send "${flags[@]}" --kind=basis --sys-no="$2" >"$work/send.out" 2>&1
}

# 1. A CRL of another CA: no start.
mkdir -p "$work/bad"
{
  printf 'monitor:\n  server:\n    port: "%s"\n    db:\n      uri: %s\n' "$port" "$uri"
  printf '    tls:\n      cert-file: %s\n      key-file: %s\n      client-ca-file: %s\n' \
    "$e2e_tls/server.crt" "$e2e_tls/server.key" "$e2e_tls/ca.crt"
  printf '      crl-file: %s\n' "$work/other/crl.pem"
} >"$work/bad/config.yaml"
status=0
KELVRA_MONITOR_SERVER_PATH=$work/bad timeout 30 build/monitor-server >"$work/bad/out" 2>&1 ||
  status=$?
e2e_expect "a CRL the client CA did not sign stops the start (exit status)" 1 "$status"
e2e_expect "... with one Error line naming the file" 1 \
  "$(grep -c $'\tERROR\t.*CRL 1 in '"$work/other/crl.pem"' is not signed' "$work/bad/logs/app.log" || true)"

# 2. Bound sysNo.
e2e_server_start "$work/server" "$port" "$uri" "  crl-file: $e2e_tls/crl.pem" \
  "  reload-interval: ${interval}s" "  bind-sys-no: true"
e2e_check "a report under its certificate's name is answered ok" send host-a host-a
e2e_wait_for "host-a's row" '[[ $(rows host-a) == 1 ]]'
e2e_expect "... and stored" 1 "$(rows host-a)"
refused=0
for _ in 1 2 3; do send host-a host-b || refused=$((refused + 1)); done
e2e_expect "a report under another host's name is refused, each time" 3 "$refused"
e2e_check "... with PERMISSION_DENIED (7)" grep -q 'call failed (7): sysNo "host-b" is not a name' \
  "$work/send.out"
sleep 0.5
e2e_expect "... and not stored" 0 "$(rows host-b)"
e2e_expect "... and logged once within the minute, naming subject and sysNo" 1 \
  "$(errors 'the client certificate "CN=host-a" (serial [0-9A-F]*) does not name the sysNo "host-b"')"

# 3. Revocation under load: both agents on one connection each, a report set every 100 ms.
for name in host-a host-b; do
  mapfile -t flags < <(agent_flags "$name")
  timeout 60 build/monitor-load agent "${flags[@]}" --sys-no="$name" --interval=100ms \
    >"$work/$name.out" 2>&1 &
  echo $! >"$work/$name.pid"
done
e2e_wait_for "both agents' rows" '(($(rows host-a) > 20 && $(rows host-b) > 20))'
(
  cd "$e2e_tls"
  openssl ca -config ca.cnf -revoke agents/host-b.crt 2>/dev/null
  openssl ca -config ca.cnf -gencrl -out crl.pem.new 2>/dev/null
)
replaced=$(date +%s.%N)
mv "$e2e_tls/crl.pem.new" "$e2e_tls/crl.pem"
e2e_wait_for "host-b's agent to stop" '! kill -0 $(cat $work/host-b.pid) 2>/dev/null'
sleep $((2 * interval + 1))
last_b=$(psql -qtA "$uri" -c "SELECT extract(epoch FROM max(time)) FROM monitor_basis WHERE sys_no = 'host-b'")
e2e_check "the revoked agent got no ok later than two reload intervals after the mv" \
  awk -v last="$last_b" -v replaced="$replaced" -v i="$interval" 'BEGIN {exit !(last <= replaced + 2 * i + 1)}'
e2e_check "... its agent was told UNAUTHENTICATED (16)" \
  grep -q 'call failed (16): the client certificate is no longer trusted' "$work/host-b.out"
refused_send() { ! send "$@"; }
e2e_check "... its reconnection is refused at the handshake" refused_send host-b host-b
e2e_expect "the reload was said in one Info line" 1 \
  "$(grep -c $'\tINFO\t.*TLS material reloaded:.*crl.pem (1 certificates revoked)' "$work/server/logs/app.log" || true)"
after=$(psql -qtA "$uri" -c "SELECT count(*) FROM monitor_basis WHERE sys_no = 'host-a' AND time > to_timestamp($replaced + 2 * $interval + 1)")
e2e_check "the other agent's reports go on being stored ($after since)" test "$after" -gt 0
kill "$(cat "$work/host-a.pid")"
wait "$(cat "$work/host-a.pid")" 2>/dev/null || true
e2e_expect "... and it saw no error" 0 "$(grep -vc ' ok$' "$work/host-a.out" || true)"
e2e_summary
