"""Tests of wb robustness's table: what it reads from the variants benchmark's
JSON (medians of repetitions, errored runs left out, units made milliseconds,
the thread count split off the name), which benchmarks it picks from the
benchmark's list, which runs each condition takes, the ratios it prints and
its busy marks.

Run by CTest with SCRIPTS_DIR and ROBUSTNESS_FIXTURE in the environment, and
VARIANTS_BENCH where the benchmark is built.
"""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.environ["SCRIPTS_DIR"])
from wb import output, robustness  # noqa: E402

with open(os.environ["ROBUSTNESS_FIXTURE"]) as f:
    FIXTURE = json.load(f)

CONDITIONS = robustness.conditions_for([1, 3])


class Names(unittest.TestCase):
    def test_split(self):
        cases = [
            ("reff_advanced/n:3000/after:0/threads:5/manual_time", ("reff_advanced/n:3000/after:0", 5)),
            ("refl_scheduled/dynamic,4/strings:1000/threads:10/real_time",
             ("refl_scheduled/dynamic,4/strings:1000", 10)),
            ("refl_sequential/strings:2000/real_time", ("refl_sequential/strings:2000", None)),
            # a tile argument after the thread count is not a thread count
            ("reff_tasks/n:3000/threads:5/tile_h:16", ("reff_tasks/n:3000/threads:5/tile_h:16", None)),
        ]
        for name, want in cases:
            with self.subTest(name=name):
                self.assertEqual(robustness.split_name(name), want)

    def test_bench_labels(self):
        cases = [
            ("new=/tmp/x/bench/variants_bench", ("new", "/tmp/x/bench/variants_bench")),
            ("/work/build/release/bench/variants_bench", ("release", "/work/build/release/bench/variants_bench")),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(robustness.parse_bench(text), want)

    # What variants_bench --benchmark_list_tests --threads=5 lists, in part (and a team of 10, which
    # a run of twice the threads registers).
    LISTED = [
        "refl_sequential/strings:200/real_time", "refl_sequential/strings:2000/real_time",
        "refl_string_distance/len1:10/len2:20/real_time",
        *[f"refl_bit_parallel/strings:{s}/threads:{t}/real_time" for s in (200, 1000, 2000) for t in (5, 10)],
        *[f"refl_scheduled/{k}/strings:{s}/threads:5/real_time" for k in ("guided,4", "static") for s in (200, 1000)],
        "reff_sequential/n:3000/after:0/manual_time",
        *[f"reff_{k}/n:{n}/after:{a}/threads:5/manual_time" for k in ("advanced", "tasks") for n in (1000, 3000)
          for a in (0, 20)],
        "reff_advanced_profile/n:3000/after:0/threads:5/manual_time",
        "reff_tasks/n:3000/after:0/tile_h:16/tile_w:64/threads:5/manual_time",
        *[f"reff_size/reff_advanced/n:{n}/passes:10/threads:5/manual_time" for n in (3000, 6000, 12000)],
        "reff_size/reff_basic/n:12000/passes:2/threads:5/manual_time",
        "reff_size/reff_sequential/n:12000/passes:2/threads:1/manual_time",
    ]

    def test_default_filter_selects_each_variant_at_its_workload(self):
        f = robustness.default_filter([output.benchmark_name({"name": n}) for n in self.LISTED],
                                      robustness.DEFAULT_LEVENSHTEIN_SIZES,
                                      robustness.DEFAULT_FILTER_SIZES).replace("{threads}", "5")
        cases = [
            ("refl_bit_parallel/strings:2000/threads:5/real_time", True),
            ("refl_sequential/strings:2000/real_time", True),
            ("refl_scheduled/guided,4/strings:1000/threads:5/real_time", True),
            ("reff_advanced/n:3000/after:0/threads:5/manual_time", True),
            ("reff_sequential/n:3000/after:0/manual_time", True),
            ("refl_bit_parallel/strings:2000/threads:10/real_time", False),  # another team size
            ("refl_bit_parallel/strings:200/threads:5/real_time", False),
            ("reff_advanced/n:3000/after:20/threads:5/manual_time", False),
            ("reff_advanced_profile/n:3000/after:0/threads:5/manual_time", False),
            ("refl_string_distance/len1:10/len2:20/real_time", False),
            ("reff_tasks/n:3000/after:0/tile_h:16/tile_w:64/threads:5/manual_time", False),
            ("reff_size/reff_advanced/n:3000/passes:10/threads:5/manual_time", False),
            # the larger side, where the sweeps are the size sweep's
            ("reff_size/reff_advanced/n:12000/passes:10/threads:5/manual_time", True),
            ("reff_size/reff_basic/n:12000/passes:2/threads:5/manual_time", True),
            ("reff_size/reff_sequential/n:12000/passes:2/threads:1/manual_time", False),  # not the team's size
            ("reff_size/reff_advanced/n:12000/passes:10/threads:10/manual_time", False),
            ("reff_size/reff_advanced/n:6000/passes:10/threads:5/manual_time", False),
        ]
        for name, want in cases:
            with self.subTest(name=name):
                self.assertEqual(re.search(f, name) is not None, want)

    def test_filter_of_other_sizes(self):
        listed = [output.benchmark_name({"name": n}) for n in self.LISTED]
        f = robustness.default_filter(listed, [200, 2000], [1000]).replace("{threads}", "5")
        cases = [
            ("refl_bit_parallel/strings:200/threads:5/real_time", True),
            ("refl_scheduled/static/strings:200/threads:5/real_time", True),
            ("refl_scheduled/static/strings:1000/threads:5/real_time", True),  # their largest, for 2,000
            ("refl_bit_parallel/strings:1000/threads:5/real_time", False),
            ("reff_tasks/n:1000/after:0/threads:5/manual_time", True),
            ("reff_advanced/n:3000/after:0/threads:5/manual_time", False),
            ("reff_size/reff_advanced/n:12000/passes:10/threads:5/manual_time", False),
        ]
        for name, want in cases:
            with self.subTest(name=name):
                self.assertEqual(re.search(f, name) is not None, want)

    def test_sizes_nothing_is_registered_at_give_no_filter(self):
        listed = [output.benchmark_name({"name": n}) for n in self.LISTED]
        self.assertIsNone(robustness.default_filter(listed, [7], [7]))
        self.assertIsNone(robustness.default_filter([], [2000], [3000]))

    @unittest.skipUnless(os.environ.get("VARIANTS_BENCH"), "variants_bench not built")
    def test_the_benchmarks_own_list_gives_every_default_workload(self):
        bench = os.environ["VARIANTS_BENCH"]
        listed = output.list_tests(bench, args=["--threads=3"])
        f = robustness.default_filter(listed, robustness.DEFAULT_LEVENSHTEIN_SIZES, robustness.DEFAULT_FILTER_SIZES)
        self.assertIsNotNone(f)
        picked = output.list_tests(bench, f.replace("{threads}", "3"), ["--threads=3"])
        for want in ("refl_bit_parallel/strings:2000/threads:3", "refl_sequential/strings:2000",
                     "reff_advanced/n:3000/after:0/threads:3", "reff_sequential/n:3000/after:0"):
            self.assertIn(want, picked)
        self.assertTrue(any(re.fullmatch(r"reff_size/reff_advanced/n:12000/passes:\d+/threads:3", n) for n in picked),
                        picked)
        self.assertFalse([n for n in picked if "tile_h" in n or "after:20" in n or "threads:1/" in n + "/"], picked)
        self.assertEqual(output.list_tests(bench, "^nomatch$", ["--threads=3"]), [])


class Runs(unittest.TestCase):
    def setUp(self):
        self.runs = robustness.runs_of(FIXTURE)

    def test_times_in_milliseconds_median_of_repetitions_errors_left_out(self):
        want = {
            ("refl_sequential/strings:2000", None): 412.5,
            ("refl_bit_parallel/strings:2000", 5): 2.4,  # the median, not the first run nor the mean
            ("refl_scheduled/dynamic,4/strings:1000", 5): 21.0,
            ("reff_advanced/n:3000/after:0", 5): 24.4,
            ("reff_advanced/n:3000/after:0", 10): 29.1,
        }
        self.assertEqual(set(self.runs), set(want))
        for key, ms in want.items():
            with self.subTest(key=key):
                self.assertAlmostEqual(self.runs[key], ms)


def run(variant, threads, ms):
    return {(variant, threads): ms}


class Table(unittest.TestCase):
    def rounds(self):
        """Two rounds of one build: each condition's run as the benchmark would give it, on 5 cores."""
        rounds = []
        for scale in (1.0, 1.5):
            r = {}
            r[("b", "undisturbed")] = {**run("reff_advanced/n:3000", 5, 20.0 * scale),
                                       **run("refl_sequential/s", None, 400.0)}
            # the doubled run also registers the fast sweep at twice its count; only 10 threads count
            r[("b", "2x threads")] = {**run("reff_advanced/n:3000", 10, 24.0 * scale),
                                      **run("reff_advanced/n:3000", 20, 999.0), **run("refl_sequential/s", None, 999.0)}
            r[("b", "1 busy")] = {**run("reff_advanced/n:3000", 5, 30.0 * scale),
                                  **run("refl_sequential/s", None, 800.0)}
            r[("b", "3 busy")] = {**run("reff_advanced/n:3000", 5, 40.0 * scale)}
            rounds.append(r)
        return rounds

    def test_collect_takes_each_condition_at_its_team_size(self):
        table = robustness.collect(self.rounds(), CONDITIONS, 5)
        self.assertEqual(table[("b", "reff_advanced/n:3000")],
                         {"undisturbed": [20.0, 30.0], "2x threads": [24.0, 36.0], "1 busy": [30.0, 45.0],
                          "3 busy": [40.0, 60.0]})
        # a serial variant has no doubled team
        self.assertEqual(table[("b", "refl_sequential/s")], {"undisturbed": [400.0, 400.0], "1 busy": [800.0, 800.0]})

    def test_format_prints_the_median_and_ratios(self):
        table = robustness.collect(self.rounds(), CONDITIONS, 5)
        lines = robustness.format_table(table, CONDITIONS, 5).splitlines()
        self.assertEqual(lines[0],
                         "| variant | undisturbed, 5 threads (ms) | 2x threads (10 threads) | 1 busy | 3 busy |")
        rows = {line.split(" | ")[0]: line for line in lines[2:]}
        self.assertEqual(rows["| `reff_advanced/n:3000`"], "| `reff_advanced/n:3000` | 25 | 1.20x | 1.50x | 2.00x |")
        self.assertEqual(rows["| `refl_sequential/s`"], "| `refl_sequential/s` | 400 |  | 2.00x |  |")

    def test_each_sweep_at_both_sides_one_after_the_other(self):
        variants = ["reff_tasks/n:3000/after:0", "reff_size/reff_basic/n:12000/passes:2", "reff_basic/n:3000/after:0",
                    "reff_size/reff_advanced/n:12000/passes:10", "reff_advanced/n:3000/after:0",
                    "refl_bit_parallel/strings:2000", "refl_bit_parallel/strings:200"]
        conditions = robustness.conditions_for([1])
        rounds = [{("b", "undisturbed"): {(v, 5): 1.0 for v in variants}}]
        lines = robustness.format_table(robustness.collect(rounds, conditions, 5), conditions, 5).splitlines()
        self.assertEqual([line.split(" | ")[0][3:-1] for line in lines[2:]],
                         ["reff_advanced/n:3000/after:0", "reff_size/reff_advanced/n:12000/passes:10",
                          "reff_basic/n:3000/after:0", "reff_size/reff_basic/n:12000/passes:2",
                          "reff_tasks/n:3000/after:0", "refl_bit_parallel/strings:200",
                          "refl_bit_parallel/strings:2000"])

    def test_a_busy_round_marks_its_cells_and_only_those(self):
        conditions = robustness.conditions_for([1])
        rounds = [{("b", "undisturbed"): run("v", 5, 10.0), ("b", "1 busy"): run("v", 5, 20.0)},
                  {("b", "undisturbed"): run("v", 5, 10.0), ("b", "1 busy"): run("v", 5, 20.0)}]
        cases = [((), "| `v` | 10 |  | 2.00x |", False),
                 ({(1, "b", "1 busy")}, "| `v` | 10 |  | 2.00x* |", True),
                 ({(0, "b", "undisturbed")}, "| `v` | 10* |  | 2.00x |", True),
                 ({(0, "other", "1 busy")}, "| `v` | 10 |  | 2.00x |", False)]  # another build's round
        for busy, want, footnote in cases:
            with self.subTest(busy=busy):
                table = robustness.collect(rounds, conditions, 5, busy)
                self.assertEqual(table[("b", "v")]["1 busy"], [20.0, 20.0])  # the times unchanged
                lines = robustness.format_table(table, conditions, 5).splitlines()
                self.assertEqual(lines[2], want)
                self.assertEqual(any("busy: in a round" in line for line in lines), footnote, lines)

    def test_builds_side_by_side(self):
        rounds = [{("old", "undisturbed"): run("v", 5, 10.0), ("new", "undisturbed"): run("v", 5, 8.0),
                   ("old", "1 busy"): run("v", 5, 30.0), ("new", "1 busy"): run("v", 5, 10.0)}]
        conditions = robustness.conditions_for([1])
        lines = robustness.format_table(robustness.collect(rounds, conditions, 5), conditions, 5).splitlines()
        self.assertEqual(lines[0].split(" | ")[0], "| build")
        self.assertEqual(lines[2:], ["| new | `v` | 8 |  | 1.25x |", "| old | `v` | 10 |  | 3.00x |"])


if __name__ == "__main__":
    unittest.main()
