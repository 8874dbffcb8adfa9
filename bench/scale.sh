#!/usr/bin/env bash
# Figures for running beyond one machine, measured side by side on this one:
#
#   S1  stored rows/s through monitor-server into partitioned tables (db/partitioning.sql, daily,
#       pg_partman) next to plain ones (db/schema.sql), basis reports and a mix of all kinds:
#       two databases in one cluster, a server for each (max-open-conns 16), taking turns; with
#       the processor time per report of the server and of PostgreSQL, and the WAL written
#   S2  calls through HAProxy (deploy/haproxy.cfg, TCP mode, one server behind it) next to calls
#       straight to the same server: acks/s flat out, and ack latency at a fixed rate
#
#   bench/scale.sh [ROUNDS] [REPORTS] [SECONDS]     (defaults 3, 50000 and 6: about 6 minutes)
#
# Each figure is the median of ROUNDS runs; every run is printed. Loopback only. Not part of the
# tests.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
reports=${2:-50000}
seconds=${3:-6}
rate=2000
export GRPC_VERBOSITY=NONE PGTZ=UTC PGOPTIONS='-c client_min_messages=warning'

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target monitor-server monitor-load >/dev/null

source scripts/lib/pg.sh
source tests/support/e2e.sh
source bench/lib.sh
e2e_begin bench-scale

uri_of() { echo "host=127.0.0.1 port=$MONITOR_TEST_PG_PORT user=postgres dbname=$1 sslmode=disable"; }
psql -q "$MONITOR_TEST_PG_URI" -c 'CREATE DATABASE plain' -c 'CREATE DATABASE partitioned'
psql -q "$(uri_of plain)" -f db/schema.sql
psql -q "$(uri_of partitioned)" -f db/partitioning.sql >/dev/null
sql() { psql -qtAX "$(uri_of "$1")" -c "$2"; }
empty() {
  sql "$1" 'TRUNCATE monitor_sys_info, monitor_alarm, monitor_alarm_log, monitor_basis,
            monitor_memory, monitor_disk, monitor_network'
  sql "$1" 'CHECKPOINT'  # so that every run starts with the same full-page writes to make
}

e2e_certs "$work/tls"
declare -A port
for db in plain partitioned; do
  port[$db]=$(pg_free_port)
  E2E_MAX_OPEN_CONNS=16 e2e_server_start "$work/$db" "${port[$db]}" "$(uri_of "$db")"
done
port[haproxy]=$(pg_free_port)
e2e_haproxy "${port[haproxy]}" "plain=${port[plain]}"

mapfile -t flags < <(e2e_client_flags)
# load PORT ARGS...: a monitor-load run; prints its summary line.
load() {
  local target=$1
  shift
  build/monitor-load load "${flags[@]}" --target="127.0.0.1:$target" --quiet "$@" |
    grep '^summary:' || { echo "monitor-load failed ($*)" >&2; exit 1; }
}
wal() { sql plain 'SELECT pg_current_wal_lsn()'; }
wal_bytes() { sql plain "SELECT pg_wal_lsn_diff('$2', '$1')"; }

# Warm up: connections, prepared statements, the partitions' first pages.
for db in plain partitioned; do
  load "${port[$db]}" --kind=mix --count=5000 --db="$(uri_of "$db")" >/dev/null
done

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A rows_s server_us pg_us wal_b
for ((round = 1; round <= rounds; round++)); do
  # S1: the two databases take turns, in the other order every other round.
  order=(plain partitioned)
  ((round % 2)) || order=(partitioned plain)
  for kind in basis mix; do
    for db in "${order[@]}"; do
      empty "$db"
      server_pid=$(cat "$work/$db/pid")
      s0=$(ticks "$server_pid")
      p0=$(pg_ticks_of "$work/pg")
      w0=$(wal)
      s=$(load "${port[$db]}" --kind="$kind" --count="$reports" --db="$(uri_of "$db")")
      [[ $(field "$s" missing_rows) == 0 ]] || { echo "S1: rows missing: $s" >&2; exit 1; }
      key=$kind/$db
      rows_s[$key]+=" $(field "$s" stored_rows_per_s)"
      server_us[$key]+=" $(micros $(($(ticks "$server_pid") - s0)) "$reports")"
      pg_us[$key]+=" $(micros $(($(pg_ticks_of "$work/pg") - p0)) "$reports")"
      wal_b[$key]+=" $(($(wal_bytes "$w0" "$(wal)") / reports))"
      printf 'round %d  S1 %-5s %-11s stored rows/s %s  server %s us, PostgreSQL %s us, WAL %s B per report\n' \
        "$round" "$kind" "$db" "$(field "$s" stored_rows_per_s)" "${server_us[$key]##* }" \
        "${pg_us[$key]##* }" "${wal_b[$key]##* }"
    done
  done

  # S2: straight to the server and through HAProxy, in turns; each flat-out run waits for its
  # rows, so no backlog reaches the next.
  for path in direct haproxy; do
    target=${port[plain]}
    [[ $path == direct ]] || target=${port[haproxy]}
    empty plain
    s=$(load "$target" --kind=basis --duration="${seconds}s" --db="$(uri_of plain)")
    [[ $(field "$s" missing_rows) == 0 ]] || { echo "S2: rows missing: $s" >&2; exit 1; }
    f=$(load "$target" --kind=basis --rate="$rate" --duration="${seconds}s")
    rows_s[acks/$path]+=" $(field "$s" acks_per_s)"
    rows_s[p50/$path]+=" $(field "$f" p50_ms)"
    rows_s[p99/$path]+=" $(field "$f" p99_ms)"
    printf 'round %d  S2 %-7s acks/s flat out %s; at %d/s p50 %s ms, p99 %s ms\n' "$round" \
      "$path" "$(field "$s" acks_per_s)" "$rate" "$(field "$f" p50_ms)" "$(field "$f" p99_ms)"
  done
done

echo
echo "machine at the end: load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo '| S1 through monitor-server | plain tables | partitioned tables | ratio |'
echo '|---|---|---|---|'
for kind in basis mix; do
  p=$(m ${rows_s[$kind/plain]})
  q=$(m ${rows_s[$kind/partitioned]})
  printf '| stored rows/s, %s | %.0f | %.0f | %s |\n' "$kind" "$p" "$q" "$(ratio "$q" "$p")"
  for what in server_us pg_us wal_b; do
    declare -n values=$what
    p=$(m ${values[$kind/plain]})
    q=$(m ${values[$kind/partitioned]})
    case $what in
      server_us) label="monitor-server processor time per report, us" ;;
      pg_us) label="PostgreSQL processor time per report, us" ;;
      wal_b) label="WAL bytes per report" ;;
    esac
    printf '| %s, %s | %s | %s | %s |\n' "$label" "$kind" "$p" "$q" "$(ratio "$q" "$p")"
  done
done
echo
echo '| S2 basis reports | straight to the server | through HAProxy | ratio |'
echo '|---|---|---|---|'
p=$(m ${rows_s[acks/direct]})
q=$(m ${rows_s[acks/haproxy]})
printf '| acks/s flat out (rows stored) | %.0f | %.0f | %s |\n' "$p" "$q" "$(ratio "$q" "$p")"
for pct in p50 p99; do
  p=$(m ${rows_s[$pct/direct]})
  q=$(m ${rows_s[$pct/haproxy]})
  printf '| ack latency at %d/s, %s ms | %s | %s | %s |\n' "$rate" "$pct" "$p" "$q" \
    "$(ratio "$q" "$p")"
done
