# SPDX-License-Identifier: MIT
"""A simulated network for the bridge: namespaces, a switch, links with delay.

One network namespace per host: the broker's host holds the hub, a
vde_switch whose tap device is the host's interface; every other host has a
vde_switch of its own with its tap, joined to the hub by a wirefilter that
adds the link's delay and jitter each way (this kernel's traffic control
has no netem). A partition drops everything on a host's interface, both
ways, with nftables inside its namespace, so that packets vanish as on a
cut cable (a dropped SYN times out; nothing is refused). Addresses are
198.18.0.0/16 (the benchmarking range), inside the namespaces only: nothing
touches the host's own interfaces or routes.

Every name carries the run's tag: namespaces (qn<6 hex>-<host>), taps and
the socket folder /run/quorvel-network/<tag>/. Every process of a run lives
in one of its namespaces, so that killing what `ip netns pids` lists and
deleting the namespaces removes the whole run. A run holds an flock on
/run/quorvel-network/<tag>.lock while it lives; a watchdog outside the
test's process tree waits for that lock and removes the run once its owner
is gone, however it ended (a ctest timeout kills with SIGKILL), and every
new run first removes the runs whose owner is gone.

  python3 netsim.py cleanup    removes the runs whose owner is gone
  python3 netsim.py hold N     builds a network of N nodes, prints its tag
                               and waits (for the cleanup test)
"""

import fcntl
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

STATE_DIR = "/run/quorvel-network"
TAG_PATTERN = re.compile(r"^qn[0-9a-f]{6}$")
NAMESPACE_PATTERN = re.compile(r"^(qn[0-9a-f]{6})-[a-z0-9]+$")
BROKER_ADDRESS = "198.18.0.1"
PREFIX_LENGTH = 16
TOOLS = ("ip", "nft", "setpriv", "vde_switch", "wirefilter")


def node_address(index):
    """The address of node `index` (0 upwards): 198.18.1.1, 198.18.1.2, ..."""
    number = 256 + 1 + index
    return f"198.18.{number // 256}.{number % 256}"


def why_not_runnable():
    """Why a network cannot be built here, or None."""
    if os.geteuid() != 0:
        return "not root (network namespaces, tap devices and nftables need root)"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun (the tap devices of vde_switch need it)"
    missing = [tool for tool in TOOLS if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}")]
    if missing:
        return f"{', '.join(missing)} not found (Debian: iproute2, nftables, util-linux, vde2)"
    return None


def run(command, check=True):
    return subprocess.run(command, check=check, stdin=subprocess.DEVNULL, capture_output=True, text=True)


class Process:
    """A program in a namespace; its output lines are kept with their arrival times."""

    def __init__(self, namespace, argv, name, log_dir):
        self.name = name
        self.argv = argv
        self.lines = []  # (CLOCK_MONOTONIC seconds, "out" or "err", text)
        self._lock = threading.Lock()
        self._log = open(os.path.join(log_dir, f"{name}.log"), "w", encoding="utf-8")
        # SIGKILL when the process that started it ends (setpriv sets it
        # before the program runs; `ip netns exec` runs it in place).
        self.process = subprocess.Popen(["ip", "netns", "exec", namespace, "setpriv", "--pdeathsig", "KILL", "--",
                                         *argv], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, bufsize=1)
        self._readers = [threading.Thread(target=self._read, args=(stream, kind), daemon=True)
                         for stream, kind in ((self.process.stdout, "out"), (self.process.stderr, "err"))]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, kind):
        for text in stream:
            at = time.monotonic()
            with self._lock:
                self.lines.append((at, kind, text.rstrip("\n")))
                self._log.write(f"{at:.3f} {kind} {text}")
                self._log.flush()

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def snapshot(self, kind=None):
        with self._lock:
            return [line for line in self.lines if kind is None or line[1] == kind]

    def wait_for(self, pattern, timeout, kind=None, after=0.0):
        """The first line matching `pattern` that arrived after `after`; None after the timeout."""
        expression = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for at, line_kind, text in self.snapshot(kind):
                if at >= after and expression.search(text):
                    return at, text
            if time.monotonic() >= deadline or self.process.poll() is not None and self._done_reading():
                return None
            time.sleep(0.02)

    def _done_reading(self):
        return not any(reader.is_alive() for reader in self._readers)

    def stop(self, timeout=10.0):
        """SIGTERM, then SIGKILL after the timeout; the exit status (negative: a signal)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for reader in self._readers:
            reader.join(5)
        self._log.close()
        return self.process.returncode

    def errors(self):
        return "\n".join(text for _, kind, text in self.snapshot("err"))


class Host:
    def __init__(self, network, name, address):
        self.network = network
        self.name = name
        self.address = address
        self.namespace = f"{network.tag}-{name}"
        self.interface = f"{network.tag}{name}"[:15]
        self.wirefilter_control = None  # the management socket of its link's wirefilter

    def spawn(self, argv, name=None):
        return self.network.spawn(self, argv, name or self.name)

    def partition(self):
        """Everything on the host's interface dropped, both ways."""
        rules = (f'table netdev {self.network.tag} {{\n'
                 f'  chain cut_in {{ type filter hook ingress device "{self.interface}" priority 0; policy drop; }}\n'
                 f'  chain cut_out {{ type filter hook egress device "{self.interface}" priority 0; policy drop; }}\n'
                 f'}}\n')
        subprocess.run(["ip", "netns", "exec", self.namespace, "nft", "-f", "-"], input=rules, text=True,
                       check=True, capture_output=True)

    def heal(self):
        run(["ip", "netns", "exec", self.namespace, "nft", "delete", "table", "netdev", self.network.tag])

    def set_delay(self, delay_ms, jitter_ms=0):
        """The link's delay each way, uniform within delay ± jitter; packets keep their order."""
        self.network.wirefilter_command(self, f"delay {delay_ms}+{jitter_ms}" if jitter_ms else f"delay {delay_ms}")


def remove_run(tag):
    """Kills every process in the run's namespaces, deletes them and its sockets."""
    namespaces = [name for name in list_namespaces() if name.startswith(tag + "-")]
    for namespace in namespaces:
        pids = run(["ip", "netns", "pids", namespace], check=False).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
    for namespace in namespaces:
        run(["ip", "netns", "delete", namespace], check=False)
    shutil.rmtree(os.path.join(STATE_DIR, tag), ignore_errors=True)


def list_namespaces():
    text = run(["ip", "netns", "list"], check=False).stdout
    return [line.split()[0] for line in text.splitlines() if line.strip()]


def cleanup_dead_runs():
    """Removes every run whose owner is gone; the tags removed."""
    tags = {match.group(1) for match in map(NAMESPACE_PATTERN.match, list_namespaces()) if match}
    if os.path.isdir(STATE_DIR):
        tags |= {name for name in os.listdir(STATE_DIR) if TAG_PATTERN.match(name)}
        tags |= {name[:-5] for name in os.listdir(STATE_DIR) if name.endswith(".lock") and TAG_PATTERN.match(name[:-5])}
    removed = []
    for tag in sorted(tags):
        lock_path = os.path.join(STATE_DIR, f"{tag}.lock")
        try:
            lock = os.open(lock_path, os.O_RDWR | os.O_CLOEXEC)
        except FileNotFoundError:
            lock = None  # namespaces or sockets without a lock: left by a run that is gone
        try:
            if lock is not None:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(lock)
            continue  # its owner lives
        remove_run(tag)
        if lock is not None:
            os.remove(lock_path)
            os.close(lock)
        removed.append(tag)
    return removed


def _watch(tag):
    """The watchdog's body: waits for the owner's lock, then removes the run."""
    lock_path = os.path.join(STATE_DIR, f"{tag}.lock")
    try:
        with open(lock_path, "r", encoding="utf-8") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            remove_run(tag)
            os.remove(lock_path)
    except FileNotFoundError:
        pass  # removed by another run's cleanup


def start_watchdog(tag):
    """A process outside the caller's tree (CTest kills the tree of a test that times out)."""
    if os.fork() == 0:
        try:
            os.setsid()
            if os.fork() == 0:
                null = os.open(os.devnull, os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(null, fd)
                os.closerange(3, 1024)
                os.execv(sys.executable, [sys.executable, os.path.abspath(__file__), "watch", tag])
        finally:
            os._exit(0)
    os.wait()


class Network:
    """A run's namespaces, switch and links; close() (or leaving `with`) removes it all."""

    def __init__(self, log_dir):
        self.log_dir = log_dir
        os.makedirs(log_dir, exist_ok=True)
        os.makedirs(STATE_DIR, exist_ok=True)
        cleanup_dead_runs()
        self.tag, self._lock = self._claim_tag()
        start_watchdog(self.tag)
        self.socket_dir = os.path.join(STATE_DIR, self.tag)
        os.makedirs(self.socket_dir)
        self.processes = []
        self.hosts = []
        self.broker_host = self._add_host("broker", BROKER_ADDRESS, hub=True)

    @staticmethod
    def _claim_tag():
        """A tag no other run has, and its lock held."""
        while True:
            tag = f"qn{random.getrandbits(24):06x}"
            path = os.path.join(STATE_DIR, f"{tag}.lock")
            try:
                fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_RDWR | os.O_CLOEXEC, 0o600)
            except FileExistsError:
                continue
            fcntl.flock(fd, fcntl.LOCK_EX)
            # Another run's cleanup may have taken the new file for a dead
            # run's and removed it before the lock was held.
            try:
                same = os.stat(path).st_ino == os.fstat(fd).st_ino
            except FileNotFoundError:
                same = False
            if same and not any(name.startswith(tag + "-") for name in list_namespaces()):
                return tag, fd
            os.close(fd)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def _add_host(self, name, address, hub=False):
        host = Host(self, name, address)
        run(["ip", "netns", "add", host.namespace])
        switch = os.path.join(self.socket_dir, "hub" if hub else name)
        # A switch exits when its standard input ends: with its owner.
        self.spawn(host, ["vde_switch", "-s", switch, "-t", host.interface, "-n", "1024" if hub else "4"],
                   f"switch-{name}")
        if not self._wait_interface(host):
            raise RuntimeError(f"no tap {host.interface} in {host.namespace}")
        script = (f"ip link set lo up && ip addr add {address}/{PREFIX_LENGTH} dev {host.interface} && "
                  f"ip link set {host.interface} up")
        run(["ip", "netns", "exec", host.namespace, "sh", "-c", script])
        if not hub:
            host.wirefilter_control = os.path.join(self.socket_dir, f"{name}.wf")
            self.spawn(host, ["wirefilter", "-v", f"{switch}:{os.path.join(self.socket_dir, 'hub')}",
                              "-M", host.wirefilter_control], f"link-{name}")
            deadline = time.monotonic() + 5
            while not os.path.exists(host.wirefilter_control) and time.monotonic() < deadline:
                time.sleep(0.02)
        self.hosts.append(host)
        return host

    def _wait_interface(self, host):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if run(["ip", "netns", "exec", host.namespace, "ip", "link", "show", host.interface],
                   check=False).returncode == 0:
                return True
            time.sleep(0.02)
        return False

    def add_node(self, name, delay_ms=0, jitter_ms=0):
        host = self._add_host(name, node_address(len(self.hosts) - 1))
        if delay_ms or jitter_ms:
            host.set_delay(delay_ms, jitter_ms)
        return host

    def wirefilter_command(self, host, command):
        """One command on the wirefilter's management console; its answer must be "1000 Success"."""
        prompt = b"VDEwf$ "

        def until_prompt(control):
            text = b""
            while not text.endswith(prompt):
                chunk = control.recv(4096)
                if not chunk:
                    break
                text += chunk
            return text

        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as control:
            control.settimeout(5)
            control.connect(host.wirefilter_control)
            until_prompt(control)  # the banner
            control.sendall(command.encode() + b"\n")
            reply = until_prompt(control)
        if b"1000 Success" not in reply:
            raise RuntimeError(f"wirefilter refused '{command}': {reply.decode(errors='replace')}")

    def spawn(self, host, argv, name):
        process = Process(host.namespace, argv, name, self.log_dir)
        self.processes.append(process)
        return process

    def reachable(self, host, port, timeout=10.0):
        """Whether the broker's port accepts a TCP connection from `host` within the timeout."""
        probe = (f"import socket,sys,time\nd=time.monotonic()+{timeout}\n"
                 f"while time.monotonic()<d:\n"
                 f"  try:\n    socket.create_connection(('{BROKER_ADDRESS}',{port}),timeout=1).close();sys.exit(0)\n"
                 f"  except OSError: time.sleep(0.05)\nsys.exit(1)\n")
        return run(["ip", "netns", "exec", host.namespace, sys.executable, "-c", probe], check=False).returncode == 0

    def close(self):
        for process in reversed(self.processes):
            if process.process.poll() is None:
                process.process.kill()
        for process in self.processes:
            try:
                process.process.wait(5)
            except subprocess.TimeoutExpired:
                pass
        remove_run(self.tag)
        os.close(self._lock)  # the watchdog then finds nothing left, and removes the lock file


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "watch":
        _watch(sys.argv[2])
    elif len(sys.argv) == 2 and sys.argv[1] == "cleanup":
        for tag in cleanup_dead_runs():
            print(f"removed the leftovers of run {tag}")
    elif len(sys.argv) == 4 and sys.argv[1] == "hold":
        network = Network(sys.argv[3])
        for index in range(int(sys.argv[2])):
            network.add_node(f"n{index}", 5, 1)
        print(network.tag, flush=True)
        time.sleep(600)
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
