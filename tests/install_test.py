"""The install as a user finds it: cmake --install into a fresh prefix puts
the programs and the wb command (with its earlier names wb-sweep and
wb-compare) in bin/ and its package in lib/wb/, and every subcommand runs
from there, with nothing of the source or build tree on the PATH.

Run by CTest with CMAKE_COMMAND and BUILD_DIR in the environment.
"""

import json
import os
import subprocess
import tempfile
import unittest

BUILD = os.environ["BUILD_DIR"]
COMPARE_PY = "/usr/share/benchmark/compare.py"


def with_benchmarks():
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        return "WB_BUILD_BENCHMARKS:BOOL=ON" in f.read()


def debian_compare_works():
    if not os.path.isfile(COMPARE_PY):
        return False
    return subprocess.run(["/usr/bin/python3", "-c", "import numpy, scipy"], capture_output=True).returncode == 0


class installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        done = subprocess.run([os.environ["CMAKE_COMMAND"], "--install", BUILD, "--prefix", cls.prefix],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
        cls.bin = os.path.join(cls.prefix, "bin")
        # Only the system's folders and the install: the tools must not lean on the trees.
        cls.env = dict(os.environ, PATH=cls.bin + ":/usr/bin:/bin")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_tool(self, *args, env=None):
        return subprocess.run(list(args), capture_output=True, text=True, cwd=self.tmp.name,
                              env=env or self.env, timeout=300)

    def test_every_documented_tool_is_installed_and_runs(self):
        tools = ["levenshtein", "filter", "wb", "wb-sweep", "wb-compare"]
        if with_benchmarks():
            tools.append("variants_bench")
        for tool in tools:
            with self.subTest(tool=tool):
                path = os.path.join(self.bin, tool)
                self.assertTrue(os.path.isfile(path) and os.access(path, os.X_OK), path)
        # Only the commands in bin/: the package and the scripts it calls are in lib/wb/.
        for name in ("wb_tools.py", "robustness.py", "plot_sizes.py", "emulated_cluster.py"):
            with self.subTest(not_in_bin=name):
                self.assertFalse(os.path.exists(os.path.join(self.bin, name)))
        commands = [["wb", sub] for sub in ("sweep", "compare", "sizes", "robustness", "mpi-grid")]
        commands += [["wb-sweep"], ["wb-compare"]]
        for command in commands:
            with self.subTest(help=command):
                done = self.run_tool(*command, "--help")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("usage: wb ", done.stdout)
                self.assertIn("conventions of the wb tools:", done.stdout)  # the package found
        # The scripts the package calls, found beside it.
        for sub in ("cluster", "arm-count", "arm-check"):
            with self.subTest(help=sub):
                done = self.run_tool("wb", sub, "--help")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("usage:", done.stdout)
        if with_benchmarks():
            done = self.run_tool("variants_bench", "--help")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("--quick", done.stdout)

    def test_installed_tools_fail_in_their_one_error_line(self):
        empty = os.path.join(self.tmp.name, "empty")
        os.makedirs(empty, exist_ok=True)
        cases = [(["wb", "cluster", "--nodes", "0", "filter"], 2, "--nodes must be"),
                 (["wb", "cluster", "--nodes", "2", "no_such_mpi_program"], 2, "not an executable file"),
                 (["wb", "arm-count", "--build", empty, "--qemu", "sh"], 1, "instruction_count_driver not found"),
                 (["wb", "robustness", "--build", empty], 1, "wb robustness: error: --build"),
                 (["wb-compare", "--bogus"], 2, "wb compare: error: unrecognized arguments"),
                 (["wb", "nothing"], 2, "wb: error: no subcommand")]
        for command, status, text in cases:
            with self.subTest(command=command):
                done = self.run_tool(*command)
                self.assertEqual(done.returncode, status, done.stderr)
                # A usage error has argparse's usage lines above its one line.
                self.assertNotIn("Traceback", done.stderr)
                last = done.stderr.strip().splitlines()[-1]
                self.assertIn(": error: ", last)
                self.assertIn(text, last)

    def test_installed_instruction_count_compiles_its_plugin(self):
        # The plugin's source is installed where the tool looks for it, and builds with the host's compiler.
        lib = os.path.join(self.prefix, "lib", "wb")
        code = ("import os, tempfile\nimport instruction_count as ic\n"
                "with tempfile.TemporaryDirectory() as d:\n"
                "    print(ic.PLUGIN_SOURCE, os.path.getsize(ic.build_plugin('cc', d)) > 0)\n")
        done = self.run_tool("/usr/bin/python3", "-c", code, env=dict(self.env, PYTHONPATH=lib))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), [os.path.join(lib, "instruction_count", "plugin.c"), "True"])

    def test_installed_sweep_finds_its_package_and_the_programs_beside_it(self):
        done = self.run_tool("wb", "sweep", "--levenshtein-sizes", "12", "--filter-sizes", "10", "--threads", "1,2",
                             "-r", "1", "--csv", os.path.join(self.tmp.name, "s.csv"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("levenshtein (seed 0, size 12)", done.stdout)
        self.assertIn("filter (seed 0, size 10)", done.stdout)
        with open(os.path.join(self.tmp.name, "s.csv"), encoding="utf-8") as f:
            self.assertIn(f"# build default: {self.bin};", f.read())  # the programs beside it

    @unittest.skipUnless(debian_compare_works(), "Debian's compare.py with numpy and scipy is not installed")
    def test_compare_runs_under_debians_python_whatever_comes_first_on_the_path(self):
        # A python3 first on the PATH that lacks numpy and scipy, as pyenv or conda often do.
        fake = os.path.join(self.tmp.name, "fake")
        os.makedirs(fake, exist_ok=True)
        with open(os.path.join(fake, "python3"), "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\necho 'this python3 has no numpy' >&2\nexit 1\n")
        os.chmod(os.path.join(fake, "python3"), 0o755)
        runs = {}
        for name, ns in (("old", 100.0), ("new", 50.0)):
            path = os.path.join(self.tmp.name, f"{name}.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump({"context": {}, "benchmarks": [
                    {"name": "refl_sequential/strings:30", "run_name": "refl_sequential/strings:30",
                     "run_type": "iteration", "repetitions": 1, "repetition_index": 0, "threads": 1,
                     "iterations": 10, "real_time": ns, "cpu_time": ns, "time_unit": "ns"}]}, f)
            runs[name] = path
        env = dict(self.env, PATH=fake + ":" + self.env["PATH"])
        done = self.run_tool("wb-compare", "--no-color", "benchmarks", runs["old"], runs["new"], env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("refl_sequential/strings:30", done.stdout)
        self.assertIn("-0.5000", done.stdout)  # twice as fast

    def test_compare_says_what_is_missing(self):
        env = dict(self.env, WB_COMPARE_PY=os.path.join(self.tmp.name, "nowhere.py"))
        done = self.run_tool("wb-compare", "benchmarks", "a.json", "b.json", env=env)
        self.assertEqual(done.returncode, 2)
        self.assertIn("libbenchmark-tools", done.stderr)


if __name__ == "__main__":
    unittest.main()
