"""Tests of what the wb subcommands share (scripts/wb/core.py, output.py):
the one rule for repeated runs in the variants benchmark's JSON, which all
four readers follow; gnuplot's quoting; build labels; the one entry point,
its aliases and earlier paths; and the one error path of every subcommand
and tool, run as a user runs it: 'wb SUBCOMMAND: error: ...' (or the tool's
name) on standard error, exit 1, 2 or 130, never a traceback.

Run by CTest with SCRIPTS_DIR in the environment.
"""

import contextlib
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import tool_script  # the tests' own helper, beside them

SCRIPTS = os.environ["SCRIPTS_DIR"]
sys.path.insert(0, SCRIPTS)
from wb import cli, output  # noqa: E402
from wb import core as wb_tools  # noqa: E402
from wb import mpi_grid, robustness, sizes  # noqa: E402

WB = os.path.join(SCRIPTS, "wb_entry.py")  # installed as bin/wb


def load_tool(name):
    return tool_script.load(os.path.join(SCRIPTS, f"{name}.py"))


# The name in the error line: the command line that starts it.
TOOLS = {"wb sweep": [WB, "sweep"], "wb mpi-grid": [WB, "mpi-grid"], "wb robustness": [WB, "robustness"],
         "wb sizes": [WB, "sizes"], "wb compare": [WB, "compare"],
         "bench_tables.py": [os.path.join(SCRIPTS, "bench_tables.py")],
         "check_vector_code.py": [os.path.join(SCRIPTS, "check_vector_code.py")],
         "instruction_count.py": [os.path.join(SCRIPTS, "instruction_count.py")],
         "emulated_cluster.py": [os.path.join(SCRIPTS, "emulated_cluster.py")]}
# The subcommands of this package, whose help follows the shared convention in full.
OWN = ("wb sweep", "wb mpi-grid", "wb robustness", "wb sizes", "wb compare")


def run(name, unit="ms", real=None, kind="iteration", aggregate=None, **fields):
    """A run as the benchmark writes it: name is the run's name with its time suffix."""
    r = {"name": name + (f"_{aggregate}" if aggregate else ""), "run_name": name, "run_type": kind,
         "real_time": real, "time_unit": unit}
    if aggregate:
        r["aggregate_name"] = aggregate
    r.update(fields)
    return r


class repeated_runs(unittest.TestCase):
    """One rule: the median of the repetitions, which is the benchmark's own
    median aggregate where the file has one, else the median of its runs."""

    def test_the_rule_on_a_table_of_documents(self):
        n = "reff_advanced/n:3000/after:0/threads:4/manual_time"
        cases = [
            ("one run, each time unit", [run(n, "ns", 2.5e6)], 2.5),
            ("one run in us", [run(n, "us", 2500.0)], 2.5),
            ("one run in s", [run(n, "s", 0.0025)], 2.5),
            ("three runs: the middle, not the first", [run(n, real=9.0), run(n, real=1.0), run(n, real=4.0)], 4.0),
            ("two runs: between them", [run(n, real=2.0), run(n, real=6.0)], 4.0),
            ("the median aggregate over the runs and the mean",
             [run(n, real=9.0), run(n, real=1.0), run(n, real=5.0),
              run(n, real=7.0, kind="aggregate", aggregate="mean"),
              run(n, real=6.0, kind="aggregate", aggregate="median")], 6.0),
            ("aggregates only", [run(n, real=7.0, kind="aggregate", aggregate="mean"),
                                 run(n, real=3.0, kind="aggregate", aggregate="median"),
                                 run(n, real=0.1, kind="aggregate", aggregate="stddev")], 3.0),
            ("errored and skipped runs left out", [run(n, real=1.0, error_occurred=True), run(n, real=8.0),
                                                   run(n, real=2.0, skipped=True)], 8.0),
        ]
        for label, benchmarks, ms in cases:
            with self.subTest(label):
                runs = output.benchmark_runs({"benchmarks": benchmarks})
                self.assertEqual(list(runs), ["reff_advanced/n:3000/after:0/threads:4"])
                self.assertAlmostEqual(runs["reff_advanced/n:3000/after:0/threads:4"]["ms"], ms)

    def test_one_reader_under_its_earlier_names_too(self):
        # The scripts beside the package take it from wb_tools, others from wb.core: the same functions.
        import wb_tools as shim
        for name in ("benchmark_runs", "benchmark_doc", "benchmark_file", "read_json", "UNIT_MS"):
            with self.subTest(name=name):
                self.assertIs(getattr(shim, name), getattr(output, name))
                self.assertIs(getattr(wb_tools, name), getattr(output, name))  # wb.core
        with self.assertRaises(AttributeError):
            wb_tools.no_such_name

    def test_nothing_of_a_name_whose_runs_all_failed(self):
        doc = {"benchmarks": [run("a/real_time", real=1.0, error_occurred=True),
                              run("b/real_time", real=1.0, kind="aggregate", aggregate="mean")]}
        self.assertEqual(output.benchmark_runs(doc), {})

    def test_counters_follow_the_same_rule_field_by_field(self):
        n = "roof_memory/n:3000/threads:2/real_time"
        doc = {"benchmarks": [run(n, real=3.0, items_per_second=1e9, passes_per_trip=0.5),
                              run(n, real=1.0, items_per_second=3e9, passes_per_trip=0.1),
                              run(n, real=2.0, items_per_second=2e9, passes_per_trip=0.9)]}
        got = output.benchmark_runs(doc)["roof_memory/n:3000/threads:2"]
        self.assertEqual((got["ms"], got["items_per_second"], got["passes_per_trip"]), (2.0, 2e9, 0.5))
        self.assertEqual(got["time_unit"], "ms")

    def test_all_four_readers_take_the_same_figure(self):
        name = "reff_size/reff_advanced/n:3000/passes:10/threads:4/manual_time"
        doc = {"context": {}, "benchmarks": [run(name, real=r, items_per_second=1e9 / r) for r in (30.0, 10.0, 20.0)]}
        key = "reff_size/reff_advanced/n:3000/passes:10/threads:4"
        bench_tables, plot_sizes = load_tool("bench_tables"), sizes
        self.assertEqual(robustness.runs_of(doc), {(key.rsplit("/threads:", 1)[0], 4): 20.0})
        self.assertEqual(mpi_grid.baselines(doc), {key: 20.0})
        self.assertEqual(plot_sizes.parse_sizes(doc), {("reff_advanced", 4): [(3000, 1e9 / 20.0, 10)]})
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(doc, f)
            self.assertEqual(bench_tables.load(path)[1][key]["ms"], 20.0)


class gnuplot_strings(unittest.TestCase):
    TEXTS = ["plain", 'say "hi"', "back\\slash", "two\nlines", "tab\there", "cr\rhere", "end\\", '\\"',
             "at @x, $y, 'q'", "Zen 3 · 15 cores", ""]

    def test_escapes(self):
        cases = [("plain", '"plain"'), ('a"b', '"a\\"b"'), ("a\\b", '"a\\\\b"'), ("a\nb", '"a\\nb"'),
                 ("a\\nb", '"a\\\\nb"')]  # a backslash before n is not a newline
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(wb_tools.gnuplot_quote(text), want)
        for text in self.TEXTS:
            with self.subTest(text=text):
                quoted = wb_tools.gnuplot_quote(text)
                self.assertNotIn("\n", quoted)
                self.assertTrue(quoted.startswith('"') and quoted.endswith('"'))

    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot not installed")
    def test_gnuplot_reads_back_every_text(self):
        script = 'set print "-"\n' + "".join(f'print "<" . {wb_tools.gnuplot_quote(t)} . ">"\n' for t in self.TEXTS)
        done = subprocess.run(["gnuplot"], input=script, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "".join(f"<{t}>\n" for t in self.TEXTS).replace("\r", "\n"))


class naming(unittest.TestCase):
    def test_builds_and_labelled_files(self):
        cases = [(wb_tools.parse_build, "build/release", ("release", "build/release")),
                 (wb_tools.parse_build, "build/release/", ("release", "build/release/")),
                 (wb_tools.parse_build, "gcc=build/release", ("gcc", "build/release")),
                 (wb_tools.parse_labelled, "runs/gomp.json", ("gomp", "runs/gomp.json")),
                 (wb_tools.parse_labelled, "g++-libgomp=gomp.json", ("g++-libgomp", "gomp.json")),
                 (wb_tools.parse_labelled, "a=b=c.json", ("a=b", "c.json"))]
        for parse, text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(parse(text), want)
        for text in ("=build", "gcc="):
            with self.subTest(text=text), self.assertRaises(wb_tools.ToolError):
                wb_tools.parse_build(text)

    def test_programs_in_a_build_tree_an_install_or_a_folder(self):
        with tempfile.TemporaryDirectory() as tmp:
            for rel in ("tree/bench/variants_bench", "tree/distributed/filter_mpi", "prefix/bin/variants_bench",
                        "flat/variants_bench", "tree/filter/filter"):
                path = os.path.join(tmp, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write("#!/bin/sh\n")
                os.chmod(path, 0o755)
            cases = [("tree", "variants_bench", "tree/bench/variants_bench"),
                     ("tree", "filter_mpi", "tree/distributed/filter_mpi"), ("tree", "filter", "tree/filter/filter"),
                     ("prefix", "variants_bench", "prefix/bin/variants_bench"),
                     ("flat", "variants_bench", "flat/variants_bench"), ("tree", "levenshtein", None)]
            for directory, program, want in cases:
                with self.subTest(directory=directory, program=program):
                    got = wb_tools.program_in(os.path.join(tmp, directory), program)
                    self.assertEqual(got, want and os.path.join(tmp, want))


class vector_code(unittest.TestCase):
    """check_vector_code.py's gather rule on disassembly made up for it."""

    def test_gathers_fail_the_fixed_length_targets_and_are_needed_in_the_scalable_ones(self):
        tool = load_tool("check_vector_code")
        gather = "ld1w\t{z0.s}, p0/z, [x1, z2.s, sxtw #2]"
        scatter = "st1w\t{z0.s}, p0, [x1, z2.s, uxtw #2]"
        prefetch = "prfw\tpstl1keep, p0, [x1, z2.s, sxtw #2]"
        plain = ["ld1w\t{z0.s}, p0/z, [x1, #1, mul vl]", "adr\tz1.s, [z1.s, z1.s, lsl #1]", "uzp1\tz0.s, z1.s, z2.s"]

        def found(fixed, scalable):
            out = {}
            for ns in tool.FIXED_SVE:
                out[f"filter_tiled::{ns}::sweep_block_of_strip<false, 4>(int)"] = plain + fixed
            for ns in tool.SCALABLE_SVE:
                out[f"filter_tiled::{ns}::load_old_squares<true, 0>(int)"] = plain + scalable
            # Another kernel's gathers are not the sweep's.
            out["bit_parallel::N_SVE_256::text_against_group(int)"] = [gather]
            return out

        cases = [
            ("in registers, gathers kept above 16 lanes", [], [gather], 0),
            ("a gather in a fixed-length target", [gather], [gather], 2),
            ("a scatter in a fixed-length target", [scatter], [gather], 2),
            ("a gather prefetch in a fixed-length target", [prefetch], [gather], 2),
            ("no gather to be seen in the scalable targets", [], [], 2),
        ]
        for label, fixed, scalable, failures in cases:
            with self.subTest(label), contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(len(tool.check_gathers(found(fixed, scalable))), failures)


class exit_status(unittest.TestCase):
    def test_run_main_turns_each_end_into_its_status(self):
        def raising(e):
            def main(argv):
                raise e
            return main
        cases = [(lambda argv: 0, 0, ""), (lambda argv: 1, 1, ""),
                 (raising(wb_tools.ToolError("no such thing")), 1, "tool: error: no such thing\n"),
                 (raising(FileNotFoundError(2, "No such file or directory", "x.csv")), 1,
                  "tool: error: x.csv: No such file or directory\n"),
                 (raising(KeyboardInterrupt()), 130, "\ntool: interrupted\n"),
                 (raising(KeyError("k")), 1, "tool: error: internal: KeyError: 'k'\n")]
        for main, status, err in cases:
            with self.subTest(err=err):
                out = io.StringIO()
                with contextlib.redirect_stderr(out):
                    self.assertEqual(wb_tools.run_main("tool", main, []), status)
                self.assertEqual(out.getvalue(), err)


def write_script(path, body):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"#!{sys.executable}\nimport os, sys, time\n" + textwrap.dedent(body))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


# Stands in for variants_bench and for mpirun: notes its pid, then does what FAKE says.
FAKE = """
    with open(os.environ["FAKE_STARTS"], "a") as f:
        f.write(f"{os.getpid()}\\n")
    what = os.environ.get("FAKE", "fail")
    if what == "sleep":
        time.sleep(120)
    print("fake: failing on purpose", file=sys.stderr)
    sys.exit(3)
    """


# Stands in for variants_bench's listing: the names, or none for a filter that matches nothing.
LISTING = """
    import re
    names = ["reff_advanced/n:1000/after:0/threads:2/manual_time", "refl_bit_parallel/strings:200/threads:2/real_time"]
    filt = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--benchmark_filter=")), "")
    if "--benchmark_list_tests=true" not in sys.argv:
        sys.exit(4)
    for n in names:
        if re.search(filt, n):
            print(n)
    """


class error_path(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        t = cls.tmp.name
        cls.starts = os.path.join(t, "starts")
        os.makedirs(os.path.join(t, "empty"))
        write_script(os.path.join(t, "fake", "bench", "variants_bench"), FAKE)
        write_script(os.path.join(t, "fake", "distributed", "levenshtein_mpi"), FAKE)
        write_script(os.path.join(t, "fakebin", "mpirun"), FAKE)
        write_script(os.path.join(t, "fake", "filter", "filter"),
                     "for k in range(10):\n    print(f'Checksum {k} computed in 1ms')\n")
        # A variants_bench that lists two benchmarks and runs none.
        write_script(os.path.join(t, "listing", "bench", "variants_bench"), LISTING)
        write_script(os.path.join(t, "listing", "distributed", "levenshtein_mpi"), FAKE)
        for name, text in (("text.json", "not json"), ("list.json", "[]"), ("other.json", '{"benchmarks": []}')):
            with open(os.path.join(t, name), "w", encoding="utf-8") as f:
                f.write(text)
        with open(os.path.join(t, "binary.csv"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n\xff\xfe\x00")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def env(self, **extra):
        return dict(os.environ, PATH=os.path.join(self.tmp.name, "fakebin") + ":" + os.environ.get("PATH", ""),
                    FAKE_STARTS=self.starts, **extra)

    def start(self, tool, *args, **popen):
        return subprocess.Popen([sys.executable, *TOOLS[tool], *args], cwd=self.tmp.name,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env(), **popen)

    def run_tool(self, tool, *args, **popen):
        p = self.start(tool, *args, **popen)
        out, err = p.communicate(timeout=120)
        return p.returncode, out, err

    def test_every_failure_is_one_line_and_its_status(self):
        t = self.tmp.name
        nowhere, empty, fake = os.path.join(t, "nowhere"), os.path.join(t, "empty"), os.path.join(t, "fake")
        listing = os.path.join(t, "listing")
        cases = [
            # tool, arguments, status, in the error line
            ("wb sweep", ["--bogus"], 2, "unrecognized arguments: --bogus"),
            ("wb sweep", ["--programs", "levenshtein,grep"], 2, "--programs"),
            ("wb sweep", ["--build", nowhere], 1, "no such directory"),
            ("wb sweep", ["--build", empty], 1, "no levenshtein program"),
            ("wb sweep", ["--filter-sizes", "100,200"], 2, "one size per program"),
            ("wb sweep", ["--filter-sizes", "big"], 2, "--filter-sizes"),
            ("wb sweep", ["--levenshtein-sizes", "0"], 2, "--levenshtein-sizes"),
            ("wb sweep", ["--rounds", "0"], 2, "--rounds"),
            ("wb sweep", ["--bind", "tight"], 2, "--bind"),
            ("wb sweep", ["--compare", os.path.join(t, "missing.csv")], 1, "cannot read"),
            # A figure given where the CSVs go: a usage error, not a file that fails to decode.
            ("wb sweep", ["--compare", "a.csv", "my.png"], 2, "a figure is named by --plot my.png"),
            ("wb sweep", ["--compare", "binary.csv"], 1, "binary.csv is not a wb sweep CSV (not text)"),
            ("wb sweep", ["--filter-program", os.path.join(fake, "filter", "filter"), "--programs", "filter",
                          "--threads", "1", "-r", "1", "--csv", os.path.join(nowhere, "s.csv")], 1,
             "No such file or directory"),
            ("wb mpi-grid", ["--bogus"], 2, "unrecognized arguments"),
            ("wb mpi-grid", ["--programs", "levenshtein,grep"], 2, "unknown: grep"),
            ("wb mpi-grid", ["--cores", "0"], 2, "--cores"),
            ("wb mpi-grid", ["--bind", "tight"], 2, "--bind"),
            ("wb mpi-grid", ["--build", nowhere], 1, "no such directory"),
            ("wb mpi-grid", ["--build", empty], 1, "is built there"),
            ("wb mpi-grid", ["--build", fake, "--programs", "levenshtein", "--cores", "1"], 1,
             "variants_bench --benchmark_list_tests failed with status 3"),
            ("wb mpi-grid", ["--build", listing, "--programs", "levenshtein", "--levenshtein-sizes", "20000",
                             "--cores", "1"], 1, "levenshtein_mpi 0 20000 at 1x1 failed with status 3"),
            ("wb robustness", ["--bogus"], 2, "unrecognized arguments"),
            ("wb robustness", ["--busy", "0"], 2, "--busy"),
            ("wb robustness", ["--filter-sizes", "3000,x"], 2, "--filter-sizes"),
            ("wb robustness", ["--build", nowhere], 1, "no such directory"),
            ("wb robustness", ["--build", empty], 1, "no variants_bench"),
            ("wb robustness", ["--build", f"a={fake}", "--build", f"a={fake}"], 1, "distinct labels"),
            ("wb robustness", ["--build", fake], 1, "failed with status 3: fake: failing on purpose"),
            ("wb robustness", ["--build", listing, "--bench-filter", "nomatch"], 1, "no benchmark matched nomatch"),
            ("wb robustness", ["--build", listing, "--filter", "nomatch"], 1, "no benchmark matched nomatch"),
            ("wb robustness", ["--build", listing, "--levenshtein-sizes", "7", "--filter-sizes", "7"], 1,
             "registers no search or sweep at strings 7 or sides 7"),
            ("wb sizes", [], 2, "required"),
            ("wb sizes", ["missing.json"], 1, "cannot read missing.json"),
            ("wb sizes", ["text.json"], 1, "text.json is not JSON"),
            ("wb sizes", ["other.json"], 1, "no reff_size benchmarks"),
            ("wb compare", ["--bogus"], 2, "unrecognized arguments: --bogus"),
            ("wb compare", ["--build", fake], 2, "give two builds"),
            ("wb compare", ["--build", f"a={fake}", "--build", f"b={fake}"], 2, "--bench-filter REGEX is required"),
            ("wb compare", ["main", "--build", fake, "--bench-filter", "x"], 2, "not both"),
            ("wb compare", ["one", "two", "three", "--bench-filter", "x"], 2, "two revisions"),
            ("wb compare", ["--build", f"a={fake}", "--build", f"b={empty}", "--bench-filter", "x"], 1,
             "no variants_bench"),
            ("wb compare", ["--build", f"a={listing}", "--build", f"b={listing}", "--bench-filter", "nomatch"], 1,
             "no benchmark matched nomatch"),
            ("wb compare", ["--rounds", "0"], 2, "--rounds"),
            ("wb compare", ["no-such-revision", "HEAD", "--bench-filter", "x", "--repo", empty], 1, "git rev-parse"),
            ("bench_tables.py", [], 2, "required"),
            ("bench_tables.py", ["x.json", "--table", "nope"], 2, "--table"),
            ("bench_tables.py", ["missing.json"], 1, "cannot read missing.json"),
            ("bench_tables.py", ["text.json"], 1, "text.json is not JSON"),
            ("bench_tables.py", ["list.json"], 1, "not a benchmark's JSON output"),
            ("check_vector_code.py", [], 2, "required"),
            ("check_vector_code.py", ["/bin/false", "x.a"], 1, "/bin/false failed on x.a"),
            ("instruction_count.py", ["--configs", "SVE"], 2, "needs @BITS"),
            ("instruction_count.py", ["--build", f"a={empty}", "--build", f"a={fake}"], 2, "distinct labels"),
            ("instruction_count.py", ["--qemu", "no-such-emulator"], 1, "no no-such-emulator"),
            ("instruction_count.py", ["--build", empty, "--qemu", sys.executable], 1,
             "instruction_count_driver not found"),
            ("emulated_cluster.py", ["--nodes", "2"], 2, "PROGRAM"),
            ("emulated_cluster.py", ["--nodes", "0", "/bin/true"], 2, "--nodes must be"),
            ("emulated_cluster.py", ["--nodes", "2", nowhere], 2, "not an executable file"),
        ]
        for tool, args, status, text in cases:
            with self.subTest(tool=tool, args=args):
                got, out, err = self.run_tool(tool, *args)
                self.assertEqual(got, status, err)
                self.assertNotIn("Traceback", err)
                last = err.strip().splitlines()[-1]
                self.assertTrue(last.startswith(f"{tool}: error: "), err)
                self.assertIn(text, last)

    def test_help_is_whole_and_says_the_convention(self):
        for tool in TOOLS:
            with self.subTest(tool=tool):
                got, out, err = self.run_tool(tool, "--help")
                self.assertEqual(got, 0, err)
                for text in (f"usage: {tool}", "example:\n  ", "conventions of the wb tools:", "130 Ctrl-C"):
                    self.assertIn(text, out)
                self.assertGreater(len(out.splitlines()), 20)
                if tool in OWN:
                    for text in ("--build [LABEL=]DIR", "--bench-filter REGEX", "--bind {none,close,spread}",
                                 "--rounds N", "--repetitions N"):
                        self.assertIn(text, out)

    def test_the_flags_mean_one_thing_in_every_subcommand(self):
        # Each shared flag, where a subcommand has it, with the same metavar and choices.
        parsers = {}
        for tool in OWN:
            got, out, err = self.run_tool(tool, "--help")
            options = out.split("options:", 1)[1].split("example:", 1)[0]
            parsers[tool] = options
        shared = {"--build": "--build [LABEL=]DIR", "--bind": "--bind [{none,close,spread}]",
                  "--seed": "--seed SEED", "--levenshtein-sizes": "--levenshtein-sizes N[,N...]",
                  "--filter-sizes": "--filter-sizes N[,N...]", "--bench-filter": "--bench-filter REGEX"}
        for tool, options in parsers.items():
            for flag, form in shared.items():
                with self.subTest(tool=tool, flag=flag):
                    if f"  {flag}" in options:
                        self.assertIn(form, options)
            # --filter alone is nobody's visible flag: a program's path in one tool and a regex in another.
            self.assertNotRegex(options, r"\n\s+--filter[ ,\n]")

    def starts_of(self):
        try:
            with open(self.starts, encoding="utf-8") as f:
                return [int(line) for line in f.read().split()]
        except OSError:
            return []

    def test_ctrl_c_while_a_child_runs_is_130_and_the_child_is_gone(self):
        fake = os.path.join(self.tmp.name, "fake")
        listing = os.path.join(self.tmp.name, "sleeping")
        os.makedirs(os.path.join(listing, "bench"), exist_ok=True)
        # Lists like the real one, sleeps when it runs.
        write_script(os.path.join(listing, "bench", "variants_bench"),
                     "if '--benchmark_list_tests=true' in sys.argv:\n"
                     "    print('reff_advanced/n:1000/after:0/threads:1/manual_time')\n    sys.exit(0)\n" +
                     textwrap.dedent(FAKE))
        cases = [("wb robustness", ["--build", listing, "--rounds", "1", "--bench-filter", "reff"]),
                 ("wb compare", ["--build", f"a={listing}", "--build", f"b={listing}", "--bench-filter", "reff"]),
                 ("wb mpi-grid", ["--build", fake, "--programs", "levenshtein", "--levenshtein-sizes", "20000",
                                  "--cores", "1"])]
        for tool, args in cases:
            with self.subTest(tool=tool):
                if os.path.exists(self.starts):
                    os.remove(self.starts)
                p = subprocess.Popen([sys.executable, *TOOLS[tool], *args], cwd=self.tmp.name,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=self.env(FAKE="sleep"))
                out, err = tool_script.interrupt_when(p, lambda: bool(self.starts_of()))
                self.assertEqual(len(self.starts_of()), 1)
                self.assertEqual(p.returncode, 130, err)
                self.assertNotIn("Traceback", err)
                self.assertIn(f"{tool}: interrupted", err)
                child = self.starts_of()[0]
                for _ in range(100):  # reaped by the tool before it ended; a zombie's pid would stay
                    try:
                        os.kill(child, 0)
                    except ProcessLookupError:
                        break
                    time.sleep(0.05)
                with self.assertRaises(ProcessLookupError):
                    os.kill(child, 0)

    def test_sweep_warns_once_when_threads_exceed_the_cores(self):
        program = os.path.join(self.tmp.name, "fake", "filter", "filter")
        cpu = min(os.sched_getaffinity(0))
        cases = [("1", False), ("1,2", True), ("3", True)]
        for threads, warned in cases:
            with self.subTest(threads=threads):
                got, out, err = self.run_tool("wb sweep", "--filter-program", program, "--programs", "filter",
                                              "--threads", threads, "-r", "1",
                                              preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
                self.assertEqual(got, 0, err)
                warnings = [line for line in err.splitlines() if "warning" in line]
                self.assertEqual(len(warnings), int(warned), err)
                if warned:
                    self.assertEqual(warnings[0], f"wb sweep: warning: --threads asks for up to "
                                                  f"{threads.split(',')[-1]} threads, but this process may use "
                                                  "1 core: the runs above 1 share cores")
                self.assertIn("filter (seed 0, size 3000)", out)


class one_entry_point(unittest.TestCase):
    """wb SUBCOMMAND, its two earlier names and the earlier script paths: one command."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        # The installed names are the entry point under other names.
        for name in ("wb", "wb-sweep"):
            os.symlink(WB, os.path.join(cls.tmp.name, name))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_cmd(self, *cmd, env=None):
        done = subprocess.run(list(cmd), capture_output=True, text=True, cwd=self.tmp.name, timeout=120,
                              env=env or os.environ)
        return done.returncode, done.stdout, done.stderr

    def test_aliases_and_earlier_paths_are_the_subcommands(self):
        link = os.path.join(self.tmp.name, "wb-sweep")
        cases = [  # (the command, the same through wb)
            ([link], ["sweep"]),
            ([sys.executable, os.path.join(SCRIPTS, "sweep.py")], ["sweep"]),
            ([sys.executable, os.path.join(SCRIPTS, "robustness.py")], ["robustness"]),
            ([sys.executable, os.path.join(SCRIPTS, "plot_sizes.py")], ["sizes"]),
            ([sys.executable, os.path.join(SCRIPTS, "mpi_grid.py")], ["mpi-grid"]),
            ([os.path.join(SCRIPTS, "wb-compare")], ["compare"]),
        ]
        for cmd, sub in cases:
            for args in (["--help"], ["--bogus"], ["--levenshtein-sizes", "0"]):
                with self.subTest(cmd=cmd, args=args):
                    self.assertEqual(self.run_cmd(*cmd, *args),
                                     self.run_cmd(sys.executable, WB, *sub, *args))

    def test_wb_compare_bogus_is_a_usage_error(self):
        status, out, err = self.run_cmd(os.path.join(SCRIPTS, "wb-compare"), "--bogus")
        self.assertEqual(status, 2, err)
        self.assertEqual(err.strip().splitlines()[-1], "wb compare: error: unrecognized arguments: --bogus")

    def test_wb_compare_hands_compare_py_its_own_arguments(self):
        fake = os.path.join(self.tmp.name, "compare.py")
        with open(fake, "w", encoding="utf-8") as f:
            f.write("import sys\nprint(' '.join(sys.argv[1:]))\n")
        env = dict(os.environ, WB_COMPARE_PY=fake, WB_COMPARE_PYTHON=sys.executable)
        cases = [(["a.json", "b.json"], "benchmarks a.json b.json"),
                 (["--no-color", "benchmarks", "a.json", "b.json"], "--no-color benchmarks a.json b.json"),
                 (["filters", "a.json", "x", "y"], "filters a.json x y"),
                 (["-a", "benchmarksfiltered", "a.json", "x", "b.json", "y"],
                  "-a benchmarksfiltered a.json x b.json y")]
        for args, want in cases:
            for cmd in ([os.path.join(SCRIPTS, "wb-compare")], [sys.executable, WB, "compare"]):
                with self.subTest(args=args, cmd=cmd):
                    status, out, err = self.run_cmd(*cmd, *args, env=env)
                    self.assertEqual((status, out.strip()), (0, want), err)
        missing = dict(env, WB_COMPARE_PY=os.path.join(self.tmp.name, "nowhere.py"))
        status, out, err = self.run_cmd(sys.executable, WB, "compare", "benchmarks", "a.json", "b.json", env=missing)
        self.assertEqual(status, 2)
        self.assertIn("wb compare: error: ", err)
        self.assertIn("libbenchmark-tools", err)

    def test_subcommands_of_other_modules_dispatch_or_say_they_are_missing(self):
        import types
        broken = types.ModuleType("wb_test_broken")
        broken.main = lambda argv: {}["no such key"]
        quiet = types.ModuleType("wb_test_quiet")
        quiet.main = lambda argv: None
        sys.modules.update(wb_test_broken=broken, wb_test_quiet=quiet)
        needs = types.ModuleType("wb_test_needs")
        cases = [("wb.no_such_module", 2, "wb tables: error: not available in this build\n"),
                 ("wb_test_broken", 1, "wb tables: error: internal: KeyError: 'no such key'\n"),
                 ("wb_test_quiet", 0, ""),
                 ("wb_test_needs", 2, "wb tables: error: not available in this build\n")]  # no main
        sys.modules["wb_test_needs"] = needs
        saved = cli.SUBCOMMANDS["tables"]
        try:
            for module, status, err in cases:
                with self.subTest(module=module):
                    cli.SUBCOMMANDS["tables"] = (module, "")
                    got = io.StringIO()
                    with contextlib.redirect_stderr(got):
                        self.assertEqual(cli.main(["tables"]), status)
                    self.assertEqual(got.getvalue(), err)
        finally:
            cli.SUBCOMMANDS["tables"] = saved

    def test_a_module_that_needs_a_missing_one_is_a_fault_not_a_missing_subcommand(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "wb_test_importer.py"), "w", encoding="utf-8") as f:
                f.write("import wb_test_nothing_by_this_name\n")
            sys.path.insert(0, tmp)
            saved = cli.SUBCOMMANDS["report"]
            try:
                cli.SUBCOMMANDS["report"] = ("wb_test_importer", "")
                got = io.StringIO()
                with contextlib.redirect_stderr(got):
                    self.assertEqual(cli.main(["report"]), 1)
                self.assertIn("wb report: error: internal: ModuleNotFoundError", got.getvalue())
                self.assertNotIn("Traceback", got.getvalue())
            finally:
                cli.SUBCOMMANDS["report"] = saved
                sys.path.remove(tmp)

    def test_the_command_itself(self):
        link = os.path.join(self.tmp.name, "wb")
        cases = [([], 2, "wb: error: give a subcommand"), (["bogus"], 2, "wb: error: no subcommand 'bogus'"),
                 (["--help"], 0, "")]
        for args, status, last in cases:
            with self.subTest(args=args):
                got, out, err = self.run_cmd(link, *args)
                self.assertEqual(got, status, err)
                self.assertNotIn("Traceback", err)
                if last:
                    self.assertTrue(err.strip().splitlines()[-1].startswith(last), err)
                else:
                    for name in cli.SUBCOMMANDS:
                        self.assertIn(f"  {name} ", out)
        # The scripts beside the package are reached through it.
        for sub, tool in (("cluster", "emulated_cluster.py"), ("arm-count", "instruction_count.py"),
                          ("arm-check", "check_vector_code.py")):
            with self.subTest(sub=sub):
                got, out, err = self.run_cmd(link, sub, "--help")
                self.assertEqual(got, 0, err)
                self.assertIn("usage:", out)

    def test_python_m_wb_and_the_package_folder_run_it_too(self):
        for cmd in ([sys.executable, "-m", "wb", "sizes", "--help"], [sys.executable, os.path.join(SCRIPTS, "wb"),
                                                                         "sizes", "--help"]):
            with self.subTest(cmd=cmd):
                got, out, err = self.run_cmd(*cmd, env=dict(os.environ, PYTHONPATH=SCRIPTS))
                self.assertEqual(got, 0, err)
                self.assertIn("usage: wb sizes", out)


class fmt(unittest.TestCase):
    def test_significant_digits_never_an_exponent_nor_whole_milliseconds(self):
        cases = [(0.0123456, 4, "0.01235"), (0.35, 4, "0.35"), (3.4219, 4, "3.422"), (1824050.0, 6, "1824050"),
                 (1824050.0, 4, "1824000"), (123.456, 4, "123.5"), (0.0, 4, "0"), (None, 4, "-"),
                 (5e-7, 3, "0.000000500")]
        for value, digits, want in cases:
            with self.subTest(value=value, digits=digits):
                got = wb_tools.fmt_sig(value, digits)
                self.assertEqual(got, want)
                self.assertNotIn("e", got)


if __name__ == "__main__":
    unittest.main()
