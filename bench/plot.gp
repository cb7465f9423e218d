# The picture of a bench run: latency by percentile of requests and of events against their
# raw round trips, on each placement, and the scaling of requests with threads.
#   gnuplot -e "dir='RUN_FOLDER'; cpus='LIST'" bench/plot.gp     writes RUN_FOLDER/bench.png
# Percentiles run on a scale of nines (-log10(1 - q)), so that p99 and p99.9 get as much room
# as the median.

set terminal pngcairo size 1500,1000 font "sans,11"
set output dir . "/bench.png"
set multiplot layout 2,2 title "bench run on CPUs " . cpus
set grid
set key top left
set xtics ("p0" 0, "p90" 1, "p99" 2, "p99.9" 3, "p99.99" 4)
set xrange [0:4.7]
set logscale y
set yrange [5:*]
set ylabel "latency (µs)"

f(tag, name) = dir . "/" . tag . "-" . name . ".dat"
colour(tag) = tag eq "1cpu" ? "#8b00c0" : "#d07000"
where(tag) = tag eq "1cpu" ? ", 1 CPU" : ", 2 CPUs"

do for [what in "request event"] {
  set title (what eq "request" ? "nSetCamera from Java and back" : "event to postEventFromNative and back")
  plot for [tag in "1cpu 2cpu"] f(tag, what) using 1:2 \
         with lines lw 2 lc rgb colour(tag) title what . where(tag), \
       for [tag in "1cpu 2cpu"] f(tag, what . "-raw") using 1:2 \
         with lines dt 2 lw 2 lc rgb colour(tag) title "raw round trip" . where(tag)
}

set title "requests per second from k threads, relative to one thread (CPUs shared)"
unset logscale y
set xrange [0.5:8.5]
set xtics (1, 2, 4, 8)
set xlabel "threads"
set ylabel "throughput / one thread's"
set yrange [0:*]
plot dir . "/scaling.dat" using 1:2 with linespoints lw 2 pt 7 title "nSetCamera", \
     "" using 1:3 with linespoints lw 2 pt 5 dt 2 title "raw sockets"

unset multiplot
