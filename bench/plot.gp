# The picture of a bench run, four panels: latency by percentile of requests and of events
# against their raw round trips, on each placement; the scaling of requests with threads; and
# every row that has an aim, as its ratio measured against that aim.
#   gnuplot -e "dir='RUN_FOLDER'; cpus='LIST'" bench/plot.gp     writes RUN_FOLDER/bench.png
# Percentiles run on a scale of nines (-log10(1 - q)), so that p99 and p99.9 get as much room
# as the median. The aims are drawn: 1.3 times the raw round trip on the latency panels (the
# aim of the medians), 0.9 times raw sockets' scaling, and 1 on the panel of aims. Every key
# sits below its panel, off the data.

set terminal pngcairo size 1500,1200 font "sans,11"
set output dir . "/bench.png"
set multiplot layout 2,2 title "bench run on CPUs " . cpus
set grid
set key below maxrows 3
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
         with lines dt 2 lw 2 lc rgb colour(tag) title "raw round trip" . where(tag), \
       for [tag in "1cpu 2cpu"] f(tag, what . "-raw") using 1:($2 * 1.3) \
         with lines dt 3 lw 1 lc rgb colour(tag) title "aim: 1.3 × raw" . where(tag)
}

set title "requests per second from k threads, relative to one thread (CPUs shared)"
unset logscale y
set xrange [0.5:8.5]
set xtics (1, 2, 4, 8)
set xlabel "threads"
set ylabel "throughput / one thread's"
set yrange [0:*]
plot dir . "/scaling.dat" using 1:2 with linespoints lw 2 pt 7 title "nSetCamera", \
     "" using 1:3 with linespoints lw 2 pt 5 dt 2 title "raw sockets", \
     "" using ($1 == 8 ? $1 : NaN):($3 * 0.9) with points pt 9 ps 2.5 lc rgb "#404040" \
        title "aim at 8 threads: at least 0.9 × raw sockets' scaling"

# aims.dat (bench/run writes it from the table): row, ratio, low, high of its 95% range, all
# as fractions of the aim's bound (1 meets it exactly; below 1 is within it), 0 for ok, 1 for
# unsure, 2 for MISSED, 3 for a row that does not apply on these CPUs; then its label.
set title "each row with an aim: its ratio against the aim (1 is the aim; lower is better)"
unset xlabel
set ylabel "ratio / aim"
stats dir . "/aims.dat" using 1 nooutput
set xrange [0.4:STATS_max + 0.6]
set yrange [0:*]
set xtics rotate by 30 right font ",9"
set bmargin 11
set style fill solid 0.6
set boxwidth 0.6
verdict(v) = v == 0 ? 0x2e8b57 : v == 1 ? 0xd0a000 : v == 2 ? 0xc02020 : 0x909090
plot dir . "/aims.dat" using 1:2:(verdict($5)):xticlabels(6) with boxes lc rgb variable notitle, \
     "" using 1:2:3:4 with yerrorbars lc rgb "#303030" pt 0 title "95% range", \
     1 with lines lw 2 dt 2 lc rgb "#202020" title "aim", \
     NaN with boxes lc rgb "#2e8b57" title "ok", \
     NaN with boxes lc rgb "#d0a000" title "unsure", \
     NaN with boxes lc rgb "#c02020" title "MISSED", \
     NaN with boxes lc rgb "#909090" title "does not apply here"

unset multiplot
