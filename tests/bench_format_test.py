"""The variants benchmark speaks Google Benchmark's formats: --benchmark_format
json and csv print that format on standard output, and --benchmark_out still
writes its own file beside it.

Run by CTest with VARIANTS_BENCH in the environment.
"""

import csv
import io
import json
import os
import subprocess
import tempfile
import unittest

PROGRAM = os.environ["VARIANTS_BENCH"]
# A few cheap benchmarks of each kind: serial, runtime schedule, taskloop.
QUICK = ["--quick", "--benchmark_min_time=0.01",
         "--benchmark_filter=refl_(sequential|scheduled/dynamic,4|taskloop/grainsize:4)/"]
EXPECTED = {"refl_sequential/strings:30/real_time",
            "refl_scheduled/dynamic,4/strings:30/threads:2/real_time",
            "refl_taskloop/grainsize:4/strings:30/threads:1/real_time"}


def run(*args):
    done = subprocess.run([PROGRAM, *QUICK, *args], capture_output=True, text=True, timeout=120)
    return done


class formats(unittest.TestCase):
    def test_json_on_stdout(self):
        done = run("--benchmark_format=json")
        self.assertEqual(done.returncode, 0, done.stderr)
        report = json.loads(done.stdout)
        self.assertIn("num_cpus", report["context"])
        names = {b["name"] for b in report["benchmarks"]}
        self.assertLessEqual(EXPECTED, names)
        for b in report["benchmarks"]:
            self.assertNotIn("error_occurred", b, b["name"])
            self.assertGreater(b["real_time"], 0, b["name"])

    def test_context_names_each_kernels_target_and_the_one_asked_for(self):
        default = json.loads(run("--benchmark_format=json").stdout)["context"]
        self.assertEqual(default["WB_SIMD_TARGET"], "(not set)")
        best = default["simd_target"]
        for key in ("simd_target_sweep", "simd_target_search"):
            self.assertTrue(default[key], key)
        # The CPU's best target, asked for by name, is every kernel's.
        env = dict(os.environ, WB_SIMD_TARGET=best)
        done = subprocess.run([PROGRAM, *QUICK, "--benchmark_format=json"], capture_output=True, text=True,
                              timeout=120, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        context = json.loads(done.stdout)["context"]
        self.assertEqual(context["WB_SIMD_TARGET"], best)
        self.assertEqual(context["simd_target_sweep"], best)
        self.assertEqual(context["simd_target_search"], best)

    def test_csv_on_stdout(self):
        done = run("--benchmark_format=csv")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = list(csv.DictReader(io.StringIO(done.stdout)))
        self.assertLessEqual(EXPECTED, {r["name"] for r in rows})
        for r in rows:
            self.assertEqual(r["error_occurred"], "", r["name"])
            self.assertGreater(float(r["real_time"]), 0, r["name"])

    def test_console_by_default_and_out_file_beside_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "out.json")
            done = run(f"--benchmark_out={path}", "--benchmark_out_format=json", "--benchmark_color=false")
            self.assertEqual(done.returncode, 0, done.stderr)
            with self.assertRaises(json.JSONDecodeError):
                json.loads(done.stdout)
            for name in EXPECTED:
                self.assertIn(name, done.stdout)
            with open(path, encoding="utf-8") as f:
                self.assertLessEqual(EXPECTED, {b["name"] for b in json.load(f)["benchmarks"]})

    def test_json_on_stdout_and_csv_in_the_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "out.csv")
            done = run("--benchmark_format=json", f"--benchmark_out={path}", "--benchmark_out_format=csv")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertLessEqual(EXPECTED, {b["name"] for b in json.loads(done.stdout)["benchmarks"]})
            with open(path, encoding="utf-8") as f:
                # The CSV reporter writes the run's context before its header line.
                text = f.read()
            table = text[text.index("name,iterations"):]
            self.assertLessEqual(EXPECTED, {r["name"] for r in csv.DictReader(io.StringIO(table))})

    def test_help_lists_our_flag_beside_the_librarys(self):
        done = subprocess.run([PROGRAM, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        for flag in ("--quick", "--threads=", "--benchmark_filter", "--benchmark_format", "--benchmark_out"):
            self.assertIn(flag, done.stdout)
        self.assertLess(done.stdout.index("--quick"), done.stdout.index("--benchmark_filter"))


class team_sizes(unittest.TestCase):
    def listed(self, *args):
        return subprocess.run([PROGRAM, "--benchmark_list_tests", "--benchmark_filter=refl_basic/", *args],
                              capture_output=True, text=True, timeout=120)

    def test_threads_list_replaces_the_machines_counts(self):
        cases = [("--threads=3", {3}), ("--threads=5,10", {5, 10}), ("--threads=1,1", {1})]
        for arg, want in cases:
            with self.subTest(arg=arg):
                done = self.listed("--quick", arg)
                self.assertEqual(done.returncode, 0, done.stderr)
                counts = {int(line.split("/threads:")[1].split("/")[0]) for line in done.stdout.split()}
                self.assertEqual(counts, want)

    def test_bad_lists_are_refused(self):
        for arg in ["--threads=", "--threads=0", "--threads=4,", "--threads=,4", "--threads=5x", "--threads=-2",
                    "--threads=99999999999"]:
            with self.subTest(arg=arg):
                done = self.listed(arg)
                self.assertEqual(done.returncode, 1)
                self.assertIn("--threads", done.stderr)
                self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    unittest.main()
