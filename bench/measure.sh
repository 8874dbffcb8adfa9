# shellcheck shell=bash
# The measurements behind the server's performance figures, shared by the drivers (one per figure:
# bench/p1-stored-rows ... bench/p5-multi-row, bench/offered-load; and bench/run-benchmarks for the
# headline table). This file: the flags, the modes, the work folder, the servers, monitor-load and
# the figures' files; bench/figures.sh (sourced here) the figures' measurements and table rows. Source it after parsing the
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
  bench_await_serving bare_server "$work/bare.out"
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

# The figures themselves: their measurements, rounds and table rows.
source bench/figures.sh
