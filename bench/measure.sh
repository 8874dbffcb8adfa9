# shellcheck shell=bash
# The measurements behind the server's performance figures, shared by the drivers (one per figure:
# bench/figure-*, and bench/run-benchmarks for the headline table). Source it after parsing the
# common flags with `measure_flags "$@"`; then `measure_setup NAME` makes the work folder, the
# cluster, the certificates and each mode's settings, and `measure_start` starts the servers.
#
# Common flags (every driver):
#   --rounds N              rounds, each figure's median with the lowest and highest (3)
#   --seconds N             the length of a timed run (6)
#   --modes "M..."          the servers measured (per-report batch):
#                             per-report  one statement per report (no batch-size)
#                             batch       batch-size: 1000
#                             spool       a spool (a call answered once its report is on disk;
#                                         each start of its server begins with an empty spool)
#                             previous, previous-batch, previous-spool: the same, run by --previous
#   --server PATH           the monitor-server of the modes but the previous ones
#                           (build/monitor-server)
#   --previous PATH         the older monitor-server of the previous* modes
#   --channels N, --in-flight N   monitor-load's connections and calls outstanding on each when
#                           flat out (4 and 32), to every server and the bare one alike
#   --synchronous-commit on|off   the database's, for the servers and pgbench alike (on)
#   --step N                an offered-load step in seconds (3)
#   --update-docs           the offered load's data and picture into docs/ too
# A mode is one monitor-server of its own, started once with its settings and measured on its own
# port; the targets take turns within each round, in an order that rotates from round to round
# (`turns`), so that each figure is set against the others of the same moments. A new mode is a
# line in mode_settings (and, for another executable, in mode_server).
#
# The work folder is build/bench-runs/NAME-<time>: the settings, the servers' output and one file
# per figure (figures/KEY, one value a round), kept after the run; the cluster in it is removed.
# Everything runs on this machine: a throwaway PostgreSQL cluster, development certificates, the
# servers and the bare server on free local ports.

source scripts/lib/pg.sh
source bench/lib.sh
export GRPC_VERBOSITY=NONE

p1_reports=100000
p4_reports=100000
p5_reports=25000
rate=5000
sweep_rates=(500 1000 2000 5000 10000 20000 0) # 0: flat out

measure_usage() {
  sed -n '/^# Common flags/,/^# A mode is/p' bench/measure.sh | sed '$d; s/^# \{0,1\}//' >&2
}
# measure_flags ARGS...: the common flags, and ROUNDS and SECONDS as the first two words.
measure_flags() {
  rounds=3 seconds=6 step=3 server=build/monitor-server previous='' update_docs=0
  synchronous_commit=on channels=4 in_flight=32
  modes=(per-report batch)
  local positional=()
  while (($#)); do
    case $1 in
      --rounds) rounds=$2; shift ;;
      --seconds) seconds=$2; shift ;;
      --modes) read -r -a modes <<<"$2"; shift ;;
      --server) server=$2; shift ;;
      --previous) previous=$2; shift ;;
      --channels) channels=$2; shift ;;
      --in-flight) in_flight=$2; shift ;;
      --synchronous-commit) synchronous_commit=$2; shift ;;
      --step) step=$2; shift ;;
      --update-docs) update_docs=1 ;;
      -h | --help) measure_usage; exit 0 ;;
      -*) echo "unknown flag $1" >&2; measure_usage; exit 2 ;;
      *) positional+=("$1") ;;
    esac
    shift
  done
  ((${#positional[@]} > 0)) && rounds=${positional[0]}
  ((${#positional[@]} > 1)) && seconds=${positional[1]}
  case $synchronous_commit in
    on | off) ;;
    *) echo "--synchronous-commit takes on or off" >&2; exit 2 ;;
  esac
  client=(--channels="$channels" --in_flight="$in_flight")
  local mode
  for mode in "${modes[@]}"; do mode_settings "$mode" >/dev/null; mode_server "$mode" >/dev/null; done
}

# mode_settings MODE: the lines the mode adds under monitor.server.db.
mode_settings() {
  case $1 in
    per-report | previous) ;;
    batch | previous-batch) echo "batch-size: 1000" ;;
    spool | previous-spool) ;;
    *) echo "unknown mode $1" >&2; return 1 ;;
  esac
}
# mode_server_settings MODE: the lines the mode adds under monitor.server.
mode_server_settings() {
  case $1 in
    spool | previous-spool) printf 'spool:\n  dir: spool\n' ;;
    *) ;;
  esac
}
# mode_server MODE: the executable that runs the mode.
mode_server() {
  case $1 in
    previous | previous-batch | previous-spool)
      [[ -n $previous ]] || { echo "mode $1 needs --previous PATH" >&2; return 1; }
      echo "$previous"
      ;;
    *) echo "$server" ;;
  esac
}

declare -A pid port
bare_pid=
lock_pid=
measure_finish() {
  for p in $lock_pid $bare_pid "${pid[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pg_stop "$work/pg"
  rm -rf "$work/pg" "$work"/*/spool
  echo "work folder: $work"
}

# measure_setup NAME: builds what runs, makes the work folder, the database, the certificates and
# each mode's base directory with its settings.
measure_setup() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j2 --target monitor-server monitor-load bare_server >/dev/null
  mkdir -p build/bench-runs
  work=$(mktemp -d "$PWD/build/bench-runs/$1-$(date -u +%Y%m%d-%H%M%S).XXXX")
  chmod 711 "$work" # the cluster runs as postgres when this runs as root
  mkdir -p "$work/figures"
  trap measure_finish EXIT
  bench_cluster "$work"
  sql "ALTER DATABASE bench SET synchronous_commit = $synchronous_commit"
  bare_port=$(pg_free_port)
  local mode
  for mode in "${modes[@]}"; do
    port[$mode]=$(pg_free_port)
    mkdir -p "$work/$mode"
    ln -s ../tls "$work/$mode/tls"
    {
      cat <<EOF
monitor:
  server:
    port: ${port[$mode]}
    db:
      uri: $uri
      max-open-conns: 16
      max-idle-conns: 16
EOF
      mode_settings "$mode" | sed 's/^/      /'
      mode_server_settings "$mode" | sed 's/^/    /'
    } >"$work/$mode/config.yaml"
  done
  echo "machine: $(machine)"
  echo "PostgreSQL $("$MONITOR_PG_BIN/postgres" -V | awk '{print $3}'), synchronous_commit" \
    "$(sql 'SHOW synchronous_commit'); $rounds rounds of ${seconds}s; modes: ${modes[*]}"
  echo "monitor-load: ${client[*]}"
}

sql() { psql -qtAX "$uri" -c "$1"; }
tables=(monitor_basis monitor_disk monitor_network)
empty_tables() { sql "TRUNCATE $(IFS=,; echo "${tables[*]}")"; }
machine() {
  printf '%s cores (%s), load average %s' "$(nproc)" \
    "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
}

start_server() {
  local mode=$1
  : >"$work/$mode.out"
  rm -rf "$work/$mode/spool" # each start with an empty spool: no backlog from the run before
  KELVRA_MONITOR_SERVER_PATH=$work/$mode "$(mode_server "$mode")" >>"$work/$mode.out" 2>&1 &
  pid[$mode]=$!
  for _ in $(seq 100); do
    grep -q 'Serving' "$work/$mode.out" && return 0
    sleep 0.1
  done
  echo "monitor-server ($mode) did not start:" >&2
  cat "$work/$mode.out" >&2
  exit 1
}
stop_server() {
  # SIGTERM: a job started in the background by a script ignores SIGINT.
  kill -TERM "${pid[$1]}"
  wait "${pid[$1]}" || true
  unset "pid[$1]"
}
start_bare() {
  build/bench/bare_server "$bare_port" "$work/tls/server.crt" "$work/tls/server.key" \
    "$work/tls/ca.crt" >"$work/bare.out" 2>&1 &
  bare_pid=$!
  for _ in $(seq 100); do
    grep -q 'serving' "$work/bare.out" && return 0
    sleep 0.1
  done
  echo "bare_server did not start:" >&2
  cat "$work/bare.out" >&2
  exit 1
}
# measure_start: the bare server and every mode's server, each warmed up (its connections, the
# pool's connections, prepared statements).
measure_start() {
  local mode
  start_bare
  for mode in "${modes[@]}"; do
    start_server "$mode"
    load "$mode" --kind=basis --count=20000 >/dev/null
  done
  load bare --kind=basis --count=20000 >/dev/null
}
measure_stop() {
  local mode
  for mode in "${modes[@]}"; do stop_server "$mode"; done
}

# load TARGET ARGS...: runs monitor-load against a mode's server or the bare server and prints its
# summary line; against a server it waits for the rows and stops the run when any is missing.
load() {
  local target=$1 s
  shift
  if [[ $target == bare ]]; then
    set -- --target="127.0.0.1:$bare_port" "$@"
  else
    set -- --target="127.0.0.1:${port[$target]}" --db="$uri" "$@"
  fi
  s=$(build/monitor-load load "${tls[@]}" "${client[@]}" --quiet "$@" | grep '^summary:') || {
    echo "monitor-load failed against $target ($*)" >&2
    exit 1
  }
  if [[ $target != bare && $(field "$s" missing_rows) != 0 ]]; then
    echo "rows missing, $target ($*): $s" >&2
    exit 1
  fi
  echo "$s"
}
resident_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
pg_ticks() { pg_ticks_of "$work/pg"; }
target_pid() { if [[ $1 == bare ]]; then echo "$bare_pid"; else echo "${pid[$1]}"; fi; }

# The figures, one file each in the work folder: record KEY VALUE adds a round's value; med KEY
# is the median, spread KEY the lowest and the highest, latest KEY this round's.
record() { mkdir -p "$(dirname "$work/figures/$1")"; echo "$2" >>"$work/figures/$1"; }
med() { median <"$work/figures/$1"; }
latest() { tail -1 "$work/figures/$1"; }
spread() { sort -g "$work/figures/$1" | awk 'NR == 1 {lo = $1} {hi = $1} END {
  printf "%s-%s", lo, hi}'; }
# round_ratios KEY REFERENCE-KEY: each mode's figure of this round over the reference's of this
# round, kept as ratio/KEY/MODE; the table shows their median and spread, which the other work
# on the machine moves less than it moves the figures.
round_ratios() {
  local mode
  for mode in "${modes[@]}"; do
    record ratio/"$1"/"$mode" "$(ratio "$(latest "$1/$mode")" "$(latest "$2")")"
  done
}
# turns ROUND ITEM...: the items in the order of this round (rotated by one each round).
turns() {
  local round=$1
  shift
  local n=$# i
  local items=("$@")
  for ((i = 0; i < n; i++)); do echo "${items[$(((i + round) % n))]}"; done
}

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
# The table: one column pair per mode, the reference in its own column. A cell is the median with
# the lowest and highest of the rounds in brackets; a ratio is the median of the rounds' ratios.
cell() { printf '%s (%s)' "$(med "$1")" "$(spread "$1")"; }
table_header() {
  local header="| figure | reference" rule="|---|---" mode
  for mode in "${modes[@]}"; do header+=" | $mode | ratio"; rule+="|---|---"; done
  echo "$header | target (batch mode) |"
  echo "$rule|---|"
}
row() { # row TITLE KEY REFERENCE-NAME REFERENCE-KEY TARGET
  local title=$1 key=$2 name=$3 ref=$4 target=$5 mode line
  line="| $title | ${name:+$name }${ref:+$(cell "$ref")}"
  for mode in "${modes[@]}"; do
    line+=" | $(cell "$key/$mode")"
    [[ -n $ref ]] && line+=" | $(cell "ratio/$key/$mode")" || line+=" | "
  done
  echo "$line | $target |"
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
