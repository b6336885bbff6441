#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Two emulated boards joined through the fault-injecting byte proxy.

Starts link_proxy (its two loopback ports), then the board program twice
under QEMU, each with its UART0 on one of the proxy's ports, and checks
that both end with success, that the proxy really damaged the line, and
that the links saw the damage. Every process it starts is stopped when it
ends, whatever happens.

  run_boards.py --launcher RUN_ON_BOARD --program ELF --proxy LINK_PROXY
                [--frames N] [--timeout S] [PROXY OPTIONS...]
"""
import argparse
import os
import re
import signal
import subprocess
import sys


def start(command, **kwargs):
    # A process group of its own, so that the launcher's QEMU goes with it.
    return subprocess.Popen(command, start_new_session=True, text=True, **kwargs)


def stop(process):
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--proxy", required=True)
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--timeout", type=int, default=100)
    options, proxy_options = parser.parse_known_args()

    processes = []
    try:
        proxy = start([options.proxy, "--timeout", str(options.timeout)] + proxy_options,
                      stdout=subprocess.PIPE)
        processes.append(proxy)
        ports = proxy.stdout.readline().split()
        if len(ports) != 3 or ports[0] != "ports":
            print("link_proxy did not say its ports", file=sys.stderr)
            return 1
        boards = []
        for side in (0, 1):
            board = start([options.launcher, "--serial", "tcp:127.0.0.1:" + ports[1 + side], options.program,
                           str(side), str(options.frames)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            processes.append(board)
            boards.append(board)
        outputs = []
        for board in boards:
            output, _ = board.communicate(timeout=options.timeout + 10)
            outputs.append(output)
        proxy_output, _ = proxy.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        print("the boards did not finish in time", file=sys.stderr)
        return 1
    finally:
        for process in processes:
            stop(process)

    failed = False
    for side, (board, output) in enumerate(zip(boards, outputs)):
        print("== board %d (exit status %d)\n%s" % (side, board.returncode, output), end="")
        if board.returncode != 0 or "every frame once, in order, unchanged" not in output:
            failed = True
    print("== proxy\n" + proxy_output, end="")
    # The line was damaged both ways, and the links saw it.
    damage = [sum(int(n) for n in re.findall(r"(\d+) (?:dropped|flipped|repeated|inserted|lost)", line))
              for line in proxy_output.splitlines() if line.startswith("from ")]
    bad = [int(n) for n in re.findall(r"bad frames (\d+)", "".join(outputs))]
    if len(damage) != 2 or min(damage) == 0 or len(bad) != 2 or sum(bad) == 0:
        print("the proxy damaged nothing, or the links saw no damage", file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
