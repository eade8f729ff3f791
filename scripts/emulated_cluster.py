#!/usr/bin/env python3
"""Runs an MPI program on a cluster of nodes emulated with network namespaces.

    emulated_cluster.py --nodes N [--threads T] [--delay-ms D] PROGRAM [ARGS...]
    emulated_cluster.py --slurm N [--threads T] [--launcher srun|mpirun] [--user USER]
                        [--cancel] [--timeout S] JOB_SCRIPT PROGRAM [ARGS...]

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

With --slurm N the nodes form a Slurm cluster instead: munged and slurmctld
in the head, one slurmd per node, each node with its own host name (n0, n1,
...), /tmp and /dev/shm, and T cores of its own declared to Slurm. JOB_SCRIPT
(scripts/slurm/*.sbatch) is submitted with sbatch -N N --ntasks-per-node=1
--cpus-per-task=T, PROGRAM and ARGS given to it (WB_PROGRAM, the script's
arguments) and --launcher as WB_LAUNCHER, as USER where --user names one
(else as root). The job's state is polled with scontrol; it must end
COMPLETED with standard output equal to the one-process program's (filter
beside filter_mpi in the build or install, times aside), which is then
printed. With --cancel the job is cancelled instead once its program runs on
every node, its ranks' threads on all of their node's cores and on no other,
and every node must be clean within 2 s.

With --delay-ms D every node's link carries D ms of delay each way (vde_switch
as a hub on a tap device and wirefilter between it and a second tap on the
bridge): node to node is two links, 2 D one way, 4 D a round trip. The head's
link, which carries only mpirun's control traffic, has none.

Everything made carries the prefix wbec-PID- (namespaces, the run's folder
under the temporary directory) and is removed on exit, on Ctrl-C and other
signals (the job is ended first), and by a guardian process should this
script itself be killed; leftovers of a run that died without cleaning are
removed at the next start. Needs root (CAP_NET_ADMIN), ip(8), nsenter and
unshare, Open MPI's mpirun and orted, for --delay-ms Debian's vde-switch and
vde-wirefilter, for --slurm slurmctld, slurmd, slurm-client and munge
(scripts/setup.sh).

Exit status: PROGRAM's (with --slurm: 0 when the job ended as it should);
1 when the cluster cannot be set up or the job failed, 2 for a usage error,
130 on Ctrl-C or another signal.
"""
import argparse
import ctypes
import fcntl
import math
import os
import pwd
import re
import shlex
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
  emulated_cluster.py --nodes 2 --delay-ms 1 levenshtein_mpi 0 2000   # on the PATH (an install's bin/)
  emulated_cluster.py --slurm 3 --threads 2 scripts/slurm/filter_mpi.sbatch build/release/distributed/filter_mpi 1 1000"""
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# A job's states that Slurm changes no more.
FINAL_STATES = {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY", "BOOT_FAIL",
                "DEADLINE", "PREEMPTED"}
CLEAN_AFTER_CANCEL_S = 2.0


def run(command, check=True):
    """Runs a command quietly; its error output goes into the ToolError."""
    status, out, err = wb_tools.run_captured(command)
    if check and status != 0:
        raise ToolError(f"{' '.join(command)}: {err.strip() or f'exit status {status}'}")
    return subprocess.CompletedProcess(command, status, out, err)


def die_with_parent():
    """Run in a child before it starts its program: the kernel kills it when this script dies, however."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def start(command, **popen):
    """A child bound to this script's lifetime (what it forks is the guardian's to end)."""
    return wb_tools.start_child(command, preexec_fn=die_with_parent, **popen)


def namespaces():
    """The names of the machine's named network namespaces."""
    listed = run(["ip", "netns", "list"], check=False).stdout
    return [line.split()[0] for line in listed.splitlines() if line.strip()]


def run_folder(pid):
    return os.path.join(tempfile.gettempdir(), f"{PREFIX}{pid}")


def alive(pid):
    """True while run pid (the script or its guardian) holds its folder's lock.

    A run's folder, with its lock, is made before its namespaces and removed after them; a run
    without one counts as alive while its process is there (it is just starting)."""
    try:
        fd = os.open(os.path.join(run_folder(pid), "lock"), os.O_RDONLY)
    except FileNotFoundError:
        return os.path.exists(f"/proc/{pid}")
    except OSError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def members(names):
    """The processes inside the namespaces named."""
    pids = set()
    for ns in names:
        pids.update(int(p) for p in run(["ip", "netns", "pids", ns], check=False).stdout.split())
    return pids


def kill_members(names, grace=1.0):
    """Ends every process inside the namespaces named: SIGTERM, then SIGKILL after grace seconds.

    All at once, so that the job ends first and whole; what a dying daemon forks is caught by the
    next round."""
    deadline = time.monotonic() + grace
    sig = signal.SIGTERM
    for _ in range(200):
        pids = members(names)
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
        if time.monotonic() > deadline:
            sig = signal.SIGKILL


def remove_namespaces(names):
    """Deletes the namespaces' tap devices (which could otherwise outlive them), then the namespaces."""
    for ns in names:
        links = run(["ip", "-n", ns, "-o", "link", "show", "type", "tun"], check=False).stdout
        for line in links.splitlines():
            name = line.split(":")[1].strip().split("@")[0]
            run(["ip", "-n", ns, "link", "del", name], check=False)
        run(["ip", "netns", "del", ns], check=False)


def netns_mounted():
    """True where /run/netns is a mount point (iproute2 binds it onto itself at its first namespace)."""
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == "/run/netns" for line in f)


def unmount_netns_if_unused(was_mounted):
    """Undoes iproute2's bind of /run/netns onto itself where this run made it and no namespace is left."""
    if not was_mounted and netns_mounted() and not namespaces():
        run(["umount", "/run/netns"], check=False)


def remove_folder(pid):
    shutil.rmtree(run_folder(pid), ignore_errors=True)


def remove_run(pid, names=None, netns_was_mounted=True):
    """Removes every process, namespace and file of run pid: the nodes' and head's processes (the
    job) are ended first, the switch's (its vde processes) with them."""
    names = namespaces() if names is None else names
    mine = [ns for ns in names if ns.startswith(f"{PREFIX}{pid}-")]
    kill_members(mine)
    remove_namespaces(mine)
    remove_folder(pid)
    unmount_netns_if_unused(netns_was_mounted)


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


def start_guardian(pid, netns_was_mounted):
    """Forks the process that removes run pid should this script die without doing it itself
    (SIGKILL, a crash); returns the pipe's end that this script writes to when it has cleaned up.

    The guardian waits on the pipe: its end comes with this script's death, whatever kills it, since
    no other process holds the write end (not inherited across exec)."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:  # the guardian
        try:
            os.close(write_end)
            os.setsid()
            for sig in ENDING_SIGNALS:
                signal.signal(sig, signal.SIG_IGN)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):  # holds none of the caller's pipes open
                os.dup2(null, fd)
            done = os.read(read_end, 1)
            if not done:
                remove_run(pid, netns_was_mounted=netns_was_mounted)
        finally:
            os._exit(0)
    os.close(read_end)
    return write_end


def node_cores(nodes, threads):
    """Each node's cores, T of its own from those this process may use, round robin."""
    allowed = wb_tools.usable_cpus()
    return [[allowed[(k * threads + j) % len(allowed)] for j in range(threads)] for k in range(nodes)]


def cpu_list(cores):
    return ",".join(str(c) for c in sorted(set(cores)))


def is_mpi_program(path):
    """False for an executable that plainly is not an MPI program (an ELF file that names no
    MPI_Init): mpirun would start copies of it that each print everything. Scripts pass."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ToolError(f"cannot read {path}: {e.strerror}") from None
    return not data.startswith(b"\x7fELF") or b"MPI_Init" in data


class Cluster:
    """The namespaces, links and daemons of one run; remove() undoes all of it."""

    def __init__(self, nodes, threads, delay_ms, netns_was_mounted=True):
        self.pid = os.getpid()
        self.nodes = nodes
        self.threads = threads
        self.delay_ms = delay_ms
        self.netns_was_mounted = netns_was_mounted
        self.folder = run_folder(self.pid)
        self.switch = f"{PREFIX}{self.pid}-sw"
        self.head = f"{PREFIX}{self.pid}-head"
        self.node_ns = [f"{PREFIX}{self.pid}-n{k}" for k in range(nodes)]
        self.addresses = [f"{SUBNET}.{k + 1}" for k in range(nodes)]
        self.children = {}  # {what it is: its process}: daemons, delay lines, the job, bound to this script's life
        self.lock = None

    def remove(self):
        # The job and the daemons first, all namespaces at once; the children then only need reaping.
        kill_members([self.head, *self.node_ns, self.switch])
        for p, _ in self.children.values():
            if p.poll() is None:
                p.kill()
            p.wait()
        remove_run(self.pid, netns_was_mounted=self.netns_was_mounted)

    def make_folder(self, shared):
        # A job's user enters it where shared (the Slurm configuration, munge's socket, the output).
        mode = 0o755 if shared else 0o700
        os.mkdir(self.folder, mode)
        os.chmod(self.folder, mode)
        self.lock = os.open(os.path.join(self.folder, "lock"), os.O_WRONLY | os.O_CREAT, 0o600)
        fcntl.flock(self.lock, fcntl.LOCK_EX)

    def build(self):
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
            self.start_child(f"wirefilter of node {index}",
                             ["ip", "netns", "exec", sw, "wirefilter", "-v", f"{sock}:tap://{tap_b}",
                              "-d", f"{self.delay_ms:g}"], stdin=subprocess.PIPE)
        else:
            run(["ip", "-n", sw, "link", "set", port, "master", "br0"])
            run(["ip", "-n", sw, "link", "set", port, "up"])

    def start_child(self, what, command, stdin=subprocess.DEVNULL, env=None):
        """Starts a daemon (or the job), its output to a log of its own, in a session of its own:
        a signal reaches this script, which ends them all."""
        log = os.path.join(self.folder, re.sub(r"\W+", "-", what) + ".log")
        with open(log, "w") as out:
            self.children[what] = (start(command, stdin=stdin, stdout=out, stderr=out, env=env,
                                         start_new_session=True), log)

    def check_children(self):
        """A ToolError with its last words where a daemon has ended."""
        for what, (p, log) in self.children.items():
            if p.poll() is not None:
                lines = [line.strip() for line in read_text(log).splitlines() if line.strip()]
                raise ToolError(f"{what} ended with status {p.returncode}" + (f": {lines[-1]}" if lines else ""))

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
            self.check_children()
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


# ---------------------------------------------------------------- the Slurm cluster

def slurm_node(k):
    return f"n{k}"


def slurm_conf(cluster):
    """slurm.conf of the cluster: every file under the run's folder, each node its own cores.

    Every node sees the whole machine, so node k is declared with the cores up to its highest and
    all but its own reserved (CpuSpecList): Slurm then binds its tasks to its own cores."""
    f = cluster.folder
    lines = [
        "ClusterName=wbec",
        f"SlurmctldHost=head({HEAD_ADDRESS})",
        "SlurmUser=root", "SlurmdUser=root",
        "AuthType=auth/munge", "CredType=cred/munge", f"AuthInfo=socket={f}/munge/socket",
        f"StateSaveLocation={f}/state", f"SlurmdSpoolDir={f}/spool/%n",
        f"SlurmctldPidFile={f}/slurmctld.pid", f"SlurmdPidFile={f}/slurmd-%n.pid",
        f"SlurmctldLogFile={f}/slurmctld.log", f"SlurmdLogFile={f}/slurmd-%n.log",
        "ProctrackType=proctrack/linuxproc", "TaskPlugin=task/affinity",
        "SelectType=select/cons_tres", "SelectTypeParameters=CR_Core",
        "MpiDefault=none", "AccountingStorageType=accounting_storage/none", "JobAcctGatherType=jobacct_gather/none",
        "ReturnToService=2", "SlurmctldTimeout=30", "SlurmdTimeout=30", "InactiveLimit=0",
        # A cancelled job's processes get SIGTERM, and SIGKILL this many seconds later.
        "KillWait=1", "MinJobAge=300", "SlurmdParameters=config_overrides",
    ]
    for k, (address, cores) in enumerate(zip(cluster.addresses, node_cores(cluster.nodes, cluster.threads))):
        top = max(cores)
        reserved = [c for c in range(top + 1) if c not in cores]
        reserved_cpus = f" CpuSpecList={cpu_list(reserved)}" if reserved else ""
        lines.append(f"NodeName={slurm_node(k)} NodeAddr={address} CPUs={top + 1}{reserved_cpus} State=UNKNOWN")
    lines.append("PartitionName=wbec Nodes=ALL Default=YES MaxTime=INFINITE State=UP")
    return "\n".join(lines) + "\n"


def shared_tops(paths):
    """The folders right under /tmp that hold the paths: each node sees them through its own /tmp, as NFS."""
    tops = set()
    for path in paths:
        parts = os.path.realpath(path).split(os.sep)
        if len(parts) > 2 and parts[1] == "tmp":
            tops.add(os.sep.join(parts[:3]))
    return sorted(tops)


class SlurmCluster:
    """munged and slurmctld in the cluster's head, a slurmd on each node."""

    def __init__(self, cluster, shared_paths):
        self.c = cluster
        self.conf = os.path.join(cluster.folder, "slurm.conf")
        self.shared = shared_tops([cluster.folder, *shared_paths])
        self.env = dict(os.environ, SLURM_CONF=self.conf, TMPDIR="/tmp")

    def in_head(self, command):
        return ["nsenter", f"--net=/run/netns/{self.c.head}", *command]

    def start_daemons(self):
        f = self.c.folder
        for sub in ("munge", "state", "spool", "nodes"):
            os.mkdir(os.path.join(f, sub), 0o755)
        os.mkdir(os.path.join(f, "munge-key"), 0o700)
        key = os.path.join(f, "munge-key", "key")
        run(["mungekey", "--create", f"--keyfile={key}"])
        with open(self.conf, "w") as out:
            out.write(slurm_conf(self.c))
        self.c.start_child("munged", self.in_head(
            ["munged", "--foreground", "--force", f"--socket={f}/munge/socket", f"--key-file={key}",
             f"--pid-file={f}/munge/pid", f"--log-file={f}/munged.log", f"--seed-file={f}/munge-key/seed"]),
            env=self.env)
        # slurmctld takes itself for the controller by its host name.
        self.c.start_child("slurmctld", self.in_head(
            ["unshare", "--uts", "--", "sh", "-c", f"hostname head && exec slurmctld -D -f {shlex.quote(self.conf)}"]),
            env=self.env)
        for k, ns in enumerate(self.c.node_ns):
            self.c.start_child(f"slurmd on {slurm_node(k)}",
                               ["nsenter", f"--net=/run/netns/{ns}", "unshare", "--uts", "--mount", "--propagation",
                                "private", "--", "sh", "-c", self.node_script(k)], env=self.env)

    def node_script(self, k):
        """The node's start: its host name, its own /tmp with the shared folders bound in, its own
        /dev/shm, then slurmd. (Not ip netns exec: its fresh /sys has no cgroup mounts, which slurmd needs.)"""
        root = os.path.join(self.c.folder, "nodes", slurm_node(k))
        os.mkdir(root, 0o1777)
        os.chmod(root, 0o1777)
        lines = ["set -e", f"hostname {slurm_node(k)}"]
        for top in self.shared:
            mount_point = os.path.join(root, os.path.basename(top))
            if os.path.isdir(top):
                os.mkdir(mount_point)
            else:  # a file right in /tmp
                open(mount_point, "w").close()
            lines.append(f"mount --bind {shlex.quote(top)} {shlex.quote(mount_point)}")
        lines += [f"mount --rbind {shlex.quote(root)} /tmp",
                  "mount -t tmpfs -o mode=1777 wbec-shm /dev/shm",
                  f"exec slurmd -D -f {shlex.quote(self.conf)} -N {slurm_node(k)}"]
        return "\n".join(lines)

    def command(self, command, user=None):
        """A Slurm client command run in the head, as user where given."""
        if user is not None:
            command = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups", *command]
        return self.in_head(command)

    def client(self, command, user=None, env=None):
        """(status, output, errors) of a Slurm client command."""
        return wb_tools.run_captured(self.command(command, user), env=env or self.env)

    def scontrol(self, *args):
        return self.client(["scontrol", *args])

    def scancel(self, job, user=None):
        status, _, err = self.client(["scancel", job], user)
        if status != 0:
            raise ToolError(f"scancel {job}: {err.strip() or f'exit status {status}'}")

    def wait_nodes_idle(self, timeout=30.0):
        """Every slurmd has registered: the nodes are idle."""
        deadline = time.monotonic() + timeout
        states = ""
        while time.monotonic() < deadline:
            self.c.check_children()
            status, out, _ = self.scontrol("-o", "show", "nodes")
            if status == 0:
                states = re.findall(r"NodeName=(\S+) .*?State=(\S+)", out)
                if len(states) == self.c.nodes and all(s.startswith("IDLE") for _, s in states):
                    return
            time.sleep(0.1)
        raise ToolError(f"the Slurm nodes are not up after {timeout:g} s ({states or 'no answer from slurmctld'}; "
                        f"logs in {self.c.folder})")

    def job_state(self, job):
        """{JobState, ExitCode, UserId} of a job, as scontrol shows it (there is no accounting)."""
        status, out, err = self.scontrol("-o", "show", "job", job)
        if status != 0:
            raise ToolError(f"scontrol show job {job}: {err.strip() or f'exit status {status}'}")
        fields = {}
        for key in ("JobState", "ExitCode", "UserId"):
            found = re.search(rf"\b{key}=(\S+)", out)
            fields[key] = found.group(1) if found else "?"
        return fields

    def busy_nodes(self):
        """What still runs on the nodes beside slurmd: job steps, the program."""
        left = []
        for ns in self.c.node_ns:
            for pid in members([ns]):
                name = process_name(pid)
                if name and name != "slurmd":
                    left.append(f"{name} on {ns}")
        return left

    def ranks(self, program):
        """{node namespace: the pids of program there}."""
        name = os.path.basename(program)[:15]  # as the kernel keeps it
        return {ns: [pid for pid in members([ns]) if process_name(pid) == name] for ns in self.c.node_ns}

    def program_on_every_node(self, program):
        return all(self.ranks(program).values())

    def check_binding(self, program, wait=5.0):
        """Each node's ranks, all their threads together, run on the node's own cores and on all of
        them: what the job script's binding and the nodes' CPUs should give. Waited for a while,
        since the OpenMP team binds its threads only when it first starts."""
        expected = node_cores(self.c.nodes, self.c.threads)
        deadline = time.monotonic() + wait
        while True:
            wrong = []
            for k, (ns, pids) in enumerate(self.ranks(program).items()):
                got = set()
                for pid in pids:
                    got |= thread_cores(pid)
                if got != set(expected[k]):
                    wrong.append(f"{slurm_node(k)} on {cpu_list(got) or 'no cores'}, not {cpu_list(expected[k])}")
            if not wrong or time.monotonic() > deadline:
                return wrong
            time.sleep(0.1)


def thread_cores(pid):
    """The cores that any thread of process pid may run on."""
    cores = set()
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return cores
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                listed = next(line.split()[1] for line in f if line.startswith("Cpus_allowed_list:"))
        except (OSError, StopIteration, IndexError):
            continue
        for part in listed.split(","):
            first, _, last = part.partition("-")
            cores.update(range(int(first), int(last or first) + 1))
    return cores


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def masked(text):
    """The programs' lines without their times."""
    return re.sub(r" in -?[0-9][0-9.e+-]*ms$", " in <time>ms", text, flags=re.M)


def one_process_program(program):
    """The one-process program beside an MPI one: in a build tree's own folder, or an install's bin/."""
    name = os.path.basename(program)
    if not name.endswith("_mpi"):
        raise ToolError(f"{program} is not filter_mpi or levenshtein_mpi: no one-process program to check its job against")
    base = name[:-len("_mpi")]
    folder = os.path.dirname(program)
    for root in (folder, os.path.dirname(folder)):
        found = wb_tools.program_in(root, base)
        if found:
            return found
    raise ToolError(f"no {base} beside {program} to check the job's output against")


def first_difference(got, expected):
    got_lines, expected_lines = got.splitlines(), expected.splitlines()
    for k in range(max(len(got_lines), len(expected_lines))):
        a = got_lines[k] if k < len(got_lines) else "(no line)"
        b = expected_lines[k] if k < len(expected_lines) else "(no line)"
        if a != b:
            return f"line {k + 1}: {a!r}, not {b!r}"
    return "none"


def run_slurm_job(options, cluster):
    """Brings the Slurm cluster up, submits the job script and checks how it ends."""
    program = options.program
    reference = None if options.cancel else one_process_program(program)
    user = None
    if options.user is not None:
        try:
            user = pwd.getpwnam(options.user)
        except KeyError:
            raise ToolError(f"--user {options.user}: no such user") from None
    slurm = SlurmCluster(cluster, [program, options.job_script, os.getcwd()])
    slurm.start_daemons()
    slurm.wait_nodes_idle()
    out_dir = os.path.join(cluster.folder, "out")
    os.mkdir(out_dir, 0o755)
    env = dict(slurm.env, WB_PROGRAM=program, WB_LAUNCHER=options.launcher)
    if user is None:
        env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    else:
        os.chown(out_dir, user.pw_uid, user.pw_gid)
        for key in ("OMPI_ALLOW_RUN_AS_ROOT", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"):
            env.pop(key, None)
    minutes = max(1, math.ceil(options.timeout / 60))
    sbatch = ["sbatch", "--parsable", f"--nodes={cluster.nodes}", "--ntasks-per-node=1",
              f"--cpus-per-task={cluster.threads}", f"--time={minutes}", f"--chdir={out_dir}",
              f"--output={out_dir}/job-%j.out", f"--error={out_dir}/job-%j.err",
              os.path.abspath(options.job_script), *options.args]
    status, out, err = slurm.client(sbatch, user, env)
    if status != 0:
        raise ToolError(f"sbatch {options.job_script}: {err.strip() or f'exit status {status}'}")
    job = out.strip().split(";")[0]
    submitted = time.monotonic()
    cancelled_at = clean_after = None
    while True:
        fields = slurm.job_state(job)
        state, code = fields["JobState"], fields["ExitCode"]
        now = time.monotonic()
        if cancelled_at is not None and clean_after is None:
            left = slurm.busy_nodes()
            if not left:
                clean_after = now - cancelled_at
            elif now - cancelled_at > CLEAN_AFTER_CANCEL_S:
                raise ToolError(f"job {job} cancelled, yet {CLEAN_AFTER_CANCEL_S:g} s later its nodes still run "
                                f"{', '.join(left)}")
        if state in FINAL_STATES and (cancelled_at is None or clean_after is not None or state != "CANCELLED"):
            break
        if now - submitted > options.timeout:
            slurm.client(["scancel", job])
            raise ToolError(f"job {job} still {state} after {options.timeout:g} s: cancelled")
        if options.cancel and cancelled_at is None and state == "RUNNING" and slurm.program_on_every_node(program):
            wrong = slurm.check_binding(program)
            slurm.scancel(job, user)
            cancelled_at = time.monotonic()
            if wrong:
                raise ToolError(f"job {job}'s ranks are not on their nodes' cores: {'; '.join(wrong)}")
        time.sleep(0.05 if cancelled_at is not None else 0.1)
    job_out, job_err = (os.path.join(out_dir, f"job-{job}.{ext}") for ext in ("out", "err"))
    output = read_text(job_out)
    errors = read_text(job_err)
    if options.cancel:
        if cancelled_at is None:
            raise ToolError(f"job {job} ended {state} (exit code {code}) before it could be cancelled")
        if state != "CANCELLED":
            raise ToolError(f"job {job} ended {state} (exit code {code}) after scancel, not CANCELLED")
        print(f"{PROG}: job {job} of {fields['UserId']} CANCELLED, its ranks on their nodes' cores, its nodes clean "
              f"{clean_after:.2f} s after scancel", file=sys.stderr)
        return wb_tools.EXIT_OK
    sys.stderr.write(errors)
    sys.stderr.flush()
    if state != "COMPLETED" or code != "0:0":
        sys.stdout.write(output)
        sys.stdout.flush()
        raise ToolError(f"job {job} ended {state} (exit code {code}), not COMPLETED")
    # On one team of the job's size: the lines do not depend on it, and a team of every core
    # waits long on a loaded machine.
    status, expected, expected_err = wb_tools.run_captured(
        [reference, *options.args], env=dict(os.environ, OMP_NUM_THREADS=str(cluster.threads)))
    if status != 0:
        raise ToolError(f"{reference} ended with status {status}: {expected_err.strip()}")
    if masked(output) != masked(expected) or not output.strip():
        sys.stdout.write(output)
        sys.stdout.flush()
        raise ToolError(f"job {job}'s output differs from {os.path.basename(reference)}'s, first at "
                        f"{first_difference(masked(output), masked(expected))}")
    sys.stdout.write(output)
    sys.stdout.flush()
    print(f"{PROG}: job {job} of {fields['UserId']} COMPLETED on {cluster.nodes} nodes ({options.launcher}), "
          f"its output that of {os.path.basename(reference)}", file=sys.stderr)
    return wb_tools.EXIT_OK


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def run_mpirun_job(options, cluster):
    hostfile, agent = cluster.write_launch_files()
    head_tmp = os.path.join(cluster.folder, "head")
    os.mkdir(head_tmp, 0o700)
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1", TMPDIR=head_tmp)
    # Its own session: a signal reaches this script, which ends the job and cleans up.
    job = start(cluster.mpirun(hostfile, agent, options.program, options.args),
                stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    cluster.children["mpirun"] = (job, os.devnull)
    job.wait()
    return job.returncode


def missing_prerequisites(delay, slurm):
    """Why this machine cannot run the cluster, or None."""
    if os.geteuid() != 0:
        return "needs root (CAP_NET_ADMIN) to make network namespaces"
    tools = ["ip", "mpirun", "orted", "taskset", "nsenter", "unshare"]
    tools += ["vde_switch", "wirefilter"] if delay else []
    tools += ["slurmctld", "slurmd", "sbatch", "scontrol", "scancel", "munged", "mungekey", "setpriv"] if slurm else []
    for tool in tools:
        if shutil.which(tool) is None:
            hint = ""
            if tool.startswith(("vde", "wire")):
                hint = " (Debian's vde-switch and vde-wirefilter: scripts/setup.sh)"
            elif tool.startswith(("slurm", "s", "munge")) and slurm:
                hint = " (Debian's slurmctld, slurmd, slurm-client and munge: scripts/setup.sh)"
            return f"{tool} not found{hint}"
    if delay and not os.path.exists("/dev/net/tun"):
        return "/dev/net/tun is missing: no tap devices for the delay"
    probe = f"{PREFIX}{os.getpid()}-probe"
    was_mounted = netns_mounted()
    made = run(["ip", "netns", "add", probe], check=False)
    if made.returncode != 0:
        return f"cannot make a network namespace: {made.stderr.strip()}"
    run(["ip", "netns", "del", probe], check=False)
    unmount_netns_if_unused(was_mounted)
    return None


def parse(argv):
    parser = wb_tools.parser(PROG, __doc__.split("\n\n", 2)[2].strip(), EXAMPLE)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--nodes", type=int, metavar="N", help=f"emulated nodes, one rank each (1 to {MAX_NODES})")
    where.add_argument("--slurm", type=int, metavar="N",
                       help=f"emulated Slurm nodes, one task each (1 to {MAX_NODES}): run JOB_SCRIPT there")
    parser.add_argument("--threads", type=int, default=1, metavar="T",
                        help="OpenMP threads per rank, with --slurm the job's --cpus-per-task (default 1)")
    parser.add_argument("--delay-ms", type=float, default=0.0, metavar="D",
                        help="delay of each node's link, each way, in ms (default 0: no delay line)")
    parser.add_argument("--launcher", choices=("srun", "mpirun"), default="srun",
                        help="with --slurm: how the job script starts the ranks (WB_LAUNCHER, default srun)")
    parser.add_argument("--user", metavar="USER", help="with --slurm: submit the job as USER (default: as root)")
    parser.add_argument("--cancel", action="store_true",
                        help="with --slurm: cancel the job once its program runs on every node, and check the nodes")
    parser.add_argument("--timeout", type=float, default=300.0, metavar="S",
                        help="with --slurm: cancel the job and fail if it has not ended after S seconds (default 300)")
    parser.add_argument("program", metavar="PROGRAM",
                        help="the MPI program, e.g. build/release/distributed/filter_mpi (with --slurm: JOB_SCRIPT, "
                             "then PROGRAM)")
    parser.add_argument("args", nargs=argparse.REMAINDER, metavar="ARGS", help="PROGRAM's arguments")
    options = parser.parse_args(argv)
    options.job_script = None
    nodes = options.nodes if options.slurm is None else options.slurm
    if not 1 <= nodes <= MAX_NODES:
        flag = "--nodes" if options.slurm is None else "--slurm"
        parser.error(f"{flag} must be 1 to {MAX_NODES}, not {nodes}")
    options.nodes = nodes
    if options.threads < 1:
        parser.error(f"--threads must be at least 1, not {options.threads}")
    if not 0 <= options.delay_ms <= 10000:
        parser.error(f"--delay-ms must be 0 to 10000, not {options.delay_ms:g}")
    if options.slurm is None:
        for flag, given in (("--launcher", options.launcher != "srun"), ("--user", options.user is not None),
                            ("--cancel", options.cancel), ("--timeout", options.timeout != 300.0)):
            if given:
                parser.error(f"{flag} goes with --slurm")
    else:
        if not options.timeout > 0:
            parser.error(f"--timeout must be above 0, not {options.timeout:g}")
        options.job_script = options.program
        if not os.path.isfile(options.job_script):
            parser.error(f"JOB_SCRIPT {options.job_script} is not a file")
        if not options.args:
            parser.error("--slurm takes JOB_SCRIPT PROGRAM [ARGS...]: PROGRAM is missing")
        options.program = options.args.pop(0)
    program = shutil.which(options.program) if os.sep not in options.program else options.program
    if program is None or not wb_tools.executable(program):
        parser.error(f"PROGRAM {options.program} is not an executable file")
    options.program = os.path.abspath(program)
    return options


def main(argv):
    options = parse(argv)
    if not is_mpi_program(options.program):
        raise ToolError(f"{options.program} is not an MPI program (it never calls MPI_Init): every node would run "
                        "a whole copy of it; give filter_mpi or levenshtein_mpi")
    folder = run_folder(os.getpid())
    if re.search(r"\s", folder):
        raise ToolError(f"the temporary folder {os.path.dirname(folder)!r} has a space in its path, which Open MPI's "
                        "launcher and Slurm's configuration cannot take: set TMPDIR to a folder without one")
    reason = missing_prerequisites(options.delay_ms > 0, options.slurm is not None)
    if reason:
        raise ToolError(reason)
    # Any signal that ends the run ends it as Ctrl-C does, through the same clean-up (SIGINT too
    # when the caller started this script with it ignored, as a shell does a background job).
    previous = {sig: signal.signal(sig, signal.default_int_handler) for sig in ENDING_SIGNALS}
    remove_stale()
    cluster = Cluster(options.nodes, options.threads, options.delay_ms, netns_was_mounted=netns_mounted())
    guardian = None
    try:
        cluster.make_folder(shared=options.slurm is not None)
        guardian = start_guardian(cluster.pid, cluster.netns_was_mounted)
        cluster.build()
        cluster.wait_reachable()
        if options.slurm is not None:
            return run_slurm_job(options, cluster)
        return run_mpirun_job(options, cluster)
    finally:
        # Ignore further signals while cleaning up, so that nothing is left half removed; the job
        # ends first, with everything else in the namespaces.
        for sig in ENDING_SIGNALS:
            signal.signal(sig, signal.SIG_IGN)
        cluster.remove()
        if guardian is not None:
            os.write(guardian, b"x")  # all removed: the guardian has nothing to do
            os.close(guardian)
        if cluster.lock is not None:
            os.close(cluster.lock)
        for sig, handler in previous.items():
            signal.signal(sig, handler)


if __name__ == "__main__":
    sys.exit(wb_tools.run_main(PROG, main))
