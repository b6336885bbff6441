# SPDX-License-Identifier: MIT
# bench/target/run's chart of the main operations' exact instruction counts,
# one bar per core and level, from a table it writes: a header line
# ("operation" and the runs' names), then one line per operation with its
# name in double quotes and a count per run.
#
#   gnuplot -e "data='costs.dat'; runs=6; output='costs.svg'" bench/target/cost_plot.gp
set terminal svg size 1000,440 dynamic font "sans,12" background "white"
set termoption noenhanced
set output output
set title "Instructions per operation on Cortex-M (QEMU -icount, exact)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key outside right top vertical font ",11"
set xtics nomirror font ",11"
set xlabel "send and floor with 1, 2 or 4 handlers; create in an empty table; add to an empty port; remove and clear of 4"
set grid ytics
set yrange [0:*]
set ylabel "instructions"
# Each run its own colour; a run with an earlier one's figures says so in
# its name (bench/target/run).
colours = "#1f77b4 #d62728 #2ca02c #ff7f0e #9467bd #8c564b #e377c2 #17becf #bcbd22 #7f7f7f"
plot for [i=2:runs+1] data using i:xtic(1) lc rgb word(colours, i - 1) title columnheader(i)
