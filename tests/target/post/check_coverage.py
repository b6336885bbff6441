#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Interrupt coverage of the post queue's functions on a board.

Runs the interrupt test program (post_interrupts.cpp) under QEMU with
-icount, then reads each named function's instructions from the ELF
(objdump) and checks that an interrupt landed before every one of them,
except those that run with interrupts masked (after a `cpsid i`, up to and
including the `msr PRIMASK` that ends the section), where none may land.
Prints, per function, its instructions, the interrupted ones and the
longest masked section in instructions.

  check_coverage.py --launcher RUN --objdump OBJDUMP --program ELF
                    [--unit OBJECT --nm NM [--skip REGEX]] FUNCTION...
  check_coverage.py --objdump OBJDUMP --program ELF --masked-only FUNCTION...

The FUNCTIONs are the queue's public ones that the program checks by
address (quorvel_post_sensor, quorvel_post_control, quorvel_dispatch, in
that order); --unit adds every other function of the queue's object that
the program holds (the paths kept out of line), except those matching
--skip (the status channel's, which only the highest priority posts on, so
that nothing interrupts it).

--masked-only prints only the longest masked section of each function (for
the benchmark's report), without running anything.
"""
import argparse
import re
import subprocess
import sys

INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
TARGET = re.compile(r"(?:^|, )([0-9a-f]+) <")
CONDITIONS = "eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le"
CONDITIONAL_BRANCH = re.compile(r"^b(" + CONDITIONS + r")(\.[nw])?$")
BRANCH = re.compile(r"^b(\.[nw])?$")


def disassemble(objdump, program, function):
    """The function's instructions: a list of (address, mnemonic, operands)."""
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", "--disassemble=" + function, program],
                          check=True, capture_output=True, text=True).stdout
    instructions = []
    inside = False
    for line in text.splitlines():
        if re.match(r"^[0-9a-f]+ <" + re.escape(function) + r">:$", line):
            inside = True
            continue
        if not inside:
            continue
        if not line.strip():
            if instructions:
                break
            continue
        match = INSTRUCTION.match(line)
        if not match:
            continue
        mnemonic = match.group(2)
        if mnemonic.startswith("."):  # literal pool words
            continue
        instructions.append((int(match.group(1), 16), mnemonic, match.group(3)))
    if not instructions:
        sys.exit(f"check_coverage: no instructions for {function} in {program}")
    return instructions


def instruction_bytes(objdump, program, function):
    """Size of the function's last instruction (2 or 4 bytes), from its encoding."""
    text = subprocess.run([objdump, "-d", "--disassemble=" + function, program],
                          check=True, capture_output=True, text=True).stdout
    last = [line for line in text.splitlines() if INSTRUCTION.match(line) and "\t." not in line][-1]
    encoding = last.split("\t")[1].split()
    return 2 * len(encoding) if all(len(part) == 4 for part in encoding) else 2


def successors(instructions, index):
    """Addresses that may run after instruction `index`, within the function."""
    address, mnemonic, operands = instructions[index]
    following = [instructions[index + 1][0]] if index + 1 < len(instructions) else []
    target_match = TARGET.search(operands)
    target = [int(target_match.group(1), 16)] if target_match else []
    inside = [a for a in target if instructions[0][0] <= a <= instructions[-1][0]]
    if BRANCH.match(mnemonic):
        return inside
    if CONDITIONAL_BRANCH.match(mnemonic) or mnemonic in ("cbz", "cbnz"):
        return inside + following
    if mnemonic in ("bl", "blx") and inside:
        return inside  # a long jump within the function (Thumb-1), not a call
    if mnemonic in ("bx",) or ("pc" in operands and (mnemonic.startswith("pop") or mnemonic.startswith("ldm"))):
        return []
    return following


def reachable(instructions):
    """The addresses that control can reach from the entry (alignment padding cannot)."""
    by_address = {a: i for i, (a, _, _) in enumerate(instructions)}
    seen = set()
    todo = [instructions[0][0]]
    while todo:
        address = todo.pop()
        if address in seen or address not in by_address:
            continue
        seen.add(address)
        todo.extend(successors(instructions, by_address[address]))
    return seen


def masked(instructions):
    """The addresses that run with interrupts masked, and the longest run."""
    by_address = {a: i for i, (a, _, _) in enumerate(instructions)}
    runs_masked = set()
    longest = 0

    def ends_section(i):
        return instructions[i][1] == "msr" and "primask" in instructions[i][2].lower()

    def longest_from(i, depth):
        # Depth-first over the section, which has no loop (checked by depth).
        if depth > len(instructions):
            sys.exit("check_coverage: a loop in a masked section")
        runs_masked.add(instructions[i][0])
        if ends_section(i):
            return 1
        best = 0
        for nxt in successors(instructions, i):
            best = max(best, longest_from(by_address[nxt], depth + 1))
        return 1 + best

    for i, (_, mnemonic, operands) in enumerate(instructions):
        if mnemonic == "cpsid" and operands.strip() == "i":
            for nxt in successors(instructions, i):
                longest = max(longest, longest_from(by_address[nxt], 0))
    return runs_masked, longest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher")
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--masked-only", action="store_true")
    parser.add_argument("--unit")
    parser.add_argument("--nm")
    parser.add_argument("--skip")
    parser.add_argument("functions", nargs="+")
    args = parser.parse_args()

    if args.masked_only:
        for function in args.functions:
            _, longest = masked(disassemble(args.objdump, args.program, function))
            print(f"{function}\t{longest}")
        return 0

    functions = list(args.functions)
    if args.unit:
        # The router variant's objects, as CMake lists them: the queue's alone.
        unit = next(path for path in re.split(r"[;\s]+", args.unit) if "quorvel_post.cpp" in path)
        defined = subprocess.run([args.nm, "--defined-only", unit], check=True, capture_output=True, text=True).stdout
        linked = set(subprocess.run([args.nm, args.program], check=True, capture_output=True, text=True).stdout.split())
        for line in defined.splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[1] in "tTW" and fields[2] in linked and fields[2] not in functions:
                if not (args.skip and re.search(args.skip, fields[2])):
                    functions.append(fields[2])
    listings = {function: disassemble(args.objdump, args.program, function) for function in functions}

    def end_of(function):
        last_address = listings[function][-1][0]
        return last_address + instruction_bytes(args.objdump, args.program, function)

    ranges = []
    for function in args.functions:
        ranges += [f"{listings[function][0][0]:x}", f"{end_of(function):x}"]
    unit_start = None
    if len(functions) > len(args.functions):
        # One range over every tracked function: the unit's code lies together.
        unit_start = min(listings[function][0][0] for function in functions)
        ranges += [f"{unit_start:x}", f"{max(end_of(function) for function in functions):x}"]
    run = subprocess.run([args.launcher, "--icount", args.program] + ranges, capture_output=True, text=True)
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    if run.returncode != 0 or "post under interrupts: OK" not in run.stdout:
        print(f"check_coverage: the program failed (exit status {run.returncode})")
        return 1

    failed = False
    unit_seen = set()
    if unit_start is not None:
        match = re.search(r"^interrupted unit:(.*)$", run.stdout, re.MULTILINE)
        unit_seen = {unit_start + int(offset, 16) for offset in (match.group(1).split() if match else [])}
    for function in functions:
        instructions = listings[function]
        start = instructions[0][0]
        if function in args.functions:
            match = re.search(r"^interrupted " + re.escape(function) + r":(.*)$", run.stdout, re.MULTILINE)
            if not match:
                print(f"check_coverage: no interrupted PCs reported for {function}")
                return 1
            seen = {start + int(offset, 16) for offset in match.group(1).split()}
        else:
            seen = set(unit_seen)
        runs_masked, longest = masked(instructions)
        addresses = {a for a, _, _ in instructions}
        runnable = reachable(instructions)
        missed = sorted(runnable - runs_masked - seen)

        in_masked = sorted(seen & runs_masked)
        seen &= addresses  # PCs past the function belong to others
        print(f"{function}: {len(runnable)} instructions, interrupted before {len(seen & addresses)}, "
              f"{len(runs_masked)} masked (longest masked section {longest} instructions)")
        for address in missed:
            line = next(f"{m} {o}" for a, m, o in instructions if a == address)
            print(f"  never interrupted before {address:#x}: {line}")
        for address in in_masked:
            print(f"  interrupted inside a masked section at {address:#x}")
        failed = failed or bool(missed or in_masked)
    print("coverage: " + ("FAILED" if failed else "every instruction boundary met"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
