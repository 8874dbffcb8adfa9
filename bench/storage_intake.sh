#!/usr/bin/env bash
# Stored rows per second of basis reports handed to the server's report intake (the RPC layer left
# out) with max-open-conns 16, one statement per report and in batch mode (batch-size 1000), next
# to pgbench running the same INSERT with 16 connections and to psql's COPY of the same rows (the
# ceiling of this machine), on a throwaway PostgreSQL cluster, in the same run. Prints each round
# and the medians, then the resident memory per report waiting while the table is locked (100,000
# reports):
#
#   bench/storage_intake.sh [ROUNDS] [PGBENCH_SECONDS]
#
# pgbench and the per-report intake run the statement prepared, one row per statement, each
# committing on its own; in batch mode a transaction stores up to 1000 reports in multi-row
# statements (synchronous_commit on, the cluster's default). The table is emptied before each measurement.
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

# intake_rate BATCH_SIZE
intake_rate() {
  psql -q "$uri" -c 'TRUNCATE monitor_basis'
  MONITOR_BENCH_PG_URI=$uri MONITOR_BENCH_BATCH_SIZE=$1 build/bench/storage_intake_benchmark \
    --benchmark_filter=BM_BasisReportsThroughIntake --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["rows_per_second"])'
  local stored
  stored=$(psql -qtA "$uri" -c 'SELECT count(*) FROM monitor_basis')
  [[ $stored == 100000 ]] || { echo "intake stored $stored rows of 100000" >&2; exit 1; }
}

# The same 100,000 rows copied in by psql, one COPY: rows/s.
python3 -c '
for i in range(100000):
    print("2024-07-24 14:01:40+08\thost-%d\t%.1f\t%d\t0.5\t0.25\t0.125" % (i % 1000, 12.5 + i % 50, 30 + i % 7))
' >"$dir/rows.tsv"
copy_rate() {
  psql -q "$uri" -c 'TRUNCATE monitor_basis'
  local start end
  start=$(date +%s.%N)
  psql -q "$uri" -c "\\copy monitor_basis FROM '$dir/rows.tsv'"
  end=$(date +%s.%N)
  python3 -c "print(100000 / ($end - $start))"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
pgbench_rates=()
intake_rates=()
batch_rates=()
copy_rates=()
for ((round = 1; round <= rounds; round++)); do
  p=$(pgbench_rate)
  i=$(intake_rate 0)
  b=$(intake_rate 1000)
  c=$(copy_rate)
  pgbench_rates+=("$p")
  intake_rates+=("$i")
  batch_rates+=("$b")
  copy_rates+=("$c")
  printf 'round %d: pgbench %.0f rows/s, intake %.0f rows/s, batch-size 1000 %.0f rows/s, COPY %.0f rows/s\n' \
    "$round" "$p" "$i" "$b" "$c"
done
p=$(printf '%s\n' "${pgbench_rates[@]}" | median)
i=$(printf '%s\n' "${intake_rates[@]}" | median)
b=$(printf '%s\n' "${batch_rates[@]}" | median)
c=$(printf '%s\n' "${copy_rates[@]}" | median)
printf 'median: pgbench %.0f rows/s, intake %.0f rows/s (%.2f of pgbench), batch-size 1000 %.0f rows/s (%.2f of pgbench, %.2f of COPY), COPY %.0f rows/s\n' \
  "$p" "$i" "$(python3 -c "print($i / $p)")" "$b" "$(python3 -c "print($b / $p)")" \
  "$(python3 -c "print($b / $c)")" "$c"

psql -q "$uri" -c 'TRUNCATE monitor_basis'
MONITOR_BENCH_PG_URI=$uri build/bench/storage_intake_benchmark \
  --benchmark_filter=BM_PendingReportMemory --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]
print("memory: %.0f bytes per pending basis report" % b["bytes_per_pending_report"])'
