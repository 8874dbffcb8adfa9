#!/usr/bin/env bash
# The network to PostgreSQL goes silent: packets dropped, no reset (a switch or firewall failure, a
# VM migration). Two servers write to one cluster of their own, one with a spool and one without
# (batch-size 1000), each under a steady mixed load (monitor-load: basis, memory and system
# reports, each with a sys_no of its own, each call's outcome recorded). nftables on loopback drops
# every packet to and from the cluster's port, in a table of this test's own: two cuts of a few
# seconds and one longer than the connections' 40 s user timeout, with PostgreSQL's commit_delay
# set so that cuts catch commits whose answers never arrive. Then:
#   spool    every acknowledged report stored, none twice; rows grow again soon after each heal
#            (measured from /metrics sampled every 0.1 s and printed; checked against a bound
#            well under TCP's retransmission back-off, which is what a write left on its silent
#            connection waits for);
#   memory   every acknowledged report stored or in an Error line with its JSON form, none twice;
#            every report both stored and logged is logged as of unknown outcome;
#   both     PostgreSQL keeps no more sessions of a server than its pool's (abandoned backends end
#            by the keepalives the server asks for); no log line shows the database's host, port
#            or password; the outage's Info line counts the long cut whole.
#   SILENT_RATE        reports/s sent to each server (default 500)
#   SILENT_SHORT_CUT   seconds of each short cut (default 5)
#   SILENT_LONG_CUT    seconds of the long cut (default 45)
#   SILENT_STALL_TIMEOUT  the spool server's stall-timeout (default: none set, the server's 3s;
#                      0 shows what a write left on its silent connection waits for)
# Loopback only; every wait is bounded; the nftables table goes at exit. Needs root (nftables),
# build/monitor-server and build/monitor-load. Ends with "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/pg.sh
source tests/support/e2e.sh

if [[ $(id -u) -ne 0 ]] || ! command -v nft >/dev/null; then
  echo "silent_network_test: needs root and nft (scripts/setup --test): not run"
  echo "0 passed, 0 failed"
  exit 0
fi
rate=${SILENT_RATE:-500}
short=${SILENT_SHORT_CUT:-5}
long=${SILENT_LONG_CUT:-45}
pool=8
e2e_begin silent-network-test
table=monitor_silent_$$
heal_network() { nft delete table inet "$table" 2>/dev/null || true; }
trap 'heal_network; e2e_end' EXIT
pg_port=$MONITOR_TEST_PG_PORT
password=never-in-a-line-$$
server_uri() {
  echo "host=127.0.0.1 port=$pg_port user=postgres password=$password dbname=monitor" \
    "sslmode=disable application_name=silent-$1"
}
uri="host=127.0.0.1 port=$pg_port user=postgres dbname=monitor sslmode=disable"
export PGOPTIONS='-c client_min_messages=warning'
psql -q "$MONITOR_TEST_PG_URI" -c "CREATE DATABASE monitor"
psql -q "$uri" -f db/schema.sql
psql -q "$MONITOR_TEST_PG_URI" -c "ALTER SYSTEM SET commit_delay = 20000" \
  -c "ALTER SYSTEM SET commit_siblings = 1" -c "SELECT pg_reload_conf()" >/dev/null
sql() { psql -qtA "$uri" -c "$1"; }
e2e_certs "$work/tls"
mapfile -t client_flags < <(e2e_client_flags)

cut_network() {
  nft add table inet "$table"
  nft add chain inet "$table" input '{ type filter hook input priority -150; policy accept; }'
  nft add rule inet "$table" input iifname lo tcp dport "$pg_port" drop
  nft add rule inet "$table" input iifname lo tcp sport "$pg_port" drop
}

servers=(spool memory)
declare -A grpc_port metrics_port
export E2E_MAX_OPEN_CONNS=$pool E2E_BATCH_SIZE=1000
for name in "${servers[@]}"; do
  grpc_port[$name]=$(pg_free_port)
  metrics_port[$name]=$(pg_free_port)
  extra=(metrics: "  listen: 127.0.0.1:${metrics_port[$name]}")
  [[ $name != spool ]] || extra+=(spool: '  dir: spool')
  [[ $name != spool || -z ${SILENT_STALL_TIMEOUT:-} ]] ||
    extra+=("  stall-timeout: $SILENT_STALL_TIMEOUT")
  e2e_server_start "$work/$name" "${grpc_port[$name]}" "$(server_uri "$name")" "${extra[@]}"
done

# A watcher samples both servers every 0.1 s until $work/stop-watching exists: a line per sample,
# "<unix time> <server> <reports written>".
/usr/bin/python3 - "$work" "${metrics_port[spool]}" "${metrics_port[memory]}" \
  >"$work/samples" <<'EOF' &
import os, sys, time, urllib.request
work, ports = sys.argv[1], {"spool": sys.argv[2], "memory": sys.argv[3]}
end = time.time() + 600
while (os.path.isdir(work) and not os.path.exists(os.path.join(work, "stop-watching"))
       and time.time() < end):
    for name, port in ports.items():
        now = time.time()
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=1) as answer:
                metrics = answer.read().decode()
        except OSError:
            continue
        written = sum(float(line.split()[-1]) for line in metrics.splitlines()
                      if line.startswith("monitor_reports_written_total"))
        print(f"{now:.3f} {name} {written:.0f}", flush=True)
    time.sleep(0.1)
EOF
watcher=$!

# The load runs through the cuts: 4 s before the first, 6 s after each heal (10 after the long).
seconds=$((4 + 2 * (short + 6) + long + 10))
echo "load: $rate mixed reports/s to each server for ${seconds}s; cuts of ${short}s, ${short}s" \
  "and ${long}s"
loads=()
for server in "${servers[@]}"; do
  build/monitor-load load "${client_flags[@]}" --target="127.0.0.1:${grpc_port[$server]}" \
    --kind=basis,memory,system --quiet --channels=2 --rate="$rate" --duration="${seconds}s" \
    --record="$work/$server/calls" >"$work/$server/load" 2>&1 &
  loads+=($!)
done
sleep 4
heals=()
for length in "$short" "$short" "$long"; do
  cut_network
  sleep "$length"
  heal_network
  heals+=("$(date +%s.%N)")
  sleep $((length == long ? 10 : 6))
done
wait "${loads[@]}" || true

# Every acknowledged report of the spool server stored; the memory server's settled.
stored_view="SELECT sys_no FROM monitor_basis UNION ALL SELECT sys_no FROM monitor_memory
             UNION ALL SELECT sys_no FROM monitor_sys_info"
for server in "${servers[@]}"; do
  grep '^ok ' "$work/$server/calls" | cut -d' ' -f2 >"$work/$server/acked" || true
  sql "DROP TABLE IF EXISTS acked_$server; CREATE TABLE acked_$server (sys_no text PRIMARY KEY)"
  psql -q "$uri" -c "\\copy acked_$server FROM '$work/$server/acked'"
done
sql "CREATE TABLE stored AS $stored_view"
missing() {
  sql "SELECT count(*) FROM acked_$1 a WHERE NOT EXISTS
       (SELECT 1 FROM ($stored_view) s WHERE s.sys_no = a.sys_no)"
}
e2e_wait_for "the spool to be written" '[[ $(missing spool) == 0 ]]' || true
sleep 2
touch "$work/stop-watching"
wait "$watcher" || true
sql "DROP TABLE stored; CREATE TABLE stored AS $stored_view"

# Rows again after each heal: the first sample after it with more reports written than the last
# sample before it.
echo
again_ok=true
for server in "${servers[@]}"; do
  for i in "${!heals[@]}"; do
    after=$(awk -v s="$server" -v h="${heals[$i]}" '
      $2 != s { next }
      $1 <= h { before = $3; next }
      $3 > before { printf "%.2f", $1 - h; found = 1; exit }
      END { if (!found) print "never" }' "$work/samples")
    echo "$server: rows again ${after} s after heal $((i + 1))"
    if [[ $server == spool ]] && ! awk -v a="$after" 'BEGIN { exit !(a != "never" && a < 1) }'; then
      again_ok=false
    fi
  done
done
e2e_check "spool: rows grow again within 1 s of each heal (a write left on its silent connection waits for TCP's back-off: 1.8 s after a 5 s cut here, without stall-timeout)" "$again_ok"

# Sessions: abandoned backends end by their keepalives, within about a minute of the heal.
sessions() {
  sql "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'silent-$1'"
}
for server in "${servers[@]}"; do
  for ((i = 0; i < 90; i++)); do
    (($(sessions "$server") <= pool)) && break
    sleep 1
  done
  echo "$server: $(sessions "$server") sessions in PostgreSQL (pool of $pool), $i s after the wait began"
  e2e_check "$server: PostgreSQL keeps no more sessions than the pool's" \
    test "$(sessions "$server")" -le "$pool"
done

# With the spool: exactly once.
acked=$(wc -l <"$work/spool/acked")
echo "spool: $acked reports acknowledged, $(missing spool) missing"
e2e_check "spool: reports were acknowledged" test "$acked" -gt 0
e2e_expect "spool: every acknowledged report is stored" 0 "$(missing spool)"
e2e_expect "no report is stored twice" 0 \
  "$(sql "SELECT count(*) FROM (SELECT sys_no FROM stored GROUP BY sys_no HAVING count(*) > 1) t")"

# Without: stored or logged, and every report both stored and logged named as of unknown outcome.
logs() { cat "$work/$1"/logs/app*.log 2>/dev/null; }
logs memory | grep $'\tERROR\t' | grep '{.*"' | grep -o '"sysNo":"load-[0-9]*-[0-9]*-u[0-9]*"' |
  cut -d'"' -f4 | sort -u >"$work/memory/logged" || true
logs memory | grep $'\tERROR\t' | grep $'\toutcome unknown, the report may be stored: ' |
  grep -o '"sysNo":"load-[0-9]*-[0-9]*-u[0-9]*"' | cut -d'"' -f4 | sort -u \
  >"$work/memory/unknown" || true
sql "CREATE TABLE logged (sys_no text PRIMARY KEY); CREATE TABLE unknown (sys_no text PRIMARY KEY)"
psql -q "$uri" -c "\\copy logged FROM '$work/memory/logged'"
psql -q "$uri" -c "\\copy unknown FROM '$work/memory/unknown'"
echo "memory: $(wc -l <"$work/memory/acked") reports acknowledged, $(missing memory) not stored," \
  "$(wc -l <"$work/memory/logged") in Error lines, $(wc -l <"$work/memory/unknown") of them as of" \
  "unknown outcome, $(sql "SELECT count(*) FROM unknown u JOIN stored USING (sys_no)") of which" \
  "were stored all the same"
e2e_check "memory: reports were acknowledged" test "$(wc -l <"$work/memory/acked")" -gt 0
e2e_expect "memory: every acknowledged report is stored or in an Error line" 0 \
  "$(sql "SELECT count(*) FROM acked_memory a WHERE NOT EXISTS
          (SELECT 1 FROM stored s WHERE s.sys_no = a.sys_no)
          AND NOT EXISTS (SELECT 1 FROM logged l WHERE l.sys_no = a.sys_no)")"
e2e_expect "memory: every report both stored and logged is logged as of unknown outcome" 0 \
  "$(sql "SELECT count(*) FROM logged l JOIN stored USING (sys_no)
          WHERE NOT EXISTS (SELECT 1 FROM unknown u WHERE u.sys_no = l.sys_no)")"

# No line shows the database's host, port or password.
shown=0
for server in "${servers[@]}"; do
  n=$({ logs "$server"; cat "$work/$server/out"; } |
    grep -cE "$password|(port|:) ?$pg_port\\b|(database|connection|server at).*127\\.0\\.0\\.1" ||
    true)
  shown=$((shown + n))
done
e2e_expect "no line shows the database's host, port or password" 0 "$shown"

# The outage's Info line counts from the first failed attempt: the long cut, whole.
logs spool | grep -E 'database (unavailable|available again)' | cut -f4 | cut -c1-160 |
  sed 's/^/spool log: /'
longest=$(logs spool | grep -o 'database available again after [0-9hms.]*' | awk '{print $5}' |
  /usr/bin/python3 -c '
import re, sys
def seconds(text):
    return sum(float(n) * {"h": 3600, "m": 60, "s": 1, "ms": 0.001}[u]
               for n, u in re.findall(r"([0-9.]+)(ms|h|m|s)", text))
print(max([seconds(line) for line in sys.stdin] or [0]))')
e2e_check "spool: the long outage is counted whole (${longest}s, the cut ${long}s)" \
  awk -v l="$longest" -v c="$long" 'BEGIN { exit !(l >= c - 1) }'

e2e_summary
