"""Where the MPI programs' threads run (distributed::place_rank_threads),
seen through tests/mpi_placement.cpp under mpirun on cores the test picks
with taskset: ranks that float on the same cores get one core a thread, in
shares of their own, and ranks bound apart one core a thread of their own;
threads that outnumber the cores, one rank alone, and threads placed by
OpenMP's own settings are left as they are.

Run by CTest with MPIEXEC and PLACEMENT_PROGRAM in the environment.
"""

import os
import re
import subprocess
import unittest

MPIEXEC = os.environ["MPIEXEC"]
PROGRAM = os.environ["PLACEMENT_PROGRAM"]
TIMEOUT = 120
LINE = re.compile(r"^rank (\d+) thread (\d+): ([0-9,]+)$")
CORES = sorted(os.sched_getaffinity(0))


def placement(cores, ranks, threads, *options, env=None):
    """{(rank, thread): set of cores} of one job on `cores`."""
    environment = dict(os.environ, OMP_NUM_THREADS=str(threads), OMPI_ALLOW_RUN_AS_ROOT="1",
                       OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    for name in ("OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY", "KMP_AFFINITY"):
        environment.pop(name, None)
    environment.update(env or {})
    # Open MPI leaves its own allocations to the exit.
    if "ASAN_OPTIONS" in environment:
        environment["ASAN_OPTIONS"] += ":detect_leaks=0"
    command = ["taskset", "-c", ",".join(map(str, cores)), MPIEXEC, "--oversubscribe", "-n", str(ranks), *options,
               "-x", "OMP_NUM_THREADS", *(arg for name in (env or {}) for arg in ("-x", name)), PROGRAM]
    run = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, env=environment)
    if run.returncode != 0:
        raise AssertionError(f"{command} exited {run.returncode}: {run.stderr}")
    seen = {}
    for line in run.stdout.splitlines():
        match = LINE.match(line)
        if match:
            seen[(int(match[1]), int(match[2]))] = {int(c) for c in match[3].split(",")}
    if len(seen) != ranks * threads:
        raise AssertionError(f"{command}: {len(seen)} threads reported, {ranks * threads} expected:\n{run.stdout}")
    return seen


class FloatingRanks(unittest.TestCase):
    def test_floating_ranks_take_one_core_a_thread_in_shares_of_their_own(self):
        cases = [
            # cores, ranks, threads, mpirun options
            (2, 2, 1, ["--bind-to", "none"]),
            (3, 3, 1, ["--bind-to", "none"]),
            (4, 2, 2, ["--bind-to", "none"]),
            (5, 2, 2, ["--bind-to", "none"]),  # a core to spare
            (6, 3, 2, ["--bind-to", "socket"]),
        ]
        for count, ranks, threads, options in cases:
            if len(CORES) < count:
                continue
            cores = CORES[:count]
            with self.subTest(cores=count, ranks=ranks, threads=threads, options=options):
                seen = placement(cores, ranks, threads, *options)
                for where in seen.values():
                    self.assertEqual(len(where), 1, seen)
                # Rank r's thread t on core r * threads + t of the mask: all apart.
                expected = {(r, t): {cores[r * threads + t]} for r in range(ranks) for t in range(threads)}
                self.assertEqual(seen, expected)

    def test_ranks_are_left_alone_where_placing_cannot_help_or_is_asked_otherwise(self):
        two = CORES[:2]
        cases = [
            # name, cores, ranks, threads, options, environment
            ("more threads than cores", two, 2, 2, ["--bind-to", "none"], None),
            ("one rank", two, 1, 2, ["--bind-to", "none"], None),
            ("OMP_PROC_BIND=false", two, 2, 1, ["--bind-to", "none"], {"OMP_PROC_BIND": "false"}),
        ]
        for name, cores, ranks, threads, options, env in cases:
            if len(CORES) < len(cores):
                continue
            with self.subTest(name):
                seen = placement(cores, ranks, threads, *options, env=env)
                for where in seen.values():
                    self.assertEqual(where, set(cores), seen)

    def test_ranks_bound_apart_take_one_core_a_thread_of_their_own(self):
        if len(CORES) < 4:
            self.skipTest(f"needs 4 cores, has {len(CORES)}")
        cores = CORES[:4]
        seen = placement(cores, 2, 2, "--map-by", "slot:PE=2", "--bind-to", "core")
        for where in seen.values():
            self.assertEqual(len(where), 1, seen)
        for rank in range(2):
            self.assertNotEqual(seen[(rank, 0)], seen[(rank, 1)], seen)
        self.assertEqual(set().union(*seen.values()), set(cores))
        # More threads than the rank's cores: each thread keeps them both.
        seen = placement(cores, 2, 3, "--map-by", "slot:PE=2", "--bind-to", "core")
        for rank in range(2):
            self.assertEqual(len({frozenset(seen[(rank, t)]) for t in range(3)}), 1, seen)
            self.assertEqual(len(seen[(rank, 0)]), 2, seen)


if __name__ == "__main__":
    unittest.main()
