"""Tests of the thread sweep: its parsing, its scaling arithmetic, a small real
run, and doctored programs whose results differ, which must make it fail.

Run by CTest with WB, BUILD_DIR, LEVENSHTEIN_PROGRAM and
FILTER_PROGRAM in the environment.
"""

import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

WB = os.environ["WB"]  # scripts/wb_entry.py, installed as bin/wb
SWEEP = [sys.executable, WB, "sweep"]
sys.path.insert(0, os.path.dirname(os.path.realpath(WB)))
from wb import load, output  # noqa: E402
from wb.sweep import context, csvfile, measure, plots  # noqa: E402

sweep = measure  # the running and measuring, which most tests exercise

USAGE = ("You can provide additional parameters when testing: [SEED] [SIZE]\n"
         "  [SEED] - seed used for generating the set of strings\n"
         "  [SIZE] - number of strings generated\n\n")


def levenshtein_output(blocks):
    """blocks: (time text, distance, index) per run."""
    return "".join(f"Solution of {k}. instance generated in {ms}ms\n"
                   f"   Distance:     {total}\n"
                   f"   Max distance idx:     {index}\n"
                   for k, (ms, total, index) in enumerate(blocks, 1))


def run_sweep(*args, cwd):
    return subprocess.run([*SWEEP, *args], cwd=cwd, capture_output=True, text=True)


def write_program(directory, name, body):
    """An executable Python script standing in for a program."""
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"#!{sys.executable}\nimport os, sys\n" + textwrap.dedent(body))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


class parsing(unittest.TestCase):
    def test_levenshtein_times_and_results(self):
        cases = [
            # output, times, results
            (levenshtein_output([("12.5", 6, 7), ("0", 6, 7)]), [12.5, 0.0],
             ["Distance:     6", "Max distance idx:     7"] * 2),
            (USAGE + levenshtein_output([("1.23457e+06", -5, 4294967295)]), [1234570.0],
             ["Distance:     -5", "Max distance idx:     4294967295"]),
            (levenshtein_output([("-0.25", 0, 0)]), [-0.25], ["Distance:     0", "Max distance idx:     0"]),
        ]
        for text, times, results in cases:
            with self.subTest(text=text):
                got = output.parse_levenshtein(text)
                self.assertEqual(got.times_ms, times)
                self.assertEqual(got.results, results)

    def test_filter_times_and_results(self):
        text = ("Checksum 17 computed in 0.001ms\n"
                "Checksum -9223372036854775808 computed in 2.5e+03ms\n"
                "Checksum 59706982321084 computed in 4ms\n")
        got = output.parse_filter(text)
        self.assertEqual(got.times_ms, [0.001, 2500.0, 4.0])
        self.assertEqual(got.results, ["Checksum 17", "Checksum -9223372036854775808", "Checksum 59706982321084"])

    def test_unreadable_outputs_are_errors(self):
        cases = [
            (output.parse_levenshtein, ""),
            (output.parse_levenshtein, USAGE),
            (output.parse_levenshtein, "Solution of 1. instance generated in 3ms\n   Distance:     6\n"),
            (output.parse_levenshtein, "   Distance:     6\n   Max distance idx:     7\n"),
            (output.parse_filter, ""),
            (output.parse_filter, "Checksum 17 computed in ms\n"),
        ]
        for parse, text in cases:
            with self.subTest(text=text), self.assertRaises(output.OutputError):
                parse(text)

    def test_runs_of_one_process_must_agree(self):
        text = levenshtein_output([("3", 6, 7), ("3", 6, 7), ("3", 6, 8)])
        with self.assertRaisesRegex(output.OutputError, "run 3 differs from run 1"):
            output.parse_levenshtein(text)


class arithmetic(unittest.TestCase):
    def test_default_thread_counts(self):
        for cores, counts in [(1, [1]), (2, [1, 2]), (3, [1, 2, 3]), (8, [1, 2, 4, 8]),
                              (15, [1, 2, 4, 8, 15]), (16, [1, 2, 4, 8, 16]), (17, [1, 2, 4, 8, 16, 17])]:
            with self.subTest(cores=cores):
                self.assertEqual(sweep.default_thread_counts(cores), counts)

    def test_speedup_and_efficiency(self):
        got = sweep.scaling({1: 100.0, 2: 50.0, 4: 40.0, 8: 200.0})
        want = {1: (1.0, 1.0), 2: (2.0, 1.0), 4: (2.5, 0.625), 8: (0.5, 0.0625)}
        for t, (speedup, efficiency) in want.items():
            self.assertAlmostEqual(got[t][0], speedup)
            self.assertAlmostEqual(got[t][1], efficiency)

    def test_scaling_without_one_thread_is_relative_to_the_smallest_count(self):
        got = sweep.scaling({2: 60.0, 4: 30.0})
        self.assertAlmostEqual(got[2][0], 1.0)
        self.assertAlmostEqual(got[4][0], 2.0)
        self.assertAlmostEqual(got[4][1], 1.0)  # twice as fast on twice the threads

    def test_median_is_over_every_run_of_every_repetition(self):
        builds = [context.build("b", {})]
        samples = [sweep.sample("b", 1, 1, sweep.parsed_output([10.0, 30.0], [])),
                   sweep.sample("b", 1, 2, sweep.parsed_output([20.0, 1000.0], [])),
                   sweep.sample("b", 2, 1, sweep.parsed_output([5.0, 5.0], []))]
        rows = sweep.summarise("filter", builds, [1, 2], samples)
        self.assertEqual([(r.threads, r.samples, r.median_ms, r.min_ms, r.max_ms) for r in rows],
                         [(1, 4, 25.0, 10.0, 1000.0), (2, 2, 5.0, 5.0, 5.0)])
        self.assertAlmostEqual(rows[1].speedup, 5.0)


class real_run(unittest.TestCase):
    def test_small_sweep_of_both_programs_in_two_builds(self):
        build = os.environ["BUILD_DIR"]
        with tempfile.TemporaryDirectory() as tmp:
            done = run_sweep("--build", f"one={build}", "--build", f"two={build}", "--seed", "5",
                             "--levenshtein-sizes", "24", "--filter-sizes", "40", "--threads", "1,2",
                             "--rounds", "1", "--csv", "out.csv", "--plot", "out.svg", cwd=tmp)
            self.assertEqual(done.returncode, 0, done.stderr)
            for program in ("levenshtein", "filter"):
                self.assertIn(f"{program} (seed 5, size", done.stdout)
                for threads in (1, 2):
                    self.assertIn(f"[{program}", done.stderr)
                    self.assertIn(f"{threads} thread", done.stderr)
            with open(os.path.join(tmp, "out.csv"), encoding="utf-8") as f:
                lines = f.read().splitlines()
            header = [line for line in lines if line.startswith("#")]
            for key in ("# date: ", "# cpu: ", "# cores: ", "# openmp_environment: ", "# build one: ",
                        "# build two: "):
                self.assertTrue(any(line.startswith(key) for line in header), key)
            self.assertTrue(any("compiler" in line and "openmp" in line for line in header))
            rows = [line.split(",") for line in lines if not line.startswith("#")]
            self.assertEqual(rows[0], csvfile.RUN_COLUMNS)
            # One row per run, each with all of that process's times.
            keys = sorted((r[0], r[1], r[2], r[3], r[4], len(r[8].split())) for r in rows[1:])
            self.assertEqual(keys, sorted((p, b, t, "1", n, int(n)) for p, n in (("levenshtein", "5"), ("filter", "10"))
                                          for b in ("one", "two") for t in ("1", "2")))
            for r in rows[1:]:
                self.assertIn(r[12], ("0", "1"))
                self.assertGreater(float(r[9]), 0.0)  # wall seconds
            plot = os.path.join(tmp, "out.svg")
            if shutil.which("gnuplot"):
                with open(plot, encoding="utf-8") as f:
                    self.assertIn("<svg", f.read())

    def test_explicit_paths_and_one_program(self):
        with tempfile.TemporaryDirectory() as tmp:
            done = run_sweep("--filter", os.environ["FILTER_PROGRAM"], "--programs", "filter",
                             "--filter-sizes", "10", "--threads", "2", "-r", "1", cwd=tmp)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertNotIn("levenshtein", done.stdout)
            # A file only where an option names one.
            self.assertEqual(os.listdir(tmp), [])


def write_sweep_csv(path, cpu, builds, rows, workload="seed 0; sizes levenshtein 200; threads 1,2,4; repetitions 1"):
    """A summary CSV as earlier versions wrote it (docs/ holds one): builds are
    (label, compiler, openmp), rows (program, build, threads, median_ms)."""
    machine = {"date": "2026-01-02T03:04:05+00:00", "host": "h", "cpu": cpu, "cores": "4 available",
               "kernel": "k", "openmp_environment": "none set"}
    context = [f"{k}: {v}" for k, v in machine.items()]
    context += [f"build {label}: /b/{label}; compiler {compiler}; openmp {openmp}"
                for label, compiler, openmp in builds]
    context.append(workload)
    base = {}
    out = []
    for program, b, threads, ms in rows:
        base.setdefault((program, b), (threads, ms))
        t0, ms0 = base[(program, b)]
        speedup = ms0 / ms
        out.append(f"{program},{b},{threads},3,{ms:.6g},{ms:.6g},{ms:.6g},{speedup:.4f},{speedup * t0 / threads:.4f}")
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(f"# {line}\n" for line in context))
        f.write(",".join(csvfile.SUMMARY_COLUMNS) + "\n" + "".join(line + "\n" for line in out))


GOMP = "libgomp.so.1 (/usr/lib/libgomp.so.1.0.0, libgomp1 12.2.0-14)"
OMP = "libomp.so.5 (/usr/lib/llvm-14/lib/libomp.so.5, libomp5-14 1:14.0.6-12)"


class comparing(unittest.TestCase):
    def test_reads_back_what_it_wrote(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "a.csv")
            write_sweep_csv(path, "CPU One", [("gcc", "g++ 12.2.0", GOMP)],
                            [("levenshtein", "gcc", 1, 50.0), ("levenshtein", "gcc", 2, 25.0)])
            got = csvfile.read_sweep_csv(path)
            self.assertEqual(got.machine["cpu"], "CPU One")
            self.assertEqual(got.builds["gcc"], {"directory": "/b/gcc", "compiler": "g++ 12.2.0", "openmp": GOMP})
            self.assertEqual(got.workload, "seed 0; sizes levenshtein 200; threads 1,2,4; repetitions 1")
            self.assertEqual([(r.program, r.build, r.threads, r.median_ms, r.speedup) for r in got.rows],
                             [("levenshtein", "gcc", 1, 50.0, 1.0), ("levenshtein", "gcc", 2, 25.0, 2.0)])

    def test_two_machines_side_by_side(self):
        with tempfile.TemporaryDirectory() as tmp:
            write_sweep_csv(os.path.join(tmp, "one.csv"), "CPU One", [("gcc", "g++ 12.2.0", GOMP),
                                                                      ("clang", "clang++ 14.0.6", OMP)],
                            [("levenshtein", "gcc", 1, 50.0), ("levenshtein", "gcc", 2, 25.0),
                             ("levenshtein", "clang", 1, 60.0), ("levenshtein", "clang", 2, 40.0),
                             ("filter", "gcc", 1, 400.0), ("filter", "gcc", 2, 300.0)])
            # A second machine by hand: another CPU, thread counts the first lacks.
            with open(os.path.join(tmp, "two.csv"), "w", encoding="utf-8") as f:
                f.write("# cpu: CPU Two\n"
                        f"# build gcc: /x; compiler g++ 13.1.0; openmp {GOMP}\n"
                        "# seed 0; sizes levenshtein 200; threads 1,4; repetitions 3\n"
                        "program,build,threads,samples,median_ms,min_ms,max_ms,speedup,efficiency\n"
                        "levenshtein,gcc,1,15,80,80,81,1.0000,1.0000\n"
                        "levenshtein,gcc,4,15,20,20,21,4.0000,1.0000\n")
            done = run_sweep("--compare", "one.csv", "two.csv", "--plot", "cmp.svg", cwd=tmp)
            self.assertEqual(done.returncode, 0, done.stderr)
            lev, fil = done.stdout.split("\n\n")[:2]
            for text in ("[1] one.csv: CPU One", "build gcc: g++ 12.2.0", "[2] one.csv: CPU One",
                         "build clang: clang++ 14.0.6", "[3] two.csv: CPU Two", "build gcc: g++ 13.1.0",
                         "libomp5-14", "threads 1,4; repetitions 3", "[1] one gcc", "[2] one clang", "[3] two gcc"):
                self.assertIn(text, lev)
            table = {int(line.split()[0]): line.split()[1:] for line in lev.splitlines() if line[:7].strip().isdigit()}
            self.assertEqual(sorted(table), [1, 2, 4])
            self.assertEqual(table[2], ["25.000", "2.00", "100%", "40.000", "1.50", "75%", "-", "-", "-"])
            self.assertEqual(table[4], ["-", "-", "-", "-", "-", "-", "20.000", "4.00", "100%"])
            self.assertIn("[1] one gcc", fil)
            self.assertNotIn("[2]", fil)  # filter was measured in one series only
            if shutil.which("gnuplot"):
                with open(os.path.join(tmp, "cmp.svg"), encoding="utf-8") as f:
                    plot = f.read()
                for legend in ("one gcc: CPU One, g++ 12.2.0, libgomp1 12.2.0-14",
                               "one clang: CPU One, clang++ 14.0.6, libomp5-14 1:14.0.6-12",
                               "two gcc: CPU Two, g++ 13.1.0, libgomp1 12.2.0-14"):
                    self.assertIn(legend, plot)

    def test_a_real_sweep_beside_a_written_one(self):
        with tempfile.TemporaryDirectory() as tmp:
            done = run_sweep("--build", f"real={os.environ['BUILD_DIR']}", "--programs", "levenshtein",
                             "--levenshtein-sizes", "12", "--threads", "1,2", "-r", "1", "--csv", "real.csv",
                             cwd=tmp)
            self.assertEqual(done.returncode, 0, done.stderr)
            write_sweep_csv(os.path.join(tmp, "made.csv"), "CPU Made", [("m", "g++ 12.2.0", GOMP)],
                            [("levenshtein", "m", 1, 9.0), ("levenshtein", "m", 2, 3.0)])
            done = run_sweep("--compare", "real.csv", "made.csv", cwd=tmp)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("[1] real.csv: " + context.cpu_model(), done.stdout)
            self.assertIn("[1] real real", done.stdout)
            self.assertIn("[2] made m", done.stdout)
            # * if the machine was busy
            self.assertRegex(done.stdout, r"\n      2 +[0-9.]+\*? +[0-9.]+ +[0-9]+% +3\.000 +3\.00 +150%")
            self.assertFalse(os.path.exists(os.path.join(tmp, "compare.png")))

    def test_runs_read_back_as_the_sweep_summarised_them(self):
        quiet = sweep.run_load(1.0, 0.9, 0.0, False)
        busy = sweep.run_load(1.0, 0.5, 3.0, True)
        samples = [sweep.sample("b", 1, 1, sweep.parsed_output([10.0, 30.0], []), quiet),
                   sweep.sample("b", 2, 1, sweep.parsed_output([6.0, 4.0], []), quiet),
                   sweep.sample("b", 1, 2, sweep.parsed_output([20.0, 1000.0], []), quiet),
                   sweep.sample("b", 2, 2, sweep.parsed_output([5.0, 5.5], []), busy)]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "runs.csv")
            writer = csvfile.run_writer(path, ["cpu: CPU One", "build b: /b; compiler g++ 12.2.0",
                                               "seed 3; sizes filter 40; threads 1,2; repetitions 2"])
            for s in samples:
                writer.add("filter", s)
            writer.close()
            got = csvfile.read_sweep_csv(path)
        want = sweep.summarise("filter", [context.build("b", {})], [1, 2], samples)
        self.assertEqual(got.rows, want)
        self.assertEqual([(r.threads, r.median_ms, r.busy) for r in got.rows], [(1, 25.0, False), (2, 5.25, True)])
        self.assertEqual(got.workload, "seed 3; sizes filter 40; threads 1,2; repetitions 2")

    def test_different_workloads_are_named_and_paths_kept_whole(self):
        with tempfile.TemporaryDirectory() as tmp:
            for folder, workload in (
                    ("docs", "seed 0; sizes levenshtein 200, filter 3000; threads 1,2; repetitions 3"),
                    ("mine", "seed 0; sizes levenshtein 200, filter 1000; threads 1,2; repetitions 1")):
                os.mkdir(os.path.join(tmp, folder))
                write_sweep_csv(os.path.join(tmp, folder, "sweep.csv"), "CPU One", [("gcc", "g++ 12.2.0", GOMP)],
                                [("levenshtein", "gcc", 1, 50.0), ("levenshtein", "gcc", 2, 25.0),
                                 ("filter", "gcc", 1, 400.0), ("filter", "gcc", 2, 300.0)], workload)
            work = os.path.join(tmp, "mine")
            done = run_sweep("--compare", "../docs/sweep.csv", "sweep.csv", "--plot", "cmp.svg", cwd=work)
            self.assertEqual(done.returncode, 0, done.stderr)
            # One warning, for filter only: the string sets were the same.
            warnings = [line for line in done.stderr.splitlines() if "warning" in line]
            self.assertEqual(len(warnings), 1, done.stderr)
            for text in ("filter", "../docs/sweep.csv: seed 0, size 3000", "sweep.csv: seed 0, size 1000"):
                self.assertIn(text, warnings[0])
            # Same file names: the columns carry the paths as given, whole.
            self.assertIn("[1] ../docs/sweep.csv gcc", done.stdout)
            self.assertIn("[2] sweep.csv gcc", done.stdout)
            self.assertNotIn("..sweep", done.stdout)
            if shutil.which("gnuplot"):
                with open(os.path.join(work, "cmp.svg"), encoding="utf-8") as f:
                    plot = f.read()
                self.assertIn("filter (seed 0, size 3000 / seed 0, size 1000)", plot)
                self.assertIn("levenshtein (seed 0, size 200)", plot)
                self.assertIn("median ms per batch", plot)
            same = run_sweep("--compare", "sweep.csv", "sweep.csv", cwd=work)
            self.assertEqual(same.returncode, 0, same.stderr)
            self.assertNotIn("warning", same.stderr)

    def test_unreadable_files_are_errors(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = {"missing.csv": None,
                     "empty.csv": "",
                     "other.csv": "a,b,c\n1,2,3\n",
                     "no_rows.csv": ",".join(csvfile.RUN_COLUMNS) + "\n",
                     "bad_row.csv": ",".join(csvfile.RUN_COLUMNS) + "\nfilter,b,two,1,1,1,1,1,1 1,1,1,1,0\n"}
            for name, text in cases.items():
                if text is not None:
                    with open(os.path.join(tmp, name), "w", encoding="utf-8") as f:
                        f.write(text)
            for name in cases:
                with self.subTest(name=name):
                    done = run_sweep("--compare", name, cwd=tmp)
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertIn(name, done.stderr)
                    self.assertEqual(done.stdout, "")


class busy_in_the_figure(unittest.TestCase):
    def test_busy_points_are_ringed_in_both_rows_and_named_in_the_legend(self):
        def script(busy):
            panels = [("filter", "batch", [("gcc", [(1, 1.0, 10.0, False), (2, 1.9, 5.2, busy)]),
                                           ("clang", [(1, 1.0, 11.0, False), (2, 1.8, 6.0, False)])])]
            return plots.figure_script("out.svg", "title", [1, 2], panels)
        quiet, busy = script(False), script(True)
        self.assertNotIn("busy", quiet)
        self.assertNotIn("pointtype 6", quiet)
        # The data carry the mark: the busy point of gcc at 2 threads, no other.
        self.assertIn("2 1.9 5.2 1\n", busy)
        self.assertEqual(busy.count(" 1\n"), 1)
        self.assertEqual(busy.count("($4 > 0 ? $2 : NaN)"), 2)  # speedup row, one per curve
        self.assertEqual(busy.count("($4 > 0 ? $3 : NaN)"), 2)  # time row
        self.assertIn("title 'busy: other processes took cores during a run (ringed)'", busy)


class machine_load(unittest.TestCase):
    """How busy the machine was during a run, from /proc/stat and the run's own CPU time."""

    STAT = ("cpu  900 0 900 900 0 0 0 0 0 0\n"
            "cpu0 100 5 50 1000 20 1 2 3 0 0\n"
            "cpu1 200 0 100 500 0 0 0 0 0 0\n"
            "cpu12 7 0 3 90 0 0 0 0 0 0\n"
            "intr 123 4 5\nctxt 99\n")

    def test_busy_jiffies_of_the_cpus_we_may_use(self):
        # Idle and iowait are idle, steal is busy; the summary line and other CPUs are left out.
        cases = [({0}, (161, 1181)), ({1}, (300, 800)), ({12}, (10, 100)), ({0, 12}, (171, 1281)),
                 ({2}, (0, 0))]
        for cpus, want in cases:
            with self.subTest(cpus=cpus):
                self.assertEqual(load.cpu_times(self.STAT, cpus), want)

    def test_others_load_is_what_the_run_did_not_use(self):
        # (busy jiffies on our CPUs, the run's CPU seconds, wall seconds) at 100 ticks per second
        cases = [(200, 2.0, 1.0, 0.0), (300, 2.0, 1.0, 1.0), (150, 0.5, 2.0, 0.5),
                 (100, 1.2, 1.0, 0.0),  # jiffies lag the exact CPU time: never below zero
                 (100, 0.0, 0.0, 0.0)]
        for jiffies, own, wall, want in cases:
            with self.subTest(jiffies=jiffies, own=own, wall=wall):
                self.assertAlmostEqual(load.others_cores(jiffies, own, wall, 100), want)

    def test_a_run_is_busy_when_its_threads_and_the_others_exceed_the_cores(self):
        # threads, cores, others' cores, wall seconds, busy (100 ticks per second)
        cases = [(1, 1, 0.5, 10.0, True), (1, 1, 0.2, 10.0, False),
                 (4, 16, 10.0, 10.0, False), (4, 16, 12.6, 10.0, True),
                 (16, 16, 0.3, 10.0, True), (16, 16, 0.2, 10.0, False),
                 (32, 16, 0.2, 10.0, False),  # more threads than cores is the sweep's own doing
                 (32, 16, 0.5, 10.0, True),
                 (16, 16, 1.0, 0.05, False),  # too short to tell: 2 jiffies x 16 cores in 50 ms
                 (1, 1, 0.5, 0.0, False)]
        for threads, cores, others, wall, busy in cases:
            with self.subTest(threads=threads, cores=cores, others=others, wall=wall):
                self.assertEqual(load.was_busy(threads, cores, others, wall, 100), busy)

    def test_a_core_shared_with_spinners_marks_the_run_busy(self):
        cpu = max(os.sched_getaffinity(0))
        pin = lambda: os.sched_setaffinity(0, {cpu})  # noqa: E731
        spin = [sys.executable, "-c", "while True: pass"]
        with tempfile.TemporaryDirectory() as tmp:
            # A stand-in that needs 0.4 s of CPU: sharing one core with two spinners, it gets a third.
            path = write_program(tmp, "filter", """
                import time
                while time.process_time() < 0.4:
                    pass
                for batch in range(10):
                    print(f"Checksum {batch} computed in 2ms")
                """)
            spinners = [subprocess.Popen(spin, preexec_fn=pin) for _ in range(2)]
            try:
                done = subprocess.run([*SWEEP, "--filter-program", path, "--programs", "filter",
                                       "--threads", "1", "-r", "1", "--csv", "sweep.csv"], cwd=tmp, capture_output=True,
                                      text=True, preexec_fn=pin)
            finally:
                for p in spinners:
                    p.kill()
                    p.wait()
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(tmp, "sweep.csv"), encoding="utf-8") as f:
                rows = [line.split(",") for line in f.read().splitlines() if not line.startswith("#")]
            self.assertEqual(len(rows), 2)
            run = dict(zip(rows[0], rows[1]))
            self.assertEqual(run["busy"], "1", run)
            self.assertGreater(float(run["others_cores"]), 0.4, run)
            self.assertLess(float(run["cpu_share"]), 0.6, run)
            self.assertRegex(done.stdout, r"\n      1 +[0-9.]+\* +1\.00 +100%\n")
            self.assertIn("* busy", done.stdout)
            self.assertIn("busy:", done.stderr)


class stopping(unittest.TestCase):
    """Ctrl-C and the per-run time limit keep every run that ended."""

    # At 1 thread quick, at 2 threads a minute long; each start leaves its pid.
    SLOW_AT_TWO = """
        import time
        with open(os.path.join(os.path.dirname(sys.argv[0]), "starts"), "a") as f:
            f.write(f"{os.environ['OMP_NUM_THREADS']} {os.getpid()}\\n")
        if os.environ["OMP_NUM_THREADS"] == "2":
            time.sleep(60)
        for batch in range(10):
            print(f"Checksum {batch} computed in {batch + 1}ms")
        """

    def starts(self, tmp):
        with open(os.path.join(tmp, "starts"), encoding="utf-8") as f:
            return [line.split() for line in f.read().splitlines()]

    def csv_rows(self, tmp):
        with open(os.path.join(tmp, "sweep.csv"), encoding="utf-8") as f:
            return [line.split(",") for line in f.read().splitlines() if not line.startswith("#")][1:]

    def test_ctrl_c_keeps_what_was_measured(self):
        # To the sweep alone, and to its whole process group, as a terminal sends it.
        for group in (False, True):
            with self.subTest(group=group):
                self.interrupt_during_the_second_run(group)

    def interrupt_during_the_second_run(self, group):
        with tempfile.TemporaryDirectory() as tmp:
            path = write_program(tmp, "filter", self.SLOW_AT_TWO)
            sweep_process = subprocess.Popen(
                [*SWEEP, "--filter-program", path, "--programs", "filter", "--threads", "1,2",
                 "-r", "2", "--csv", "sweep.csv", "--plot", "out.svg"],
                cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=group)
            try:
                # Interrupt once the 2-thread run has started: the 1-thread run is in the CSV by then.
                for _ in range(600):
                    if os.path.exists(os.path.join(tmp, "starts")) and len(self.starts(tmp)) == 2:
                        break
                    if sweep_process.poll() is not None:
                        break
                    time.sleep(0.05)
                self.assertEqual([t for t, _ in self.starts(tmp)], ["1", "2"])
                self.assertEqual(len(self.csv_rows(tmp)), 1)  # flushed before the next run began
                if group:
                    os.killpg(sweep_process.pid, signal.SIGINT)
                else:
                    sweep_process.send_signal(signal.SIGINT)
                out, err = sweep_process.communicate(timeout=60)
            finally:
                if sweep_process.poll() is None:
                    sweep_process.kill()
                    sweep_process.communicate()
            self.assertEqual(sweep_process.returncode, 130, err)
            self.assertNotIn("Traceback", err)
            self.assertIn("interrupted", err)
            rows = self.csv_rows(tmp)
            self.assertEqual([(r[2], r[3], r[8]) for r in rows], [("1", "1", "1 2 3 4 5 6 7 8 9 10")])
            self.assertRegex(out, r"\n      1 +5\.500\*? +1\.00 +100%\n      2 +- +- +-\n")  # * if the machine was busy
            # The interrupted run's process is gone, not left sleeping.
            pid = int(self.starts(tmp)[1][1])
            with self.assertRaises(ProcessLookupError):
                os.kill(pid, 0)
            if shutil.which("gnuplot"):
                self.assertTrue(os.path.isfile(os.path.join(tmp, "out.svg")))

    def test_a_run_ended_by_ctrl_c_is_an_interruption_not_a_failure(self):
        # The terminal's Ctrl-C may end the program before the sweep sees it.
        with tempfile.TemporaryDirectory() as tmp:
            path = write_program(tmp, "filter", """
                import signal
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                os.kill(os.getpid(), signal.SIGINT)
                """)
            with self.assertRaises(KeyboardInterrupt):
                sweep.run_once("filter", path, 0, 10, 1)

    def test_a_run_past_the_time_limit_is_stopped_and_not_run_again(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = write_program(tmp, "filter", self.SLOW_AT_TWO)
            done = run_sweep("--filter-program", path, "--programs", "filter", "--threads", "1,2", "-r", "2",
                             "--time-limit", "1", "--csv", "sweep.csv", cwd=tmp)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(sorted(t for t, _ in self.starts(tmp)), ["1", "1", "2"])
            self.assertIn("took longer than 1 s", done.stderr)
            self.assertEqual([(r[2], r[3]) for r in self.csv_rows(tmp)], [("1", "1"), ("1", "2")])
            self.assertRegex(done.stdout, r"\n      2 +timeout +- +-\n")

    def test_time_limit_must_be_positive(self):
        for value in ("0", "-3", "soon"):
            with self.subTest(value=value), tempfile.TemporaryDirectory() as tmp:
                done = run_sweep("--time-limit", value, cwd=tmp)
                self.assertEqual(done.returncode, 2)
                self.assertIn("--time-limit", done.stderr)


class doctored(unittest.TestCase):
    """Programs that break the promise of equal results, and other failures."""

    def check_fails(self, program, body, expected, extra=()):
        with tempfile.TemporaryDirectory() as tmp:
            path = write_program(tmp, program, body)
            done = run_sweep(f"--{program}", path, "--programs", program, "--threads", "1,2",
                             "--rounds", "2", "--csv", "sweep.csv", *extra, cwd=tmp)
            self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
            for text in expected:
                self.assertIn(text, done.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "sweep.csv")))

    def test_distance_that_depends_on_the_thread_count(self):
        self.check_fails("levenshtein", """
            t = int(os.environ["OMP_NUM_THREADS"])
            for k in range(1, 6):
                print(f"Solution of {k}. instance generated in 1.5ms")
                print(f"   Distance:     {1000 + (t > 1)}")
                print("   Max distance idx:     7")
            """, ["results differ", "'Distance:     1001'", "2 threads", "'Distance:     1000'", "1 thread,"])

    def test_index_that_depends_on_the_thread_count(self):
        self.check_fails("levenshtein", """
            t = int(os.environ["OMP_NUM_THREADS"])
            print("Solution of 1. instance generated in 1.5ms")
            print("   Distance:     1000")
            print(f"   Max distance idx:     {7 * t}")
            """, ["results differ", "Max distance idx:     14", "Max distance idx:     7"])

    def test_checksum_that_changes_between_repetitions(self):
        # The second start of the program (a repetition) prints another last checksum.
        self.check_fails("filter", """
            mark = os.path.join(os.path.dirname(sys.argv[0]), "started")
            again = os.path.exists(mark)
            open(mark, "a").close()
            for batch in range(10):
                last = batch == 9 and again and os.environ["OMP_NUM_THREADS"] == "1"
                print(f"Checksum {batch * 3 + last} computed in 2ms")
            """, ["results differ", "result line 10", "'Checksum 28'", "repetition 2", "'Checksum 27'"])

    def test_missing_batch(self):
        self.check_fails("filter", """
            batches = 10 if os.environ["OMP_NUM_THREADS"] == "1" else 9
            for batch in range(batches):
                print(f"Checksum {batch} computed in 2ms")
            """, ["results differ", "(missing)"])

    def test_failed_or_silent_program(self):
        cases = [("sys.exit(3)\n", "exited with status 3"),
                 ("print('nothing to see')\n", "no 'Checksum")]
        for body, expected in cases:
            with self.subTest(body=body):
                self.check_fails("filter", body, [expected])

    def test_unknown_build_directory(self):
        with tempfile.TemporaryDirectory() as tmp:
            done = run_sweep("--build", os.path.join(tmp, "nowhere"), cwd=tmp)
            self.assertEqual(done.returncode, 1)
            self.assertIn("no such directory", done.stderr)


if __name__ == "__main__":
    unittest.main()
