#!/usr/bin/env bash
# Stored rows per second of basis reports handed to the server's report intake (the RPC layer left
# out) with max-open-conns 16, next to pgbench running the same INSERT with 16 connections, on a
# throwaway PostgreSQL cluster of this machine, in the same run. Prints each round and the medians,
# then the resident memory per report waiting while the table is locked (100,000 reports):
#
#   bench/storage_intake.sh [ROUNDS] [PGBENCH_SECONDS]
#
# Both sides run the statement prepared, one row per statement, each committing on its own
# (synchronous_commit on, the cluster's default). The table is emptied before each measurement.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
seconds=${2:-10}

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target storage_intake_benchmark >/dev/null

source scripts/lib/pg.sh
dir=$(mktemp -d /tmp/monitor-bench-pg.XXXXXX)
trap 'pg_stop "$dir"; rm -rf "$dir"' EXIT
pg_start "$dir"
server_uri=$MONITOR_TEST_PG_URI
uri="$server_uri dbname=bench"
psql -q "$server_uri" -c 'CREATE DATABASE bench'
psql -q "$uri" -f db/schema.sql

# The writer's statement, with the values the benchmark's reports carry bound as parameters.
cat >"$dir/insert.sql" <<'EOF'
\set n random(0, 999)
\set cpu 12.5 + random(0, 49)
\set connections 30 + random(0, 6)
INSERT INTO monitor_basis (time, sys_no,cpu_total_percent,connections,load_avg1,load_avg5,load_avg15) VALUES (:time,:sys,:cpu,:connections,:load1,:load5,:load15);
EOF

pgbench_rate() {
  psql -q "$uri" -c 'TRUNCATE monitor_basis'
  "$MONITOR_PG_BIN/pgbench" -n -M prepared -c 16 -j 2 -T "$seconds" -f "$dir/insert.sql" \
    -D time='2024-07-24 14:01:40+08:00' -D sys=host-1 -D load1=0.5 -D load5=0.25 \
    -D load15=0.125 "$uri" 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\) (without initial connection time)$/\1/p'
}

intake_rate() {
  psql -q "$uri" -c 'TRUNCATE monitor_basis'
  MONITOR_BENCH_PG_URI=$uri build/bench/storage_intake_benchmark \
    --benchmark_filter=BM_BasisReportsThroughIntake --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["rows_per_second"])'
  local stored
  stored=$(psql -qtA "$uri" -c 'SELECT count(*) FROM monitor_basis')
  [[ $stored == 100000 ]] || { echo "intake stored $stored rows of 100000" >&2; exit 1; }
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
pgbench_rates=()
intake_rates=()
for ((round = 1; round <= rounds; round++)); do
  p=$(pgbench_rate)
  i=$(intake_rate)
  pgbench_rates+=("$p")
  intake_rates+=("$i")
  printf 'round %d: pgbench %.0f rows/s, intake %.0f rows/s\n' "$round" "$p" "$i"
done
p=$(printf '%s\n' "${pgbench_rates[@]}" | median)
i=$(printf '%s\n' "${intake_rates[@]}" | median)
printf 'median: pgbench %.0f rows/s, intake %.0f rows/s, ratio intake/pgbench %.2f\n' "$p" "$i" \
  "$(python3 -c "print($i / $p)")"

psql -q "$uri" -c 'TRUNCATE monitor_basis'
MONITOR_BENCH_PG_URI=$uri build/bench/storage_intake_benchmark \
  --benchmark_filter=BM_PendingReportMemory --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]
print("memory: %.0f bytes per pending basis report" % b["bytes_per_pending_report"])'
