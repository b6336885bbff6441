#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The cost guard: exact instruction counts against the committed budget,
and the exact tables of the generated pages against the same measurement.

  costs.py measure-host  --out FILE --send-driver P --bind-driver P --post-driver P
  costs.py measure-board --out FILE --launcher RUN --target-bench P --post-bench P
                         [--bind-bench P] --post-object O --router-object O --nm NM --size SIZE --objdump OBJDUMP
  costs.py check  --core CORE --results FILE --budget FILE [--compiler VERSION] [--page KIND=FILE]...
  costs.py update-budget --core CORE --results FILE --budget FILE

measure-host counts on x86-64 with callgrind: the send and bind drivers
run N and 2N times and the difference of the two totals over N is one
send (as bench/run and bench/bind/run count), and the post driver's
operations are the inclusive cost of each one's function over its calls,
less that of an empty function. measure-board runs the target programs
under QEMU with -icount (each prints its exact counts) and reads the
sizes from the objects. Both write "operation<TAB>value" lines.

check fails on a count 3 or more instructions over its budget (naming the
operation, the budget and the count), on any count below its budget
("lower the budget", so that a saving is written down in the same commit),
on a budget row that nothing measured, and on a page whose exact figure
differs from the measurement. With --compiler, a budget written for another
compiler version skips the comparison with the budget (exit 77), saying
so; the pages are for that compiler too.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

OVER_BY = 3  # instructions over the budget that fail
SKIP = 77
HANDLERS = [1, 2, 4]
BIND_MECHANISMS = [
    ("plain", "plain handler"),
    ("bound_first", "quorvel_bind"),
    ("bound_last", "quorvel_bind_last"),
    ("cpp_lambda", "port.bind(lambda)"),
    ("cpp_member", "port.bind(object, &T::member)"),
    ("cpp_member_template", "port.bind<&T::member>(object)"),
    ("std_function", "std::function loop"),
]


def handlers_name(count):
    return f"{count} handler" + ("s" if count > 1 else "")


# ---- Measuring -------------------------------------------------------------------


def callgrind_total(command):
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
                         capture_output=True, text=True)
    match = re.search(r"Collected : (\d+)", run.stderr)
    if run.returncode != 0 or not match:
        sys.exit(f"costs: {' '.join(command)} failed under callgrind:\n{run.stdout}{run.stderr}")
    return int(match.group(1))


def per_run(command, runs):
    """Instructions of one run: the totals for N and 2N runs, their difference over N."""
    once = callgrind_total(command + [str(runs)])
    twice = callgrind_total(command + [str(2 * runs)])
    return (twice - once) / runs


def post_operations(driver):
    """The post driver's operations: inclusive cost per call less an empty function's."""
    out = os.path.abspath(driver) + ".callgrind"
    run = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", driver],
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"costs: {driver} failed under callgrind:\n{run.stdout}{run.stderr}")
    calls = {}
    names = {}
    for line in run.stdout.splitlines():
        fields = line.split("\t")
        if fields[0] == "calls":
            calls[fields[1]] = int(fields[3])
            names[fields[1]] = fields[2]
    annotate = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                              capture_output=True, text=True, check=True).stdout
    inclusive = {}
    for line in annotate.splitlines():
        match = re.match(r"^\s*([\d,]+) .*:(cost_\w+) \[", line)
        if match:
            inclusive[match.group(2)] = int(match.group(1).replace(",", ""))
    os.remove(out)
    empty = inclusive["cost_nothing"] / calls["cost_nothing"]
    figures = {}
    for symbol, name in names.items():
        if symbol == "cost_nothing":
            continue
        figures[name] = inclusive.get(symbol, 0) / calls[symbol] - empty
    return figures


HOOK = "post-ready hook: what it adds to a post"


def hook_cost(with_hook, without_hook):
    """A post of the router as it is less a post of one built without the hook's call."""
    return with_hook["post, 16 bytes"] - without_hook["post, 16 bytes"]


def measure_host(args):
    jobs = []
    for count in HANDLERS:
        jobs.append((f"send, {handlers_name(count)}", [args.send_driver, "quorvel", str(count)], args.sends))
        jobs.append((f"port<channel::sensor>::send, {handlers_name(count)}",
                     [args.send_driver, "quorvel_cpp", str(count)], args.sends))
        jobs.append((f"floor, {handlers_name(count)}", [args.send_driver, "floor", str(count)], args.sends))
        for mechanism, label in BIND_MECHANISMS:
            jobs.append((f"{label}, {handlers_name(count)}", [args.bind_driver, mechanism, str(count)], args.sends))
    jobs.append(("create + delete, lowest port free", [args.send_driver, "port_create_delete", "0"], args.sends))
    jobs.append(("create + delete, 63 ports in use", [args.send_driver, "port_create_delete", "63"], args.sends))
    figures = {}
    workers = max(1, min(4, os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        post = pool.submit(post_operations, args.post_driver)
        without_hook = pool.submit(post_operations, args.post_driver_without_hook)
        results = {name: pool.submit(per_run, command, runs) for name, command, runs in jobs}
        for name, future in results.items():
            figures[name] = future.result()
        figures.update(post.result())
        figures[HOOK] = hook_cost(figures, without_hook.result())
    if args.cxx:
        for level in ("-O2", "-Os"):
            figures.update(host_router_size(args.cxx, args.router_source, level, os.path.dirname(args.out)))
    write_results(args.out, figures)


def host_router_size(cxx, source, level, folder):
    """The router's object alone, as bench/run sizes it: Berkeley totals and .text."""
    obj = os.path.join(folder, f"quorvel{level}.o")
    subprocess.run([cxx, "-std=c++17", level, "-DNDEBUG", "-c", source, "-o", obj], check=True)
    line = subprocess.run(["size", obj], capture_output=True, text=True, check=True).stdout.splitlines()[1]
    text, data, bss = (int(field) for field in line.split()[:3])
    sections = subprocess.run(["size", "-A", obj], capture_output=True, text=True, check=True).stdout
    text_section = next(int(line.split()[1]) for line in sections.splitlines() if line.startswith(".text "))
    os.remove(obj)
    return {f"router object {level}: {name}": value
            for name, value in (("text", text), (".text", text_section), ("data", data), ("bss", bss))}


def board_program(launcher, program):
    run = subprocess.run([launcher, "--icount", program], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"costs: {program} failed on the board:\n{run.stdout}{run.stderr}")
    return run.stdout


def measure_board(args):
    args.post_object = pick_object(args.post_object, "quorvel_post.cpp")
    args.router_object = pick_object(args.router_object, "quorvel.cpp")
    figures = {}
    for line in board_program(args.launcher, args.target_bench).splitlines():
        fields = line.split("\t")
        if fields[0] == "op":
            figures[fields[1]] = int(fields[2])
            figures["stack: " + fields[1]] = int(fields[3])
    without_hook = {}
    for program, into in ((args.post_bench, figures), (args.post_bench_without_hook, without_hook)):
        for line in board_program(args.launcher, program).splitlines():
            fields = line.split("\t")
            if fields[0] == "op":
                into[fields[1]] = int(fields[2])
    figures[HOOK] = hook_cost(figures, without_hook)
    if args.bind_bench:
        labels = dict(BIND_MECHANISMS)
        for line in board_program(args.launcher, args.bind_bench).splitlines():
            fields = line.split()
            if fields and fields[0] == "send" and fields[1] in labels:
                figures[f"{labels[fields[1]]}, {handlers_name(int(fields[2]))}"] = int(fields[3])
    # The queue's longest masked section, as the interrupt test finds it.
    coverage = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "target", "post",
                            "check_coverage.py")
    linked = set(subprocess.run([args.nm, args.post_bench], capture_output=True, text=True, check=True).stdout.split())
    functions = []
    for line in subprocess.run([args.nm, "--defined-only", args.post_object], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "tT" and fields[2] in linked:
            functions.append(fields[2])
    masked = subprocess.run([sys.executable, coverage, "--objdump", args.objdump, "--program", args.post_bench,
                             "--masked-only"] + functions, capture_output=True, text=True, check=True).stdout
    figures["longest section with interrupts masked (instructions)"] = max(
        int(line.split("\t")[1]) for line in masked.splitlines())
    text, data, bss = object_size(args.size, args.post_object)
    figures["queue unit: static RAM (data + bss, bytes)"] = data + bss
    figures["queue unit: code and constants (text, bytes)"] = text
    text, data, bss = object_size(args.size, args.router_object)
    figures["router object: text"] = text
    figures["router object: data"] = data
    figures["router object: bss"] = bss
    write_results(args.out, figures)


def pick_object(paths, source):
    """The object of one source among a target's objects, as CMake lists them."""
    for path in re.split(r"[;\s]+", paths):
        if os.path.basename(path).startswith(source + "."):
            return path
    sys.exit(f"costs: no object of {source} in {paths}")


def object_size(size, path):
    line = subprocess.run([size, path], capture_output=True, text=True, check=True).stdout.splitlines()[1]
    text, data, bss = (int(field) for field in line.split()[:3])
    return text, data, bss


def write_results(path, figures):
    with open(path, "w", encoding="utf-8") as out:
        for name, value in figures.items():
            out.write(f"{name}\t{value:g}\n")


def read_results(path):
    figures = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            name, value = line.rstrip("\n").split("\t")
            figures[name] = float(value)
    return figures


# ---- The budget --------------------------------------------------------------------

BUDGET_ROW = re.compile(r"^\| (?P<core>[\w-]+) \| (?P<operation>.+?) \| (?P<budget>\d+) \|$")


def read_budget(path):
    rows = []
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            match = BUDGET_ROW.match(line.rstrip("\n"))
            if match and match.group("core") != "core":
                rows.append((match.group("core"), match.group("operation"), int(match.group("budget"))))
    return rows


def budget_compiler(path, core):
    """The compiler version the budget of a core was written for (its header line)."""
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            match = re.match(r"^- (?P<core>[\w-]+): .*?(?P<version>\d+\.\d+\.\d+)", line)
            if match and match.group("core") == core:
                return match.group("version")
    return None


def check_budget(core, figures, budget_path, failures):
    for row_core, operation, budget in read_budget(budget_path):
        if row_core != core:
            continue
        if operation not in figures:
            failures.append(f"{core} {operation}: in the budget but not measured")
            continue
        count = figures[operation]
        if count != int(count):
            failures.append(f"{core} {operation}: {count:g} instructions, not a whole number (the measurement is not exact)")
        elif count >= budget + OVER_BY:
            failures.append(f"{core} {operation}: {count:g} instructions, budget {budget} ({count - budget:g} over)")
        elif count < budget:
            failures.append(f"{core} {operation}: {count:g} instructions, budget {budget}: "
                            f"lower the budget to {count:g} ({budget_path})")


def update_budget(args):
    figures = read_results(args.results)
    lines = open(args.budget, encoding="utf-8").read().splitlines()
    out = []
    for line in lines:
        match = BUDGET_ROW.match(line)
        if match and match.group("core") == args.core and match.group("operation") in figures:
            line = f"| {args.core} | {match.group('operation')} | {figures[match.group('operation')]:g} |"
        out.append(line)
    open(args.budget, "w", encoding="utf-8").write("\n".join(out) + "\n")
    return 0


# ---- The pages -----------------------------------------------------------------------


def tables(path, with_headings=False):
    """Every Markdown table of a page: a list of (header cells, rows of cells),
    or of (heading above it, header cells, rows of cells)."""
    found = []
    header = None
    rows = []
    heading = ""
    for line in open(path, encoding="utf-8").read().splitlines() + [""]:
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        if line.startswith("|"):
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if header is None:
                header = cells
            elif not all(re.fullmatch(r":?-+:?", cell) for cell in cells):
                rows.append(cells)
        elif header is not None:
            found.append((heading, header, rows) if with_headings else (header, rows))
            header, rows = None, []
    return found


def compare(page, name, cell, figure, failures):
    try:
        shown = float(cell)
    except ValueError:
        failures.append(f"{page}: {name}: the page says '{cell}', measured {figure:g}")
        return
    if shown != figure:
        failures.append(f"{page}: {name}: the page says {cell}, measured {figure:g}")


def check_host_page(page, figures, failures):
    """performance-O2.md (bench/run --opt -O2): the instruction columns."""
    labels = {"floor (indirect calls)": "floor", "quorvel_send_sensor": "send",
              "port<channel::sensor>::send": "port<channel::sensor>::send"}
    management = {"port create + delete (lowest port free)": "create + delete, lowest port free",
                  "port create + delete (63 ports in use)": "create + delete, 63 ports in use"}
    checked = 0
    for header, rows in tables(page):
        if header[:2] == ["mechanism", "handlers"] and "instr/send" in header:
            column = header.index("instr/send")
            for row in rows:
                if row[0] in labels:
                    name = f"{labels[row[0]]}, {handlers_name(int(row[1]))}"
                    compare(page, name, row[column], figures[name], failures)
                    checked += 1
        elif header[0] == "management operation" and "instructions" in header:
            for row in rows:
                if row[0] in management:
                    compare(page, management[row[0]], row[header.index("instructions")], figures[management[row[0]]],
                            failures)
                    checked += 1
        elif header[:2] == ["flags", "text"]:
            for row in rows:
                for part in ("text", ".text", "data", "bss"):
                    name = f"router object {row[0]}: {part}"
                    if name in figures:
                        compare(page, name, row[header.index(part)], figures[name], failures)
                        checked += 1
        elif header[:3] == ["post + dispatch", "post queue", "floor"]:
            for row in rows:
                size = row[0].split()[0]
                for column, name in ((1, f"post + dispatch, {size} bytes"), (2, f"floor: post + dispatch, {size} bytes")):
                    compare(page, name, row[column], figures.get(name, float("nan")), failures)
                    checked += 1
        elif header[0] == "post queue operation":
            for row in rows:
                compare(page, row[0], row[1], figures.get(row[0], float("nan")), failures)
                checked += 1
    return checked


def check_bind_page(page, figures, failures, section):
    """bind-performance.md: the table of one machine."""
    labels = {
        "plain handler (the counter is a global)": "plain handler",
        "`quorvel_bind()`: context first": "quorvel_bind",
        "`quorvel_bind_last()`: context last": "quorvel_bind_last",
        "`port::bind([counter](...) { ++*counter; })`": "port.bind(lambda)",
        "`port::bind(object, &type::member)`": "port.bind(object, &T::member)",
        "`port::bind<&type::member>(object)`": "port.bind<&T::member>(object)",
        "`std::function` loop (no router)": "std::function loop",
    }
    text = open(page, encoding="utf-8").read()
    match = re.search(r"^## " + re.escape(section) + r": instructions per send\n(.*?)(?=^## |\Z)", text,
                      re.MULTILINE | re.DOTALL)
    if not match:
        failures.append(f"{page}: no section '{section}: instructions per send'")
        return 0
    checked = 0
    part = page + ".section"
    with open(part, "w", encoding="utf-8") as out:
        out.write(match.group(1))
    for header, rows in tables(part)[:1]:
        for row in rows:
            if row[0] not in labels:
                continue
            for index, count in enumerate(HANDLERS):
                name = f"{labels[row[0]]}, {handlers_name(count)}"
                compare(page, f"{section} {name}", row[1 + index], figures[name], failures)
                checked += 1
    os.remove(part)
    return checked


def check_board_page(page, figures, failures, column):
    """target-performance.md: the column of one core and level."""
    checked = 0
    for heading, header, rows in tables(page, with_headings=True):
        if header[0] == "operation" and column in header:
            index = header.index(column)
            stack = "stack" in heading.lower()
            for row in rows:
                name = ("stack: " if stack else "") + row[0]
                if name not in figures:
                    continue
                compare(page, f"{column} {name}", row[index], figures[name], failures)
                checked += 1
        elif header[:2] == ["core", "level"] and "text" in header:
            core, level = column.split("-")
            for row in rows:
                if row[0] == "cortex-" + core and row[1] == "-" + level:
                    for part in ("text", "data", "bss"):
                        compare(page, f"{column} router object: {part}", row[header.index(part)],
                                figures[f"router object: {part}"], failures)
                        checked += 1
    return checked


def check(args):
    failures = []
    figures = read_results(args.results)
    skipped = None
    wanted = budget_compiler(args.budget, args.core)
    if args.compiler and wanted and args.compiler != wanted:
        skipped = (f"the budget of {args.core} is for version {wanted} of the compiler, this build's is "
                   f"{args.compiler}: not compared (CI builds with Debian 12's)")
    else:
        check_budget(args.core, figures, args.budget, failures)
        for entry in args.page:
            kind, path = entry.split("=", 1)
            if kind == "host":
                checked = check_host_page(path, figures, failures)
            elif kind.startswith("bind:"):
                checked = check_bind_page(path, figures, failures, kind[len("bind:"):])
            elif kind.startswith("board:"):
                checked = check_board_page(path, figures, failures, kind[len("board:"):])
            else:
                sys.exit(f"costs: unknown page kind {kind}")
            if checked == 0:
                failures.append(f"{path}: no figure of {args.core} found to compare ({kind})")
    for name, value in figures.items():
        print(f"{args.core}\t{name}\t{value:g}")
    if skipped:
        print("cost guard skipped: " + skipped)
        return SKIP
    for failure in failures:
        print("FAIL: " + failure)
    print(f"cost {args.core}: " + ("FAILED" if failures else "every count within its budget, every page up to date"))
    return 1 if failures else 0


def post_table(args):
    """The post queue's table of a bench/run page, beside the floor."""
    figures = post_operations(args.post_driver)
    figures[HOOK] = hook_cost(figures, post_operations(args.post_driver_without_hook))
    print()
    print("## The post queue's instructions")
    print()
    print("Instructions of each operation from the caller's view, counted by callgrind: the inclusive cost of a")
    print("function that makes the one call, less that of an empty function (bench/post_operations.h). Each starts")
    print("from the same queue state, with no padding; the frame goes to one handler. The floor is a minimal")
    print("lock-free ring in front of the router (bench/post_floor.h): fixed slots, a compare-and-swap, a copy, a")
    print("commit flag, and quorvel_send_sensor() for each frame; it keeps no counters, takes one channel and has")
    print("no busy test. A post includes its call of the post-ready hook; what that call adds is a post of the")
    print("library less a post of one built without it (bench/cost/without_post_ready_hook.h).")
    print()
    print("| post queue operation | instructions |")
    print("| --- | ---: |")
    for name, value in figures.items():
        print(f"| {name} | {value:g} |")
    print()
    print("| post + dispatch | post queue | floor | over the floor | ratio |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for size in (4, 16, 64):
        queue = figures[f"post + dispatch, {size} bytes"]
        floor = figures[f"floor: post + dispatch, {size} bytes"]
        print(f"| {size} bytes | {queue:g} | {floor:g} | {queue - floor:+g} | {queue / floor:.2f} |")
    return 0


def add_host_options(parser, required):
    for option in ("send-driver", "bind-driver", "post-driver", "post-driver-without-hook"):
        parser.add_argument("--" + option, required=required)
    parser.add_argument("--sends", type=int, default=20000)
    parser.add_argument("--cxx", help="the host compiler, to size the router's object at -O2 and -Os")
    parser.add_argument("--router-source")


def add_board_options(parser, required):
    for option in ("launcher", "target-bench", "post-bench", "post-bench-without-hook", "post-object", "router-object",
                   "nm", "size", "objdump"):
        parser.add_argument("--" + option, required=required)
    parser.add_argument("--bind-bench")


def add_check_options(parser):
    parser.add_argument("--core", required=True)
    parser.add_argument("--budget", required=True)
    parser.add_argument("--compiler")
    parser.add_argument("--page", action="append", default=[])


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    host = commands.add_parser("measure-host")
    host.add_argument("--out", required=True)
    add_host_options(host, True)
    board = commands.add_parser("measure-board")
    board.add_argument("--out", required=True)
    add_board_options(board, True)
    checking = commands.add_parser("check")
    checking.add_argument("--results", required=True)
    add_check_options(checking)
    testing = commands.add_parser("test", help="measure (host or board options), then check")
    testing.add_argument("--out", required=True)
    add_host_options(testing, False)
    add_board_options(testing, False)
    add_check_options(testing)
    posting = commands.add_parser("post-table", help="the post queue's tables of a bench/run page")
    posting.add_argument("--post-driver", required=True)
    posting.add_argument("--post-driver-without-hook", required=True)
    updating = commands.add_parser("update-budget")
    for option in ("core", "results", "budget"):
        updating.add_argument("--" + option, required=True)
    args = parser.parse_args()
    if args.command == "measure-host":
        measure_host(args)
    elif args.command == "measure-board":
        measure_board(args)
    elif args.command == "check":
        return check(args)
    elif args.command == "test":
        if args.send_driver:
            measure_host(args)
        else:
            measure_board(args)
        args.results = args.out
        return check(args)
    elif args.command == "post-table":
        return post_table(args)
    else:
        return update_budget(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
