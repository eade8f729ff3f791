"""The string programs at a SIZE whose memory the address-space limit does not
allow: one line on standard error, exit status 1, nothing on standard output.

Run by CTest with LEVENSHTEIN_PROGRAM, and MPIEXEC and LEVENSHTEIN_MPI_PROGRAM
where MPI is built, in the environment. Sanitizer builds reserve terabytes of
address space for their shadow memory before main, so no limit can be set
under them (SANITIZE, the build's sanitizers, says which): under
AddressSanitizer the MPI program's case caps single allocations instead,
which fails the search's aligned allocations as a limit would (AddressSanitizer
then warns on its own lines, which are left out); the other cases are skipped.
"""

import os
import resource
import subprocess
import unittest

PROGRAM = os.environ["LEVENSHTEIN_PROGRAM"]
MPIEXEC = os.environ.get("MPIEXEC", "")
MPI_PROGRAM = os.environ.get("LEVENSHTEIN_MPI_PROGRAM", "")
FILTER_MPI_PROGRAM = os.environ.get("FILTER_MPI_PROGRAM", "")
SANITIZE = os.environ.get("SANITIZE", "")
TIMEOUT = 120


def limited(kib):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, kib * 1024))
    return apply


def run(command, kib, threads, asan_cap_mb=None, extra_env=None):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMPI_ALLOW_RUN_AS_ROOT="1",
               OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1", **(extra_env or {}))
    env.setdefault("PMIX_MCA_gds", "hash")
    if asan_cap_mb is not None:
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                               f":detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb={asan_cap_mb}")
    return subprocess.run(command, env=env, preexec_fn=None if asan_cap_mb else limited(kib), capture_output=True,
                          text=True, timeout=TIMEOUT)


def own_lines(stderr):
    """Standard error without AddressSanitizer's own warnings."""
    return [line for line in stderr.splitlines() if not line.startswith("==")]


def skip_under_sanitizers(test):
    if SANITIZE:
        test.skipTest(f"built with -fsanitize={SANITIZE}, whose shadow memory needs an unlimited address space")


class one_process(unittest.TestCase):
    def test_a_set_that_does_not_fit_is_one_line_and_status_one(self):
        skip_under_sanitizers(self)
        # The smallest limit under which the program runs at all (SIZE 0, one
        # thread), found by bisection, so that the case does not depend on the
        # size of this machine's libraries; 65,536 strings need some 6 MB more.
        low, high = 1024, 1 << 20
        self.assertEqual(run([PROGRAM, "0", "0"], high, 1).returncode, 0)
        while high - low > 256:
            mid = (low + high) // 2
            if run([PROGRAM, "0", "0"], mid, 1).returncode == 0:
                high = mid
            else:
                low = mid
        got = run([PROGRAM, "1", "65536"], high + 1024, 1)
        self.assertEqual(got.returncode, 1, got.stderr)
        self.assertEqual(got.stdout, "")
        self.assertEqual(got.stderr, "levenshtein: cannot allocate a set of 65536 strings\n")


class distributed(unittest.TestCase):
    def test_every_rank_count_reports_once_and_exits_one(self):
        if not MPI_PROGRAM or not MPIEXEC:
            self.skipTest("levenshtein_mpi is not built")
        # 3,000,000 strings: some 300 MB of set per rank, then 800 MB of match
        # masks. At 700 MB the set fits and the search does not; at 250 MB the
        # set does not. Under AddressSanitizer: 600,000 strings, whose 125 MB
        # of masks pass a cap of 100 MB an allocation.
        if "address" in SANITIZE:
            cases = [("600000", None, 2, 2, 100), ("600000", None, 1, 3, 100)]
        else:
            skip_under_sanitizers(self)
            cases = [("3000000", 700_000, 2, 2, None), ("3000000", 250_000, 2, 1, None),
                     ("3000000", 700_000, 1, 3, None)]
        for size, kib, ranks, threads, cap in cases:
            with self.subTest(size=size, limit_kib=kib, ranks=ranks, threads=threads):
                got = run([MPIEXEC, "-q", "--oversubscribe", "--bind-to", "none", "-n", str(ranks),
                           "--mca", "btl", "self,vader", "--mca", "btl_vader_single_copy_mechanism", "none",
                           "-x", "OMP_NUM_THREADS", *(["-x", "ASAN_OPTIONS"] if cap else []), MPI_PROGRAM, "1", size],
                          kib, threads, cap)
                self.assertEqual(got.returncode, 1, got.stderr)
                self.assertEqual(got.stdout, "")
                self.assertEqual(own_lines(got.stderr),
                                 [f"levenshtein_mpi: cannot allocate the search of {size} strings on {ranks} ranks"])
                if cap is None:
                    self.assertEqual(got.stderr.count("\n"), 1, got.stderr)


class distributed_filter(unittest.TestCase):
    # A table whose rows a rank cannot hold, and one (31,000) whose rows it
    # holds but whose shared halo window the node cannot map: one line,
    # status 1, on both halo forms (the shared window once hung a rank that
    # could not map it while the other waited in the window's creation).
    # With messages the segments, and so the window, depend on the measured
    # links: that case is one whose rows do not fit.
    def test_rows_or_window_beyond_the_limit_report_once_and_exit_one(self):
        if not FILTER_MPI_PROGRAM or not MPIEXEC:
            self.skipTest("filter_mpi is not built")
        skip_under_sanitizers(self)
        for size, halo in [("100000", "shared"), ("31000", "shared"), ("40000", "messages")]:
            with self.subTest(size=size, halo=halo):
                got = run([MPIEXEC, "-q", "--oversubscribe", "--bind-to", "none", "-n", "2",
                           "--mca", "btl", "self,vader", "--mca", "btl_vader_single_copy_mechanism", "none",
                           "-x", "OMP_NUM_THREADS", "-x", "WB_HALO", FILTER_MPI_PROGRAM, "1", size],
                          2_500_000, 2, extra_env={"WB_HALO": halo})
                self.assertEqual(got.returncode, 1, got.stderr)
                self.assertEqual(got.stdout, "")
                self.assertEqual(own_lines(got.stderr),
                                 [f"filter_mpi: cannot allocate the rows of a table of dimension {size} on 2 ranks"])


if __name__ == "__main__":
    unittest.main()
