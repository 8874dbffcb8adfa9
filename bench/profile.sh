#!/usr/bin/env bash
# Where the server's processor time goes while it takes basis reports flat out: perf records the
# call stacks of monitor-server (perf record -g at 999 Hz) in each write mode for SECONDS while
# monitor-load sends with 16 connections, and prints the functions with the most samples of their
# own (self) and, with their callees (children), the top of the call tree, with the acks/s and the
# processor time per report of that run.
#
#   bench/profile.sh [SECONDS] [MODE...]      (defaults 10, and the modes batch and spool)
#
# The modes are those of bench/run-benchmarks: per-report, batch (batch-size: 1000), spool (a
# spool, writing in batches of 1000). Everything runs on this machine, against a throwaway
# PostgreSQL cluster. PROFILE_KEEP=1 keeps the perf.data files (and prints their folder);
# PROFILE_TOP=N sets how many entries each list shows (default 25). Not part of the tests. Needs
# perf (Debian's linux-perf) and permission to profile the server (root, or
# kernel.perf_event_paranoid <= 1).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
shift || true
modes=("$@")
((${#modes[@]})) || modes=(batch spool)
top=${PROFILE_TOP:-25}
export GRPC_VERBOSITY=NONE
command -v perf >/dev/null || { echo "perf is missing: apt-get install linux-perf" >&2; exit 2; }

cmake --build build -j2 --target monitor-server monitor-load >/dev/null
source scripts/lib/pg.sh
source bench/lib.sh
work=$(mktemp -d /tmp/monitor-profile.XXXXXX)
chmod 711 "$work"
server_pid=
finish() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  pg_stop "$work/pg"
  if [[ ${PROFILE_KEEP:-0} == 1 ]]; then echo "perf data kept in $work"; else rm -rf "$work"; fi
}
trap finish EXIT

bench_cluster "$work"

# The entries of a perf report, without its padding. Reads all of it: a reader that stopped early
# would end perf report by SIGPIPE, and the script with it (pipefail).
tidy() {
  grep -E '^ +[0-9]' | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//; s/[[:space:]]+$//' |
    awk -v n="$top" 'NR <= n'
}

for mode in "${modes[@]}"; do
  case $mode in
    per-report) db_lines= ; server_lines= ;;
    batch) db_lines='      batch-size: 1000' ; server_lines= ;;
    spool) db_lines= ; server_lines=$'    spool:\n      dir: spool' ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
  esac
  port=$(pg_free_port)
  mkdir -p "$work/$mode"
  ln -s ../tls "$work/$mode/tls"
  {
    printf 'monitor:\n  server:\n    port: %s\n    db:\n      uri: %s\n' "$port" "$uri"
    printf '      max-open-conns: 16\n      max-idle-conns: 16\n'
    [[ -n $db_lines ]] && printf '%s\n' "$db_lines"
    [[ -n $server_lines ]] && printf '%s\n' "$server_lines"
  } >"$work/$mode/config.yaml"
  KELVRA_MONITOR_SERVER_PATH=$work/$mode build/monitor-server >"$work/$mode.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do grep -q 'Serving' "$work/$mode.out" && break; sleep 0.1; done
  grep -q 'Serving' "$work/$mode.out" || { cat "$work/$mode.out" >&2; exit 1; }

  before=$(ticks "$server_pid")
  perf record -g -F 999 -p "$server_pid" -o "$work/$mode.data" -- sleep "$((seconds + 1))" \
    >/dev/null 2>&1 &
  perf_pid=$!
  s=$(build/monitor-load load --target="127.0.0.1:$port" "${tls[@]}" --quiet --kind=basis \
    --duration="${seconds}s" | grep '^summary:')
  wait "$perf_pid" || true
  used=$(($(ticks "$server_pid") - before))
  ok=$(field "$s" acks)
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=

  echo "== $mode: $(field "$s" acks_per_s) acks/s, $(micros "$used" "$ok") µs of server" \
    "processor time per report ($ok reports in ${seconds} s)"
  echo "-- self: the functions with the most samples of their own"
  perf report -i "$work/$mode.data" --stdio --no-children --sort symbol -g none \
    --percent-limit 0.3 2>/dev/null | tidy
  echo "-- children: with their callees"
  perf report -i "$work/$mode.data" --stdio --children --sort symbol -g none \
    --percent-limit 2 2>/dev/null | tidy
done
