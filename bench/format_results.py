#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the raw results of bench/run into Markdown tables.

Inputs: Google Benchmark's JSON output (median aggregates), and that of the
benchmark built with link-time optimisation (its quorvel sends become the
quorvel_lto rows), the callgrind totals of the send driver (one line per
mechanism and handler count, or per create + delete case and ports in use:
"mechanism handlers total_for_N total_for_2N N"), and `size` of the router's
object file per optimisation flag ("flag text data bss text_section").
With --plot-data, also writes the send figures for bench/send_plot.gp: one
block per mechanism, its label on the first line, then "handlers ns
instructions" rows.
"""

import argparse
import json
import sys

# Display order; each mechanism's name is the middle part of "send/<name>/<n>".
SEND_MECHANISMS = [
    ("floor", "floor (indirect calls)"),
    ("quorvel", "quorvel_send_sensor"),
    ("quorvel_cpp", "port<channel::sensor>::send"),
    ("quorvel_lto", "quorvel_send_sensor, LTO"),
    ("std_function", "std::vector<std::function>"),
    ("boost_signals2", "Boost.Signals2"),
    ("sigcxx", "libsigc++ 3"),
]
HANDLER_COUNTS = [1, 2, 4]

MANAGEMENT = [
    ("manage/port_create_delete/0", "port create + delete (lowest port free)"),
    ("manage/port_create_delete/63", "port create + delete (63 ports in use)"),
    ("manage/handler_add_remove/0", "handler add + remove (empty port)"),
    ("manage/handler_add_remove/3", "handler add + remove (3 handlers present)"),
]
FAILING_SENDS = [
    ("send_fails/uninitialised", "-1", "router not initialised"),
    ("send_fails/bad_id", "-2", "port id above 63"),
    ("send_fails/free_port", "-2", "port not in use"),
    ("send_fails/wrong_channel", "-3", "port bound to another channel"),
    ("send_fails/no_handler", "-4", "port has no handler"),
]


def load_times(path):
    """Median real time in ns per benchmark name, and the run's context."""
    with open(path, encoding="utf-8") as handle:
        report = json.load(handle)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    times = {}
    errors = {}
    for run in report["benchmarks"]:
        name = run.get("run_name", run["name"])
        if run.get("error_occurred"):
            errors[name] = run.get("error_message", "error")
            continue
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        # CPU time: a repetition that lost the CPU for a moment is not charged for it.
        times[name] = run["cpu_time"] * scale[run.get("time_unit", "ns")]
    return times, errors, report.get("context", {})


def load_lto_times(path):
    """The quorvel send times of the LTO benchmark, under quorvel_lto names."""
    if not path:
        return {}, {}
    times, errors, _ = load_times(path)
    rename = lambda name: name.replace("send/quorvel/", "send/quorvel_lto/", 1)
    return ({rename(n): t for n, t in times.items() if n.startswith("send/quorvel/")},
            {rename(n): e for n, e in errors.items()})


def load_instructions(path):
    """Instructions per send, (mechanism, handlers) -> float."""
    counts = {}
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            fields = line.split()
            if len(fields) != 5 or not all(f.isdigit() for f in fields[1:]):
                continue
            mechanism, handlers, once, twice, sends = fields[0], *map(int, fields[1:])
            counts[(mechanism, handlers)] = (twice - once) / sends
    return counts


def load_sizes(path):
    sizes = []
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            fields = line.split()
            if len(fields) == 5:
                sizes.append((fields[0], *map(int, fields[1:])))
    return sizes


def table(header, rows, right_aligned):
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]

    def line(cells):
        padded = [
            str(cell).rjust(width) if right else str(cell).ljust(width)
            for cell, width, right in zip(cells, widths, right_aligned)
        ]
        return "| " + " | ".join(padded) + " |"

    rule = "|" + "|".join(("-" * (w + 1) + ":") if r else ("-" * (w + 2)) for w, r in zip(widths, right_aligned)) + "|"
    return "\n".join([line(header), rule] + [line(row) for row in rows])


def ratio(value, base):
    return f"{value / base:.2f}" if value is not None and base else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--benchmark", required=True)
    parser.add_argument("--instructions", required=True)
    parser.add_argument("--sizes", required=True)
    parser.add_argument("--benchmark-lto", default="")
    parser.add_argument("--build", default="")
    parser.add_argument("--plot-data", default="")
    parser.add_argument("--lto-summary", default="")
    args = parser.parse_args()

    times, errors, context = load_times(args.benchmark)
    lto_times, lto_errors = load_lto_times(args.benchmark_lto)
    times.update(lto_times)
    errors.update(lto_errors)
    instructions = load_instructions(args.instructions)
    sizes = load_sizes(args.sizes)

    def send_time(mechanism, handlers):
        return times.get(f"send/{mechanism}/{handlers}")

    print(f"Build: {args.build}")
    skipped = context.get("skipped_peers", "none")
    print(f"Skipped peers (not found at build time): {skipped}")
    for name, message in sorted(errors.items()):
        print(f"ERROR in {name}: {message}")
    print()

    print("Send: median CPU ns per send over all repetitions, instructions per send from callgrind")
    print("(run lengths N and 2N, difference / N); ratios are to the floor with as many handlers.")
    print()
    rows = []
    for mechanism, label in SEND_MECHANISMS:
        for handlers in HANDLER_COUNTS:
            ns = send_time(mechanism, handlers)
            if ns is None:
                continue
            count = instructions.get((mechanism, handlers))
            floor_count = instructions.get(("floor", handlers))
            rows.append(
                [
                    label,
                    handlers,
                    f"{ns:.2f}",
                    ratio(ns, send_time("floor", handlers)),
                    f"{count:.1f}" if count is not None else "-",
                    ratio(count, floor_count),
                ]
            )
    print(table(["mechanism", "handlers", "ns/send", "x floor", "instr/send", "x floor"], rows,
                [False, True, True, True, True, True]))
    print()
    if not args.benchmark_lto:
        print("No LTO rows: this compiler builds no quorvel::lto.")
        print()

    if args.plot_data:
        # A block per mechanism, headed by its two legend entries: for the
        # instructions (saying so when an earlier series has the same counts,
        # which would hide under it) and for the time.
        with open(args.plot_data, "w", encoding="utf-8") as handle:
            drawn = []
            for mechanism, label in SEND_MECHANISMS:
                points = [(n, send_time(mechanism, n), instructions.get((mechanism, n))) for n in HANDLER_COUNTS]
                if all(ns is None for _, ns, _ in points):
                    continue
                counts = [count for _, _, count in points]
                same = [other for other, other_counts in drawn if other_counts == counts and None not in counts]
                counts_label = f"{label} (the same counts as {same[0]})" if same else label
                drawn.append((label, counts))
                handle.write(f'"{counts_label}" "{label}"\n')
                for n, ns, count in points:
                    handle.write(f"{n} {ns if ns is not None else 'NaN'} {count if count is not None else 'NaN'}\n")
                handle.write("\n\n")

    def management_instructions(name):
        # "manage/port_create_delete/63" -> the driver's ("port_create_delete", 63)
        _, case, in_use = name.split("/")
        count = instructions.get((case, int(in_use)))
        return f"{count:.1f}" if count is not None else "-"

    if args.lto_summary:
        # Instructions per send of the plain and the LTO send beside the
        # floor and every peer, for docs/integration.md.
        shown = [(m, label) for m, label in SEND_MECHANISMS if m != "quorvel_cpp"
                 and any((m, n) in instructions for n in HANDLER_COUNTS)]
        rows = [[n] + [f"{instructions[(m, n)]:.0f}" if (m, n) in instructions else "-" for m, _ in shown]
                for n in HANDLER_COUNTS]
        with open(args.lto_summary, "w", encoding="utf-8") as handle:
            handle.write(table(["handlers"] + [label for _, label in shown], rows, [True] * (len(shown) + 1)))
            handle.write("\n")

    rows = [[label, f"{times[name]:.2f}", management_instructions(name)] for name, label in MANAGEMENT
            if name in times]
    print(table(["management operation", "ns", "instructions"], rows, [False, True, True]))
    print()
    # The ratio from instruction counts: times of a few nanoseconds differ
    # by more than that between runs.
    empty = instructions.get(("port_create_delete", 0))
    full = instructions.get(("port_create_delete", 63))
    if empty and full:
        print(f"Create + delete with 63 ports in use executes {full:.1f} instructions against {empty:.1f} with none "
              f"in use: {full / empty:.2f} times as many (callgrind).")
        print()

    rows = [[f"quorvel_send_sensor: {label}", code, f"{times[name]:.2f}"] for name, code, label in FAILING_SENDS
            if name in times]
    print(table(["failing send", "result", "ns"], rows, [False, True, True]))
    print()

    if sizes:
        rows = [[flag, text, text_section, data, bss, data + bss] for flag, text, data, bss, text_section in sizes]
        print("Router object file (router/quorvel.cpp alone, c++ -std=c++17 <flags> -DNDEBUG), `size` in bytes;")
        print("text counts code, read-only data and unwind tables, .text is the code alone:")
        print()
        print(table(["flags", "text", ".text", "data", "bss", "static RAM (data+bss)"], rows,
                    [False, True, True, True, True, True]))
        print()

    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
