#!/usr/bin/env python3
"""Runs an MPI program on a cluster of nodes emulated with network namespaces.

    emulated_cluster.py --nodes N [--threads T] [--delay-ms D] PROGRAM [ARGS...]

PROGRAM (filter_mpi or levenshtein_mpi: a path, or a name on the PATH) runs
with one rank per node and T OpenMP threads per rank; its standard output and
error pass through and the script exits with its status.

Each node is a network namespace of its own with one address on the nodes'
subnet; the nodes hang off a bridge that lives in a namespace of its own, as
does the head that runs mpirun, so the machine's own network is never touched
and no traffic leaves the namespaces. mpirun starts an orted on every node the
way a cluster's launcher does, through Open MPI's rsh launcher, whose agent
here enters the node's namespace instead of logging in; a hostfile names the
nodes by address and both the out-of-band channel and the TCP transport keep
to the nodes' subnet. Each node has a temporary folder of its own (TMPDIR), as
separate machines have, for Open MPI's session files. Each node's orted and
ranks run on T cores of their own out of the cores this script may use
(shared round robin when there are not enough).

With --delay-ms D every node's link carries D ms of delay each way (vde_switch
as a hub on a tap device and wirefilter between it and a second tap on the
bridge): node to node is two links, 2 D one way, 4 D a round trip. The head's
link, which carries only mpirun's control traffic, has none.

Everything made carries the prefix wbec-PID- (namespaces, the run's folder
under the temporary directory) and is removed on exit, Ctrl-C included;
leftovers of a run that died without cleaning are removed at the next start.
Needs root (CAP_NET_ADMIN), ip(8), Open MPI's mpirun and orted, and for
--delay-ms Debian's vde-switch and vde-wirefilter (scripts/setup.sh).

Exit status: PROGRAM's; 1 when the cluster cannot be set up, 2 for a usage
error, 130 on Ctrl-C.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import wb_tools
from wb_tools import ToolError

PREFIX = "wbec-"
SUBNET = "10.250.0"  # inside the run's namespaces only; nothing routes there from outside
HEAD_ADDRESS = f"{SUBNET}.254"
MAX_NODES = 200
STALE = re.compile(re.escape(PREFIX) + r"(\d+)-")
PROG = "emulated_cluster.py"
EXAMPLE = """\
  emulated_cluster.py --nodes 3 --threads 2 build/release/distributed/filter_mpi 11 480
  emulated_cluster.py --nodes 2 --delay-ms 1 levenshtein_mpi 0 2000   # on the PATH (an install's bin/)"""


def run(command, check=True):
    """Runs a command quietly; its error output goes into the ToolError."""
    status, out, err = wb_tools.run_captured(command)
    if check and status != 0:
        raise ToolError(f"{' '.join(command)}: {err.strip() or f'exit status {status}'}")
    return subprocess.CompletedProcess(command, status, out, err)


def namespaces():
    """The names of the machine's named network namespaces."""
    listed = run(["ip", "netns", "list"], check=False).stdout
    return [line.split()[0] for line in listed.splitlines() if line.strip()]


def alive(pid):
    """True while pid is a run of this script."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"emulated_cluster" in f.read()
    except OSError:
        return False


def kill_members(ns):
    """Ends the processes inside namespace ns (all started by a run of this script)."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = [int(p) for p in run(["ip", "netns", "pids", ns], check=False).stdout.split()]
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        for _ in range(50):
            if not run(["ip", "netns", "pids", ns], check=False).stdout.split():
                return
            time.sleep(0.1)


def remove_namespace(ns):
    """Ends its processes, deletes its tap devices (which could otherwise outlive it), then the namespace."""
    kill_members(ns)
    links = run(["ip", "-n", ns, "-o", "link", "show", "type", "tun"], check=False).stdout
    for line in links.splitlines():
        name = line.split(":")[1].strip().split("@")[0]
        run(["ip", "-n", ns, "link", "del", name], check=False)
    run(["ip", "netns", "del", ns], check=False)


def remove_run(pid, names):
    """Removes every namespace and the folder of run pid."""
    # Nodes and head first: their orteds and ranks; the switch (and its vde processes) last.
    mine = [ns for ns in names if ns.startswith(f"{PREFIX}{pid}-")]
    for ns in sorted(mine, key=lambda n: n.endswith("-sw")):
        remove_namespace(ns)
    shutil.rmtree(os.path.join(tempfile.gettempdir(), f"{PREFIX}{pid}"), ignore_errors=True)


def remove_stale():
    """Removes what runs of this script that are no longer alive left behind."""
    names = namespaces()
    pids = {int(m.group(1)) for ns in names if (m := STALE.match(ns))}
    tmp = tempfile.gettempdir()
    for entry in os.listdir(tmp):
        m = re.fullmatch(re.escape(PREFIX) + r"(\d+)", entry)
        if m:
            pids.add(int(m.group(1)))
    for pid in sorted(pids):
        if pid != os.getpid() and not alive(pid):
            remove_run(pid, names)


def node_cores(nodes, threads):
    """Each node's cores, T of its own from those this process may use, round robin."""
    allowed = wb_tools.usable_cpus()
    return [[allowed[(k * threads + j) % len(allowed)] for j in range(threads)] for k in range(nodes)]


def cpu_list(cores):
    return ",".join(str(c) for c in sorted(set(cores)))


class Cluster:
    """The namespaces, links and daemons of one run; remove() undoes all of it."""

    def __init__(self, nodes, threads, delay_ms):
        self.pid = os.getpid()
        self.nodes = nodes
        self.threads = threads
        self.delay_ms = delay_ms
        self.folder = os.path.join(tempfile.gettempdir(), f"{PREFIX}{self.pid}")
        self.switch = f"{PREFIX}{self.pid}-sw"
        self.head = f"{PREFIX}{self.pid}-head"
        self.node_ns = [f"{PREFIX}{self.pid}-n{k}" for k in range(nodes)]
        self.addresses = [f"{SUBNET}.{k + 1}" for k in range(nodes)]
        self.filters = []  # wirefilter processes

    def remove(self):
        for p in self.filters:
            if p.poll() is None:
                p.kill()
            p.wait()
        remove_run(self.pid, namespaces())

    def build(self):
        os.mkdir(self.folder, 0o700)
        sw = self.switch
        for ns in [sw, self.head, *self.node_ns]:
            run(["ip", "netns", "add", ns])
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
        run(["ip", "-n", sw, "link", "add", "br0", "type", "bridge"])
        run(["ip", "-n", sw, "link", "set", "br0", "up"])
        self.attach(self.head, "hd", HEAD_ADDRESS, delayed=False)
        for k, ns in enumerate(self.node_ns):
            self.attach(ns, f"v{k}", self.addresses[k], delayed=self.delay_ms > 0, index=k)

    def attach(self, ns, port, address, delayed, index=0):
        """A veth from ns's eth0 to the switch namespace, onto the bridge directly or through a delay."""
        sw = self.switch
        # Made inside the switch namespace with its far end placed in ns at once: never in the machine's.
        run(["ip", "-n", sw, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns])
        run(["ip", "-n", ns, "addr", "add", f"{address}/24", "dev", "eth0"])
        run(["ip", "-n", ns, "link", "set", "eth0", "up"])
        if delayed:
            # port -- bridge lK -- tap aK == vde_switch hub == wirefilter -d D == tap bK -- br0
            link, tap_a, tap_b = f"l{index}", f"a{index}", f"b{index}"
            run(["ip", "-n", sw, "link", "add", link, "type", "bridge"])
            for tap in (tap_a, tap_b):
                run(["ip", "-n", sw, "tuntap", "add", "dev", tap, "mode", "tap"])
            for dev, master in ((port, link), (tap_a, link), (tap_b, "br0")):
                run(["ip", "-n", sw, "link", "set", dev, "master", master])
            for dev in (link, tap_a, tap_b, port):
                run(["ip", "-n", sw, "link", "set", dev, "up"])
            sock = os.path.join(self.folder, f"hub{index}")
            log = os.path.join(self.folder, f"hub{index}.log")
            with open(log, "w") as out:
                started = subprocess.run(
                    ["ip", "netns", "exec", sw, "vde_switch", "--daemon", "--hub", "--tap", tap_a, "--sock", sock,
                     "--pidfile", os.path.join(self.folder, f"hub{index}.pid")],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=out)
            if started.returncode != 0:
                raise ToolError(f"vde_switch on {tap_a} did not start (see {log})")
            # wirefilter reads commands from its standard input and ends at its end: a pipe held open.
            with open(os.path.join(self.folder, f"filter{index}.log"), "w") as out:
                self.filters.append(subprocess.Popen(
                    ["ip", "netns", "exec", sw, "wirefilter", "-v", f"{sock}:tap://{tap_b}",
                     "-d", f"{self.delay_ms:g}"],
                    stdin=subprocess.PIPE, stdout=out, stderr=out, start_new_session=True))
        else:
            run(["ip", "-n", sw, "link", "set", port, "master", "br0"])
            run(["ip", "-n", sw, "link", "set", port, "up"])

    def wait_reachable(self):
        """Every node answers the head (the bridge learns, the delay line runs) within a few seconds."""
        # A connection to a closed port is refused by a node that is there: a reply without a listener.
        probe = ("import socket, sys\n"
                 "for _ in range(20):\n"
                 "    try: socket.create_connection((sys.argv[1], 9), timeout=0.5).close(); break\n"
                 "    except ConnectionRefusedError: break\n"
                 "    except OSError: pass\n"
                 "else: sys.exit(1)\n")
        for ns, address in zip(self.node_ns, self.addresses):
            answered = run(["ip", "netns", "exec", self.head, sys.executable, "-c", probe, address], check=False)
            for p in self.filters:
                if p.poll() is not None:
                    raise ToolError(f"wirefilter ended with status {p.returncode} (see {self.folder})")
            if answered.returncode != 0:
                raise ToolError(f"node {ns} at {address} does not answer")

    def write_launch_files(self):
        """The hostfile of the nodes' addresses and the rsh agent that enters a node instead of logging in."""
        hostfile = os.path.join(self.folder, "hostfile")
        with open(hostfile, "w") as f:
            f.writelines(f"{address} slots=1\n" for address in self.addresses)
        # Every node has a temporary folder of its own, as on separate machines: Open MPI keeps
        # its session folders there, named by host name, which all the namespaces share, and
        # daemons that share one remove each other's.
        cases = ""
        for k, (address, ns, cores) in enumerate(zip(self.addresses, self.node_ns,
                                                      node_cores(self.nodes, self.threads))):
            tmp = os.path.join(self.folder, f"n{k}")
            os.mkdir(tmp, 0o700)
            cases += f"  {address}) ns={ns} cpus={cpu_list(cores)} tmp={tmp} ;;\n"
        agent = os.path.join(self.folder, "agent")
        with open(agent, "w") as f:
            f.write("#!/bin/sh\n"
                    "# Open MPI's rsh agent: AGENT HOST COMMAND... runs COMMAND on HOST, here in the\n"
                    "# node's namespace on the node's cores.\n"
                    "host=$1; shift\n"
                    "case \"$host\" in\n"
                    f"{cases}"
                    "  *) echo \"agent: no node $host\" >&2; exit 255 ;;\n"
                    "esac\n"
                    "export TMPDIR=\"$tmp\"\n"
                    "exec ip netns exec \"$ns\" taskset -c \"$cpus\" /bin/sh -c \"$*\"\n")
        os.chmod(agent, 0o700)
        return hostfile, agent

    def mpirun(self, hostfile, agent, program, args):
        subnet = f"{SUBNET}.0/24"
        return ["ip", "netns", "exec", self.head, "mpirun", "--hostfile", hostfile, "-n", str(self.nodes),
                "--map-by", "node", "--bind-to", "none",
                "--mca", "plm", "rsh", "--mca", "plm_rsh_agent", agent,
                "--mca", "oob_tcp_if_include", subnet, "--mca", "btl_tcp_if_include", subnet,
                "--mca", "btl", "tcp,self", "-x", f"OMP_NUM_THREADS={self.threads}", program, *args]


def missing_prerequisites(delay):
    """Why this machine cannot run the cluster, or None."""
    if os.geteuid() != 0:
        return "needs root (CAP_NET_ADMIN) to make network namespaces"
    tools = ["ip", "mpirun", "orted", "taskset"] + (["vde_switch", "wirefilter"] if delay else [])
    for tool in tools:
        if shutil.which(tool) is None:
            hint = " (Debian's vde-switch and vde-wirefilter: scripts/setup.sh)" if tool.startswith(("vde", "wire")) else ""
            return f"{tool} not found{hint}"
    if delay and not os.path.exists("/dev/net/tun"):
        return "/dev/net/tun is missing: no tap devices for the delay"
    probe = f"{PREFIX}{os.getpid()}-probe"
    made = run(["ip", "netns", "add", probe], check=False)
    if made.returncode != 0:
        return f"cannot make a network namespace: {made.stderr.strip()}"
    run(["ip", "netns", "del", probe], check=False)
    return None


def parse(argv):
    parser = wb_tools.parser(PROG, __doc__.split("\n\n", 2)[2].strip(), EXAMPLE)
    parser.add_argument("--nodes", type=int, required=True, metavar="N", help=f"emulated nodes, one rank each (1 to {MAX_NODES})")
    parser.add_argument("--threads", type=int, default=1, metavar="T", help="OpenMP threads per rank (default 1)")
    parser.add_argument("--delay-ms", type=float, default=0.0, metavar="D",
                        help="delay of each node's link, each way, in ms (default 0: no delay line)")
    parser.add_argument("program", metavar="PROGRAM", help="the MPI program, e.g. build/release/distributed/filter_mpi")
    parser.add_argument("args", nargs=argparse.REMAINDER, metavar="ARGS", help="PROGRAM's arguments")
    options = parser.parse_args(argv)
    if not 1 <= options.nodes <= MAX_NODES:
        parser.error(f"--nodes must be 1 to {MAX_NODES}, not {options.nodes}")
    if options.threads < 1:
        parser.error(f"--threads must be at least 1, not {options.threads}")
    if not 0 <= options.delay_ms <= 10000:
        parser.error(f"--delay-ms must be 0 to 10000, not {options.delay_ms:g}")
    program = shutil.which(options.program) if os.sep not in options.program else options.program
    if program is None or not wb_tools.executable(program):
        parser.error(f"PROGRAM {options.program} is not an executable file")
    options.program = os.path.abspath(program)
    return options


def main(argv):
    options = parse(argv)
    reason = missing_prerequisites(options.delay_ms > 0)
    if reason:
        raise ToolError(reason)
    # SIGTERM and SIGHUP end the run as Ctrl-C does, through the same clean-up; SIGINT
    # too when the caller started this script with it ignored (a shell's background job).
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.default_int_handler)
    cluster = Cluster(options.nodes, options.threads, options.delay_ms)
    try:
        remove_stale()
        cluster.build()
        cluster.wait_reachable()
        hostfile, agent = cluster.write_launch_files()
        head_tmp = os.path.join(cluster.folder, "head")
        os.mkdir(head_tmp, 0o700)
        env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1", TMPDIR=head_tmp)
        # Its own session: Ctrl-C reaches this script, which ends the job (SIGTERM) and cleans up.
        job = wb_tools.start_child(cluster.mpirun(hostfile, agent, options.program, options.args),
                                   stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        wb_tools.finish_child(job)
        return job.returncode
    finally:
        # Ignore further Ctrl-C (and SIGTERM, SIGHUP) while cleaning up, so that nothing is left half
        # removed; whatever of the job is left (a second Ctrl-C cut its stop short) goes with its namespace.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        cluster.remove()


if __name__ == "__main__":
    sys.exit(wb_tools.run_main(PROG, main))
