"""Tests of the README's table maker: the runs it reads from the variants
benchmark's JSON (medians of repetitions, errored runs left out, time units
made milliseconds) and the figures it prints from them.

Run by CTest with TABLES_SCRIPT in the environment.
"""

import contextlib
import io
import json
import os
import tempfile
import unittest

import tool_script  # the tests' own helper, beside them

bench_tables = tool_script.load(os.environ["TABLES_SCRIPT"])


def run(name, ms, kind="iteration", aggregate=None, unit="ms", **fields):
    r = {"name": name, "run_name": name, "run_type": kind, "real_time": ms * {"ms": 1, "us": 1e3, "ns": 1e6}[unit],
         "time_unit": unit}
    if aggregate:
        r["aggregate_name"] = aggregate
        r["name"] = f"{name}_{aggregate}"
    r.update(fields)
    return r


DOC = {"context": {}, "benchmarks": [
    run("refl_sequential/strings:200/real_time", 54.0),
    # repetitions: the median aggregate wins over the runs and the mean
    run("refl_basic/strings:200/threads:1/real_time", 60.0),
    run("refl_basic/strings:200/threads:1/real_time", 50.0),
    run("refl_basic/strings:200/threads:1/real_time", 55.0, "aggregate", "mean"),
    run("refl_basic/strings:200/threads:1/real_time", 56.0, "aggregate", "median"),
    run("refl_basic/strings:200/threads:4/real_time", 13.5, unit="us"),
    run("refl_naive/strings:200/threads:4/real_time", 1.0, error_occurred=True),
    run("reff_sequential/n:3000/after:0/manual_time", 300.0),
    run("reff_advanced/n:3000/after:0/threads:1/manual_time", 80.0),
    run("reff_advanced/n:3000/after:0/threads:15/manual_time", 10.0),
]}


class tables(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "run.json")
        with open(self.path, "w") as f:
            json.dump(DOC, f)

    def tearDown(self):
        self.dir.cleanup()

    def test_reads_medians_in_milliseconds_without_errored_runs(self):
        _, runs = bench_tables.load(self.path)
        self.assertEqual(runs["refl_basic/strings:200/threads:1"]["ms"], 56.0)
        self.assertAlmostEqual(runs["refl_basic/strings:200/threads:4"]["ms"], 13.5)
        self.assertNotIn("refl_naive/strings:200/threads:4", runs)

    def test_search_row_times_and_ratio_at_the_largest_team(self):
        _, runs = bench_tables.load(self.path)
        text = bench_tables.search_table([("gomp", runs)], 200)
        self.assertIn("`refl_sequential`: gomp 54 ms", text)
        self.assertIn("| `refl_basic` (dynamic, 1) | gomp | 56 | 13.5 | 4.00 |", text)
        self.assertNotIn("refl_naive", text)

    def test_filter_rows_are_per_pass(self):
        _, runs = bench_tables.load(self.path)
        text = bench_tables.filter_table([("gomp", runs)], 3000, 0)
        self.assertIn("`reff_sequential`: gomp 30 ms", text)
        self.assertIn("| `reff_advanced` (ours) | gomp | 8 | 1 | 30.00 |", text)

    def test_main_prints_every_table_for_two_builds(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(bench_tables.main([f"a={self.path}", f"b={self.path}"]), 0)
        self.assertEqual(out.getvalue().count("| `reff_advanced` (ours) |"), 2)

    def test_families_absent_from_the_files_are_left_out_in_one_line(self):
        roof = run("roof_compute/threads:1/real_time", 1.0, items_per_second=4e9)
        fork = run("omp_parallel_region/threads:2/real_time", 0.002)
        cases = [([], "search, filter, tiles, mechanisms, roofline", []),
                 (DOC["benchmarks"], "tiles, mechanisms, roofline", ["Pair search", "Grid filter"]),
                 (DOC["benchmarks"] + [roof, fork], "tiles", ["Pair search", "| compute roof", "| mechanism |"])]
        for benchmarks, absent, present in cases:
            with self.subTest(absent=absent):
                with open(self.path, "w") as f:
                    json.dump({"context": {}, "benchmarks": benchmarks}, f)
                out, err = io.StringIO(), io.StringIO()
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                    self.assertEqual(bench_tables.main([f"a={self.path}"]), 0)
                self.assertEqual(err.getvalue(),
                                 f"bench_tables.py: warning: left out, no benchmarks for them in the files: {absent}\n")
                for text in present:
                    self.assertIn(text, out.getvalue())
                # No table of headers alone: every header line is followed by a row of figures.
                lines = out.getvalue().splitlines()
                for k, line in enumerate(lines):
                    if line.startswith("|---"):
                        self.assertTrue(k + 1 < len(lines) and lines[k + 1].startswith("| "), out.getvalue())


if __name__ == "__main__":
    unittest.main()
