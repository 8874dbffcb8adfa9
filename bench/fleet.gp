# Draws what bench/fleet.sh writes: ack p50 and p99, connect-all time and memory per connection
# against the number of agents, monitor-server and the bare gRPC server side by side. Called as
#   gnuplot -e "data='fleet.dat'; out='fleet.svg'" bench/fleet.gp
# The data file has one line per fleet size: agents, then for each figure (p50 ms, p99 ms,
# connect all s, KiB per connection) the server's value and the bare server's.
set terminal svg size 1100,720 dynamic font "sans,13" background "white"
set output out
set multiplot layout 2,2 title "A fleet of agents, one connection each, 1,000 reports/s in all"
set key top left
set grid
set xlabel "agents"
set style data linespoints
set title "ack latency p50, ms"
plot data using 1:2 title "monitor-server" lw 2 pt 7, data using 1:3 title "bare gRPC server" lw 2 pt 5
set title "ack latency p99, ms"
plot data using 1:4 title "monitor-server" lw 2 pt 7, data using 1:5 title "bare gRPC server" lw 2 pt 5
set title "connect all agents, s"
plot data using 1:6 title "monitor-server" lw 2 pt 7, data using 1:7 title "bare gRPC server" lw 2 pt 5
set title "memory per connection, KiB"
set yrange [0:*]
plot data using 1:8 title "monitor-server" lw 2 pt 7, data using 1:9 title "bare gRPC server" lw 2 pt 5
unset multiplot
