#!/usr/bin/env bash
# The durable mode against the floor: monitor-server with a spool (a call answered once its
# report is synced to disk) and in batch mode, next to bench/bare_server in its asynchronous form
# (four completion queues, gRPC's executor threads off) and its callback form, all driven flat
# out by the same monitor-load (4 connections of 32 calls in flight, basis reports), taking turns
# in an order that rotates from round to round:
#
#   S1  acks/s flat out
#   S2  processor time per report of the server's process (its writes included; the database's
#       own time not)
#
#   bench/spool_bare.sh [ROUNDS] [SECONDS]      (defaults 3 and 10: about 3 minutes)
#
# Each figure is the median of ROUNDS runs with the lowest and highest; every run is printed.
# Against the servers, monitor-load waits for the rows and the run stops if any is missing.
# Everything on loopback: a throwaway PostgreSQL cluster, development certificates, free ports.
# Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
seconds=${2:-10}
export GRPC_VERBOSITY=NONE
targets=(spool batch async callback)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target monitor-server monitor-load bare_server >/dev/null

source scripts/lib/pg.sh
source bench/lib.sh
work=$(mktemp -d /tmp/monitor-spool-bare.XXXXXX)
chmod 711 "$work" # the cluster runs as postgres when this runs as root
target_pid=
finish() {
  [[ -z $target_pid ]] || kill "$target_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap finish EXIT
bench_cluster "$work"
mkdir -p "$work/server"
ln -s ../tls "$work/server/tls"

# start TARGET: that server on a fresh port (the spool's server with an empty spool); its pid in
# target_pid.
start() {
  : >"$work/$1.out"
  port=$(pg_free_port)
  case $1 in
    spool | batch)
      rm -rf "$work/server/spool"
      {
        printf 'monitor:\n  server:\n    port: %s\n    db:\n      uri: %s\n' "$port" "$uri"
        printf '      max-open-conns: 16\n      max-idle-conns: 16\n'
        if [[ $1 == spool ]]; then
          printf '    spool:\n      dir: spool\n'
        else
          printf '      batch-size: 1000\n'
        fi
      } >"$work/server/config.yaml"
      KELVRA_MONITOR_SERVER_PATH=$work/server build/monitor-server >>"$work/$1.out" 2>&1 &
      ;;
    async | callback)
      local form=()
      [[ $1 == callback ]] || form=(async)
      build/bench/bare_server "$port" "$work/tls/server.crt" "$work/tls/server.key" \
        "$work/tls/ca.crt" "${form[@]}" >>"$work/$1.out" 2>&1 &
      ;;
  esac
  target_pid=$!
  bench_await_serving "$1" "$work/$1.out"
}
stop() {
  kill -TERM "$target_pid" 2>/dev/null || true
  wait "$target_pid" 2>/dev/null || true
  target_pid=
}

declare -A values
record() { values[$1]+="$2 "; }
med() { m ${values[$1]}; }
spread() { printf '%s\n' ${values[$1]} | sort -g | awk 'NR == 1 {a = $1} {b = $1} END {print a "-" b}'; }

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $seconds s a run"
for ((round = 1; round <= rounds; round++)); do
  order=()
  for i in "${!targets[@]}"; do order+=("${targets[$(((i + round - 1) % ${#targets[@]}))]}"); done
  for target in "${order[@]}"; do
    start "$target"
    db=()
    [[ $target == async || $target == callback ]] || db=(--db="$uri")
    t0=$(ticks "$target_pid")
    s=$(build/monitor-load load "${tls[@]}" --target="127.0.0.1:$port" --channels=4 \
      --in_flight=32 --duration="${seconds}s" --quiet "${db[@]}" | grep '^summary:')
    t1=$(ticks "$target_pid")
    stop
    [[ $(field "$s" failed) == 0 ]] || { echo "calls failed, $target: $s" >&2; exit 1; }
    if [[ ${#db[@]} -gt 0 && $(field "$s" missing_rows) != 0 ]]; then
      echo "rows missing, $target: $s" >&2
      exit 1
    fi
    us=$(micros $((t1 - t0)) "$(field "$s" acks)")
    record "acks/$target" "$(field "$s" acks_per_s)"
    record "us/$target" "$us"
    printf 'round %d  %-8s %7s acks/s  %3s µs a report\n' "$round" "$target" \
      "$(field "$s" acks_per_s)" "$us"
  done
done

echo
echo "machine at the end: load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo '| figure | spool | batch | bare, asynchronous | bare, callback | spool / asynchronous | batch / asynchronous |'
echo '|---|---|---|---|---|---|---|'
for key in acks us; do
  label="acks/s flat out"
  [[ $key == acks ]] || label="processor time a report, µs"
  row="| $label"
  for target in "${targets[@]}"; do row+=" | $(med "$key/$target") ($(spread "$key/$target"))"; done
  row+=" | $(ratio "$(med "$key/spool")" "$(med "$key/async")")"
  row+=" | $(ratio "$(med "$key/batch")" "$(med "$key/async")") |"
  echo "$row"
done
