# SPDX-License-Identifier: MIT
# bench/run's chart of a send's cost against the number of handlers, from
# the blocks format_results.py --plot-data writes: instructions per send
# (callgrind) on the left, CPU time per send on the right, both on a log
# scale so that the peers a hundred times dearer fit beside the floor.
#
#   gnuplot -e "data='send.dat'; blocks=7; output='send.svg'; heading='-O3, g++ 12'" bench/send_plot.gp
#
# blocks: how many mechanisms the data hold.
set terminal svg size 1000,520 dynamic font "sans,12" background "white"
set termoption noenhanced
set output output
set multiplot layout 1,2 title "quorvel send against its peers, ".heading
set key outside bottom center horizontal maxcols 2 font ",11" spacing 1.1
set xlabel "handlers"
set xtics ("1" 1, "2" 2, "4" 4)
set xrange [0.8:4.2]
set grid xtics ytics mytics
set logscale y
# Each series its own colour and marker; a series whose counts equal an
# earlier one's says so in its legend entry (the data's first title).
colours = "#1f77b4 #d62728 #2ca02c #ff7f0e #9467bd #8c564b #e377c2 #17becf #7f7f7f"
markers = "7 5 9 11 13 4 6 8 10"
set title "instructions per send (callgrind)"
plot for [i=0:blocks-1] data index i using 1:3 with linespoints lw 2 lc rgb word(colours, i + 1) \
    pt (word(markers, i + 1) + 0) ps 1.0 title columnheader(1)
set title "CPU time per send, ns (median)"
plot for [i=0:blocks-1] data index i using 1:2 with linespoints lw 2 lc rgb word(colours, i + 1) \
    pt (word(markers, i + 1) + 0) ps 1.0 title columnheader(2)
unset multiplot
