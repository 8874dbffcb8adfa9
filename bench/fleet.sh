#!/usr/bin/env bash
# Many agents, each on a connection of its own, as a real fleet: monitor-server (per-report mode,
# default settings otherwise) next to bench/bare_server (the same mutual TLS, answers at once),
# taking turns, at several fleet sizes with the same total rate:
#
#   F1  memory per connection: the server's resident memory once every agent is connected (and
#       before the first report), less what it had before the first connection, per agent; also
#       of the server with tls.release-idle-buffers off ("kept": what the released buffers save)
#   F2  connect all: from the moment every agent starts its connection until the last is ready
#   F3  ack latency p50 and p99 at RATE reports/s in all (one basis report per agent per period);
#       against monitor-server with --verify: every acknowledged report stored exactly once
#   F4  restart storm (the largest fleet): the server is stopped and started again while the
#       agents send; the time until every agent is connected again, and the calls lost meanwhile
#   F5  busy connections, what the released buffers cost: the server (batch mode) flat out over 4
#       connections of 32 calls in flight, with tls.release-idle-buffers on and off in turns:
#       acks/s and processor time per report, median and spread of FLEET_BUSY_ROUNDS (3)
#
#   bench/fleet.sh [AGENTS...]     (default 1000 10000 max: about 15 minutes)
#   bench/fleet.sh busy            (F5 alone)
#
# "max" is as many agents as the descriptor limit allows: the hard limit less 1,000 (each agent
# takes a descriptor in the load tool and one in the server; 19,000 under a limit of 20,000).
# Environment: FLEET_RATE (1000), FLEET_SECONDS of sending per run (20), FLEET_ROUNDS (1),
# FLEET_STORM=0 leaves out F4, FLEET_PLOT=DIR writes docs' fleet.dat and fleet.svg there
# (default docs/; gnuplot draws it where it is installed), FLEET_BUSY=0 leaves out F5,
# FLEET_KEPT=0 leaves out the "kept" runs of F1-F3, FLEET_DB: more of the server's db
# settings, one per line (FLEET_DB="batch-size: 1000" runs it in batch mode). A fresh server
# for every run, so each starts from the same memory. Loopback only; not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
# One descriptor per agent in the load tool and in each server.
ulimit -n "$(ulimit -Hn)"
read -r -a sizes <<<"${*:-1000 10000 max}"
[[ ${sizes[*]} != busy ]] || sizes=()
for i in "${!sizes[@]}"; do
  [[ ${sizes[$i]} != max ]] || sizes[$i]=$(($(ulimit -n) - 1000))
done
rate=${FLEET_RATE:-1000}
seconds=${FLEET_SECONDS:-20}
rounds=${FLEET_ROUNDS:-1}
plot_dir=${FLEET_PLOT:-docs}
export GRPC_VERBOSITY=NONE

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target monitor-server monitor-load bare_server >/dev/null

source scripts/lib/pg.sh
source bench/lib.sh
work=$(mktemp -d /tmp/monitor-fleet.XXXXXX)
chmod 711 "$work" # the cluster runs as postgres when this runs as root
target_pid=
finish() {
  [[ -z $target_pid ]] || kill "$target_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  pg_stop "$work/pg"
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT

bench_cluster "$work"
mkdir -p "$work/server"
ln -s ../tls "$work/server/tls"

# start TARGET [again]: monitor-server ("server"; "kept": with tls.release-idle-buffers off) or
# bare_server on a port of its own (with "again" on the port of the last start: a restart); its
# pid in target_pid. A fresh port for each run, so that no connection of the run before
# (closing, or in TIME_WAIT) meets the next. The server's db settings get `db_extra`'s lines.
db_extra=${FLEET_DB:-}
start() {
  : >"$work/$1.out"
  [[ ${2:-} == again ]] || port=$(pg_free_port)
  if [[ $1 != bare ]]; then
    printf 'monitor:\n  server:\n    port: %s\n    db:\n      uri: %s\n' "$port" "$uri" \
      >"$work/server/config.yaml"
    printf '      max-open-conns: 16\n      max-idle-conns: 16\n' >>"$work/server/config.yaml"
    [[ -z $db_extra ]] || sed 's/^/      /' <<<"$db_extra" >>"$work/server/config.yaml"
    [[ $1 != kept ]] ||
      printf '    tls:\n      release-idle-buffers: false\n' >>"$work/server/config.yaml"
    KELVRA_MONITOR_SERVER_PATH=$work/server build/monitor-server >>"$work/$1.out" 2>&1 &
  else
    build/bench/bare_server "$port" "$work/tls/server.crt" "$work/tls/server.key" \
      "$work/tls/ca.crt" >>"$work/$1.out" 2>&1 &
  fi
  target_pid=$!
  bench_await_serving "$1" "$work/$1.out"
}
stop() {
  kill -TERM "$target_pid" 2>/dev/null || true
  wait "$target_pid" 2>/dev/null || true
  target_pid=
}
resident_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# fleet TARGET AGENTS [STORM]: one run; prints its summary line with kib_per_agent=K added (and,
# with STORM, away_s=S: how long the server was away).
fleet() {
  local target=$1 agents=$2 storm=${3:-} out=$work/fleet.out before after verify=() s
  trap stop EXIT # a command substitution's shell: its own server goes with it, even on a failure
  start "$target"
  before=$(resident_kib "$target_pid")
  [[ $target == bare || -n $storm ]] || verify=(--verify --db="$uri")
  build/monitor-load fleet "${tls[@]}" --target="127.0.0.1:$port" --agents="$agents" \
    --rate="$rate" --duration="${seconds}s" --hold=2s --connect-timeout=600s --quiet "${verify[@]}" >"$out" 2>&1 &
  local load_pid=$!
  until grep -q 'agents connected' "$out"; do
    kill -0 "$load_pid" 2>/dev/null || { cat "$out" >&2; exit 1; }
    sleep 0.05
  done
  sleep 1 # the last handshakes settle; the agents hold 2 s before their first report
  after=$(resident_kib "$target_pid")
  local away=
  if [[ -n $storm ]]; then
    sleep $((seconds / 4))
    local t0=$EPOCHREALTIME
    stop
    start "$target" again
    away=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.2f", b - a}')
  fi
  wait "$load_pid" || { cat "$out" >&2; exit 1; }
  stop
  s=$(grep '^summary:' "$out")
  if [[ ${#verify[@]} -gt 0 && ($(field "$s" missing) != 0 || $(field "$s" duplicated) != 0) ]]; then
    echo "not every acknowledged report stored once: $s" >&2
    exit 1
  fi
  echo "$s kib_per_agent=$(awk -v a="$before" -v b="$after" -v n="$agents" \
    'BEGIN {printf "%.1f", (b - a) / n}')${away:+ away_s=$away}"
}

declare -A values
record() { values[$1]+="$2 "; }
med() { m ${values[$1]}; }

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "$rate reports/s in all, $seconds s per run"
for ((round = 1; round <= rounds; round++)); do
  for agents in "${sizes[@]}"; do
    # Each target first in every other run.
    order=(server bare)
    (((round + agents / 1000) % 2)) || order=(bare server)
    [[ ${FLEET_KEPT:-1} == 0 ]] || order+=(kept)
    for target in "${order[@]}"; do
      s=$(fleet "$target" "$agents")
      for key in kib_per_agent connect_all_s p50_ms p99_ms; do
        record "$key/$target/$agents" "$(field "$s" "$key")"
      done
      stored=
      [[ $target == bare ]] || stored="  stored once $(field "$s" stored_once) of $(field "$s" acks)"
      printf 'round %d  %-6s %5d agents  %s KiB/agent  connect all %s s  p50 %s ms  p99 %s ms  failed %s%s\n' \
        "$round" "$target" "$agents" "$(field "$s" kib_per_agent)" "$(field "$s" connect_all_s)" \
        "$(field "$s" p50_ms)" "$(field "$s" p99_ms)" "$(field "$s" failed)" "$stored"
    done
  done
done

storm=()
if [[ ${FLEET_STORM:-1} == 1 && ${#sizes[@]} -gt 0 ]]; then
  agents=${sizes[-1]}
  for target in server bare; do
    s=$(fleet "$target" "$agents" storm)
    storm+=("$target $(field "$s" away_s) $(field "$s" reconnect_all_s) $(field "$s" failed)")
    printf 'storm  %-6s %5d agents  away %s s  all back after %s s (all back at the end: %s)  failed calls %s\n' \
      "$target" "$agents" "$(field "$s" away_s)" "$(field "$s" reconnect_all_s)" \
      "$(field "$s" all_back)" "$(field "$s" failed)"
  done
fi

# busy RELEASE: one flat-out run of the server in batch mode, tls.release-idle-buffers RELEASE
# (true or false); records its acks/s and processor time per report.
busy() {
  local target=server s t0 t1
  [[ $1 == true ]] || target=kept
  db_extra="batch-size: 1000"
  start "$target"
  t0=$(ticks "$target_pid")
  s=$(build/monitor-load load "${tls[@]}" --target="127.0.0.1:$port" --channels=4 --in_flight=32 \
    --duration="${FLEET_BUSY_SECONDS:-10}s" --quiet | grep '^summary:')
  t1=$(ticks "$target_pid")
  stop
  db_extra=${FLEET_DB:-}
  [[ $(field "$s" failed) == 0 ]] || { echo "calls failed, busy $target: $s" >&2; exit 1; }
  record "busy_acks/$1" "$(field "$s" acks_per_s)"
  record "busy_us/$1" "$(micros $((t1 - t0)) "$(field "$s" acks)")"
  printf 'busy   release-idle-buffers %-5s  %s acks/s  %s µs a report\n' "$1" \
    "$(field "$s" acks_per_s)" "$(micros $((t1 - t0)) "$(field "$s" acks)")"
}
spread() { printf '%s\n' ${values[$1]} | sort -g | awk 'NR == 1 {a = $1} {b = $1} END {print a "-" b}'; }
if [[ ${FLEET_BUSY:-1} == 1 ]]; then
  for ((round = 1; round <= ${FLEET_BUSY_ROUNDS:-3}; round++)); do
    if ((round % 2)); then busy true; busy false; else busy false; busy true; fi
  done
fi

echo
echo "machine at the end: load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
if [[ ${FLEET_BUSY:-1} == 1 ]]; then
  echo '| busy, 4 × 32 flat out, batch mode | buffers released | kept | ratio |'
  echo '|---|---|---|---|'
  for key in busy_acks busy_us; do
    a=$(med "$key/true")
    b=$(med "$key/false")
    label="acks/s"
    [[ $key == busy_acks ]] || label="processor time a report, µs"
    printf '| %s | %s (%s) | %s (%s) | %s |\n' "$label" "$a" "$(spread "$key/true")" "$b" \
      "$(spread "$key/false")" "$(ratio "$a" "$b")"
  done
  echo
fi
((${#sizes[@]})) || exit 0
echo '| agents | figure | monitor-server | bare server | ratio | buffers kept |'
echo '|---|---|---|---|---|---|'
mkdir -p "$plot_dir"
data=$plot_dir/fleet.dat
echo '# agents p50_ms(server bare) p99_ms(server bare) connect_all_s(server bare) kib(server bare)' \
  'kib(kept)' >"$data"
for agents in "${sizes[@]}"; do
  line=$agents
  for key in p50_ms p99_ms connect_all_s kib_per_agent; do
    a=$(med "$key/server/$agents")
    b=$(med "$key/bare/$agents")
    case $key in
      p50_ms) label="ack p50, ms" ;;
      p99_ms) label="ack p99, ms" ;;
      connect_all_s) label="connect all, s" ;;
      kib_per_agent) label="memory per connection, KiB" ;;
    esac
    kept=$(med "$key/kept/$agents")
    printf '| %d | %s | %s | %s | %s | %s |\n' "$agents" "$label" "$a" "$b" "$(ratio "$a" "$b")" \
      "${kept:-}"
    line+=" $a $b"
  done
  echo "$line $(med "kib_per_agent/kept/$agents")" >>"$data"
done
for entry in "${storm[@]}"; do
  read -r target away back failed <<<"$entry"
  printf '| %d | restart storm, %s: away %s s, all connected again after %s s, %s calls failed | | | | |\n' \
    "${sizes[-1]}" "$target" "$away" "$back" "$failed"
done
if command -v gnuplot >/dev/null; then
  gnuplot -e "data='$data'; out='$plot_dir/fleet.svg'" bench/fleet.gp
fi
