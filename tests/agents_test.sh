#!/usr/bin/env bash
# The agents a real server knows (agents.silent-after), with real agents, a real database, a real
# Prometheus with deploy/prometheus/alerts.yml and the page in a real headless Chromium:
#   1. a fleet of five agents (monitor-load fleet) and the sample agent (monitor-load agent),
#      whose sysNo holds markup, appear on /agents as reporting;
#   2. the sample agent stops: after the short silent-after it is silent on /agents?state=silent,
#      in monitor_agents and in the alert MonitorAgentsSilent;
#   3. the page at / in Chromium lists it first and shows its sysNo as text; the screenshot is
#      kept in build/test-artifacts/agents-page.png;
#   4. it reports again and is back: reporting, the gauge at 0, the alert resolved;
#   5. the database stops: reports are answered, a new agent is known from memory, one Error line
#      says so; the database starts again and the agent is written;
#   6. a restart keeps every agent and its last report's time, to the microsecond.
# Loopback only; every wait is bounded. Needs build/monitor-server, build/monitor-load,
# prometheus and chromium. Ends with "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/pg.sh
source tests/support/e2e.sh

e2e_begin agents-test
artefacts=$PWD/build/test-artifacts
mkdir -p "$artefacts"
uri="host=127.0.0.1 port=$MONITOR_TEST_PG_PORT user=postgres dbname=monitor sslmode=disable"
psql -q "$MONITOR_TEST_PG_URI" -c "CREATE DATABASE monitor"
psql -q "$uri" -v ON_ERROR_STOP=1 -f db/schema.sql
e2e_certs "$work/tls"
port=$(pg_free_port)
metrics_port=$(pg_free_port)
prometheus_port=$(pg_free_port)
metrics=http://127.0.0.1:$metrics_port
server_yaml=("metrics: {listen: '127.0.0.1:$metrics_port'}" "agents: {silent-after: 3s}")
e2e_server_start "$work/server" "$port" "$uri" "${server_yaml[@]}"

pids=()
stop_agents() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_agents; e2e_end' EXIT

cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 200ms
  scrape_timeout: 200ms
  evaluation_interval: 200ms
rule_files: ["$PWD/deploy/prometheus/alerts.yml"]
scrape_configs:
  - job_name: monitor-server
    static_configs:
      - targets: ["127.0.0.1:$metrics_port"]
YAML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)

mapfile -t client < <(e2e_client_flags)
build/monitor-load fleet "${client[@]}" --target="127.0.0.1:$port" --agents=5 --period=500ms \
  --duration=150s >"$work/fleet.out" 2>&1 &
pids+=($!)
fleet=$!
marked='<img src=x onerror="document.title=1">&amp;主机'
sample() {
  build/monitor-load agent "${client[@]}" --target="127.0.0.1:$port" --interval=500ms \
    --sys_no="$marked" >>"$work/agent.out" 2>&1 &
  sample_pid=$!
  pids+=($sample_pid)
}
sample

# agents [QUERY] FIELD...: a line per agent of /agents?QUERY with the FIELDs, tab-separated.
agents() {
  local query=$1
  shift
  curl -sf "$metrics/agents?$query" | /usr/bin/python3 -c '
import json, sys
for a in json.load(sys.stdin)["agents"]:
    print("\t".join(str(a[f]) for f in sys.argv[1:]))' "$@"
}
gauge() { curl -sf "$metrics/metrics" | sed -n "s/^monitor_agents{state=\"$1\"} //p"; }
alerts() { # the firing MonitorAgentsSilent alerts Prometheus has
  curl -sf --get "http://127.0.0.1:$prometheus_port/api/v1/query" \
    --data-urlencode 'query=ALERTS{alertname="MonitorAgentsSilent",alertstate="firing"}' |
    /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]["result"]))'
}
reporting() { [[ $(agents "" state | grep -c '^reporting$') == "$1" && -z $(agents state=silent sys_no) ]]; }

# 1. Everyone reports.
e2e_check "six agents appear, all reporting" e2e_wait_for "six agents" 'reporting 6'
e2e_expect "the gauge counts them" "6 0" "$(gauge reporting) $(gauge silent)"
e2e_check "the sample agent is named as it named itself" \
  grep -qxF "$marked" <(agents "" sys_no)
e2e_check "every agent has its certificate's subject and its peer address, and is connected" \
  test -z "$(agents "" subject peer connected | grep -v $'CN=[^\t]*\tipv[46]:[^\t]*\tTrue' || true)"
e2e_wait_for "Prometheus to scrape" \
  '[[ $(curl -sf "http://127.0.0.1:$prometheus_port/api/v1/query?query=up" | grep -c "\"1\"") -ge 1 ]]'
e2e_expect "no alert while all report" 0 "$(alerts)"

# 2. The sample agent stops.
kill "$sample_pid"
wait "$sample_pid" 2>/dev/null || true
silent_one() { [[ $(agents state=silent sys_no) == "$marked" ]]; }
e2e_check "it turns silent after silent-after, alone" e2e_wait_for "a silent agent" silent_one
e2e_expect "the gauge sees it" "5 1" "$(gauge reporting) $(gauge silent)"
e2e_expect "and it is no longer connected" False "$(agents state=silent connected)"
e2e_check "the alert fires" e2e_wait_for "the alert" '[[ $(alerts) == 1 ]]'

# 3. The page, in a real browser.
browser=(chromium --headless --disable-gpu --disable-quic --no-first-run
  --disable-background-networking --disable-component-update --disable-sync
  --user-data-dir="$work/chromium" --virtual-time-budget=10000 --window-size=1280,600)
if [[ $(id -u) -eq 0 ]]; then browser+=(--no-sandbox); fi
"${browser[@]}" --dump-dom "$metrics/" >"$work/page.html" 2>"$work/chromium.log" || true
rm -f "$artefacts/agents-page.png"
"${browser[@]}" --screenshot="$artefacts/agents-page.png" "$metrics/" >>"$work/chromium.log" 2>&1 ||
  true
# The rows of the table, one a line.
grep -o '<tbody id="rows">.*</tbody>' "$work/page.html" | sed 's#<tbody id="rows">##; s#</tr>#&\n#g' |
  grep '^<tr' \
  >"$work/rows" || true
first_row=$(head -1 "$work/rows")
escaped=$(printf '%s' "$marked" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g')
e2e_expect "the page lists the agents" 6 "$(wc -l <"$work/rows")"
e2e_check "the silent agent comes first" grep -q '^<tr class="silent"' <<<"$first_row"
e2e_check "its sysNo shows as text, not markup" grep -qF "<td>$escaped</td>" <<<"$first_row"
e2e_check "no markup of an agent's made it into the page" \
  test "$(grep -c '<img' "$work/page.html" || true)" = 0
e2e_check "the totals say one is silent" grep -q '<b>1</b> silent' "$work/page.html"
e2e_check "the screenshot is kept ($artefacts/agents-page.png)" test -s "$artefacts/agents-page.png"

# 4. It reports again.
sample
e2e_check "it is back, reporting" e2e_wait_for "all reporting" 'reporting 6'
e2e_check "the gauge and the alert follow" \
  e2e_wait_for "the alert to resolve" '[[ "$(gauge silent) $(alerts)" == "0 0" ]]'

# 5. The database goes away: reports are answered and a new agent is known meanwhile, from
# memory; once the database is back, it is written.
log=$work/server/logs/app.log
pg_stop "$work/pg"
build/monitor-load agent "${client[@]}" --target="127.0.0.1:$port" --interval=500ms \
  --sys_no=arrived-in-the-outage >>"$work/agent.out" 2>&1 &
pids+=($!)
e2e_check "with the database away, a new agent is known and all report" \
  e2e_wait_for "seven reporting" 'reporting 7'
e2e_check "the outage is one Error line" e2e_wait_for "the Error line" \
  '[[ $(grep -c "agents: monitor_agent cannot be read or written" "$log") == 1 ]]'
pg_start "$work/pg" "$MONITOR_TEST_PG_PORT"
e2e_check "once it is back, the agents are written again" e2e_wait_for "the row" \
  '[[ $(psql -qtA "$uri" -c "SELECT count(*) FROM monitor_agent WHERE sys_no = '"'arrived-in-the-outage'"'") == 1 ]]'
e2e_check "and that is said once" grep -q "agents: monitor_agent is read and written again" "$log"

# 6. A restart keeps every agent and its last report.
stop_agents
sleep 0.5 # the answers of the last calls
agents "" sys_no subject last_seen first_seen | sort >"$work/before"
e2e_server_stop "$work/server"
e2e_expect "the stop wrote every agent" 7 "$(psql -qtA "$uri" -c 'SELECT count(*) FROM monitor_agent')"
e2e_server_start "$work/server" "$port" "$uri" "${server_yaml[@]}"
e2e_wait_for "the agents read back" '[[ $(agents "" sys_no | wc -l) == 7 ]]' || true
agents "" sys_no subject last_seen first_seen | sort >"$work/after"
e2e_check "every agent and its times are back after the restart" diff "$work/before" "$work/after"
e2e_check "and, with no agent left, all turn silent" \
  e2e_wait_for "all silent" '[[ $(agents state=silent sys_no | wc -l) == 7 ]]'
e2e_summary
