"""scripts/slurm/*.sbatch on the emulated Slurm cluster of
scripts/emulated_cluster.py --slurm: both programs through srun and through
mpirun inside the allocation print the one-process lines, as root and as an
ordinary user; a cancelled job ran on its nodes' own cores and leaves its
nodes clean; a job whose step fails ends FAILED and the tool with status 1.
And the tool killed with SIGKILL, with an mpirun job or a Slurm job, leaves
nothing behind within 10 s (here, not in tests/emulated_cluster_test.py,
so that it runs once, not in every sanitizer build).

Run by CTest with CLUSTER_SCRIPT, SLURM_SCRIPTS, FILTER_MPI_PROGRAM and
LEVENSHTEIN_MPI_PROGRAM in the environment (the tool finds the one-process
programs beside them). Needs root with network namespaces, and for the jobs
Debian's slurmctld, slurmd, slurm-client and munge; skipped with the reason
elsewhere.
"""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPT = os.environ["CLUSTER_SCRIPT"]
JOBS = os.environ["SLURM_SCRIPTS"]
MPI = {"filter": os.environ.get("FILTER_MPI_PROGRAM", ""),
       "levenshtein": os.environ.get("LEVENSHTEIN_MPI_PROGRAM", "")}
PREFIX = "wbec-"
TIMEOUT = 240
USER = "nobody"


def netns_mounted():
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == "/run/netns" for line in f)


def namespaces():
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return {line.split()[0] for line in listed.splitlines() if line.strip()}


def unavailable():
    """Why this machine cannot make the emulated cluster, or None."""
    if not MPI["filter"] or not MPI["levenshtein"]:
        return "the MPI programs are not built"
    if os.geteuid() != 0:
        return "not root: network namespaces need CAP_NET_ADMIN"
    for tool in ("ip", "nsenter", "unshare", "setpriv", "orted"):
        if shutil.which(tool) is None:
            return f"{tool} is missing"
    probe = f"wbec-test-{os.getpid()}"
    was_mounted = netns_mounted()
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return f"no network namespaces here: {made.stderr.strip()}"
    entered = subprocess.run(["nsenter", f"--net=/run/netns/{probe}", "unshare", "--uts", "--mount", "true"],
                             capture_output=True, text=True)
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    if not was_mounted and not namespaces():
        subprocess.run(["umount", "/run/netns"], capture_output=True)
    if entered.returncode != 0:
        return f"cannot enter a network and mount namespace here: {entered.stderr.strip()}"
    return None


def slurm_missing():
    for tool in ("slurmctld", "slurmd", "sbatch", "scontrol", "scancel", "munged", "mungekey"):
        if shutil.which(tool) is None:
            return f"{tool} is missing (Debian's slurmctld, slurmd, slurm-client, munge: scripts/setup.sh)"
    return None


REASON = unavailable()
SLURM_REASON = REASON or slurm_missing()


def user_reaches(paths):
    """True where the ordinary user can read the scripts and run the programs (a home folder of 0700 stops it)."""
    check = "import os, sys; sys.exit(not all(os.access(p, os.R_OK | os.X_OK) for p in sys.argv[1:]))"
    reach = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable,
                            "-c", check, *paths], capture_output=True, cwd="/")
    return reach.returncode == 0


def job_script(name):
    return os.path.join(JOBS, f"{name}_mpi.sbatch")


def cluster(*args):
    env = dict(os.environ)
    env.setdefault("PMIX_MCA_gds", "hash")  # PMIx's shared-memory store warns in some containers
    return subprocess.Popen([sys.executable, SCRIPT, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def finish(run):
    try:
        return run.communicate(timeout=TIMEOUT)
    finally:
        if run.poll() is None:
            run.kill()
            run.communicate()


def leftovers(pid):
    left = sorted(ns for ns in namespaces() if ns.startswith(f"{PREFIX}{pid}-"))
    folder = os.path.join(tempfile.gettempdir(), f"{PREFIX}{pid}")
    return left + ([folder] if os.path.exists(folder) else [])


def live_processes():
    """{pid: (command name, net namespace, command line)} of every process that is not a zombie."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            if stat[stat.rindex(")") + 2] == "Z":
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            found[int(entry)] = (stat[stat.index("(") + 1:stat.rindex(")")], os.readlink(f"/proc/{entry}/ns/net"),
                                 cmdline)
        except OSError:
            pass
    return found


@unittest.skipIf(SLURM_REASON, SLURM_REASON or "")
class SlurmJobTest(unittest.TestCase):
    """Jobs of both programs, both launchers, as root and as an ordinary user: exactly the one-process lines."""

    def check_job(self, name, launcher, user, args):
        if user and not user_reaches([MPI[name], job_script(name), SCRIPT]):
            self.skipTest(f"{USER} cannot reach this tree")
        run = cluster("--slurm", "3", "--threads", "2", "--launcher", launcher, *(["--user", USER] if user else []),
                      job_script(name), MPI[name], *args)
        out, err = finish(run)
        self.assertEqual(run.returncode, 0, err)
        # The tool compared the job's lines with the one-process program's; its last line says so,
        # with the user Slurm ran the job as.
        owner = f"{USER}({pwd.getpwnam(USER).pw_uid})" if user else "root(0)"
        self.assertIn(f"of {owner} COMPLETED on 3 nodes ({launcher}), its output that of {name}", err)
        self.assertGreaterEqual(len(out.splitlines()), 5, out)
        self.assertNotIn("OMPI_ALLOW_RUN_AS_ROOT", err)
        self.assertEqual(leftovers(run.pid), [])

    def test_jobs_print_the_one_process_lines(self):
        # Bands of several strips; uneven shares of the pairs.
        cases = [("filter", "srun", False, ["11", "480"]), ("filter", "mpirun", True, ["1", "1000"]),
                 ("levenshtein", "srun", True, ["-9", "203"]), ("levenshtein", "mpirun", False, ["1", "300"])]
        for name, launcher, user, args in cases:
            with self.subTest(program=name, launcher=launcher, user=user):
                self.check_job(name, launcher, user, args)

    def test_a_failed_step_fails_the_job(self):
        # A size out of range: every rank ends with status 1, so srun does, and so must the job.
        run = cluster("--slurm", "2", job_script("filter"), MPI["filter"], "1", "2000000")
        out, err = finish(run)
        self.assertEqual(run.returncode, 1, err)
        self.assertIn("ended FAILED (exit code 1:0), not COMPLETED", err)
        self.assertIn("out of range", err)
        self.assertEqual(leftovers(run.pid), [])

    def test_cancelled_jobs_ran_on_their_cores_and_leave_their_nodes_clean(self):
        # A search of minutes, cancelled once every node runs its rank, after the tool has seen each
        # node's rank run on that node's two cores, and only there; mpirun's job is the slower to end.
        for launcher in ("srun", "mpirun"):
            with self.subTest(launcher=launcher):
                run = cluster("--slurm", "3", "--threads", "2", "--launcher", launcher, "--cancel",
                              job_script("levenshtein"), MPI["levenshtein"], "1", "200000")
                out, err = finish(run)
                self.assertEqual(run.returncode, 0, err)
                self.assertRegex(err, r"CANCELLED, its ranks on their nodes' cores, its nodes clean [01]\.\d\d s "
                                      r"after scancel")
                self.assertEqual(leftovers(run.pid), [])


@unittest.skipIf(REASON, REASON or "")
class KilledToolTest(unittest.TestCase):
    """SIGKILL to the tool while a job runs: within 10 s its guardian has ended the job and removed
    the namespaces, the daemons, the mounts and itself."""

    def test_sigkill_leaves_nothing(self):
        # mpirun's job (on delayed links where there are vde tools: their processes too), and a Slurm job.
        delay = [] if vde_unavailable() else ["--delay-ms", "1"]
        cases = [("mpirun", None, ["--nodes", "2", *delay, MPI["levenshtein"], "1", "200000"]),
                 ("slurm", SLURM_REASON, ["--slurm", "2", "--launcher", "mpirun", job_script("levenshtein"),
                                          MPI["levenshtein"], "1", "200000"])]
        for name, reason, args in cases:
            with self.subTest(name):
                if reason:
                    self.skipTest(reason)
                self.check_killed(args)

    def check_killed(self, args):
        was_mounted = netns_mounted()
        run = cluster(*args)
        try:
            nodes = [f"{PREFIX}{run.pid}-n{k}" for k in range(2)]
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline and run.poll() is None:
                if all("levenshtein_mpi" in commands_in(ns) for ns in nodes):
                    break
                time.sleep(0.2)
            self.assertIsNone(run.poll(), "the run ended before it could be killed")
            names = [ns for ns in namespaces() if ns.startswith(f"{PREFIX}{run.pid}-")]
            inodes = {f"net:[{os.stat(f'/run/netns/{ns}').st_ino}]" for ns in names}
            run.kill()
            killed = time.monotonic()
            run.communicate(timeout=TIMEOUT)
        finally:
            if run.poll() is None:
                run.kill()
                run.communicate()
        marker = f"{PREFIX}{run.pid}"
        while True:
            # The job's and the daemons' processes (by their namespaces), the vde processes (by the
            # run's folder in their command lines), and the guardian (by the tool's command line).
            left = [f"{comm} {pid}" for pid, (comm, net, cmdline) in live_processes().items()
                    if net in inodes or marker in cmdline or " ".join(args) in cmdline]
            with open("/proc/self/mountinfo") as f:
                mounts = [line.split()[4] for line in f if marker in line]
            # iproute2's bind of /run/netns onto itself, where the run made it
            if not was_mounted and netns_mounted() and not namespaces():
                mounts.append("/run/netns")
            if not left and not mounts and not leftovers(run.pid):
                break
            self.assertLess(time.monotonic() - killed, 10, f"left: {left} {mounts} {leftovers(run.pid)}")
            time.sleep(0.2)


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


def vde_unavailable():
    if shutil.which("vde_switch") is None or shutil.which("wirefilter") is None:
        return "vde_switch or wirefilter is missing (Debian's vde-switch, vde-wirefilter)"
    if not os.path.exists("/dev/net/tun"):
        return "/dev/net/tun is missing"
    return None

if __name__ == "__main__":
    unittest.main()
