#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The bridge across a simulated network (netsim.py), with numbered QoS 1 streams.

  network_test.py SCENARIO --node P --relay P --peer P --mosquitto P --header P --work-dir D
                  [--node-for-dead-link]

Every stream: quorvel_network_peer, in the broker's namespace, sends node N
numbered frames on X/N-src/sensor/0; node N, in a namespace of its own
behind a link with delay, forwards them as X/N/sensor/0; the peer collects
them and the test checks every number.

Scenarios, each a ctest test:
  fleet      a broker and 12 nodes: half of them (keepalive 5 s) cut off
             for 3x the keepalive, three (keepalive 30 s) for 10 s, three
             left alone
  window     the relay across a 50 +- 10 ms link: the window's throughput
  cleanup    a run killed with SIGKILL leaves nothing behind
  dead-link-said     each loss logged once, with its cause, within 1.5x
                     the keepalive, and each reconnect once
  window-800         --max-in-flight 200: 800 frames/s on a 100 ms round trip
  idle-exit-backlog  --idle-exit waits for a backlog behind a slow link
  backlog-keeps-session  a backlog that would take longer than the
                     keepalive to drain keeps the session connection

Exit status 0 passed, 1 failed, 77 skipped (the reason on standard output).
Where QUORVEL_NETWORK_TESTS_REQUIRED is 1 (CI), a machine that cannot build
the network fails the test instead of skipping it.
"""

import argparse
import collections
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netsim  # noqa: E402

SKIP = 77
BROKER_PORT = 1883
PREFIX = "fleet"
KEEPALIVE_S = 5  # the library's minimum
# The backoff's upper bound, the library's default
# (QUORVEL_MQTT_DEFAULT_RECONNECT_MAX_MS), read from the header.
LINK_DELAY_MS = 50
LINK_JITTER_MS = 10
ROUND_TRIP_S = 2 * LINK_DELAY_MS / 1000

# The bridge's log lines (docs/bridge.md, "Connection failures").
SESSION_UP = re.compile(r"^quorvel_mqtt: connected to \S+ as '[^']*'$")
PUBLISHER_UP = re.compile(r"^quorvel_mqtt: connected to \S+ as '[^']*' for publishing$")
SESSION_LOST = re.compile(r"^quorvel_mqtt: connection to \S+ lost \((.+)\); reconnecting$")
PUBLISHER_LOST = re.compile(r"^quorvel_mqtt: connection to \S+ \(publishing connection\) lost \((.+)\); reconnecting$")
SUMMARY = re.compile(r"^forwarded (\d+), rejected (\d+), dropped (\d+)$")


class Failure(Exception):
    pass


class Checks:
    """Assertions that go on after a failure, so that one run shows every fault."""

    def __init__(self):
        self.failed = []

    def expect(self, condition, text):
        if not condition:
            self.failed.append(text)
            print(f"FAILED: {text}")
        return condition

    def done(self):
        if self.failed:
            raise Failure(f"{len(self.failed)} check(s) failed")


def header_value(header, name):
    with open(header, encoding="utf-8") as text:
        match = re.search(rf"#define {name} (\d+)", text.read())
    if not match:
        raise Failure(f"{name} not found in {header}")
    return int(match.group(1))


class Stream:
    """What the peer saw of one node's stream."""

    def __init__(self):
        self.sent = 0
        self.acked = 0
        self.owed = 0  # burst frames the peer has not sent yet
        self.arrivals = []  # (seconds, sequence)

    def counts(self):
        return collections.Counter(sequence for _, sequence in self.arrivals)

    def missing(self):
        counts = self.counts()
        return [sequence for sequence in range(self.acked) if counts[sequence] == 0]

    def duplicates(self):
        return sum(count - 1 for count in self.counts().values())

    def most_deliveries(self):
        return max(self.counts().values(), default=0)

    def first_arrival_after(self, moment):
        return min((at for at, _ in self.arrivals if at > moment), default=None)

    def arrivals_between(self, start, end):
        return sum(1 for at, _ in self.arrivals if start < at < end)

    def longest_gap(self, start, end):
        moments = [start] + sorted(at for at, _ in self.arrivals if start < at < end) + [end]
        return max(later - earlier for earlier, later in zip(moments, moments[1:]))


class Setup:
    """A network, its broker and the peer; nodes added with add_node()."""

    def __init__(self, args, broker_inflight):
        self.args = args
        self.work_dir = args.work_dir
        self.network = netsim.Network(self.work_dir)
        self.nodes = {}  # name -> (host, process)
        self.broker = self._start_broker(broker_inflight)
        self.peer = None

    def _start_broker(self, inflight):
        config = os.path.join(self.work_dir, "mosquitto.conf")
        with open(config, "w", encoding="utf-8") as out:
            out.write(f"listener {BROKER_PORT}\nallow_anonymous true\n"
                      f"persistence true\npersistence_location {self.work_dir}/\n"
                      # As root, mosquitto would switch to user "mosquitto".
                      "user root\n"
                      f"max_inflight_messages {inflight}\nmax_queued_messages 100000\nset_tcp_nodelay true\n"
                      f"log_dest file {self.work_dir}/mosquitto.log\nlog_type all\n")
        for stale in ("mosquitto.db", "mosquitto.log"):
            if os.path.exists(os.path.join(self.work_dir, stale)):
                os.remove(os.path.join(self.work_dir, stale))
        broker = self.network.broker_host.spawn([self.args.mosquitto, "-c", config], "mosquitto")
        if not self.network.reachable(self.network.broker_host, BROKER_PORT):
            raise Failure("the broker does not accept connections")
        return broker

    def add_node(self, name, program_args, delay_ms=LINK_DELAY_MS, jitter_ms=LINK_JITTER_MS):
        host = self.network.add_node(name, delay_ms, jitter_ms)
        self.nodes[name] = (host, None, program_args)
        return host

    def start(self, window=1000):
        """The peer, then every node; waits until each node is connected for publishing."""
        self.peer = self.network.broker_host.spawn(
            [self.args.peer, "--host", "127.0.0.1", "--port", str(BROKER_PORT), "--prefix", PREFIX, "--nodes",
             ",".join(self.nodes), "--window", str(window)], "peer")
        if self.peer.wait_for(r"^ready$", 10, "out") is None:
            raise Failure(f"the peer did not get ready: {self.peer.errors()}")
        for name in self.nodes:
            self.spawn_node(name)
        for name in self.nodes:
            self.wait_connected(name)
        # Its subscription is made before its publishing connection is
        # opened; its SUBACK may come a round trip later.
        time.sleep(1)

    def spawn_node(self, name, program_args=None):
        """Node `name`'s program (again), forwarding from `name`-src as `name`."""
        host, _, default_args = self.nodes[name]
        program_args = program_args or default_args
        argv = [*program_args[:1], "--host", netsim.BROKER_ADDRESS, "--port", str(BROKER_PORT), "--prefix",
                PREFIX, "--from", f"{name}-src", "--to", name, *program_args[1:]]
        self.nodes[name] = (host, host.spawn(argv, name), default_args)
        return self.nodes[name][1]

    def wait_connected(self, name):
        process = self.process(name)
        if process.wait_for("for publishing", 20, "err") is None:
            raise Failure(f"node {name} did not connect: {process.errors()}")

    def process(self, name):
        return self.nodes[name][1]

    def host(self, name):
        return self.nodes[name][0]

    def report(self):
        path = os.path.join(self.work_dir, "peer-report.txt")
        started = time.monotonic()
        self.peer.send(f"report {path}")
        if self.peer.wait_for(r"^reported$", 10, "out", after=started) is None:
            raise Failure("the peer wrote no report")
        # The line is cleared for the next report.
        with self.peer._lock:
            self.peer.lines = [line for line in self.peer.lines if line[2] != "reported"]
        streams = collections.defaultdict(Stream)
        with open(path, encoding="utf-8") as text:
            for line in text:
                words = line.split()
                if words[0] == "node":
                    streams[words[1]].sent = int(words[3])
                    streams[words[1]].acked = int(words[5])
                    streams[words[1]].owed = int(words[7])
                elif words[0] == "arrival":
                    streams[words[1]].arrivals.append((float(words[2]) / 1000, int(words[3])))
        return streams

    def wait_complete(self, timeout):
        """Until every frame of the bursts is sent and acknowledged and has arrived (or the timeout); the
        streams. The peer's rate must be 0."""
        deadline = time.monotonic() + timeout
        while True:
            streams = self.report()
            if all(stream.owed == 0 and stream.acked == stream.sent and not stream.missing()
                   for stream in streams.values()) or \
                    time.monotonic() >= deadline:
                return streams
            time.sleep(1)

    def stop_node(self, name):
        """SIGTERM; the exit status and the summary's three numbers (or None)."""
        process = self.process(name)
        status = process.stop(15)
        lines = [text for _, _, text in process.snapshot("out")]
        match = SUMMARY.match(lines[-1]) if lines else None
        return status, tuple(int(value) for value in match.groups()) if match else None

    def close(self):
        if self.peer is not None:
            self.peer.process.stdin.close()
        self.network.close()


def log_events(process, pattern):
    return [(at, text) for at, _, text in process.snapshot("err") if pattern.match(text)]


def check_stream(checks, name, stream, bound_per_break, session_breaks, publisher_breaks):
    """Nothing lost; duplicates within the in-flight windows of the breaks."""
    missing = stream.missing()
    checks.expect(stream.acked > 0, f"{name}: the broker acknowledged none of its frames")
    checks.expect(not missing, f"{name}: {len(missing)} of {stream.acked} frames never arrived (first {missing[:5]})")
    allowed = bound_per_break["publisher"] * publisher_breaks + bound_per_break["session"] * session_breaks
    checks.expect(stream.duplicates() <= allowed,
                  f"{name}: {stream.duplicates()} duplicates, more than the {allowed} that "
                  f"{publisher_breaks} break(s) of the publishing connection and {session_breaks} of the "
                  "session connection can resend")
    checks.expect(stream.most_deliveries() <= 1 + session_breaks + publisher_breaks,
                  f"{name}: a frame arrived {stream.most_deliveries()} times after "
                  f"{session_breaks + publisher_breaks} break(s)")


# ---- Scenarios --------------------------------------------------------------------


def node_breaks(process):
    """The node's log lines: (session up, publishing up, session lost, publishing lost)."""
    return tuple(log_events(process, pattern) for pattern in (SESSION_UP, PUBLISHER_UP, SESSION_LOST, PUBLISHER_LOST))


def scenario_fleet(args):
    """12 nodes at 20 frames/s: 0-5 (keepalive 5 s) cut off for 3x the keepalive, 6-8 (keepalive 30 s) for
    10 s, 9-11 left alone."""
    checks = Checks()
    rate = 20
    reconnect_max_s = header_value(args.header, "QUORVEL_MQTT_DEFAULT_RECONNECT_MAX_MS") / 1000
    default_keepalive_s = header_value(args.header, "QUORVEL_MQTT_DEFAULT_KEEPALIVE_S")
    # group: nodes, keepalive, partition (s). The long partition outlasts
    # the broker's 1.5x the keepalive: the broker drops those sessions. The
    # short one stays within the keepalive: no connection breaks.
    groups = {"long": (range(0, 6), KEEPALIVE_S, 3 * KEEPALIVE_S),
              "short": (range(6, 9), default_keepalive_s, 10),
              "control": (range(9, 12), KEEPALIVE_S, 0)}
    group_of = {f"n{index}": group for group, (members, _, _) in groups.items() for index in members}
    in_flight = header_value(args.header, "QUORVEL_MQTT_MAX_IN_FLIGHT")
    broker_inflight = 20
    print(f"links {LINK_DELAY_MS} +- {LINK_JITTER_MS} ms each way; nodes: "
          f"{os.path.basename(node_program(args, KEEPALIVE_S)[0])}")
    setup = Setup(args, broker_inflight)
    try:
        for name, group in group_of.items():
            setup.add_node(name, node_program(args, groups[group][1]))
        setup.start()
        setup.peer.send(f"rate {rate}")
        time.sleep(3)
        cut = time.monotonic()
        for name, group in group_of.items():
            if groups[group][2]:
                setup.host(name).partition()
        heal = {}
        for group in sorted((group for group in groups if groups[group][2]), key=lambda group: groups[group][2]):
            time.sleep(max(0.0, cut + groups[group][2] - time.monotonic()))
            for name in (name for name, of in group_of.items() if of == group):
                setup.host(name).heal()
                heal[name] = time.monotonic()
        # The long partition's bound on reconnecting, and a little more.
        time.sleep(KEEPALIVE_S + reconnect_max_s + 2)
        setup.peer.send("rate 0")
        end = time.monotonic()
        streams = setup.wait_complete(30)
        summaries = {name: setup.stop_node(name) for name in setup.nodes}
    finally:
        setup.close()

    print(f"{'node':5} {'group':8} {'frames':>6} {'lost':>5} {'dups':>5} {'reconnects':>11} "
          f"{'said lost after the cut':>24} {'delivering again after the heal':>32}")
    for name, group in group_of.items():
        _, keepalive_s, cut_s = groups[group]
        stream, process = streams[name], setup.process(name)
        session_up, publisher_up, session_lost, publisher_lost = node_breaks(process)
        session_breaks, publisher_breaks = len(session_up) - 1, len(publisher_up) - 1
        said = " / ".join(f"{lost[0][0] - cut:.1f} s" if lost else "-" for lost in (session_lost, publisher_lost))
        first_after = stream.first_arrival_after(heal[name]) if name in heal else None
        resumed = first_after - heal[name] if first_after is not None else None
        print(f"{name:5} {group:8} {stream.acked:6} {len(stream.missing()):5} {stream.duplicates():5} "
              f"{session_breaks:5} / {publisher_breaks:1} {said:>24} "
              f"{(f'{resumed:.1f} s' if resumed is not None else '-'):>32}")
        check_stream(checks, name, stream, {"publisher": in_flight, "session": broker_inflight}, session_breaks,
                     publisher_breaks)
        status, summary = summaries[name]
        checks.expect(status == 0 and summary is not None and summary[1:] == (0, 0),
                      f"{name}: exit status {status}, summary {summary}, not 'rejected 0, dropped 0'")
        # Every loss is said before the connection is made again.
        checks.expect(len(session_lost) == session_breaks and len(publisher_lost) == publisher_breaks,
                      f"{name}: {session_breaks} + {publisher_breaks} reconnects but {len(session_lost)} + "
                      f"{len(publisher_lost)} 'lost' lines (session + publishing)")
        if group == "control":
            checks.expect(session_breaks == 0 and publisher_breaks == 0 and stream.duplicates() == 0,
                          f"{name} (not cut off): {session_breaks} + {publisher_breaks} reconnects, "
                          f"{stream.duplicates()} duplicates")
            gap = stream.longest_gap(cut, end)
            checks.expect(gap < 2.0, f"{name} (not cut off): no frame for {gap:.1f} s while the others were cut")
            continue
        # The partition is real: nothing comes through it.
        leaked = stream.arrivals_between(cut + 1.0, heal[name])
        checks.expect(leaked == 0, f"{name}: {leaked} frames arrived through the partition")
        bound_s = keepalive_s + reconnect_max_s
        checks.expect(resumed is not None and resumed <= bound_s,
                      f"{name}: delivering again {resumed} s after the heal, not within the keepalive and the "
                      f"backoff's bound ({bound_s:.0f} s)")
        late = [round(at - heal[name], 1) for at, _ in session_up + publisher_up if at - heal[name] > bound_s]
        checks.expect(not late, f"{name}: reconnected {late} s after the heal, later than {bound_s:.0f} s")
        if group == "long":
            # The broker dropped the sessions: the node must have noticed
            # both of its connections' loss.
            checks.expect(session_breaks >= 1 and publisher_breaks >= 1,
                          f"{name}: cut off for {cut_s} s but reconnected {session_breaks} (session) and "
                          f"{publisher_breaks} (publishing) times")
        else:
            # Within the keepalive TCP carries the connections over the gap.
            checks.expect(session_breaks == 0 and publisher_breaks == 0 and stream.duplicates() == 0,
                          f"{name}: cut off for {cut_s} s, within its keepalive of {keepalive_s} s, but "
                          f"{session_breaks} + {publisher_breaks} reconnects and {stream.duplicates()} duplicates")
    checks.done()


def scenario_window(args):
    """The relay across 50 +- 10 ms each way: the throughput its window allows."""
    checks = Checks()
    in_flight = header_value(args.header, "QUORVEL_MQTT_MAX_IN_FLIGHT")
    frames = 1500
    rate, total = measure_window(args, [args.relay], frames, checks)
    bound = in_flight / (ROUND_TRIP_S - 2 * LINK_JITTER_MS / 1000)
    print(f"window {in_flight}, round trip {ROUND_TRIP_S * 1000:.0f} +- {2 * LINK_JITTER_MS} ms: "
          f"{rate:.0f} frames/s ({in_flight / ROUND_TRIP_S:.0f} = the window per mean round trip)")
    # The window is what limits: never more than it allows on the shortest
    # round trip, and at least half of it per mean round trip.
    checks.expect(rate <= bound, f"{rate:.0f} frames/s is more than {in_flight} frames per shortest round trip")
    checks.expect(rate >= 0.5 * in_flight / ROUND_TRIP_S,
                  f"{rate:.0f} frames/s is less than half of {in_flight} frames per round trip")
    checks.done()


def measure_window(args, relay_argv, frames, checks):
    """A relay on one link; `frames` sent at once; the frames/s from the first arrival to the last."""
    # The broker's own window to the relay far above the relay's.
    setup = Setup(args, 1000)
    try:
        setup.add_node("r0", relay_argv)
        setup.start()
        setup.peer.send("burst r0 20")
        streams = setup.wait_complete(20)
        checks.expect(not streams["r0"].missing(), "the first 20 frames did not arrive")
        setup.peer.send(f"burst r0 {frames}")
        streams = setup.wait_complete(120)
        summary = setup.stop_node("r0")
    finally:
        setup.close()
    stream = streams["r0"]
    burst = sorted(at for at, sequence in stream.arrivals if sequence >= 20)
    check_stream(checks, "r0", stream, {"publisher": 0, "session": 0}, 0, 0)
    checks.expect(summary == (0, (20 + frames, 0, 0)),
                  f"relay: exit status and summary {summary}, not 0 and 'forwarded {20 + frames}, rejected 0, "
                  "dropped 0'")
    if len(burst) < 2:
        raise Failure(f"{len(burst)} of {frames} frames arrived")
    return (len(burst) - 1) / (burst[-1] - burst[0]), len(burst)


def scenario_dead_link_said(args):
    """Relays with --keepalive 5 cut off for 3x the keepalive: each connection's loss said once, in time."""
    checks = Checks()
    cut_s = 3 * KEEPALIVE_S
    reconnect_max_s = header_value(args.header, "QUORVEL_MQTT_DEFAULT_RECONNECT_MAX_MS") / 1000
    program = [args.relay, "--keepalive", str(KEEPALIVE_S)] if not args.node_for_dead_link else \
        [args.node, "--keepalive", str(KEEPALIVE_S)]
    setup = Setup(args, 20)
    try:
        for index in range(2):
            setup.add_node(f"n{index}", program)
        setup.start()
        setup.peer.send("rate 20")
        time.sleep(2)
        cut = time.monotonic()
        for name in setup.nodes:
            setup.host(name).partition()
        time.sleep(cut_s)
        heal = time.monotonic()
        for name in setup.nodes:
            setup.host(name).heal()
        time.sleep(KEEPALIVE_S + reconnect_max_s + 2)
        setup.peer.send("rate 0")
        streams = setup.wait_complete(30)
        summaries = {name: setup.stop_node(name) for name in setup.nodes}
    finally:
        setup.close()
    in_flight = header_value(args.header, "QUORVEL_MQTT_MAX_IN_FLIGHT")
    for name in setup.nodes:
        process = setup.process(name)
        session_up, publisher_up, _, _ = node_breaks(process)
        check_stream(checks, name, streams[name], {"publisher": in_flight, "session": 20}, len(session_up) - 1,
                     len(publisher_up) - 1)
        checks.expect(summaries[name][0] == 0, f"{name}: exit status {summaries[name][0]}")
        for kind, lost_pattern, up_pattern in (("session", SESSION_LOST, SESSION_UP),
                                               ("publishing", PUBLISHER_LOST, PUBLISHER_UP)):
            lost = [(at - cut, text) for at, text in log_events(process, lost_pattern) if at > cut]
            up = [at - heal for at, text in log_events(process, up_pattern) if at > cut]
            print(f"{name} {kind} connection: said lost {[f'{at:.1f} s' for at, _ in lost]} after the cut, "
                  f"up again {[f'{at:.1f} s' for at in up]} after the heal")
            checks.expect(len(lost) == 1, f"{name}: the {kind} connection said lost {len(lost)} times, not once")
            checks.expect(all(at <= 1.5 * KEEPALIVE_S and lost_pattern.match(text).group(1) for at, text in lost),
                          f"{name}: the {kind} connection said lost {[round(at, 1) for at, _ in lost]} s after the "
                          f"cut, not within 1.5x the keepalive ({1.5 * KEEPALIVE_S} s)")
            checks.expect(len(up) == 1 and 0 < up[0] <= KEEPALIVE_S + reconnect_max_s,
                          f"{name}: the {kind} connection up again {up} s after the heal, not once within "
                          f"{KEEPALIVE_S + reconnect_max_s:.0f} s")
    checks.done()


def scenario_window_800(args):
    """--max-in-flight 200 across a 100 ms round trip: at least 800 frames/s, nothing lost."""
    checks = Checks()
    rate, _ = measure_window(args, [args.relay, "--max-in-flight", "200"], 8000, checks)
    print(f"--max-in-flight 200, round trip {ROUND_TRIP_S * 1000:.0f} ms: {rate:.0f} frames/s")
    checks.expect(rate >= 800, f"{rate:.0f} frames/s, less than 800")
    checks.done()


def scenario_idle_exit_backlog(args):
    """A relay with --idle-exit 1 started on a backlog of 3000 frames behind a slow link: it exits only once
    all are forwarded."""
    checks = Checks()
    frames, idle_s, max_queue = 3000, 1, 400
    setup = Setup(args, 1000)
    try:
        # A first run makes the relay's session and subscription; the
        # backlog waits for it at the broker.
        setup.add_node("r0", [args.relay, "--max-queue", str(max_queue)])
        setup.start()
        setup.stop_node("r0")
        setup.peer.send(f"burst r0 {frames}")
        deadline = time.monotonic() + 30
        while setup.report()["r0"].acked < frames and time.monotonic() < deadline:
            time.sleep(0.2)
        # Its queue takes about 2 s to drain at the window's rate: twice the
        # idle time, while its flow control reads nothing more.
        relay = setup.spawn_node("r0", [args.relay, "--idle-exit", str(idle_s), "--max-queue", str(max_queue)])
        try:
            relay.process.wait(120)
        except subprocess.TimeoutExpired:
            pass
        exited = time.monotonic()
        streams = setup.wait_complete(10)
        summary = setup.stop_node("r0")
    finally:
        setup.close()
    stream = streams["r0"]
    last = max((at for at, _ in stream.arrivals), default=exited)
    print(f"relay exit status and summary {summary}, {len(stream.counts())} of {frames} frames arrived, "
          f"exit {exited - last:.1f} s after the last")
    checks.expect(summary == (0, (frames, 0, 0)),
                  f"relay: {summary}, not exit status 0 with 'forwarded {frames}, rejected 0, dropped 0'")
    check_stream(checks, "r0", stream, {"publisher": 0, "session": 0}, 0, 0)
    checks.expect(exited - last >= idle_s - 0.2,
                  f"the relay exited {exited - last:.1f} s after the last frame arrived, sooner than its "
                  f"--idle-exit of {idle_s} s")
    checks.done()


def scenario_backlog_keeps_session(args):
    """A node with a keepalive of 5 s draining a backlog across a 200 ms round trip: its session connection
    stays up (nothing resent), and every frame arrives once."""
    checks = Checks()
    frames = 1500
    setup = Setup(args, 1000)
    try:
        # 20 frames per 200 ms: the full queue (1024 frames) takes 10 s to
        # drain, twice the keepalive.
        setup.add_node("n0", node_program(args, KEEPALIVE_S), 100, 0)
        setup.start()
        setup.peer.send(f"burst n0 {frames}")
        streams = setup.wait_complete(60)
        summary = setup.stop_node("n0")
    finally:
        setup.close()
    session_up, publisher_up, session_lost, _ = node_breaks(setup.process("n0"))
    stream = streams["n0"]
    causes = collections.Counter(SESSION_LOST.match(text).group(1) for _, text in session_lost)
    print(f"{len(stream.counts())} of {frames} frames, {stream.duplicates()} duplicates, session connection lost "
          f"{len(session_lost)} times ({dict(causes)})")
    checks.expect(len(session_up) == 1 and len(publisher_up) == 1,
                  f"{len(session_up) - 1} + {len(publisher_up) - 1} reconnects (session + publishing) while the "
                  "broker and the link were up")
    check_stream(checks, "n0", stream, {"publisher": 0, "session": 0}, 0, 0)
    checks.expect(summary == (0, (frames, 0, 0)), f"node: {summary}, not 'forwarded {frames}, rejected 0, dropped 0'")
    checks.done()


def scenario_cleanup(args):
    """A run killed with SIGKILL: its watchdog removes everything; a run without one, the next run."""
    checks = Checks()
    holder = subprocess.Popen([sys.executable, netsim.__file__, "hold", "2", os.path.join(args.work_dir, "hold")],
                              stdout=subprocess.PIPE, text=True)
    tag = holder.stdout.readline().strip()
    if not netsim.TAG_PATTERN.match(tag):
        holder.kill()
        raise Failure(f"the holding run printed '{tag}'")
    namespaces = [name for name in netsim.list_namespaces() if name.startswith(tag + "-")]
    pids = [int(pid) for name in namespaces
            for pid in netsim.run(["ip", "netns", "pids", name]).stdout.split()]
    checks.expect(len(namespaces) == 3 and len(pids) >= 5,
                  f"the run holds {namespaces} and processes {pids}, not 3 namespaces and 5 processes")
    holder.kill()
    holder.wait()
    # A process sent SIGKILL is gone only once the kernel has ended it, which
    # may come after its namespace is deleted: wait for both.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and (any(name.startswith(tag + "-") for name in netsim.list_namespaces()) or
                                           os.path.exists(os.path.join(netsim.STATE_DIR, tag)) or
                                           any(process_alive(pid) for pid in pids)):
        time.sleep(0.1)
    left = [name for name in netsim.list_namespaces() if name.startswith(tag + "-")]
    checks.expect(not left, f"5 s after SIGKILL, namespaces {left} are left")
    alive = [pid for pid in pids if process_alive(pid)]
    checks.expect(not alive, f"5 s after SIGKILL, processes {alive} of the run are left")
    checks.expect(not os.path.exists(os.path.join(netsim.STATE_DIR, tag)) and
                  not os.path.exists(os.path.join(netsim.STATE_DIR, f"{tag}.lock")),
                  f"5 s after SIGKILL, {netsim.STATE_DIR}/{tag} or its lock is left")
    # Leftovers of a run whose watchdog died too: a namespace with a
    # process in it, no lock. The next run removes them.
    stale = "qn000000-n0"
    netsim.run(["ip", "netns", "add", stale])
    sleeper = subprocess.Popen(["ip", "netns", "exec", stale, "sleep", "60"])
    time.sleep(0.2)
    with netsim.Network(os.path.join(args.work_dir, "next")) as network:
        checks.expect(stale not in netsim.list_namespaces(), f"a new run left the stale namespace {stale}")
        checks.expect(network.tag != "qn000000", "a new run took the stale run's tag")
    sleeper.wait(5)
    checks.expect(sleeper.returncode is not None, "the stale run's process survived")
    netsim.run(["ip", "netns", "delete", stale], check=False)
    checks.done()


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def node_program(args, keepalive_s):
    """A fleet node: the relay with its keepalive."""
    return [args.relay, "--keepalive", str(keepalive_s)]


SCENARIOS = {
    "fleet": scenario_fleet,
    "window": scenario_window,
    "cleanup": scenario_cleanup,
    "dead-link-said": scenario_dead_link_said,
    "window-800": scenario_window_800,
    "backlog-keeps-session": scenario_backlog_keeps_session,
    "idle-exit-backlog": scenario_idle_exit_backlog,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    for program in ("node", "relay", "peer", "mosquitto", "header", "work-dir"):
        parser.add_argument(f"--{program}", required=True)
    parser.add_argument("--node-for-dead-link", action="store_true",
                        help="dead-link-said on the node program (the library's keepalive) instead of the relay")
    args = parser.parse_args()
    function = SCENARIOS[args.scenario]
    cannot = netsim.why_not_runnable()
    if cannot:
        if os.environ.get("QUORVEL_NETWORK_TESTS_REQUIRED") == "1":
            print(f"network.{args.scenario}: cannot run here, and QUORVEL_NETWORK_TESTS_REQUIRED is 1: {cannot}")
            return 1
        print(f"network.{args.scenario}: skipped: {cannot}")
        return SKIP
    os.makedirs(args.work_dir, exist_ok=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # through the cleanups
    started = time.monotonic()
    try:
        function(args)
    except Failure as failure:
        print(f"network.{args.scenario}: FAILED after {time.monotonic() - started:.0f} s: {failure}")
        return 1
    print(f"network.{args.scenario}: passed in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
