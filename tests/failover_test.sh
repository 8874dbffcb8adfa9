#!/usr/bin/env bash
# A PostgreSQL primary fails over under load. A pg_auto_failover formation on loopback (a monitor
# and two nodes, synchronous replication) and two servers writing to it through one multi-host
# connection string (target_session_attrs=read-write), one with a spool and one without. Agents
# (monitor-load at a steady rate, each report with a sys_no of its own, each call's outcome
# recorded) send to both servers through three phases:
#   before   no failover: the ack latency to compare with;
#   planned  `pg_autoctl perform failover` a few seconds in;
#   crash    the primary's keeper and postmaster killed with SIGKILL a few seconds in (the node
#            stays down; the standby is promoted).
# Then: with the spool, every acknowledged report is stored exactly once, and the log has one
# outage line and one resumed line per failover; without, every acknowledged report is stored or
# in an Error line with its JSON form, none twice; /readyz of both servers answered 503 while no
# primary answered after the crash, and 200 again once the standby was promoted.
# It prints the figures of docs/scaling.md for each phase and server: ack latency, how long
# writing stopped and when it resumed (from /metrics, sampled every 0.2 s), the most reports
# waiting (in the spool, or in memory), and the reports lost without a spool.
# The monitor's health checks and its wait for a lost primary to demote itself are shortened (see
# docs/scaling.md for what they are by default), so a crash is over in some 15 s.
#   FAILOVER_RATE            reports/s sent to each server (default 500)
#   FAILOVER_PHASE_SECONDS   how long each failover phase sends (default 25; the failover happens
#                            4 s in); the "before" phase sends for a fifth of it
# Loopback only; every wait is bounded. Needs build/monitor-server, build/monitor-load and
# pg_autoctl (scripts/setup --test). Ends with "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/pg.sh
source tests/support/e2e.sh

rate=${FAILOVER_RATE:-500}
phase_seconds=${FAILOVER_PHASE_SECONDS:-25}
e2e_begin failover-test
af=$work/formation
mkdir -p "$af/run"
[[ $(id -u) -ne 0 ]] || chown -R postgres: "$af"
e2e_certs "$work/tls"
mapfile -t client_flags < <(e2e_client_flags)
export PGOPTIONS='-c client_min_messages=warning'

# autoctl ARG...: pg_autoctl as the cluster's owner (it refuses root), its files kept in the
# formation's folder, which is also its working folder (the checkout may be closed to that user).
autoctl() {
  (cd "$af" && pg_as_owner env XDG_CONFIG_HOME="$af/config" XDG_DATA_HOME="$af/data" \
    XDG_RUNTIME_DIR="$af/run" HOME="$af" PATH="$MONITOR_PG_BIN:$PATH" pg_autoctl "$@")
}

# autoctl_pid NODE: the pid of the pg_autoctl supervising NODE (monitor, node1, node2), or empty.
autoctl_pid() {
  head -1 "$af/run/pg_autoctl$af/$1/pg_autoctl.pid" 2>/dev/null || true
}

# ours PID: whether process PID is one of this formation's (its command line names the folder).
ours() { [[ -n $1 ]] && tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline" | grep -qF "$af/"; }

# kill_node NODE: its pg_autoctl processes and its postmaster killed with SIGKILL.
kill_node() {
  local pid pids=()
  pid=$(autoctl_pid "$1")
  if ours "$pid"; then
    mapfile -t pids < <(pgrep -P "$pid" || true)
    pids+=("$pid")
  fi
  pid=$(head -1 "$af/$1/postmaster.pid" 2>/dev/null || true)
  if ours "$pid"; then pids+=("$pid"); fi
  ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2>/dev/null || true
}

formation_stop() {
  local node pid i
  for node in node1 node2 monitor; do
    pid=$(autoctl_pid "$node")
    [[ -n $pid ]] || continue
    autoctl stop --pgdata "$af/$node" >/dev/null 2>&1 || true
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill_node "$node"
  done
  for node in node1 node2 monitor; do
    [[ -f $af/$node/postmaster.pid ]] || continue
    pg_as_owner "$MONITOR_PG_BIN/pg_ctl" -D "$af/$node" -m immediate -w stop >/dev/null 2>&1 ||
      true
  done
}
watcher=
trap '[[ -z $watcher ]] || kill "$watcher" 2>/dev/null || true; formation_stop; e2e_end' EXIT

monitor_port=$(pg_free_port)
monitor_uri="host=127.0.0.1 port=$monitor_port user=postgres dbname=pg_auto_failover sslmode=disable"
# states: each node's name, reported state and assigned state, as the monitor has them.
states() {
  psql -qtA "$monitor_uri" -c "SELECT string_agg(nodename || ':' || reportedstate || '/' ||
    goalstate, ' ' ORDER BY nodeid) FROM pgautofailover.node" 2>/dev/null || true
}
# primary: the node the monitor has as primary (or wait_primary: no standby left), or empty.
primary() {
  psql -qtA "$monitor_uri" -c "SELECT nodename FROM pgautofailover.node
    WHERE reportedstate IN ('primary', 'wait_primary') AND goalstate = reportedstate" \
    2>/dev/null || true
}

echo "formation: a monitor and two nodes (pg_auto_failover)"
formation_start=$SECONDS
autoctl create monitor --pgdata "$af/monitor" --pgport "$monitor_port" --hostname 127.0.0.1 \
  --auth trust --no-ssl --pgctl "$MONITOR_PG_BIN/pg_ctl" >"$af/monitor.create" 2>&1 ||
  { cat "$af/monitor.create"; exit 1; }
autoctl run --pgdata "$af/monitor" >"$af/monitor.log" 2>&1 &
e2e_wait_for "the monitor" 'psql -qtA "$monitor_uri" -c "SELECT 1" >/dev/null 2>&1'
# A lost node is found within some 3 s; a primary that stopped answering is taken for demoted
# after 10 s (30 s by default, a margin for a primary cut off rather than dead to demote itself).
psql -q "$monitor_uri" \
  -c "ALTER SYSTEM SET pgautofailover.health_check_period = 1000" \
  -c "ALTER SYSTEM SET pgautofailover.health_check_timeout = 1000" \
  -c "ALTER SYSTEM SET pgautofailover.health_check_retry_delay = 500" \
  -c "ALTER SYSTEM SET pgautofailover.health_check_max_retries = 1" \
  -c "ALTER SYSTEM SET pgautofailover.node_considered_unhealthy_timeout = 3000" \
  -c "ALTER SYSTEM SET pgautofailover.primary_demote_timeout = 10000" \
  -c "SELECT pg_reload_conf()" >/dev/null
ports=()
for node in node1 node2; do
  port=$(pg_free_port)
  ports+=("$port")
  autoctl create postgres --pgdata "$af/$node" --pgport "$port" --hostname 127.0.0.1 \
    --name "$node" --dbname monitor --auth trust --no-ssl --pgctl "$MONITOR_PG_BIN/pg_ctl" \
    --monitor "postgres://autoctl_node@127.0.0.1:$monitor_port/pg_auto_failover?sslmode=disable" \
    >"$af/$node.create" 2>&1 || { cat "$af/$node.create"; exit 1; }
  autoctl run --pgdata "$af/$node" >"$af/$node.log" 2>&1 &
done
for ((i = 0; i < 240; i++)); do
  [[ $(states) == "node1:primary/primary node2:secondary/secondary" ]] && break
  sleep 0.5
done
uri="host=127.0.0.1,127.0.0.1 port=${ports[0]},${ports[1]} user=postgres dbname=monitor"
uri+=" sslmode=disable target_session_attrs=read-write"
echo "formation ready in $((SECONDS - formation_start)) s"
e2e_expect "a primary and a synchronous standby" \
  "node1:primary/primary node2:secondary/secondary" "$(states)"
e2e_expect "the primary waits for the standby at each commit" "ANY 1 (pgautofailover_standby_2)" \
  "$(psql -qtA "$uri" -c "SHOW synchronous_standby_names")"
psql -q "$uri" -f db/schema.sql
sql() { psql -qtA "$uri" -c "$1"; }

# Two servers, each with a metrics endpoint.
servers=(spool memory)
declare -A grpc_port metrics_port
for name in "${servers[@]}"; do
  grpc_port[$name]=$(pg_free_port)
  metrics_port[$name]=$(pg_free_port)
  extra=(metrics: "  listen: 127.0.0.1:${metrics_port[$name]}")
  [[ $name != spool ]] || extra+=(spool: '  dir: spool')
  e2e_server_start "$work/$name" "${grpc_port[$name]}" "$uri" "${extra[@]}"
done

# A watcher samples both servers every 0.2 s until $work/stop-watching exists: a line per sample,
# "<unix time> <server> <readyz status> <reports written> <reports waiting>" (waiting: in the
# spool, or accepted and not yet written).
/usr/bin/python3 - "$work" "${metrics_port[spool]}" "${metrics_port[memory]}" \
  >"$work/samples" <<'EOF' &
import os, sys, time, urllib.request, urllib.error
work, ports = sys.argv[1], {"spool": sys.argv[2], "memory": sys.argv[3]}
def get(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=1) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, ""
    except OSError:
        return 0, ""
end = time.time() + 900
while (os.path.isdir(work) and not os.path.exists(os.path.join(work, "stop-watching"))
       and time.time() < end):
    for name, port in ports.items():
        now = time.time()
        ready, _ = get(port, "/readyz")
        _, metrics = get(port, "/metrics")
        written, waiting = 0.0, 0.0
        for line in metrics.splitlines():
            if line.startswith("monitor_reports_written_total"):
                written += float(line.split()[-1])
            gauge = "monitor_spool_reports" if name == "spool" else "monitor_pending_reports"
            if line.startswith(gauge + " "):
                waiting = float(line.split()[-1])
        print(f"{now:.3f} {name} {ready} {written:.0f} {waiting:.0f}", flush=True)
    time.sleep(0.2)
EOF
watcher=$!

# phase NAME SECONDS [EVENT]: both servers loaded at $rate reports/s for SECONDS; EVENT (a command)
# runs 4 s in. The calls' outcomes go to $work/<server>/calls.NAME, the load's summary to
# $work/<server>/load.NAME; the event's start time to $work/event.NAME, the phase's end time to
# $work/end.NAME.
phase() {
  local name=$1 seconds=$2 event=${3:-} server loads=()
  for server in "${servers[@]}"; do
    build/monitor-load load "${client_flags[@]}" --target="127.0.0.1:${grpc_port[$server]}" \
      --kind=basis --quiet --channels=2 --rate="$rate" --duration="${seconds}s" \
      --record="$work/$server/calls.$name" >"$work/$server/load.$name" 2>&1 &
    loads+=($!)
  done
  if [[ -n $event ]]; then
    sleep 4
    date +%s.%N >"$work/event.$name"
    $event
  fi
  wait "${loads[@]}" || true
  date +%s.%N >"$work/end.$name"
}

planned_failover() {
  autoctl perform failover --pgdata "$af/monitor" >"$af/perform-failover.log" 2>&1 ||
    { echo "perform failover failed:"; tail -5 "$af/perform-failover.log"; }
}

crashed=
crash_primary() {
  crashed=$(primary)
  echo "killing $crashed (keeper and postmaster) with SIGKILL"
  kill_node "$crashed"
}

echo "load: $rate reports/s to each server"
phase before $((phase_seconds / 5))
e2e_expect "before: node1 is the primary" node1 "$(primary)"
phase planned "$phase_seconds" planned_failover
e2e_expect "planned: node2 is the primary" node2 "$(primary)"
phase crash "$phase_seconds" crash_primary
for ((i = 0; i < 180; i++)); do
  [[ $(primary) == node1 ]] && break
  sleep 0.5
done
e2e_expect "crash: the standby (node1) was promoted" node1 "$(primary)"
e2e_wait_for "both servers ready again" \
  '[[ $(tail -2 "$work/samples" | awk "\$3 == 200" | wc -l) == 2 ]]' || true
echo "after: $(states)"

# Every acknowledged report of the spool server stored; then the watcher stops.
for server in "${servers[@]}"; do
  cat "$work/$server"/calls.* | grep '^ok ' | cut -d' ' -f2 >"$work/$server/acked" || true
  sql "DROP TABLE IF EXISTS acked_$server; CREATE TABLE acked_$server (sys_no text PRIMARY KEY)"
  psql -q "$uri" -c "\\copy acked_$server FROM '$work/$server/acked'"
done
missing() {
  sql "SELECT count(*) FROM acked_$1 a WHERE NOT EXISTS
       (SELECT 1 FROM monitor_basis b WHERE b.sys_no = a.sys_no)"
}
e2e_wait_for "the spool to be written" '[[ $(missing spool) == 0 ]]' || true
sleep 1
touch "$work/stop-watching"
wait "$watcher" || true
watcher=

# The figures, for each failover and server.
log_lines() { cat "$work/$1"/logs/app*.log 2>/dev/null | grep -c "$2" || true; }
echo
echo "figures ($rate reports/s to each server; times from /metrics sampled every 0.2 s):"
for name in before planned crash; do
  for server in "${servers[@]}"; do
    printf '%-8s %-6s %s; %s\n' "$name" "$server" \
      "$(grep -o 'ack latency ms:.*' "$work/$server/load.$name")" \
      "$(grep -o '[0-9.]* acks/s, [0-9]* failed' "$work/$server/load.$name")"
  done
  [[ -f $work/event.$name ]] || continue
  for server in "${servers[@]}"; do
    # The longest run of samples without a new write after the event: the outage.
    awk -v server="$server" -v event="$(cat "$work/event.$name")" -v label="$name" \
      -v end="$(cat "$work/end.$name")" '
      $2 != server || $1 > end { next }
      { if (seen && $1 > event) {
          if ($4 > last) { if (run_start && $1 - run_start > best) { best = $1 - run_start;
                             best_start = run_start; best_end = $1 } run_start = 0 }
          else if (!run_start) run_start = prev_time
          if ($5 > peak) peak = $5
        }
        seen = 1; last = $4; prev_time = $1 }
      END { printf "%-8s %-6s writing stopped %.1f s after the %s, resumed %.1f s after it " \
                   "(%.1f s without writes); at most %d reports waiting\n", label, server,
                   best_start - event, label == "crash" ? "kill" : "failover command",
                   best_end - event, best, peak }' "$work/samples"
  done
done
cat "$work/spool"/logs/app*.log | grep -E 'database (unavailable|available again)' |
  sed 's/^/spool log: /' | cut -c1-250

# With the spool: exactly once, and the log's outage lines.
acked=$(wc -l <"$work/spool/acked")
echo "spool: $acked reports acknowledged, $(missing spool) missing"
e2e_check "spool: reports were acknowledged" test "$acked" -gt 0
e2e_expect "spool: every acknowledged report is stored" 0 "$(missing spool)"
e2e_expect "no report is stored twice" 0 \
  "$(sql "SELECT count(*) FROM (SELECT sys_no FROM monitor_basis GROUP BY sys_no
          HAVING count(*) > 1) twice")"
e2e_expect "spool: one outage line per failover" 2 \
  "$(log_lines spool $'\tERROR\t.*database unavailable, reports wait in the spool')"
e2e_expect "spool: one resumed line per failover" 2 \
  "$(log_lines spool $'\tINFO\t.*database available again after')"

# Without: what was not stored is in an Error line with its JSON form.
cat "$work/memory"/logs/app*.log | grep $'\tERROR\t' | grep '{.*"' |
  grep -o 'load-[0-9]*-[0-9]*-u[0-9]*' | sort -u >"$work/memory/logged" || true
sql "DROP TABLE IF EXISTS logged; CREATE TABLE logged (sys_no text PRIMARY KEY)"
psql -q "$uri" -c "\\copy logged FROM '$work/memory/logged'"
lost=$(missing memory)
echo "memory: $(wc -l <"$work/memory/acked") reports acknowledged, $lost not stored," \
  "$(wc -l <"$work/memory/logged") in Error lines with their JSON form"
e2e_check "memory: reports were acknowledged" test "$(wc -l <"$work/memory/acked")" -gt 0
e2e_expect "memory: every acknowledged report not stored is in an Error line" 0 \
  "$(sql "SELECT count(*) FROM acked_memory a WHERE NOT EXISTS
          (SELECT 1 FROM monitor_basis b WHERE b.sys_no = a.sys_no)
          AND NOT EXISTS (SELECT 1 FROM logged l WHERE l.sys_no = a.sys_no)")"
# A write whose connection was lost before its answer came is logged, never sent again: it may
# have committed all the same.
echo "memory: $(sql "SELECT count(*) FROM logged l JOIN monitor_basis b USING (sys_no)") of the" \
  "reports in Error lines were stored all the same (their connection lost before the answer)"

# Readiness: not ready while no primary answered after the crash, ready again after.
crash_at=$(cat "$work/event.crash")
for server in "${servers[@]}"; do
  e2e_check "$server: /readyz answered 503 after the crash" \
    awk -v s="$server" -v t="$crash_at" '$2 == s && $1 > t && $3 == 503 { found = 1 }
      END { exit !found }' "$work/samples"
  e2e_expect "$server: /readyz answers 200 at the end" 200 \
    "$(awk -v s="$server" '$2 == s { last = $3 } END { print last }' "$work/samples")"
done

e2e_summary
