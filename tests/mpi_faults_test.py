"""Faults a cluster's users meet, each ending the MPI job cleanly: within
seconds, with one line of the program's on standard error, a non-zero status
and no process left behind.

- A node whose shared rows do not fit the backing directory of Open MPI's
  shared windows (a container's small /dev/shm, here a small tmpfs given as
  osc_sm_backing_directory; root only): the programs fall back to messages
  (filter_mpi) or to each rank's own rows (levenshtein_mpi) and print the
  one-process lines, where the window's creation once hung every rank.
- A rank that stops answering (SIGSTOP after the job's first line): the
  watchdog of a rank that waits for it ends the job within its limit
  (WB_WATCHDOG_SECONDS) plus a few seconds.
- One rank that cannot allocate its search (levenshtein_mpi, rank 1 alone
  under an address-space limit): every rank agrees before the search, so the
  job ends after the set's generation instead of after the others' search.

Run by CTest with MPIEXEC, FILTER_PROGRAM, LEVENSHTEIN_PROGRAM,
FILTER_MPI_PROGRAM and LEVENSHTEIN_MPI_PROGRAM in the environment, and
SANITIZE (the build's sanitizers).
"""

import functools
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

MPIEXEC = os.environ.get("MPIEXEC", "")
FILTER = os.environ.get("FILTER_PROGRAM", "")
LEVENSHTEIN = os.environ.get("LEVENSHTEIN_PROGRAM", "")
FILTER_MPI = os.environ.get("FILTER_MPI_PROGRAM", "")
LEVENSHTEIN_MPI = os.environ.get("LEVENSHTEIN_MPI_PROGRAM", "")
SANITIZE = os.environ.get("SANITIZE", "")
TIMEOUT = 300
TIME = re.compile(r" in -?[0-9][0-9.e+-]*ms$")
WATCHDOG_LINE = re.compile(r"(filter_mpi|levenshtein_mpi): rank (\d+) has waited (\d+\.\d) s for [a-z' ]+ "
                           r"from (rank \d+|every rank), no progress; ending the job")


def masked(stdout):
    return [TIME.sub(" in <time>ms", line) for line in stdout.splitlines()]


def environment(threads, **extra):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMPI_ALLOW_RUN_AS_ROOT="1",
               OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1", **extra)
    env.setdefault("PMIX_MCA_gds", "hash")
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def mpirun_command(ranks, env, *options):
    passed = [x for name in ("OMP_NUM_THREADS", "WB_HALO", "WB_WATCHDOG_SECONDS", "ASAN_OPTIONS") if name in env
              for x in ("-x", name)]
    return [MPIEXEC, "-q", "--oversubscribe", "--bind-to", "none", "--mca", "mpi_yield_when_idle", "1",
            "--mca", "btl", "self,vader", "--mca", "btl_vader_single_copy_mechanism", "none",
            *passed, *options, "-n", str(ranks)]


def under_sanitizers():
    return bool(SANITIZE) or any(v in os.environ for v in ("ASAN_OPTIONS", "TSAN_OPTIONS", "OMP_TOOL_LIBRARIES"))


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False


def assert_gone(test, pids, within=5.0):
    """Every pid has ended within `within` seconds; any left is killed, so that none outlives the test."""
    deadline = time.monotonic() + within
    while any(alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    left = [p for p in pids if alive(p)]
    for p in left:
        os.kill(p, signal.SIGKILL)
    test.assertEqual(left, [], "ranks left behind")


@functools.lru_cache(maxsize=None)
def one_process_output(program, args):
    return subprocess.run([program, *args], env=environment(4), capture_output=True, text=True, timeout=TIMEOUT,
                          check=True)


class small_backing_directory(unittest.TestCase):
    # 4 MB: filter_mpi's rows at 3,000 (some 5 MB of window on 2 ranks, 8
    # on 3) do not fit; 1 MB: not even levenshtein_mpi's counters with the room
    # the window's own state takes.
    CASES = [
        # program, arguments, ranks, threads, tmpfs size, WB_HALO
        ("filter", ["1", "3000"], 2, 2, "4m", "shared"),
        ("filter", ["1", "3000"], 3, 1, "4m", "messages"),
        ("filter", ["2", "700"], 3, 2, "1m", "shared"),
        ("levenshtein", ["3", "300"], 3, 2, "1m", "shared"),
    ]

    def test_rows_beyond_the_directory_print_the_one_process_lines(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        programs = {"filter": (FILTER, FILTER_MPI), "levenshtein": (LEVENSHTEIN, LEVENSHTEIN_MPI)}
        for name, args, ranks, threads, size, halo in self.CASES:
            with self.subTest(program=name, args=args, ranks=ranks, size=size, halo=halo):
                single, program = programs[name]
                if not program or not MPIEXEC:
                    self.skipTest(f"{name}_mpi is not built")
                if under_sanitizers() and int(args[1]) > 1000:
                    self.skipTest("large under the sanitizers")
                expected = one_process_output(single, tuple(args))
                with tempfile.TemporaryDirectory() as directory:
                    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "wb_shm", directory],
                                             capture_output=True, text=True)
                    if mounted.returncode != 0:
                        self.skipTest(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
                    try:
                        env = environment(threads, WB_HALO=halo)
                        got = subprocess.run(
                            mpirun_command(ranks, env, "--mca", "osc_sm_backing_directory", directory) +
                            [program, *args], env=env, capture_output=True, text=True, timeout=TIMEOUT)
                    finally:
                        subprocess.run(["umount", directory], check=True)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertEqual(masked(got.stdout), masked(expected.stdout))
                self.assertGreater(len(got.stdout.splitlines()), 0)


class frozen_rank(unittest.TestCase):
    LIMIT = 4
    CASES = [
        # program, arguments, ranks, threads, the rank stopped, halo form
        (FILTER_MPI, ["1", "12000"], 3, 1, 1, "shared"),
        (FILTER_MPI, ["1", "12000"], 2, 2, 0, "messages"),
        (LEVENSHTEIN_MPI, ["1", "20000"], 3, 1, 2, "shared"),
    ]

    def test_a_stopped_rank_ends_the_job_by_one_line_within_the_limit(self):
        for program, args, ranks, threads, stopped, halo in self.CASES:
            with self.subTest(program=os.path.basename(program) or "?", ranks=ranks, stopped=stopped, halo=halo):
                if not program or not MPIEXEC:
                    self.skipTest("the MPI programs are not built")
                if under_sanitizers():
                    self.skipTest("the sanitizers' runs are too slow for a limit of seconds")
                with tempfile.TemporaryDirectory() as directory:
                    # Each rank's shell writes its pid and becomes the rank.
                    wrapper = os.path.join(directory, "rank.sh")
                    with open(wrapper, "w") as f:
                        f.write(f'#!/bin/sh\necho $$ > "{directory}/rank.$OMPI_COMM_WORLD_RANK"\nexec "$@"\n')
                    os.chmod(wrapper, 0o755)
                    env = environment(threads, WB_HALO=halo, WB_WATCHDOG_SECONDS=str(self.LIMIT))
                    job = subprocess.Popen(mpirun_command(ranks, env) + [wrapper, program, *args], env=env,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    try:
                        first = job.stdout.readline()
                        self.assertNotEqual(first, "", "the job printed nothing")
                        pids = []
                        for r in range(ranks):
                            with open(os.path.join(directory, f"rank.{r}")) as f:
                                pids.append(int(f.read()))
                        os.kill(pids[stopped], signal.SIGSTOP)
                        stopped_at = time.monotonic()
                        _, err = job.communicate(timeout=self.LIMIT + 10 + 30)
                        took = time.monotonic() - stopped_at
                    finally:
                        if job.poll() is None:
                            job.kill()
                            job.wait()
                self.assertNotEqual(job.returncode, 0, err)
                self.assertLess(took, self.LIMIT + 10, err)
                lines = [line for line in err.splitlines() if WATCHDOG_LINE.fullmatch(line)]
                self.assertEqual(len(lines), 1, err)
                m = WATCHDOG_LINE.fullmatch(lines[0])
                self.assertEqual(m.group(1), os.path.basename(program))
                self.assertNotEqual(int(m.group(2)), stopped)
                self.assertGreaterEqual(float(m.group(3)), self.LIMIT)
                self.assertEqual([line for line in err.splitlines() if line.startswith(m.group(1))], lines)
                assert_gone(self, pids)

    def test_a_limit_that_is_not_seconds_is_one_line_and_status_one(self):
        for program in (FILTER_MPI, LEVENSHTEIN_MPI):
            for value in ("soon", "-1", "1e999", ""):
                with self.subTest(program=os.path.basename(program) or "?", value=value):
                    if not program or not MPIEXEC:
                        self.skipTest("the MPI programs are not built")
                    env = environment(1, WB_WATCHDOG_SECONDS=value)
                    got = subprocess.run(mpirun_command(2, env) + [program, "1", "10"], env=env,
                                         capture_output=True, text=True, timeout=TIMEOUT)
                    name = os.path.basename(program)
                    if value == "":
                        # Unset in effect: the default limit, a clean run.
                        self.assertEqual(got.returncode, 0, got.stderr)
                        continue
                    self.assertEqual(got.returncode, 1, got.stderr)
                    self.assertEqual(got.stdout, "")
                    self.assertEqual(got.stderr.splitlines(),
                                     [f"{name}: WB_WATCHDOG_SECONDS must be a number of seconds from 0 up"])


class one_rank_without_memory(unittest.TestCase):
    # 3,000,000 strings: some 300 MB of set per rank, then 800 MB of match
    # masks; rank 1 alone under 700 MB holds the set and not the search
    # (under AddressSanitizer, which cannot run under such a limit: 600,000
    # strings and rank 1 alone capped at 100 MB an allocation). Rank 0
    # would search its share for minutes before learning of it.
    def test_the_job_ends_before_the_search(self):
        if not LEVENSHTEIN_MPI or not MPIEXEC:
            self.skipTest("levenshtein_mpi is not built")
        if "address" in SANITIZE:
            size = "600000"
            limit = ["env", "ASAN_OPTIONS=" + os.environ.get("ASAN_OPTIONS", "") +
                     ":detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=100"]
        elif SANITIZE:
            self.skipTest(f"built with -fsanitize={SANITIZE}, whose shadow memory needs an unlimited address space")
        else:
            size = "3000000"
            limit = ["prlimit", f"--as={700_000 * 1024}"]
        with tempfile.TemporaryDirectory() as directory:
            wrapper = os.path.join(directory, "rank.sh")
            with open(wrapper, "w") as f:
                f.write('#!/bin/sh\nif [ "$OMPI_COMM_WORLD_RANK" = 1 ]; then exec "$@"; fi\nshift ' +
                        str(len(limit)) + '\nexec "$@"\n')
            os.chmod(wrapper, 0o755)
            env = environment(2)
            got = subprocess.run(mpirun_command(2, env) + [wrapper, *limit, LEVENSHTEIN_MPI, "1", size],
                                 env=env, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(got.returncode, 1, got.stderr)
        self.assertEqual(got.stdout, "")
        own = [line for line in got.stderr.splitlines() if not line.startswith("==")]
        self.assertEqual(own, [f"levenshtein_mpi: cannot allocate the search of {size} strings on 2 ranks"])


if __name__ == "__main__":
    unittest.main()
