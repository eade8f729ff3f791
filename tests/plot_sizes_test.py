"""Tests of the size-sweep plot: what it reads from the variants benchmark's
JSON (a small fixture beside this file), the cache sizes it marks, and the
plot it draws.

Run by CTest with SCRIPTS_DIR and PLOT_FIXTURE in the environment.
"""

import contextlib
import io
import json
import os
import shutil
import tempfile
import sys
import unittest

sys.path.insert(0, os.environ["SCRIPTS_DIR"])
from wb import sizes as plot_sizes  # noqa: E402

FIXTURE = os.environ["PLOT_FIXTURE"]

with open(FIXTURE, encoding="utf-8") as f:
    DOC = json.load(f)

L2, L3 = 512 << 10, 32 << 20


def run_main(*args):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = plot_sizes.main(list(args))
    return status, out.getvalue(), err.getvalue()


class parsing(unittest.TestCase):
    def test_series_of_the_fixture(self):
        # Medians of repeated runs, the benchmark's median aggregate where there
        # is one (6.5e8, not the runs' 6e8), errored runs and other families left out.
        self.assertEqual(plot_sizes.parse_sizes(DOC), {
            ("reff_sequential", 1): [(250, 3.0e8, 10)],
            ("reff_advanced", 1): [(250, 6.5e8, 10)],
            ("reff_advanced", 15): [(250, 5.0e9, 10), (12000, 9.0e9, 10)],
            ("reff_basic", 1): [(12000, 1.3e8, 2)],
        })

    def test_runs_in_several_files(self):
        # Split anywhere, the runs read as one file; the context is the first file's.
        first, second = dict(DOC, benchmarks=DOC["benchmarks"][:3]), {"benchmarks": DOC["benchmarks"][3:]}
        merged = plot_sizes.merge([first, second])
        self.assertEqual(plot_sizes.parse_sizes(merged), plot_sizes.parse_sizes(DOC))
        self.assertEqual(merged["context"], DOC["context"])
        with tempfile.TemporaryDirectory() as d:
            paths = [os.path.join(d, "a.json"), os.path.join(d, "b.json")]
            for path, doc in zip(paths, [first, second]):
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(doc, f)
            status, out, _ = run_main(*paths)
            self.assertEqual(status, 0)
            self.assertEqual(out, run_main(FIXTURE)[1])

    def test_names_that_are_not_the_size_sweep(self):
        cases = [
            "reff_advanced/n:3000/after:0/threads:15/manual_time",
            "reff_size/reff_advanced/n:250/threads:1/manual_time",    # no passes
            "reff_size/reff_advanced/n:250/passes:10/manual_time",    # no threads
            "xreff_size/reff_advanced/n:250/passes:10/threads:1/manual_time",
        ]
        for name in cases:
            with self.subTest(name=name):
                doc = {"benchmarks": [{"name": name, "run_name": name, "run_type": "iteration",
                                       "items_per_second": 1.0}]}
                self.assertEqual(plot_sizes.parse_sizes(doc), {})

    def test_cache_size_text(self):
        cases = [("512K", 524288), ("32768K\n", 33554432), ("2M", 2 << 20), ("1G", 1 << 30), ("1024", 1024)]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(plot_sizes.parse_size(text), want)
        for text in ["", "12 KB", "K", "-1K"]:
            with self.subTest(text=text):
                with self.assertRaises(plot_sizes.PlotError):
                    plot_sizes.parse_size(text)

    def test_caches_from_the_context(self):
        # The instruction cache is not the data's: level 1 is the 32 KB data cache.
        self.assertEqual(plot_sizes.caches_from_context(DOC), {1: 32 << 10, 2: L2, 3: L3})
        self.assertEqual(plot_sizes.caches_from_context({"benchmarks": []}), {})

    def test_caches_from_sys(self):
        entries = [("index0", "Data", 1, "48K"), ("index1", "Instruction", 1, "32K"),
                   ("index2", "Unified", 2, "1024K"), ("index3", "Unified", 3, "16M")]
        with tempfile.TemporaryDirectory() as root:
            for name, kind, level, size in entries:
                os.mkdir(os.path.join(root, name))
                for field, value in (("type", kind), ("level", str(level)), ("size", size)):
                    with open(os.path.join(root, name, field), "w", encoding="ascii") as f:
                        f.write(value + "\n")
            os.mkdir(os.path.join(root, "index4"))  # unreadable: skipped
            self.assertEqual(plot_sizes.caches_from_sys(root), {1: 48 << 10, 2: 1 << 20, 3: 16 << 20})
            self.assertEqual(plot_sizes.caches_from_sys(os.path.join(root, "missing")), {})


class marking(unittest.TestCase):
    def test_sides_that_fill_each_cache(self):
        # n * n cells of 4 bytes: 512 KB at n = 362.0, fifteen of them at
        # 1402.2, 32 MB at 2896.3.
        caches = {1: 32 << 10, 2: L2, 3: L3}
        cases = [(1, [(362.04, "L2 512 KB"), (2896.31, "L3 32 MB")]),
                 (15, [(362.04, "L2 512 KB"), (1402.17, "L2 x 15 7.5 MB"), (2896.31, "L3 32 MB")])]
        for threads, want in cases:
            with self.subTest(threads=threads):
                got = plot_sizes.markers(caches, threads)
                self.assertEqual([label for _, label in got], [label for _, label in want])
                for (side, _), (want_side, _) in zip(got, want):
                    self.assertAlmostEqual(side, want_side, places=2)
        self.assertEqual(plot_sizes.markers({}, 15), [])

    def test_panels(self):
        self.assertEqual(plot_sizes.panels(plot_sizes.parse_sizes(DOC)), [1, 15])
        self.assertEqual(plot_sizes.panels({("reff_basic", 1): [(250, 1.0, 10)]}), [1])
        with self.assertRaises(plot_sizes.PlotError):
            plot_sizes.panels({})

    def test_serial_sweep_in_every_panel(self):
        series = plot_sizes.parse_sizes(DOC)
        self.assertEqual(plot_sizes.curves_for(series, 15), [("reff_sequential", 1), ("reff_advanced", 15)])
        self.assertEqual(plot_sizes.curves_for(series, 1),
                         [("reff_sequential", 1), ("reff_basic", 1), ("reff_advanced", 1)])


class plotting(unittest.TestCase):
    def test_script_holds_every_point_and_the_markers_in_range(self):
        series = plot_sizes.parse_sizes(DOC)
        script = plot_sizes.plot_script("x.png", series, plot_sizes.caches_from_context(DOC), "t")
        for line in ["250 3e+08", "250 6.5e+08", "250 5e+09", "12000 9e+09", "12000 1.3e+08",
                     "set title \"1 thread\"", "set title \"15 threads\"", "set terminal pngcairo"]:
            self.assertIn(line, script)
        self.assertIn("L2 x 15 7.5 MB", script)
        self.assertNotIn("L2 x 1 ", script)
        # Sides 250 ... 12000: the range is [192.3, 15600]; a 64 KB cache (n = 128) falls outside.
        small = plot_sizes.plot_script("x.svg", series, {2: 64 << 10}, "t")
        self.assertNotIn("L2 64 KB", small)
        self.assertIn("set terminal svg", small)

    def test_labels_near_the_right_edge_go_left_of_their_line(self):
        # Sides 250 ... 3000: the range is [192.3, 3900], and the L3 line at 2896 lies in its last
        # tenth, where a label to the right of it would run past the panel; up to 12000 it does not.
        def sides(*ns):
            return {(sweep, t): [(n, 1e9, 10) for n in ns]
                    for sweep, t in (("reff_advanced", 1), ("reff_advanced", 15))}
        caches = plot_sizes.caches_from_context(DOC)
        cases = [(sides(250, 1000, 3000), {"L2 512 KB": "left", "L2 x 15 7.5 MB": "left", "L3 32 MB": "right"}),
                 (sides(250, 3000, 12000), {"L2 512 KB": "left", "L2 x 15 7.5 MB": "left", "L3 32 MB": "left"})]
        for these, want in cases:
            script = plot_sizes.plot_script("x.png", these, caches, "t").splitlines()
            for label, side in want.items():
                with self.subTest(label=label, sides=max(p[0] for v in these.values() for p in v)):
                    lines = [line for line in script if line.startswith(f'set label "{label}"')]
                    self.assertTrue(lines)
                    for line in lines:
                        self.assertIn(f" {side} offset ", line)

    def test_table_and_exit_status(self):
        status, out, _ = run_main(FIXTURE)
        self.assertEqual(status, 0)
        self.assertIn("reff_advanced/15", out)
        self.assertIn("0.650", out)
        self.assertIn("0.130 [2]", out)
        with tempfile.TemporaryDirectory() as d:
            empty = os.path.join(d, "empty.json")
            with open(empty, "w", encoding="utf-8") as f:
                json.dump({"benchmarks": DOC["benchmarks"][-2:]}, f)  # other families only
            status, _, err = run_main(empty)
            self.assertEqual(status, 1)
            self.assertIn("no reff_size benchmarks", err)
            status, _, err = run_main(os.path.join(d, "missing.json"))
            self.assertEqual(status, 1)

    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot not installed")
    def test_draws_png_and_svg(self):
        with tempfile.TemporaryDirectory() as d:
            png, svg = os.path.join(d, "s.png"), os.path.join(d, "s.svg")
            status, _, err = run_main(FIXTURE, "--plot", png, "--plot", svg)
            self.assertEqual(status, 0, err)
            with open(png, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            with open(svg, encoding="utf-8") as f:
                self.assertIn("<svg", f.read())


class title(unittest.TestCase):
    """The title states the CPUs the runs used, not the machine's count alone."""

    def test_the_largest_team_of_the_machines_cpus(self):
        def doc(teams, cpus=15):
            return {"context": {"host_name": "h", "num_cpus": cpus, "date": "d"}, "benchmarks": [
                {"name": f"reff_size/reff_advanced/n:1000/passes:10/threads:{t}/manual_time", "run_type": "iteration",
                 "real_time": 1.0, "time_unit": "ms", "items_per_second": 1e9} for t in teams]}
        cases = [([1, 5], 15, "5 of 15 CPUs used (up to 5 threads)"),
                 ([1], 15, "1 of 15 CPUs used (up to 1 thread)"),
                 ([1, 15], 15, "15 of 15 CPUs used (up to 15 threads)"),
                 ([1, 30], 15, "15 of 15 CPUs used (up to 30 threads)")]
        for teams, cpus, want in cases:
            with self.subTest(teams=teams):
                got = plot_sizes.title_of(doc(teams, cpus))
                self.assertIn(want, got)
                self.assertNotIn(f", {cpus} CPUs,", got)


if __name__ == "__main__":
    unittest.main()
