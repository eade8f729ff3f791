"""The MPI programs against the one-process programs: for each case the MPI
program runs under mpirun and its standard output, times masked, must equal
the one-process program's for the same arguments; bad arguments must give one
line on standard error, exit status 1 and nothing on standard output.

Run by CTest with MPIEXEC, LEVENSHTEIN_PROGRAM, LEVENSHTEIN_MPI_PROGRAM,
FILTER_PROGRAM and FILTER_MPI_PROGRAM in the environment; an MPI program that
is not built (its variable empty) has its cases skipped.
"""

import functools
import os
import re
import subprocess
import unittest

MPIEXEC = os.environ["MPIEXEC"]
PROGRAMS = {
    # name: (one-process program, MPI program or "")
    "levenshtein": (os.environ["LEVENSHTEIN_PROGRAM"], os.environ.get("LEVENSHTEIN_MPI_PROGRAM", "")),
    "filter": (os.environ["FILTER_PROGRAM"], os.environ.get("FILTER_MPI_PROGRAM", "")),
}
# A hung job fails the case instead of the whole test.
TIMEOUT = 120

# Every rank count 1-4, thread count 1-3 and both transports appear, and each
# program meets SIZE 0, 1, 2, sizes that do not divide by the rank count,
# more ranks than rows, and the usage block (no arguments), without the full
# cross product. A transport "X+messages" sets WB_HALO=messages: filter_mpi's
# rows between ranks then travel as messages over X, not through the node's
# shared window. "X+static" sets WB_SHARES=static: levenshtein_mpi's ranks
# then search their own rows, not the node's chunks together.
CASES = [
    # program, arguments, ranks, threads per rank, transport
    ("levenshtein", ["3", "0"], 2, 1, "vader"),
    ("levenshtein", ["4", "1"], 3, 2, "tcp"),
    ("levenshtein", ["5", "2"], 4, 3, "vader"),
    ("levenshtein", ["5", "2"], 4, 3, "vader+static"),
    ("levenshtein", ["6", "7"], 4, 1, "tcp"),
    ("levenshtein", ["7", "31"], 1, 3, "tcp"),
    ("levenshtein", ["8", "101"], 3, 1, "vader"),
    ("levenshtein", ["8", "101"], 3, 1, "tcp+static"),
    ("levenshtein", ["-9", "203"], 2, 3, "tcp"),
    ("levenshtein", ["10", "130"], 4, 2, "vader"),
    # More threads on the node than chunks of the search, and more than rows.
    ("levenshtein", ["11", "9"], 4, 3, "vader"),
    ("levenshtein", ["12", "150"], 3, 3, "vader"),
    ("levenshtein", ["12", "150"], 3, 3, "vader+static"),
    ("levenshtein", [], 3, 2, "tcp"),
    ("filter", ["3", "0"], 2, 1, "vader"),
    ("filter", ["4", "1"], 3, 2, "tcp+messages"),
    ("filter", ["5", "2"], 4, 3, "vader"),
    ("filter", ["6", "7"], 4, 1, "tcp+messages"),
    ("filter", ["7", "31"], 1, 3, "tcp"),
    ("filter", ["8", "101"], 3, 1, "vader"),
    ("filter", ["-9", "203"], 2, 3, "tcp"),
    ("filter", ["10", "130"], 4, 2, "vader+messages"),
    # Bands of several strips and rows of several halo messages, and a rank
    # count above the strip count. At most 500, where filter forks no team
    # and stays quick on a loaded machine.
    ("filter", ["11", "480"], 3, 3, "vader"),
    ("filter", ["12", "333"], 2, 2, "tcp+messages"),
    ("filter", ["13", "70"], 4, 3, "tcp"),
    # The deal of strips (128 rows with AVX-512, 64 with AVX2) to the ranks:
    # fewer strips than ranks, one strip per rank (384 at 128, 192 at 64),
    # a last strip of one row, one shorter than the others, and ranks that
    # own one strip more than others.
    ("filter", ["14", "100"], 4, 2, "vader"),
    ("filter", ["15", "384"], 3, 2, "tcp+messages"),
    ("filter", ["16", "192"], 3, 1, "vader"),
    ("filter", ["17", "385"], 2, 3, "vader+messages"),
    ("filter", ["18", "449"], 3, 2, "tcp"),
    ("filter", ["19", "500"], 5, 1, "vader"),
    # Segments of several strips (two or four, the last segment and strip
    # shorter), several per rank, with messages and shared rows.
    ("filter", ["22", "1500"], 2, 2, "vader+messages"),
    ("filter", ["23", "2048"], 2, 2, "vader"),
    ("filter", ["24", "1700"], 2, 4, "tcp+messages"),
]

# filter_mpi granted MPI_THREAD_SERIALIZED instead of MPI_THREAD_MULTIPLE:
# its halo calls take turns under a mutex. Several strips per rank, several
# threads, both transports, and a last strip shorter than the others.
SERIALIZED_CASES = [
    # arguments, ranks, threads per rank, transport
    (["20", "480"], 2, 3, "vader+messages"),
    (["21", "449"], 3, 2, "tcp+messages"),
]

# Arguments every rank count must reject alike.
BAD_ARGUMENTS = [
    # program, arguments, ranks, transport
    ("levenshtein", ["1", "-1"], 2, "vader"),
    ("levenshtein", ["1", "10000001"], 3, "tcp"),
    ("filter", ["1", "-1"], 2, "vader"),
    ("filter", ["1", "1048577"], 3, "tcp"),
]

# WB_MPI_STATS=1: one line per rank on standard error, standard output as without it.
STATS_CASES = [
    # program, arguments, ranks, transport, bytes per run or pass and rank (None: not fixed here)
    ("levenshtein", ["2", "2"], 3, "tcp", 24),
    ("levenshtein", ["2", "40"], 2, "vader", 24),
    ("filter", ["2", "40"], 3, "tcp", None),
    ("filter", ["2", "300"], 3, "vader+messages", None),
]
STATS = re.compile(r"rank (\d+) of (\d+): sent (\d+) bytes in (\d+) messages over (\d+) (passes|runs), "
                   r"peak memory (\d+) kB")

TIME = re.compile(r" in -?[0-9][0-9.e+-]*ms$")


def masked(stdout):
    return [TIME.sub(" in <time>ms", line) for line in stdout.splitlines()]


def environment(threads):
    env = dict(os.environ)
    env.update(OMP_NUM_THREADS=str(threads), OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    # PMIx's shared-memory data store warns on standard error in some
    # containers; its hash store is quiet everywhere.
    env.setdefault("PMIX_MCA_gds", "hash")
    env.pop("WB_MPI_STATS", None)
    return env


def mpi_environment(threads, stats=False):
    env = environment(threads)
    if stats:
        env["WB_MPI_STATS"] = "1"
    # Open MPI leaves its own allocations and unloaded plugins' to the exit;
    # the programs' own code is leak-checked by the kernel tests.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def mpirun(program, args, ranks, threads, transport, stats=False):
    # The TCP cases go over the loopback, which Open MPI leaves out by default;
    # shared memory copies through the sender's buffer, not by ptrace, which
    # containers often forbid. No binding: oversubscribed ranks would share a
    # core. Quiet: mpirun's own notes on a failed rank are not the program's.
    btl, _, halo = transport.partition("+")
    transport_options = (["--mca", "btl_tcp_if_include", "lo"] if btl == "tcp"
                         else ["--mca", "btl_vader_single_copy_mechanism", "none"])
    # Oversubscribed ranks that poll for messages must yield the core, or a
    # rank that waits holds up the one it waits for.
    command = [MPIEXEC, "-q", "--oversubscribe", "--bind-to", "none", "--mca", "mpi_yield_when_idle", "1",
               "-n", str(ranks),
               "--mca", "btl", f"self,{btl}", *transport_options,
               "-x", "OMP_NUM_THREADS", "-x", "WB_HALO", "-x", "WB_SHARES", program, *args]
    env = mpi_environment(threads, stats)
    env["WB_HALO"] = "messages" if halo == "messages" else "shared"
    env["WB_SHARES"] = "static" if halo == "static" else "node"
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=TIMEOUT)


@functools.lru_cache(maxsize=None)
def one_process_output_of(program, args):
    # The one-process programs print the same lines at every thread count
    # (their own tests check that), so each workload runs once, on two threads.
    return subprocess.run([program, *args], env=environment(2), capture_output=True, text=True, timeout=TIMEOUT,
                          check=True)


def one_process_output(program, args):
    return one_process_output_of(program, tuple(args))


def programs_of(test, name):
    single, distributed = PROGRAMS[name]
    if not distributed:
        test.skipTest(f"{name}_mpi is not built")
    return single, distributed


def under_sanitizers():
    return any(v in os.environ for v in ("ASAN_OPTIONS", "TSAN_OPTIONS", "OMP_TOOL_LIBRARIES"))


# Cases from this size on take the sanitizers' runs minutes on two cores;
# the code they reach runs at the smaller sizes too.
SANITIZED_SIZE_LIMIT = 1000


def assert_prints(test, got, expected_stdout):
    """A clean run whose lines, times masked, are expected_stdout's, and not none."""
    test.assertEqual(got.returncode, 0, got.stderr)
    test.assertEqual(got.stderr, "")
    test.assertEqual(masked(got.stdout), masked(expected_stdout))
    # The masking must not hide the report itself.
    test.assertGreater(len(masked(got.stdout)), 0)


class same_output(unittest.TestCase):
    def test_every_case_prints_the_one_process_lines(self):
        for name, args, ranks, threads, transport in CASES:
            with self.subTest(program=name, args=args, ranks=ranks, threads=threads, transport=transport):
                single, distributed = programs_of(self, name)
                if under_sanitizers() and len(args) > 1 and int(args[1]) >= SANITIZED_SIZE_LIMIT:
                    self.skipTest("large under the sanitizers")
                expected = one_process_output(single, args)
                assert_prints(self, mpirun(distributed, args, ranks, threads, transport), expected.stdout)


class mixed_targets(unittest.TestCase):
    # Ranks of one node whose SIMD targets form groups of different widths
    # cut different chunks: they must search their own rows instead, and
    # still print the one-process lines. SSE4 is narrower than the default
    # target wherever AVX2 is there; elsewhere the case runs the shared form.
    def test_ranks_of_different_widths_print_the_one_process_lines(self):
        single, distributed = programs_of(self, "levenshtein")
        args = ["12", "150"]
        expected = one_process_output(single, args)
        command = [MPIEXEC, "-q", "--oversubscribe", "--bind-to", "none", "--mca", "mpi_yield_when_idle", "1",
                   "--mca", "btl", "self,vader", "--mca", "btl_vader_single_copy_mechanism", "none",
                   "-x", "OMP_NUM_THREADS", "-n", "1", "env", "WB_SIMD_TARGET=SSE4", distributed, *args,
                   ":", "-n", "2", distributed, *args]
        got = subprocess.run(command, env=mpi_environment(2), capture_output=True, text=True, timeout=TIMEOUT)
        assert_prints(self, got, expected.stdout)


class serialized(unittest.TestCase):
    def test_calls_taking_turns_print_the_one_process_lines(self):
        program = os.environ.get("FILTER_MPI_SERIALIZED", "")
        for args, ranks, threads, transport in SERIALIZED_CASES:
            with self.subTest(args=args, ranks=ranks, threads=threads, transport=transport):
                if not program:
                    self.skipTest("filter_mpi is not built")
                expected = subprocess.run([PROGRAMS["filter"][0], *args], env=environment(threads),
                                          capture_output=True, text=True, timeout=TIMEOUT, check=True)
                assert_prints(self, mpirun(program, args, ranks, threads, transport), expected.stdout)


class wide_rows(unittest.TestCase):
    # Tables from 8,192 cells wide send their rows in chunks of 1,024 cells:
    # the split runs must print what one rank prints (itself checked against
    # filter above). Too slow under the sanitizers, which check the same code
    # at 512-cell chunks.
    def test_chunks_of_wide_tables_give_the_one_rank_lines(self):
        _, program = programs_of(self, "filter")
        if under_sanitizers():
            self.skipTest("too slow under the sanitizers")
        args = ["25", "8200"]
        one = mpirun(program, args, 1, 4, "vader")
        assert_prints(self, one, one.stdout)
        for ranks, threads, transport in [(3, 1, "tcp+messages")]:
            with self.subTest(ranks=ranks, threads=threads, transport=transport):
                assert_prints(self, mpirun(program, args, ranks, threads, transport), one.stdout)


class statistics(unittest.TestCase):
    def test_one_line_per_rank_and_the_same_output(self):
        for name, args, ranks, transport, step_bytes in STATS_CASES:
            with self.subTest(program=name, args=args, ranks=ranks, transport=transport):
                single, distributed = programs_of(self, name)
                got = mpirun(distributed, args, ranks, 2, transport, stats=True)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertEqual(masked(got.stdout), masked(one_process_output(single, args).stdout))
                lines = got.stderr.splitlines()
                matches = [STATS.fullmatch(line) for line in lines]
                self.assertTrue(all(matches), got.stderr)
                self.assertEqual(sorted(int(m.group(1)) for m in matches), list(range(ranks)))
                for m in matches:
                    self.assertEqual(int(m.group(2)), ranks)
                    self.assertGreater(int(m.group(7)), 0)
                    steps = int(m.group(5))
                    self.assertGreater(steps, 0)
                    if step_bytes is not None:
                        self.assertEqual(int(m.group(3)), step_bytes * steps)
                        self.assertEqual(int(m.group(4)), steps)


class bad_arguments(unittest.TestCase):
    def test_rejected_by_one_line_and_status_one(self):
        for name, args, ranks, transport in BAD_ARGUMENTS:
            with self.subTest(program=name, args=args, ranks=ranks, transport=transport):
                _, distributed = programs_of(self, name)
                got = mpirun(distributed, args, ranks, 1, transport)
                self.assertEqual(got.returncode, 1)
                self.assertEqual(got.stdout, "")
                lines = got.stderr.splitlines()
                self.assertEqual(len(lines), 1, got.stderr)
                self.assertIn(f"SIZE {args[1]} is out of range", lines[0])


# program: (build whose MPI_Init_thread grants one level less, the line it must print)
GRANTED_LESS = {
    "filter": (os.environ.get("FILTER_MPI_GRANTED_LESS", ""),
               "filter_mpi: this MPI grants MPI_THREAD_FUNNELED, filter_mpi needs MPI_THREAD_SERIALIZED"),
    "levenshtein": (os.environ.get("LEVENSHTEIN_MPI_GRANTED_LESS", ""),
                    "levenshtein_mpi: this MPI grants MPI_THREAD_SINGLE, levenshtein_mpi needs MPI_THREAD_FUNNELED"),
}


class thread_level(unittest.TestCase):
    def test_refused_by_one_line_and_status_one(self):
        # Good arguments and none (the usage block must not appear either), one rank and several.
        for name, (program, line) in GRANTED_LESS.items():
            for args, ranks, transport in ((["1", "100"], 3, "tcp"), ([], 1, "vader")):
                with self.subTest(program=name, args=args, ranks=ranks):
                    if not program:
                        self.skipTest(f"{name}_mpi is not built")
                    got = mpirun(program, args, ranks, 2, transport)
                    self.assertEqual(got.returncode, 1)
                    self.assertEqual(got.stdout, "")
                    self.assertEqual(got.stderr.splitlines(), [line])


if __name__ == "__main__":
    unittest.main()
