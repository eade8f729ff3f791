"""Tests of `wb tables`: the blocks between markers in Markdown made again
from a results folder, --check's verdict and difference, --results moving
every block to another folder, and a clear error for every marker or source
it cannot use.

Run by CTest with SCRIPTS_DIR (the folder holding the wb package) in the environment.
"""

import contextlib
import io
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ["SCRIPTS_DIR"])
from wb import tables  # noqa: E402

SWEEP_RUNS = """\
# date: 2027-01-01T00:00:00+00:00
program,build,threads,repetition,runs,median_ms,min_ms,max_ms,times_ms,wall_s,cpu_share,others_cores,busy
filter,gomp,1,1,3,100,90,110,90 100 110,1.0,1.0,0.00,0
filter,gomp,1,2,3,120,120,120,120 120 120,1.0,1.0,0.00,0
filter,gomp,4,1,3,50,50,50,50 50 50,1.0,1.0,0.00,0
filter,gomp,4,2,3,30,30,30,30 30 30,1.0,1.0,1.50,1
levenshtein,gomp,1,1,5,9,9,9,9 9 9 9 9,1.0,1.0,0.00,0
"""

SWEEP_SUMMARY = """\
program,build,threads,samples,median_ms,min_ms,max_ms,speedup,efficiency
filter,a,2,10,80,70,90,1,1
filter,a,8,10,20,19,21,4,0.5
filter,b,2,10,60,50,70,1,1
"""

MACHINE = {"cpu_model": "Test CPU", "isa": "x86-64", "simd_target": None, "cores": 4,
           "caches": [{"level": 2, "type": "Unified", "size_bytes": 1048576, "shared_cpus": 1}],
           "memory_bytes": 8 * 2**30, "kernel": None, "compilers": {"cxx": "g++ 12.2.0"},
           "openmp_runtime": None, "mpi_library": None, "commit": "abc1234", "date": None,
           "load": {"loadavg_start": None, "loadavg_end": None, "busy_fraction_other": None}}

BEGIN = "<!-- wb:table sweep source=results/one/sweep.csv program=filter -->"


class folder(unittest.TestCase):
    """A temporary working directory with two results folders."""

    def setUp(self):
        self.old_cwd = os.getcwd()
        self.dir = tempfile.TemporaryDirectory()
        os.chdir(self.dir.name)
        for name, sweep in (("one", SWEEP_RUNS), ("two", SWEEP_SUMMARY.replace("filter,b", "filter,c"))):
            os.makedirs(f"results/{name}")
            with open(f"results/{name}/sweep.csv", "w") as f:
                f.write(sweep)
            with open(f"results/{name}/machine.json", "w") as f:
                json.dump(dict(MACHINE, commit=name), f)
            open(f"results/{name}/plot.png", "wb").close()
        os.makedirs("docs")

    def tearDown(self):
        os.chdir(self.old_cwd)
        self.dir.cleanup()

    def write(self, path, text):
        with open(path, "w") as f:
            f.write(text)

    def read(self, path):
        with open(path) as f:
            return f.read()

    def wb(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = tables.main(list(argv))
        return status, out.getvalue(), err.getvalue()


class blocks(folder):
    def test_stale_block_fails_the_check_with_a_diff_and_is_made_again(self):
        old = f"# Page\n\nprose kept\n{BEGIN}\n| threads | hand-typed |\n<!-- wb:end -->\nafter\n"
        self.write("docs/page.md", old)
        status, out, err = self.wb("--check", "docs/page.md")
        self.assertEqual(status, 1)
        self.assertIn("-| threads | hand-typed |", out)
        self.assertIn("stale", err)
        self.assertIn("docs/page.md", err)
        self.assertEqual(self.read("docs/page.md"), old, "--check writes nothing")

        self.assertEqual(self.wb("docs/page.md")[0], 0)
        new = self.read("docs/page.md")
        self.assertTrue(new.startswith(f"# Page\n\nprose kept\n{BEGIN}\n"))
        self.assertTrue(new.endswith("<!-- wb:end -->\nafter\n"))
        self.assertNotIn("hand-typed", new)
        # Runs format: the median of every time of every run (90 100 110 120 120 120 -> 115);
        # 4 threads: 30 30 30 50 50 50 -> 40, busy in one of its runs.
        self.assertIn("| 1 | 115 | 1.00 | 100% |", new)
        self.assertIn("| 4 | 40 * | 2.88 | 72% |", new)
        self.assertIn("other processes took CPU time", new)
        # Made again from the same sources: the same file, and the check passes.
        self.assertEqual(self.wb("docs/page.md")[0], 0)
        self.assertEqual(self.read("docs/page.md"), new)
        self.assertEqual(self.wb("--check", "docs/page.md")[:2], (0, ""))

    def test_wb_reports_programs_csv_by_size(self):
        head = "build,program,seed,size,threads,repetition,instance,ms,result,busy,others_cores\n"
        rows = ["release,filter,0,3000,1,1,1,300,\"Checksum 1\",0,0.1",
                "release,filter,0,3000,1,1,2,100,\"Checksum 2\",0,0.1",
                "release,filter,0,3000,2,1,1,60,\"Checksum 1\",1,1.5",
                "release,filter,0,1000,1,1,1,7,\"Checksum 3\",0,0"]
        self.write("results/one/programs.csv", head + "\n".join(rows) + "\n")
        self.write("page.md",
                   "<!-- wb:table sweep source=results/one/programs.csv program=filter -->\n<!-- wb:end -->\n")
        status, _, err = self.wb("page.md")
        self.assertEqual(status, 1)
        self.assertIn("holds several sizes (filter: 1000, 3000): name one with size=", err)
        self.write("page.md", "<!-- wb:table sweep source=results/one/programs.csv program=filter size=3000 -->\n"
                              "<!-- wb:end -->\n")
        self.assertEqual(self.wb("page.md")[0], 0)
        text = self.read("page.md")
        self.assertIn("| 1 | 200 | 1.00 | 100% |", text)  # the median of 300 and 100
        self.assertIn("| 2 | 60 * | 3.33 | 167% |", text)

    def test_every_kind_of_block_from_its_own_source(self):
        self.write("README.md", "\n".join([
            "<!-- wb:table sweep source=results/two/sweep.csv program=filter -->", "<!-- wb:end -->",
            "<!-- wb:table machine source=results/one/machine.json -->", "<!-- wb:end -->",
            '<!-- wb:figure source=results/one/plot.png alt="the plot, in words" -->', "<!-- wb:end -->", ""]))
        self.write("docs/page.md", '<!-- wb:figure source=results/one/plot.png alt="x" -->\n<!-- wb:end -->\n')
        self.assertEqual(self.wb("README.md", "docs/page.md")[0], 0)
        text = self.read("README.md")
        # Summary format; a build without a thread count leaves its cells empty; speedups per build.
        self.assertIn("| threads | a ms per batch | a speedup | a efficiency | c ms per batch |", text)
        self.assertIn("| 8 | 20 | 4.00 | 100% |  |  |  |", text)
        # Unknown fields say so, instead of a blank or a guess.
        self.assertIn("| ISA, SIMD target | x86-64, unknown |", text)
        self.assertIn("| memory | 8 GiB |", text)
        self.assertIn("| caches | L2 unified 1 MiB per CPU |", text)
        self.assertIn("| commit | one |", text)
        self.assertIn("![the plot, in words](results/one/plot.png)", text)
        self.assertIn("![x](../results/one/plot.png)", self.read("docs/page.md"))

    def test_markers_in_fenced_code_are_examples(self):
        text = "\n".join(["```md", BEGIN, "| kept as written |", "<!-- wb:end -->", "```", "~~~", "<!-- wb:end -->",
                          "~~~", BEGIN, "<!-- wb:end -->", ""])
        self.write("page.md", text)
        self.assertEqual(self.wb("page.md")[0], 0)
        new = self.read("page.md")
        self.assertEqual(new.count("| kept as written |"), 1)
        self.assertEqual(new.count("| 1 | 115 |"), 1, "the block after the fences is made")
        self.assertTrue(new.startswith(text[:text.index("~~~\n" + BEGIN)]))

    def test_results_moves_every_block_to_the_folder(self):
        self.write("docs/page.md", "\n".join([BEGIN, "<!-- wb:end -->",
                                              "<!-- wb:table machine source=results/one/machine.json -->",
                                              "<!-- wb:end -->", ""]))
        self.assertEqual(self.wb("docs/page.md")[0], 0)
        self.assertEqual(self.wb("--check", "--results", "results/two", "docs/page.md")[0], 1)
        self.assertEqual(self.wb("--results", "results/two", "docs/page.md")[0], 0)
        text = self.read("docs/page.md")
        self.assertIn("<!-- wb:table sweep source=results/two/sweep.csv program=filter -->", text)
        self.assertIn("<!-- wb:table machine source=results/two/machine.json -->", text)
        self.assertIn("| commit | two |", text)
        self.assertNotIn("results/one", text)
        self.assertEqual(self.wb("--check", "docs/page.md")[0], 0)
        # A source outside results/ is not a measurement set's: it stays.
        os.makedirs("common")
        with open("common/sweep.csv", "w") as f:
            f.write(SWEEP_SUMMARY)
        marker = "<!-- wb:table sweep source=common/sweep.csv program=filter -->"
        self.write("docs/code.md", f"{marker}\n<!-- wb:end -->\n")
        self.assertEqual(self.wb("--results", "results/one", "docs/code.md")[0], 0)
        self.assertTrue(self.read("docs/code.md").startswith(marker + "\n| threads |"))

    def test_benchmark_json_with_labels(self):
        doc = {"context": {}, "benchmarks": [
            {"name": "refl_sequential/strings:5/real_time", "run_type": "iteration", "real_time": 8.0,
             "time_unit": "ms"},
            {"name": "refl_basic/strings:5/threads:2/real_time", "run_type": "iteration", "real_time": 4.0,
             "time_unit": "ms"}]}
        with open("results/one/bench.json", "w") as f:
            json.dump(doc, f)
        self.write("page.md",
                   "<!-- wb:table search source=gomp=results/one/bench.json strings=5 -->\n<!-- wb:end -->\n")
        self.assertEqual(self.wb("page.md")[0], 0)
        self.assertIn("| `refl_basic` (dynamic, 1) | gomp | 4 | 2.00 |", self.read("page.md"))
        # The same table printed, without a page.
        status, out, err = self.wb("--print", "gomp=results/one/bench.json", "--table", "search",
                                   "--levenshtein-sizes", "5")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("| `refl_basic` (dynamic, 1) | gomp | 4 | 2.00 |", out)


class other_tools_tables(folder):
    """Tables whose makers live in other tools: the Arm counter's and the SVE rule's."""

    def setUp(self):
        super().setUp()
        root = os.path.dirname(os.environ["SCRIPTS_DIR"])
        for rel in ("common/sve_rule.csv", "results/2027-01-03-epyc-qemu-arm/arm_counts.json"):
            os.makedirs(os.path.dirname(rel), exist_ok=True)
            with open(os.path.join(root, rel), "rb") as f, open(rel, "wb") as out:
                out.write(f.read())

    def test_made_by_their_tools_and_unknown_names_refused(self):
        self.write("page.md", "\n".join([
            "<!-- wb:table sve_rule source=common/sve_rule.csv -->", "<!-- wb:end -->",
            "<!-- wb:table arm_counts_sweep source=results/2027-01-03-epyc-qemu-arm/arm_counts.json -->",
            "<!-- wb:end -->", ""]))
        self.assertEqual(self.wb("page.md")[0], 0)
        text = self.read("page.md")
        self.assertIn("| SVE vector length | cores estimated | sweep | search |", text)
        self.assertIn("| SVE at 256 |", text)
        self.write("page.md", "<!-- wb:table arm_nosuch source=results/2027-01-03-epyc-qemu-arm/arm_counts.json -->\n"
                              "<!-- wb:end -->\n")
        status, _, err = self.wb("page.md")
        self.assertEqual(status, 1)
        self.assertIn("page.md:1: wb:table arm_nosuch:", err)
        self.assertIn("gives no table 'arm_nosuch'", err)


class errors(folder):
    def assert_error(self, text, *phrases):
        self.write("docs/page.md", text)
        status, out, err = self.wb("--check", "docs/page.md")
        self.assertEqual(status, 1, err)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("wb tables: error: docs/page.md:"), err)
        self.assertEqual(err.count("\n"), 1, f"one line, no traceback: {err}")
        for phrase in phrases:
            self.assertIn(phrase, err)
        self.assertEqual(self.read("docs/page.md"), text)

    def test_missing_source(self):
        self.assert_error("x\n<!-- wb:table sweep source=results/none/sweep.csv -->\n<!-- wb:end -->\n",
                          "docs/page.md:2:", "results/none/sweep.csv is missing")
        self.assert_error('<!-- wb:figure source=results/one/none.png alt="a" -->\n<!-- wb:end -->\n',
                          ":1:", "results/one/none.png is missing")

    def test_source_that_is_not_what_the_table_reads(self):
        self.write("results/one/bad.csv", "a,b\n1,2\n")
        self.assert_error("<!-- wb:table sweep source=results/one/bad.csv -->\n<!-- wb:end -->\n",
                          ":1:", "is not a wb sweep CSV")
        self.assert_error("<!-- wb:table sweep source=results/one/sweep.csv program=nope -->\n<!-- wb:end -->\n",
                          "holds no runs of nope")
        self.assert_error("<!-- wb:table machine source=results/one/sweep.csv -->\n<!-- wb:end -->\n",
                          "is not JSON")

    def test_malformed_markers(self):
        cases = [
            ("<!-- wb:table -->\n<!-- wb:end -->\n", ":1:", "without a NAME"),
            ("<!-- wb:table nosuch source=results/one/sweep.csv -->\n<!-- wb:end -->\n", ":1:",
             "unknown table 'nosuch'"),
            ("<!-- wb:table sweep program=filter -->\n<!-- wb:end -->\n", ":1:", "names no source=PATH"),
            ("<!-- wb:table sweep source=results/one/sweep.csv filter -->\n<!-- wb:end -->\n", ":1:",
             "'filter' is not KEY=VALUE"),
            ("<!-- wb:table sweep source=results/one/sweep.csv rows=3 -->\n<!-- wb:end -->\n", ":1:",
             "takes no 'rows'"),
            ('<!-- wb:figure source=results/one/plot.png alt="open -->\n<!-- wb:end -->\n', ":1:", "malformed marker"),
            ("<!-- wb:tabel sweep source=results/one/sweep.csv -->\n<!-- wb:end -->\n", ":1:",
             "unknown marker 'wb:tabel'"),
            ("<!-- wb:table sweep source=results/one/sweep.csv\n<!-- wb:end -->\n", ":1:", "malformed marker"),
            ("<!-- wb:figure source=results/one/plot.png,results/two/plot.png -->\n<!-- wb:end -->\n", ":1:",
             "shows one file, not 2"),
            ("text\n<!-- wb:end -->\n", ":2:", "wb:end without a block"),
            (f"{BEGIN}\n{BEGIN}\n<!-- wb:end -->\n", ":2:", "inside the block begun at line 1"),
            (f"a\n{BEGIN}\n| x |\n", ":2:", "never ended"),
            ("<!-- wb:table search source=results/one/sweep.csv strings=many -->\n<!-- wb:end -->\n", ":1:",
             "'many' is not a whole number"),
        ]
        for text, where, phrase in cases:
            with self.subTest(text=text):
                self.assert_error(text, where, phrase)

    def test_usage_and_folders(self):
        self.write("docs/page.md", "no blocks\n")
        self.assertEqual(self.wb("--results", "results/nowhere", "docs/page.md")[0], 1)
        status, _, err = self.wb("docs/none.md")
        self.assertEqual(status, 1)
        self.assertIn("cannot read docs/none.md", err)
        with contextlib.redirect_stderr(io.StringIO()), self.assertRaises(SystemExit) as usage:
            tables.main([])
        self.assertEqual(usage.exception.code, 2)
        # A file without blocks is left as it is and passes the check.
        self.assertEqual(self.wb("--check", "docs/page.md"), (0, "", ""))


if __name__ == "__main__":
    unittest.main()
