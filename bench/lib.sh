# Pieces the benchmark scripts share. Source it; `hz` and the functions below are defined.
#   field SUMMARY KEY     the value of KEY=... in a monitor-load summary line
#   m VALUE...            the median of the values
#   ratio A B             A / B with two decimals
#   ticks PID...          processor time of the processes, in clock ticks
#   pg_ticks_of DIR         processor time of the cluster in DIR (the postmaster, its live children
#                         and the children it has reaped), in clock ticks
#   micros TICKS N        microseconds of processor time per item
#   bench_cluster WORK    a throwaway cluster in WORK/pg (scripts/lib/pg.sh must be sourced) with
#                         a database "bench" holding the report tables, and development
#                         certificates in WORK/tls; sets `uri` (the database's connection string)
#                         and `tls` (monitor-load's flags for those certificates)

field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
m() { printf '%s\n' "$@" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

hz=$(getconf CLK_TCK)
ticks() {
  local sum=0 pid
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] && sum=$((sum + $(sed 's/.*) //' "/proc/$pid/stat" |
      awk '{print $12 + $13}')))
  done
  echo "$sum"
}
pg_ticks_of() {
  local postmaster
  postmaster=$(head -1 "$1/data/postmaster.pid")
  echo $(($(ticks "$postmaster" $(pgrep -P "$postmaster")) + $(sed 's/.*) //' \
    "/proc/$postmaster/stat" | awk '{print $14 + $15}')))
}
micros() { awk -v t="$1" -v n="$2" -v hz="$hz" 'BEGIN {printf "%.0f", t * 1e6 / hz / n}'; }
bench_cluster() {
  pg_start "$1/pg"
  uri="$MONITOR_TEST_PG_URI dbname=bench"
  psql -q "$MONITOR_TEST_PG_URI" -c 'CREATE DATABASE bench'
  psql -q "$uri" -f db/schema.sql
  scripts/make-dev-certs "$1/tls" >/dev/null
  tls=(--ca="$1/tls/ca.crt" --cert="$1/tls/client.crt" --key="$1/tls/client.key"
    --server_name=localhost)
}

# bench_await_serving NAME OUT: waits up to 10 s for OUT, the output of the program NAME, to say it
# is serving; otherwise shows OUT and ends the run.
bench_await_serving() {
  local _
  for _ in $(seq 200); do
    grep -qi 'serving' "$2" && return 0
    sleep 0.05
  done
  echo "$1 did not start:" >&2
  cat "$2" >&2
  exit 1
}
