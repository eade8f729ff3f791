"""scripts/emulated_cluster.py: the MPI programs on nodes of network namespaces
print what the one-process programs print (times masked), the script leaves
nothing behind (after a normal end, after Ctrl-C, and what a crashed run
left is removed at the next start; after SIGKILL: tests/slurm_cluster_test.py), usage errors are one line
and status 2, and a program that is not an MPI program or a temporary folder
with a space is refused with one line and status 1.

Run by CTest with CLUSTER_SCRIPT, LEVENSHTEIN_PROGRAM, FILTER_PROGRAM,
LEVENSHTEIN_MPI_PROGRAM and FILTER_MPI_PROGRAM in the environment. The cluster
cases need root with CAP_NET_ADMIN (network namespaces) and are skipped with
the reason elsewhere; the delayed link also needs vde_switch and wirefilter.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPT = os.environ["CLUSTER_SCRIPT"]
ONE_PROCESS = {"levenshtein": os.environ["LEVENSHTEIN_PROGRAM"], "filter": os.environ["FILTER_PROGRAM"]}
MPI = {"levenshtein": os.environ.get("LEVENSHTEIN_MPI_PROGRAM", ""),
       "filter": os.environ.get("FILTER_MPI_PROGRAM", "")}
TIMEOUT = 180
PREFIX = "wbec-"


def masked(text):
    return re.sub(r" in -?[0-9][0-9.e+-]*ms$", " in <time>ms", text, flags=re.M)


def namespaces():
    if shutil.which("ip") is None:  # no ip(8): the script cannot have made any
        return set()
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return {line.split()[0] for line in listed.splitlines() if line.strip()}


def leftovers(pid):
    """What a run of the script as process pid left: its namespaces and its folder."""
    left = sorted(ns for ns in namespaces() if ns.startswith(f"{PREFIX}{pid}-"))
    folder = os.path.join(tempfile.gettempdir(), f"{PREFIX}{pid}")
    return left + ([folder] if os.path.exists(folder) else [])


def netns_mounted():
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == "/run/netns" for line in f)


def commands_in(ns):
    """The command names of the processes in namespace ns."""
    names = []
    for pid in subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split():
        try:
            with open(f"/proc/{pid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def cluster_unavailable():
    """Why this machine cannot make the cluster, or None."""
    if not MPI["filter"] or not MPI["levenshtein"]:
        return "the MPI programs are not built"
    if os.geteuid() != 0:
        return "not root: network namespaces need CAP_NET_ADMIN"
    if shutil.which("ip") is None or shutil.which("orted") is None:
        return "ip(8) or Open MPI's orted is missing"
    probe = f"wbec-test-{os.getpid()}"
    was_mounted = netns_mounted()
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return f"no network namespaces here: {made.stderr.strip()}"
    # Entering one remounts /sys in a mount namespace of its own, which fails
    # where / is no mount point (a chroot, say).
    entered = subprocess.run(["ip", "-n", probe, "link", "set", "lo", "up"], capture_output=True, text=True)
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    # The first namespace made iproute2 bind /run/netns onto itself: undone, or a
    # clean tree's next run could not remove the folder.
    if not was_mounted and not namespaces():
        subprocess.run(["umount", "/run/netns"], capture_output=True)
    if entered.returncode != 0:
        return f"cannot enter a network namespace here: {entered.stderr.strip()}"
    return None


def vde_unavailable():
    if shutil.which("vde_switch") is None or shutil.which("wirefilter") is None:
        return "vde_switch or wirefilter is missing (Debian's vde-switch, vde-wirefilter)"
    if not os.path.exists("/dev/net/tun"):
        return "/dev/net/tun is missing"
    return None


def cluster(*args):
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    env.setdefault("PMIX_MCA_gds", "hash")  # PMIx's shared-memory store warns in some containers
    # Open MPI leaves its own allocations to the exit; the programs' code is leak-checked elsewhere.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return subprocess.Popen([sys.executable, SCRIPT, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


class UsageTest(unittest.TestCase):
    """Bad command lines: one 'prog: error:' line, status 2, no traceback, nothing made."""

    def test_bad_command_lines(self):
        program = MPI["filter"] or ONE_PROCESS["filter"]
        cases = [
            ([], "--nodes"),
            (["--nodes", "2"], "PROGRAM"),
            (["--nodes", "0", program], "--nodes must be"),
            (["--nodes", "201", program], "--nodes must be"),
            (["--nodes", "x", program], "--nodes"),
            (["--nodes", "2", "--threads", "0", program], "--threads must be"),
            (["--nodes", "2", "--delay-ms", "-1", program], "--delay-ms must be"),
            (["--nodes", "2", "/nonexistent/filter_mpi"], "not an executable file"),
            (["--nodes", "2", os.path.dirname(program)], "not an executable file"),
            (["--nodes", "2", "--slurm", "2", program], "not allowed with"),
            (["--slurm", "0", SCRIPT, program], "--slurm must be"),
            (["--slurm", "2", "/nonexistent/job.sbatch", program], "is not a file"),
            (["--slurm", "2", SCRIPT], "PROGRAM is missing"),
            (["--slurm", "2", "--timeout", "0", SCRIPT, program], "--timeout must be"),
            (["--slurm", "2", "--launcher", "ssh", SCRIPT, program], "--launcher"),
            (["--nodes", "2", "--cancel", program], "--cancel goes with --slurm"),
            (["--nodes", "2", "--user", "nobody", program], "--user goes with --slurm"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                run = cluster(*args)
                out, err = run.communicate(timeout=TIMEOUT)
                self.assertEqual(run.returncode, 2, err)
                self.assertEqual(out, "")
                self.assertIn("emulated_cluster.py: error:", err)
                self.assertIn(words, err)
                self.assertNotIn("Traceback", err)
                self.assertEqual(leftovers(run.pid), [])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to drop to a user")
    def test_refused_without_root(self):
        # As an ordinary user: one line naming what it needs, status 1, no namespace tried.
        user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable]
        program = MPI["filter"] or ONE_PROCESS["filter"]
        reach = subprocess.run([*user, "-c", f"import os, sys; sys.exit(not (os.access({SCRIPT!r}, os.R_OK) and "
                                             f"os.access({program!r}, os.X_OK)))"], capture_output=True, cwd="/")
        if reach.returncode != 0:
            self.skipTest("an ordinary user cannot read this tree or run its Python")
        run = subprocess.run([*user, SCRIPT, "--nodes", "2", program, "1", "10"],
                             capture_output=True, text=True, timeout=TIMEOUT, cwd="/")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr.splitlines(),
                         ["emulated_cluster.py: error: needs root (CAP_NET_ADMIN) to make network namespaces"])

    def test_refused_before_anything_is_made(self):
        # A program that is no MPI program would run whole on every node, each copy printing
        # everything; a temporary folder with a space breaks mpirun's launcher. One line, status 1.
        program = MPI["filter"] or ONE_PROCESS["filter"]
        spaced = tempfile.mkdtemp(prefix="wbec test ")
        try:
            cases = [({}, ["--nodes", "2", ONE_PROCESS["filter"], "1", "10"], "is not an MPI program"),
                     ({}, ["--slurm", "2", SCRIPT, ONE_PROCESS["levenshtein"]], "is not an MPI program"),
                     ({"TMPDIR": spaced}, ["--nodes", "2", program, "1", "10"], "has a space in its path")]
            if not MPI["filter"]:
                cases.pop()
            for env, args, words in cases:
                with self.subTest(args=args, env=env):
                    run = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True,
                                         timeout=TIMEOUT, env=dict(os.environ, **env))
                    self.assertEqual(run.returncode, 1, run.stderr)
                    self.assertEqual(run.stdout, "")
                    self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                    self.assertIn(words, run.stderr)
            self.assertEqual(os.listdir(spaced), [])
        finally:
            os.rmdir(spaced)

    def test_help(self):
        run = cluster("--help")
        out, err = run.communicate(timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, err)
        for words in ("--nodes", "--threads", "--delay-ms", "rsh launcher", "wbec-", "130"):
            self.assertIn(words, out)


class ClusterTest(unittest.TestCase):

    def setUp(self):
        reason = cluster_unavailable()
        if reason:
            self.skipTest(reason)

    def check_equal(self, name, args, cluster_args):
        expected = subprocess.run([ONE_PROCESS[name], *args], capture_output=True, text=True, timeout=TIMEOUT)
        run = cluster(*cluster_args, MPI[name], *args)
        out, err = run.communicate(timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, err)
        self.assertEqual(masked(out), masked(expected.stdout))
        self.assertNotEqual(out.strip(), "")
        self.assertEqual(leftovers(run.pid), [])

    def test_three_nodes_of_two_threads_print_the_one_process_output(self):
        # A crashed run's leftovers first: a namespace and a folder under the prefix of a dead process.
        dead = subprocess.Popen(["true"])
        dead.wait()
        stale = f"{PREFIX}{dead.pid}-n0"
        subprocess.run(["ip", "netns", "add", stale], check=True)
        os.makedirs(os.path.join(tempfile.gettempdir(), f"{PREFIX}{dead.pid}"), exist_ok=True)
        try:
            # Bands of several strips and halo rows of several messages; the usage block; uneven shares.
            for name, args in (("filter", ["11", "480"]), ("levenshtein", []), ("levenshtein", ["-9", "203"])):
                with self.subTest(program=name, args=args):
                    self.check_equal(name, args, ["--nodes", "3", "--threads", "2"])
            self.assertEqual(leftovers(dead.pid), [])
        finally:
            subprocess.run(["ip", "netns", "del", stale], capture_output=True)

    def test_delayed_links(self):
        reason = vde_unavailable()
        if reason:
            self.skipTest(reason)
        self.check_equal("filter", ["12", "333"], ["--nodes", "2", "--threads", "1", "--delay-ms", "1"])

    def test_ctrl_c_removes_everything(self):
        # A search of minutes, interrupted once every node runs its rank.
        run = cluster("--nodes", "2", "--threads", "1", MPI["levenshtein"], "1", "200000")
        try:
            nodes = [f"{PREFIX}{run.pid}-n{k}" for k in range(2)]
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline and run.poll() is None:
                if all("levenshtein_mpi" in commands_in(ns) for ns in nodes):
                    break
                time.sleep(0.2)
            self.assertIsNone(run.poll(), "the run ended before it could be interrupted")
            run.send_signal(signal.SIGINT)
            out, err = run.communicate(timeout=TIMEOUT)
        finally:
            if run.poll() is None:
                run.kill()
        self.assertEqual(run.returncode, 130, err)
        self.assertNotIn("Traceback", err)
        self.assertEqual(leftovers(run.pid), [])


if __name__ == "__main__":
    unittest.main()
