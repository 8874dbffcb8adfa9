# Pieces the benchmark scripts share. Source it; `hz` and the functions below are defined.
#   field SUMMARY KEY     the value of KEY=... in a monitor-load summary line
#   m VALUE...            the median of the values
#   ratio A B             A / B with two decimals
#   ticks PID...          processor time of the processes, in clock ticks
#   pg_ticks_of DIR         processor time of the cluster in DIR (the postmaster, its live children
#                         and the children it has reaped), in clock ticks
#   micros TICKS N        microseconds of processor time per item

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
