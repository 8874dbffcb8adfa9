# Draws the offered-load figures that bench/offered-load (and bench/run-benchmarks) writes: ack p99 and stored rows/s
# against the reports offered per second, one line per server, the bars the lowest and highest of
# the rounds. Called as
#   gnuplot -e "data='offered-load.dat'; out='offered-load.svg'; targets='bare per-report batch'" \
#     bench/offered-load.gp
# The data file has one line per offered load (0: flat out, drawn at the right end), then for each
# target in order: p99 ms (median, lowest, highest) and rows/s (median, lowest, highest).
set terminal svg size 1100,460 dynamic font "sans,13" background "white"
set output out
flat = 40000  # where flat out is drawn
x(offered) = offered > 0 ? offered : flat
name(i) = word(targets, i) eq "bare" ? "bare gRPC server (acks)" : \
          word(targets, i) eq "batch" ? "monitor-server, batch-size 1000" : \
          word(targets, i) eq "per-report" ? "monitor-server, one statement per report" : \
          "monitor-server, ".word(targets, i)
col(i, k) = 1 + 6 * (i - 1) + k  # k: 1-3 the p99, 4-6 the rows/s
set logscale xy
set xrange [350:55000]
set xtics ("500" 500, "1k" 1000, "2k" 2000, "5k" 5000, "10k" 10000, "20k" 20000, \
           "flat out" flat)
set xlabel "offered load, basis reports/s"
set grid xtics ytics mytics lc rgb "#dddddd"
set key top left box opaque
set style line 1 lc rgb "#888888" lw 2 pt 6 ps 1.1
set style line 2 lc rgb "#d62728" lw 2 pt 7 ps 1.1
set style line 3 lc rgb "#1f77b4" lw 2 pt 5 ps 1.1
set style line 4 lc rgb "#2ca02c" lw 2 pt 9 ps 1.1
set multiplot layout 1, 2

set title "ack latency p99 (lower is better)"
set ylabel "ms"
set yrange [*:*]
plot for [i = 1:words(targets)] data using (x($1)):(column(col(i, 1))):(column(col(i, 2))): \
  (column(col(i, 3))) with yerrorlines ls i title name(i)

set title "stored rows/s (higher is better)"
set ylabel "rows/s"
set yrange [100:2000000]  # room above the lines for the key
plot (x <= 20000 ? x : NaN) lc rgb "#bbbbbb" dt 2 title "offered", \
  for [i = 1:words(targets)] data using (x($1)):(column(col(i, 4))):(column(col(i, 5))): \
  (column(col(i, 6))) with yerrorlines ls i title name(i)
unset multiplot
