"""Tests of wb compare, the A/B of two builds: its statistics on per-round
results with a known difference and with none, the busy rounds from a pair
of /proc/stat readings, the table, and whole runs on stand-in benchmarks,
from two build folders and from two revisions of a small git repository
(whose worktrees must be gone afterwards, after Ctrl-C too).

Run by CTest with SCRIPTS_DIR and COMPARE_FIXTURE in the environment.
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

import tool_script  # the tests' own helper, beside them

SCRIPTS = os.environ["SCRIPTS_DIR"]
sys.path.insert(0, SCRIPTS)
from wb import compare, load, output  # noqa: E402

WB = os.path.join(SCRIPTS, "wb_entry.py")

with open(os.environ["COMPARE_FIXTURE"], encoding="utf-8") as f:
    FIXTURE = json.load(f)

SWEEP = "reff_advanced/n:1000/after:0/threads:2"
SEARCH = "refl_bit_parallel/strings:200/threads:2"


def rounds_of(label):
    """The fixture's rounds as the tool reads each run: {build: {benchmark: median ms}}."""
    return [{k: {name: run["ms"] for name, run in output.benchmark_runs(docs[k]).items()} for k in "AB"}
            for docs in FIXTURE[label]]


class statistics(unittest.TestCase):
    def test_a_known_difference_is_shown_and_none_where_there_is_none(self):
        rows = {r["benchmark"]: r for r in compare.summarise(rounds_of("difference"))}
        self.assertEqual(set(rows), {SWEEP, SEARCH})
        sweep = rows[SWEEP]
        self.assertAlmostEqual(sweep["ratio"], 1.08, delta=0.005)
        self.assertGreater(sweep["low"], 1.0)
        self.assertLess(sweep["low"], sweep["ratio"])
        self.assertGreater(sweep["high"], sweep["ratio"])
        self.assertEqual(sweep["verdict"], "B slower")
        self.assertEqual(rows[SEARCH]["verdict"], compare.NO_DIFFERENCE)
        # Each round's time is the median of its three repetitions, in milliseconds.
        self.assertAlmostEqual(sweep["a_ms"][0], 3.5 * 1.004, places=6)
        for row in compare.summarise(rounds_of("none")):
            with self.subTest(benchmark=row["benchmark"]):
                self.assertLessEqual(row["low"], 1.0)
                self.assertGreaterEqual(row["high"], 1.0)
                self.assertEqual(row["verdict"], compare.NO_DIFFERENCE)

    def test_b_faster_is_the_mirror_of_b_slower(self):
        mirrored = [{"A": r["B"], "B": r["A"]} for r in rounds_of("difference")]
        row = {r["benchmark"]: r for r in compare.summarise(mirrored)}[SWEEP]
        self.assertAlmostEqual(row["ratio"], 1 / 1.08, delta=0.005)
        self.assertLess(row["high"], 1.0)
        self.assertEqual(row["verdict"], "B faster")

    def test_the_interval_is_deterministic_and_holds_the_estimate(self):
        a = [10.0, 10.3, 9.8, 10.5, 10.1, 9.9, 10.2]
        b = [10.1, 10.2, 9.9, 10.4, 10.3, 9.8, 10.2]
        first = compare.ratio_interval(a, b)
        self.assertEqual(first, compare.ratio_interval(a, b))
        ratio, low, high = first
        self.assertLessEqual(low, ratio)
        self.assertLessEqual(ratio, high)
        # A machine's drift that falls on both alike is no difference: the rounds pair up.
        self.assertEqual(compare.verdict(low, high), compare.NO_DIFFERENCE)
        self.assertEqual(compare.ratio_interval(a, a), (1.0, 1.0, 1.0))

    def test_cases_at_the_edges(self):
        cases = [([2.0], [3.0], (1.5, 1.5, 1.5)),                     # one round: the interval is the ratio
                 ([1.0, 1.0], [2.0, 0.5], (1.0, 0.5, 2.0)),             # two rounds that disagree entirely
                 ([1e-6, 2e-6], [2e-6, 4e-6], (2.0, 2.0, 2.0))]         # microsecond times keep their ratio
        for a, b, (ratio, low, high) in cases:
            with self.subTest(a=a, b=b):
                got = compare.ratio_interval(a, b)
                self.assertAlmostEqual(got[0], ratio)
                self.assertAlmostEqual(got[1], low)
                self.assertAlmostEqual(got[2], high)
        for a, b in (([], []), ([1.0], [1.0, 2.0]), ([0.0], [1.0]), ([1.0], [-1.0])):
            with self.subTest(a=a, b=b), self.assertRaises(ValueError):
                compare.ratio_interval(a, b)

    def test_a_difference_says_what_weakens_it(self):
        cases = [((0.9, 1.1), 3, False, compare.NO_DIFFERENCE), ((1.0, 1.0), 3, True, compare.NO_DIFFERENCE),
                 ((1.02, 1.05), 6, False, "B slower"), ((0.9, 0.95), 7, False, "B faster"),
                 ((1.02, 1.05), 3, False, "B slower (3 rounds: short of 95 %)"),
                 ((0.9, 0.95), 6, True, "B faster (busy rounds)"),
                 ((1.02, 1.05), 5, True, "B slower (5 rounds: short of 95 %; busy rounds)")]
        for (low, high), rounds, busy, want in cases:
            with self.subTest(low=low, high=high, rounds=rounds, busy=busy):
                self.assertEqual(compare.verdict(low, high, rounds, busy), want)
        busy = {r["benchmark"]: r for r in compare.summarise(rounds_of("difference"), {2})}
        self.assertEqual(busy[SWEEP]["verdict"], "B slower (busy rounds)")
        self.assertEqual(busy[SEARCH]["verdict"], compare.NO_DIFFERENCE)

    def test_rounds_alternate(self):
        self.assertEqual(compare.round_orders(5), [("A", "B"), ("B", "A"), ("A", "B"), ("B", "A"), ("A", "B")])

    def test_a_benchmark_missing_from_a_round_is_left_out(self):
        rounds = rounds_of("none")
        del rounds[2]["B"][SEARCH]
        self.assertEqual([r["benchmark"] for r in compare.summarise(rounds)], [SWEEP])


class busy_rounds(unittest.TestCase):
    """Other processes' CPU time from two readings of /proc/stat less the run's own."""

    def stat(self, busy0, busy1, idle=10000):
        # cpu0 and cpu1 are ours; cpu2's load is another CPU's and never counts.
        return (f"cpu  1 1 1 1 0 0 0 0 0 0\n"
                f"cpu0 {busy0} 0 0 {idle} 0 0 0 0 0 0\n"
                f"cpu1 {busy1} 0 0 {idle} 5 0 0 0 0 0\n"
                f"cpu2 999999 0 0 1 0 0 0 0 0 0\nctxt 5\n")

    def test_from_a_pair_of_readings(self):
        before = self.stat(1000, 1000)
        # (cpu0 and cpu1 busy jiffies after, the run's own CPU seconds, wall seconds, others' cores, busy)
        cases = [((1100, 1100), 2.0, 1.0, 0.0, False),   # the run took both CPUs itself
                 ((1100, 1100), 1.0, 1.0, 1.0, True),    # a core's worth that was not the run's
                 ((1060, 1070), 1.0, 1.0, 0.3, True),    # above a quarter core and the jiffies' grain
                 ((1060, 1060), 1.0, 1.0, 0.2, False),   # below it
                 ((1050, 1050), 1.2, 1.0, 0.0, False),   # the counters lag the exact CPU time: never below 0
                 ((1200, 1200), 2.0, 4.0, 0.5, True)]
        for (b0, b1), own, wall, others, busy in cases:
            with self.subTest(after=(b0, b1), own=own, wall=wall):
                got = load.others_between(before, self.stat(b0, b1, 10100), {0, 1}, own, wall, 100)
                self.assertAlmostEqual(got, others)
                self.assertEqual(load.others_were_busy(got, 2, wall, 100), busy)

    def test_the_tools_own_load_is_not_others(self):
        # robustness's spinning cores are its own: expected load, not a mark.
        self.assertFalse(load.others_were_busy(1.05, 4, 10.0, 100, expected=1))
        self.assertTrue(load.others_were_busy(1.6, 4, 10.0, 100, expected=1))

    def test_busy_rounds_are_marked_in_the_table(self):
        rows = compare.summarise(rounds_of("none"), {1, 4})
        text = compare.format_rows(rows, 6, compare.round_orders(6), {1, 4})
        self.assertIn("rounds  1: A B  2: B A*  3: A B  4: B A  5: A B*  6: B A", text)
        self.assertIn("* busy: other processes took CPU time on these cores in 2 rounds", text)
        quiet = compare.format_rows(rows, 6, compare.round_orders(6), set())
        self.assertNotIn("*", quiet)
        self.assertNotIn("busy", quiet)


class table(unittest.TestCase):
    def test_times_in_significant_digits_and_the_verdict(self):
        rounds = [{"A": {"fast": 0.0035 * f, "slow": 1234.5 * f}, "B": {"fast": 0.0035 * f, "slow": 1234.5 * f}}
                  for f in (1.0, 1.01, 0.99)]
        text = compare.format_rows(compare.summarise(rounds), 3, compare.round_orders(3), set())
        lines = {line.split()[0]: line for line in text.splitlines()[1:]}
        # Never whole milliseconds: a time below one reads as itself.
        self.assertRegex(lines["fast"],
                         r"^fast\s+0\.0035\s+0\.0035\s+1\.0000\s+\[1\.0000, 1\.0000\]\s+no difference shown$")
        self.assertRegex(lines["slow"], r"^slow\s+1234\.5\s+1234\.5\s")
        # Three rounds cannot reach 95 %: said under the table.
        self.assertIn("note: 3 rounds", text)
        six = compare.format_rows(compare.summarise(rounds * 2), 6, compare.round_orders(6), set())
        self.assertNotIn("note:", six)


# A stand-in for variants_bench: lists two benchmarks; a run writes their JSON
# with times of FAKE_MS times the factor in the file `factor` of its build
# folder, and notes its label in FAKE_LOG; FAKE=sleep makes a run hang.
FAKE_BENCH = """\
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    names = ["reff_advanced/n:1000/after:0/threads:2/manual_time", "refl_bit_parallel/strings:200/threads:2/real_time"]
    args = dict(a.split("=", 1) for a in sys.argv[1:] if "=" in a)
    chosen = [n for n in names if re.search(args.get("--benchmark_filter", ""), n)]
    if args.get("--benchmark_list_tests") == "true":
        print("\\n".join(chosen))
        sys.exit(0)
    with open(os.environ["FAKE_LOG"], "a") as f:
        f.write(open(os.path.join(here, "label")).read().strip() + f" {os.getpid()}\\n")
    if os.environ.get("FAKE") == "sleep":
        time.sleep(120)
    factor = float(open(os.path.join(here, "factor")).read())
    reps = int(args.get("--benchmark_repetitions", "1"))
    runs = [{"name": n, "run_name": n, "run_type": "iteration", "real_time": float(os.environ["FAKE_MS"]) * factor
             * (1 + 0.001 * k), "time_unit": "ms"} for n in chosen for k in range(reps)]
    with open(args["--benchmark_out"], "w") as f:
        json.dump({"context": {}, "benchmarks": runs}, f)
    """


def write_fake_build(folder, label, factor):
    path = os.path.join(folder, "bench", "variants_bench")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"#!{sys.executable}\nimport json, os, re, sys, time\n" + textwrap.dedent(FAKE_BENCH))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    for name, text in (("label", label), ("factor", str(factor))):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text + "\n")


class whole_runs(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.tmp.name, "log")
        # The tool's temporary folders go here, so that a leftover shows.
        self.scratch = os.path.join(self.tmp.name, "scratch")
        os.makedirs(self.scratch)
        self.env = dict(os.environ, FAKE_LOG=self.log, FAKE_MS="0.0125", TMPDIR=self.scratch)

    def tearDown(self):
        self.tmp.cleanup()

    def order(self):
        with open(self.log, encoding="utf-8") as f:
            return [line.split()[0] for line in f]

    def wb(self, *args, env=None):
        return subprocess.run([sys.executable, WB, "compare", *args], capture_output=True, text=True,
                              cwd=self.tmp.name, env=env or self.env, timeout=300)

    def test_two_build_folders_alternate_and_give_the_ratio(self):
        write_fake_build(os.path.join(self.tmp.name, "old"), "old", 1.0)
        write_fake_build(os.path.join(self.tmp.name, "new"), "new", 1.25)
        out = os.path.join(self.tmp.name, "ab.json")
        done = self.wb("--build", "A=old", "--build", "B=new", "--bench-filter", "^reff_", "--rounds", "4",
                       "--repetitions", "3", "--output", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        self.assertEqual(self.order(), ["old", "new", "new", "old", "old", "new", "new", "old"])
        line = next(line for line in done.stdout.splitlines() if line.startswith("reff_advanced"))
        self.assertRegex(line, r"^reff_advanced/n:1000/after:0/threads:2\s+0\.0125\d*\s+0\.0156\d*\s+1\.2500\s+"
                               r"\[1\.2500, 1\.2500\]\s+B slower \(4 rounds: short of 95 %(; busy rounds)?\)$")
        self.assertNotIn("refl_", done.stdout)  # not chosen by the filter
        with open(out, encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual(doc["orders"], ["AB", "BA", "AB", "BA"])
        self.assertEqual([b["benchmark"] for b in doc["benchmarks"]], ["reff_advanced/n:1000/after:0/threads:2"])
        self.assertAlmostEqual(doc["benchmarks"][0]["ratio"], 1.25)
        self.assertEqual(len(doc["benchmarks"][0]["a_ms"]), 4)
        self.assertEqual(os.listdir(self.scratch), [])

    def test_the_same_build_twice_shows_no_difference(self):
        write_fake_build(os.path.join(self.tmp.name, "one"), "one", 1.0)
        done = self.wb("--build", "one", "--build", os.path.join(self.tmp.name, "one"), "--bench-filter", "threads:2",
                       "--rounds", "2", "--repetitions", "1")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.count(compare.NO_DIFFERENCE), 2, done.stdout)
        self.assertIn("A: A (", done.stdout)  # the same name twice: labelled A and B

    @unittest.skipUnless(shutil.which("git") and shutil.which("cmake"), "git or cmake missing")
    def test_two_revisions_are_built_in_worktrees_that_are_removed_after(self):
        repo = os.path.join(self.tmp.name, "repo")
        os.makedirs(repo)

        def git(*args):
            subprocess.run(["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t", *args], check=True,
                           capture_output=True)

        # A project whose release preset "builds" variants_bench by copying the stand-in beside its factor.
        write_fake_build(os.path.join(repo, "fake"), "rev", 1.0)
        with open(os.path.join(repo, "CMakePresets.json"), "w", encoding="utf-8") as f:
            json.dump({"version": 3,
                       "configurePresets": [{"name": "release", "binaryDir": "${sourceDir}/build/release"}],
                       "buildPresets": [{"name": "release", "configurePreset": "release"}]}, f)
        with open(os.path.join(repo, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write("cmake_minimum_required(VERSION 3.21)\nproject(fake NONE)\n"
                    "add_custom_target(variants_bench COMMAND ${CMAKE_COMMAND} -E copy_directory "
                    "${CMAKE_SOURCE_DIR}/fake ${CMAKE_BINARY_DIR})\n")
        git("init", "-q")
        git("add", ".")
        git("commit", "-qm", "one")
        with open(os.path.join(repo, "fake", "factor"), "w", encoding="utf-8") as f:
            f.write("0.5\n")
        git("commit", "-qam", "two")
        done = self.wb("HEAD~1", "HEAD", "--repo", repo, "--bench-filter", "^refl_", "--rounds", "2",
                       "--repetitions", "1", "--jobs", "1")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("A: HEAD~1", done.stdout)
        line = next(line for line in done.stdout.splitlines() if line.startswith("refl_"))
        # Busy rounds where the machine is loaded: said, not failed.
        self.assertRegex(line,
                         r"\s0\.5000\s+\[0\.5000, 0\.5000\]\s+B faster \(2 rounds: short of 95 %(; busy rounds)?\)$")
        worktrees = subprocess.run(["git", "-C", repo, "worktree", "list"], capture_output=True, text=True).stdout
        self.assertEqual(len(worktrees.splitlines()), 1, worktrees)
        self.assertEqual(os.listdir(self.scratch), [])

        # Ctrl-C while the first turn runs: 130, the child gone, the worktrees too.
        os.remove(self.log)
        p = subprocess.Popen([sys.executable, WB, "compare", "HEAD~1", "HEAD", "--repo", repo,
                              "--bench-filter", "^refl_",
                              "--rounds", "1", "--jobs", "1"], cwd=self.tmp.name, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(self.env, FAKE="sleep", FAKE_MS="1"))
        out, err = tool_script.interrupt_when(p, lambda: os.path.exists(self.log))
        self.assertEqual(p.returncode, 130, err)
        self.assertNotIn("Traceback", err)
        with open(self.log, encoding="utf-8") as f:
            child = int(f.read().split()[1])
        with self.assertRaises(ProcessLookupError):
            os.kill(child, 0)
        worktrees = subprocess.run(["git", "-C", repo, "worktree", "list"], capture_output=True, text=True).stdout
        self.assertEqual(len(worktrees.splitlines()), 1, worktrees)
        self.assertEqual(os.listdir(self.scratch), [])


if __name__ == "__main__":
    unittest.main()
