# shellcheck shell=bash
# shellcheck disable=SC2154 # set by bench/measure.sh, which sources this file
# The figures: each one's measurement of one target (p1 ... p5, held, sweep), its rounds
# (p1_round ... sweep_round, run by run_rounds) and its rows of the table. Sourced by
# bench/measure.sh, whose servers, load and record it uses.

# Prints "rows/s pgbench-cpu-seconds": pgbench running the writer's statement with the values of
# a report bound as parameters, prepared once per connection, one row per statement, each
# committing on its own, over 16 connections.
pgbench_run() {
  local TIMEFORMAT='%U %S' tps cpu
  [[ -f $work/insert.sql ]] || cat >"$work/insert.sql" <<'EOF'
\set n random(0, 999)
\set cpu 12.5 + random(0, 49)
\set connections 30 + random(0, 6)
INSERT INTO monitor_basis (time, sys_no,cpu_total_percent,connections,load_avg1,load_avg5,load_avg15) VALUES (:time,:sys,:cpu,:connections,:load1,:load5,:load15);
EOF
  cpu=$({ time "$MONITOR_PG_BIN/pgbench" -n -M prepared -c 16 -j 2 -T "$seconds" \
    -f "$work/insert.sql" -D time='2024-07-24 14:01:40+08:00' -D sys=host-1 -D load1=0.5 \
    -D load5=0.25 -D load15=0.125 "$uri" >"$work/pgbench.out" 2>/dev/null; } 2>&1)
  tps=$(sed -n 's/^tps = \([0-9.]*\) (without initial connection time)$/\1/p' "$work/pgbench.out")
  echo "$tps $(awk '{print $1 + $2}' <<<"$cpu")"
}
per_item() { awk -v c="$1" -v n="$2" 'BEGIN {printf "%.0f", c * 1e6 / n}'; }

# P1 TARGET (pgbench or a mode): stored rows/s of basis reports sent flat out, with the processor
# time per row of each process.
p1() {
  local target=$1 pg0 s0 s p cpu rows
  empty_tables
  pg0=$(pg_ticks)
  if [[ $target == pgbench ]]; then
    read -r p cpu < <(pgbench_run)
    rows=$(sql 'SELECT count(*) FROM monitor_basis')
    record cpu_pg/pgbench "$(micros $(($(pg_ticks) - pg0)) "$rows")"
    record cpu_client/pgbench "$(per_item "$cpu" "$rows")"
    p=$(printf '%.0f' "$p")
    record p1/pgbench "$p"
    echo "$p"
    return
  fi
  s0=$(ticks "${pid[$target]}")
  s=$(load "$target" --kind=basis --count="$p1_reports")
  record cpu_server/"$target" "$(micros $(($(ticks "${pid[$target]}") - s0)) "$p1_reports")"
  record cpu_pg/"$target" "$(micros $(($(pg_ticks) - pg0)) "$p1_reports")"
  record cpu_client/"$target" "$(per_item "$(field "$s" client_cpu_s)" "$p1_reports")"
  record p1/"$target" "$(field "$s" stored_rows_per_s)"
  field "$s" stored_rows_per_s
}
# P2 TARGET (bare or a mode): acks/s flat out; a server's run waits until its rows are stored, so
# no backlog reaches the next run.
p2() {
  local target=$1 t0 s
  empty_tables
  t0=$(ticks "$(target_pid "$target")")
  s=$(load "$target" --kind=basis --duration="${seconds}s")
  record cpu_p2/"$target" "$(micros $(($(ticks "$(target_pid "$target")") - t0)) \
    "$(field "$s" acks)")"
  record p2/"$target" "$(field "$s" acks_per_s)"
  field "$s" acks_per_s
}
# P3 TARGET (bare or a mode): ack latency at the fixed rate.
p3() {
  local s
  s=$(load "$1" --kind=basis --rate="$rate" --duration="${seconds}s")
  record p3_50/"$1" "$(field "$s" p50_ms)"
  record p3_99/"$1" "$(field "$s" p99_ms)"
  echo "p50 $(field "$s" p50_ms) p99 $(field "$s" p99_ms)"
}
# P5 MODE: stored rows/s of disk, then of network reports (4 rows each on average), flat out.
p5() {
  local mode=$1 kind s out=
  for kind in disk network; do
    empty_tables
    s=$(load "$mode" --kind="$kind" --disks=4 --interfaces=4 --count="$p5_reports")
    record p5_"$kind"/"$mode" "$(field "$s" stored_rows_per_s)"
    out+="$kind $(field "$s" stored_rows_per_s) "
  done
  echo "${out% }"
}

# P4 MODE, and P2 and P3 with the database held: a fresh server, warmed up; while the table is
# locked by another session, 100,000 reports flat out (its acks/s are P2 held), then the resident
# memory per pending report, then reports at the fixed rate (P3 held); then the lock goes and
# every row must arrive.
held() {
  local mode=$1 before after s h want stored
  stop_server "$mode"
  empty_tables
  start_server "$mode"
  load "$mode" --kind=basis --count=2000 >/dev/null
  mkfifo "$work/lock.in"
  psql -qX "$uri" <"$work/lock.in" >/dev/null &
  lock_pid=$!
  exec 3>"$work/lock.in"
  echo 'BEGIN; LOCK TABLE monitor_basis IN ACCESS EXCLUSIVE MODE;' >&3
  until [[ $(sql "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation
                  WHERE c.relname = 'monitor_basis' AND l.mode = 'AccessExclusiveLock'
                  AND l.granted") == 1 ]]; do sleep 0.05; done
  before=$(resident_kib "${pid[$mode]}")
  s=$(build/monitor-load load --target="127.0.0.1:${port[$mode]}" "${tls[@]}" "${client[@]}" \
    --quiet --kind=basis --count="$p4_reports" | grep '^summary:')
  after=$(resident_kib "${pid[$mode]}")
  [[ $(field "$s" acks) == "$p4_reports" ]] || { echo "P4: not all acked: $s" >&2; exit 1; }
  h=$(build/monitor-load load --target="127.0.0.1:${port[$mode]}" "${tls[@]}" "${client[@]}" \
    --quiet --kind=basis --rate="$rate" --duration="${seconds}s" | grep '^summary:')
  echo 'COMMIT;' >&3
  exec 3>&-
  wait "$lock_pid" || true
  lock_pid=
  rm "$work/lock.in"
  want=$((p4_reports + 2000 + $(field "$h" acks)))
  for _ in $(seq 900); do
    [[ $(sql 'SELECT count(*) FROM monitor_basis') == "$want" ]] && break
    sleep 0.1
  done
  stored=$(sql 'SELECT count(*) FROM monitor_basis')
  [[ $stored == "$want" ]] || { echo "P4: $stored rows stored of $want" >&2; exit 1; }
  record p4/"$mode" $(((after - before) * 1024 / p4_reports))
  record p2_held/"$mode" "$(field "$s" acks_per_s)"
  record p3_held_50/"$mode" "$(field "$h" p50_ms)"
  record p3_held_99/"$mode" "$(field "$h" p99_ms)"
  printf 'P4 %d KiB before, %d KiB with %d reports pending (%d bytes each); ' "$before" "$after" \
    "$p4_reports" $(((after - before) * 1024 / p4_reports))
  printf 'P2 acks/s %s; P3 ms p50 %s p99 %s\n' "$(field "$s" acks_per_s)" \
    "$(field "$h" p50_ms)" "$(field "$h" p99_ms)"
}
# The bare server the same two ways, as the reference of the same moments.
held_bare() {
  local s h
  s=$(load bare --kind=basis --count="$p4_reports")
  h=$(load bare --kind=basis --rate="$rate" --duration="${seconds}s")
  record p2_held/bare "$(field "$s" acks_per_s)"
  record p3_held_50/bare "$(field "$h" p50_ms)"
  record p3_held_99/bare "$(field "$h" p99_ms)"
  printf 'P2 acks/s %s; P3 ms p50 %s p99 %s\n' "$(field "$s" acks_per_s)" \
    "$(field "$h" p50_ms)" "$(field "$h" p99_ms)"
}

# sweep TARGET OFFERED: one step of the offered load, light to past saturation: sends at the rate
# for --step seconds (0: flat out) and waits for the rows, so no backlog reaches the next step.
sweep() {
  local target=$1 offered=$2 s rows args=(--kind=basis --duration="${step}s")
  ((offered > 0)) && args+=(--rate="$offered")
  empty_tables
  s=$(load "$target" "${args[@]}")
  if [[ $target == bare ]]; then rows=$(field "$s" acks_per_s); else
    rows=$(field "$s" stored_rows_per_s)
  fi
  record l99/"$target"/"$offered" "$(field "$s" p99_ms)"
  record lrows/"$target"/"$offered" "$rows"
  echo "p99 $(field "$s" p99_ms) ms, $rows rows/s"
}

# One round of one figure: round_of ROUND FIGURE REFERENCE TITLE KEY... runs FIGURE (p1, p2, p3,
# p5, held) for the reference (pgbench, bare or "") and each mode in turns; then, where there is a
# reference, keeps this round's ratios of each KEY against it. The *_round functions are the
# figures' rounds; a driver runs them for round 1 to --rounds, one figure or several interleaved.
round_of() {
  local round=$1 figure=$2 reference=$3 title=$4 target key
  shift 4
  # shellcheck disable=SC2086 # no reference: no word
  for target in $(turns "$round" $reference "${modes[@]}"); do
    printf 'round %d  %s, %s: ' "$round" "$title" "$target"
    if [[ $figure == held && $target == bare ]]; then held_bare; else "$figure" "$target"; fi
  done
  for key in "$@"; do round_ratios "$key" "$key/$reference"; done
}
p1_round() { round_of "$1" p1 pgbench "P1 stored rows/s" p1; }
p2_round() { round_of "$1" p2 bare "P2 acks/s" p2; }
p3_round() { round_of "$1" p3 bare "P3 ack latency ms at $rate/s" p3_99 p3_50; }
p5_round() { round_of "$1" p5 "" "P5 stored rows/s"; }
held_round() { round_of "$1" held bare "database held" p2_held p3_held_99; }
sweep_round() {
  local round=$1 offered target
  for offered in "${sweep_rates[@]}"; do
    for target in $(turns "$round" bare "${modes[@]}"); do
      printf 'round %d  offered %s, %s: ' "$round" "$( ((offered)) && echo "$offered/s" ||
        echo 'flat out')" "$target"
      sweep "$target" "$offered"
    done
  done
}
# run_rounds FIGURE...: round 1 to --rounds, each round the figures' rounds one after another.
run_rounds() {
  local round figure
  for ((round = 1; round <= rounds; round++)); do
    for figure in "$@"; do "${figure}_round" "$round"; done
  done
}
p1_rows() { row "P1 stored rows/s, basis (16 database connections)" p1 pgbench p1/pgbench ">= 1.0"; }
p2_rows() { row "P2 acks/s, flat out" p2 bare p2/bare ">= 0.8"; }
p3_rows() {
  row "P3 ack latency p99 ms at $rate/s" p3_99 bare p3_99/bare "<= 3"
  row "P3 ack latency p50 ms at $rate/s" p3_50 bare p3_50/bare ""
}
p5_rows() {
  row "P5 stored rows/s, disk (4 rows a report)" p5_disk "" "" ""
  row "P5 stored rows/s, network (4 rows a report)" p5_network "" "" ""
}
held_rows() {
  row "P2 acks/s, flat out, database held" p2_held bare p2_held/bare ""
  row "P3 ack latency p99 ms at $rate/s, database held" p3_held_99 bare p3_held_99/bare ""
  row "P4 resident bytes per pending report" p4 "" "" "<= 1024"
}
p1_processor_time() {
  local mode
  echo "processor time per stored row, P1 (microseconds, median of the rounds):"
  printf '  pgbench: pgbench %s, PostgreSQL %s\n' "$(med cpu_client/pgbench)" "$(med cpu_pg/pgbench)"
  for mode in "${modes[@]}"; do
    printf '  %s: monitor-load %s, monitor-server %s, PostgreSQL %s\n' "$mode" \
      "$(med cpu_client/"$mode")" "$(med cpu_server/"$mode")" "$(med cpu_pg/"$mode")"
  done
}
p2_processor_time() {
  local mode
  echo "processor time per acked report, P2 flat out (microseconds):"
  printf '  bare server %s (answers)' "$(med cpu_p2/bare)"
  for mode in "${modes[@]}"; do printf ', %s %s (answers and writes)' "$mode" "$(med cpu_p2/"$mode")"; done
  echo
}

# The offered load's data (one line per offered load, 0: flat out; per target the median p99 in
# ms with its lowest and highest, then the median rows/s, stored or the bare server's acks, with
# its lowest and highest) and its picture, by bench/offered-load.gp, in the work folder; with
# --update-docs also into docs/.
sweep_plot() {
  local dat=$work/offered-load.dat offered target key
  {
    echo "# offered load: ack p99 ms and stored rows/s (bare server: acks/s), medians of $rounds"
    echo "# rounds of ${step}s with the lowest and highest; $(machine)"
    printf '# offered'
    for target in bare "${modes[@]}"; do
      printf ' %s_p99 lo hi %s_rows lo hi' "$target" "$target"
    done
    echo
    for offered in "${sweep_rates[@]}"; do
      printf '%s' "$offered"
      for target in bare "${modes[@]}"; do
        for key in l99 lrows; do
          printf ' %s %s' "$(med "$key/$target/$offered")" \
            "$(spread "$key/$target/$offered" | tr '-' ' ')"
        done
      done
      echo
    done
  } >"$dat"
  gnuplot -e "data='$dat'; out='$work/offered-load.svg'; targets='bare ${modes[*]}'" \
    bench/offered-load.gp
  echo "offered load: $dat, $work/offered-load.svg"
  if ((update_docs)); then
    cp "$dat" "$work/offered-load.svg" docs/
    echo "copied into docs/"
  fi
  column -t "$dat" | sed 's/^/  /'
}
need_gnuplot() {
  command -v gnuplot >/dev/null && return 0
  echo "gnuplot draws the offered-load picture: scripts/setup --bench" >&2
  exit 2
}
