"""Tests of the MPI grid benchmark's arithmetic and parsing: the splits of a
core count, the programs' output and WB_MPI_STATS lines, the benchmark JSON
references, the table and the agreement check, on fixtures.

Run by CTest with SCRIPTS_DIR in the environment.
"""

import os
import sys
import unittest

sys.path.insert(0, os.environ["SCRIPTS_DIR"])
from wb import mpi_grid  # noqa: E402

LEVENSHTEIN_OUT = ("Solution of 1. instance generated in 30.5ms\n   Distance:     93730020\n"
                   "   Max distance idx:     1\n"
                   "Solution of 2. instance generated in 10ms\n   Distance:     93730020\n   Max distance idx:     1\n"
                   "Solution of 3. instance generated in 1.2e+03ms\n   Distance:     93730020\n"
                   "   Max distance idx:     4587659998\n")
STATS_ERR = ("rank 1 of 2: sent 120 bytes in 5 messages over 5 runs, peak memory 15668 kB\n"
             "some other line from mpirun\n"
             "rank 0 of 2: sent 240 bytes in 10 messages over 5 runs, peak memory 15596 kB\n")


class splits(unittest.TestCase):
    def test_factor_pairs_of_the_core_count(self):
        cases = [
            (15, [(1, 15), (3, 5), (5, 3), (15, 1)]),
            (10, [(1, 10), (2, 5), (5, 2), (10, 1)]),
            (12, [(1, 12), (2, 6), (3, 4), (4, 3), (6, 2), (12, 1)]),
            (7, [(1, 7), (7, 1)]),
            (1, [(1, 1)]),
        ]
        for cores, expected in cases:
            with self.subTest(cores=cores):
                self.assertEqual(mpi_grid.splits(cores), expected)


class parsing(unittest.TestCase):
    def test_times_results_and_stats(self):
        times, results, ranks = mpi_grid.parse_run(LEVENSHTEIN_OUT, STATS_ERR)
        self.assertEqual(times, [30.5, 10.0, 1200.0])
        self.assertEqual(results[0], "Solution of 1. instance generated in <time>ms")
        self.assertEqual(results[-1], "   Max distance idx:     4587659998")
        self.assertEqual(len(results), 9)
        self.assertEqual([r["rank"] for r in ranks], [0, 1])
        self.assertEqual(ranks[0], {"rank": 0, "ranks": 2, "bytes": 240, "messages": 10, "steps": 5,
                                    "unit": "runs", "peak_kb": 15596})

    def test_filter_lines_and_passes(self):
        out = "Checksum 123 computed in 5.5ms\nChecksum 124 computed in 4.5ms\n"
        err = "rank 0 of 1: sent 0 bytes in 0 messages over 100 passes, peak memory 9000 kB\n"
        times, results, ranks = mpi_grid.parse_run(out, err)
        self.assertEqual(times, [5.5, 4.5])
        self.assertEqual(results, ["Checksum 123 computed in <time>ms", "Checksum 124 computed in <time>ms"])
        self.assertEqual(ranks[0]["unit"], "passes")
        self.assertEqual(mpi_grid.per_step(ranks, "bytes"), 0.0)

    def test_per_step_is_the_busiest_ranks(self):
        _, _, ranks = mpi_grid.parse_run("", STATS_ERR)
        self.assertEqual(mpi_grid.per_step(ranks, "bytes"), 48.0)
        self.assertEqual(mpi_grid.per_step(ranks, "messages"), 2.0)
        self.assertEqual(mpi_grid.per_step([], "bytes"), 0.0)

    def test_references_take_the_median_and_skip_errors(self):
        doc = {"benchmarks": [
            {"name": "refl_bit_parallel/strings:2000/threads:10/real_time", "run_type": "iteration",
             "real_time": 30.0, "time_unit": "ms"},
            {"name": "refl_bit_parallel/strings:2000/threads:10/real_time_median", "run_type": "aggregate",
             "aggregate_name": "median", "run_name": "refl_bit_parallel/strings:2000/threads:10/real_time",
             "real_time": 25.0, "time_unit": "ms"},
            {"name": "refl_bit_parallel/strings:2000/threads:10/real_time_mean", "run_type": "aggregate",
             "aggregate_name": "mean", "run_name": "refl_bit_parallel/strings:2000/threads:10/real_time",
             "real_time": 99.0, "time_unit": "ms"},
            {"name": "reff_size/reff_advanced/n:3000/passes:10/threads:10/manual_time", "run_type": "iteration",
             "real_time": 4.5e6, "time_unit": "ns"},
            {"name": "reff_size/reff_advanced/n:12000/passes:10/threads:10/manual_time", "run_type": "iteration",
             "real_time": 1.0, "time_unit": "ms", "error_occurred": True},
        ]}
        self.assertEqual(mpi_grid.baselines(doc), {"refl_bit_parallel/strings:2000/threads:10": 25.0,
                                                   "reff_size/reff_advanced/n:3000/passes:10/threads:10": 4.5})


class table(unittest.TestCase):
    def test_rows_ratios_and_peaks(self):
        _, _, ranks = mpi_grid.parse_run("", STATS_ERR)
        row = mpi_grid.row_of("levenshtein", 2000, 2, 5, [30.0, 20.0, 10.0], ranks, 16.0, "ref")
        self.assertEqual(row["ms"], 20.0)
        self.assertEqual(row["ratio"], 1.25)
        self.assertEqual(row["peaks_kb"], [15596, 15668])
        text = mpi_grid.table([row])
        self.assertIn("| levenshtein_mpi | 2000 | 2 x 5 | 20 | 16 | 1.25 | 48 a run | 2 a run | 15596 ... 15668 |",
                      text)

    def test_bytes_are_whole_bytes_never_an_exponent(self):
        cases = [(1824050.0, "passes", "1824050 a pass"), (48.0, "runs", "48 a run"), (0.0, "passes", "0 a pass"),
                 (123456789012.4, "passes", "123456789012 a pass"), (None, "passes", "-")]
        for value, unit, want in cases:
            with self.subTest(value=value):
                self.assertEqual(mpi_grid.fmt_bytes(value, unit), want)
        row = mpi_grid.row_of("filter", 3000, 3, 5, [2.0], [{"rank": 0, "ranks": 3, "bytes": 18240500, "messages": 40,
                                                              "steps": 10, "unit": "passes", "peak_kb": 1}], 1.0, "r")
        text = mpi_grid.table([row])
        self.assertIn("| 1824050 a pass | 4 a pass |", text)
        self.assertNotIn("e+", text)

    def test_busy_runs_are_marked(self):
        quiet = mpi_grid.row_of("filter", 3000, 1, 4, [2.0], [], 1.0, "r")
        busy = mpi_grid.row_of("filter", 3000, 2, 2, [2.5], [], 1.0, "r", busy_runs=1)
        text = mpi_grid.table([quiet, busy])
        self.assertIn("| 1 x 4 | 2 | 1 |", text)
        self.assertIn("| 2 x 2 | 2.5* | 1 |", text)
        self.assertIn("* busy:", text)
        self.assertNotIn("busy", mpi_grid.table([quiet]))

    def test_references_are_found_in_the_benchmarks_list(self):
        listed = ["refl_bit_parallel/strings:2000/threads:6", "refl_bit_parallel/strings:2000/threads:12",
                  "reff_size/reff_advanced/n:3000/passes:10/threads:6",
                  "reff_size/reff_advanced/n:12000/passes:2/threads:6",
                  "reff_size/reff_advanced/n:12000/passes:1/threads:6",
                  "reff_size/reff_basic/n:6000/passes:10/threads:6"]
        cases = [("levenshtein", 2000, 6, "refl_bit_parallel/strings:2000/threads:6"),
                 ("levenshtein", 20000, 6, None),  # not registered: the 1 x C run stands in
                 ("levenshtein", 2000, 5, None),   # not at this team
                 ("filter", 3000, 6, "reff_size/reff_advanced/n:3000/passes:10/threads:6"),
                 ("filter", 12000, 6, "reff_size/reff_advanced/n:12000/passes:2/threads:6"),  # the most passes
                 ("filter", 6000, 6, None)]  # only another sweep there
        for program, size, threads, want in cases:
            with self.subTest(program=program, size=size, threads=threads):
                self.assertEqual(mpi_grid.reference_name(listed, program, size, threads), want)

    def test_missing_reference_or_times_leave_no_ratio(self):
        for times, reference in [([], 16.0), ([5.0], None)]:
            with self.subTest(times=times, reference=reference):
                row = mpi_grid.row_of("filter", 3000, 1, 10, times, [], reference, "ref")
                self.assertIsNone(row["ratio"])
                self.assertIn("| - |", mpi_grid.table([row]))

    def test_disagreeing_splits_are_named(self):
        same = ["Checksum 1 computed in <time>ms"]
        cases = [
            ({(1, 4): same, (2, 2): same, (4, 1): same}, []),
            ({(1, 4): same, (2, 2): ["Checksum 2 computed in <time>ms"], (4, 1): same}, ["2x2"]),
            ({(1, 4): same, (2, 2): same, (4, 1): same[:0]}, ["4x1"]),
            ({}, []),
        ]
        for results, expected in cases:
            with self.subTest(results=results):
                self.assertEqual(mpi_grid.disagreements(results), expected)

    def test_plot_has_one_column_per_split(self):
        rows = [mpi_grid.row_of("levenshtein", 2000, r, t, [10.0 * r], [], 10.0, "ref") for r, t in [(1, 2), (2, 1)]]
        script = mpi_grid.plot_script("out.png", rows, "title")
        data = script.split("$grid << EOD\n")[1].split("\nEOD")[0].splitlines()
        self.assertEqual(data, ['"levenshtein_mpi 2000" 1 2'])
        self.assertIn('using 2:xtic(1) title "1x2", $grid using 3:xtic(1) title "2x1"', script)


if __name__ == "__main__":
    unittest.main()
