"""Tests of scripts/instruction_count.py: its classes of instructions, its
differences, its reading of the plugin's report, its errors, the plugin's
refusal of another API version, and, where an aarch64 build, qemu-aarch64 and
the cross objdump are at hand (INSTRUCTION_COUNT_BUILD names the build; the
aarch64 preset's CTest sets it), a run end to end."""
import csv
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import tool_script  # the tests' own helper, beside them

SCRIPT = os.environ.get("INSTRUCTION_COUNT_SCRIPT",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                                     "instruction_count.py"))
ic = tool_script.load(SCRIPT)

BUILD = os.environ.get("INSTRUCTION_COUNT_BUILD", "")
QEMU = os.environ.get("QEMU", "qemu-aarch64")
OBJDUMP = os.environ.get("OBJDUMP") or "aarch64-linux-gnu-objdump"
CC = os.environ.get("CC", "cc")


def tool(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=300)


class classes(unittest.TestCase):
    # As objdump prints them: mnemonic, operands, class.
    CASES = [
        ("ld1w", "{z0.s}, p0/z, [x3, z1.s, sxtw #2]", "gather"),
        ("ld1d", "{z0.d}, p0/z, [z1.d, #8]", "gather"),
        ("prfw", "pldl1keep, p0, [x0, z1.s, uxtw #2]", "gather"),
        ("st1w", "{z1.s}, p0, [x1, z0.s, sxtw #2]", "scatter"),
        ("ld1w", "{z23.s}, p0/z, [x0]", "vector_load"),
        ("ld1b", "{z1.b}, p1/z, [x1, #1, mul vl]", "vector_load"),
        ("ld1rw", "{z21.s}, p0/z, [x0]", "vector_load"),
        ("ldr", "q0, [x1, #32]!", "vector_load"),
        ("ld1", "{v0.4s, v1.4s}, [x0]", "vector_load"),
        ("ldr", "p0, [x0]", "vector_load"),
        ("prfb", "pldl1keep, p0, [x0]", "vector_load"),
        ("st1w", "{z4.s}, p1, [x0, x9, lsl #2]", "vector_store"),
        ("stp", "q0, q0, [x0]", "vector_store"),
        ("str", "s0, [sp, #12]", "vector_store"),
        ("ldr", "x0, [x1, #8]", "scalar_load"),
        ("ldrb", "w0, [x1], #1", "scalar_load"),
        ("prfm", "pstl1keep, [x0, x3]", "scalar_load"),
        ("ldadd", "w0, w0, [x1]", "scalar_load"),
        ("stp", "x29, x30, [sp, #-16]!", "scalar_store"),
        ("stlr", "w1, [x0]", "scalar_store"),
        ("zip1", "v3.4s, v2.4s, v1.4s", "permute"),
        ("uzp2", "z0.s, z1.s, z2.s", "permute"),
        ("tbl", "v1.16b, {v3.16b}, v1.16b", "permute"),
        ("ext", "v0.16b, v1.16b, v2.16b, #4", "permute"),
        ("dup", "z0.s, z1.s[0]", "permute"),
        ("mov", "v0.s[1], w2", "permute"),
        ("dup", "v0.16b, w1", "permute"),
        ("umov", "w0, v0.s[1]", "permute"),
        ("fmov", "s12, w0", "permute"),
        ("lastb", "w0, p0, z0.s", "permute"),
        ("fsqrt", "z0.s, p0/m, z0.s", "sqrt_div"),
        ("fsqrt", "v1.4s, v1.4s", "sqrt_div"),
        ("fdiv", "s0, s1, s2", "sqrt_div"),
        ("fadd", "z0.s, z1.s, z2.s", "vector"),
        ("mul", "v0.4s, v1.4s, v2.4s", "vector"),
        ("mov", "z0.d, z5.d", "vector"),
        ("mov", "v1.16b, v2.16b", "vector"),
        ("movprfx", "z8, z0", "vector"),
        ("cmpgt", "p6.s, p0/z, z2.s, z1.s", "vector"),
        ("index", "z0.s, w1, #1", "vector"),
        ("scvtf", "v1.4s, v0.4s", "vector"),
        ("movi", "v0.2d, #0x0", "vector"),
        ("whilelo", "p1.b, x6, x2", "predicate"),
        ("ptrue", "p2.b, vl1", "predicate"),
        ("ptest", "p0, p1.b", "predicate"),
        ("cntp", "x0, p0, p1.s", "predicate"),
        ("and", "p0.b, p1/z, p2.b, p3.b", "predicate"),
        ("cntw", "x2, pow2", "scalar"),
        ("addvl", "x8, x2, #-1", "scalar"),
        ("add", "x1, x1, x0", "scalar"),
        ("sdiv", "w0, w1, w2", "scalar"),
        ("rev", "x0, x0", "scalar"),
        ("mrs", "x0, tpidr_el0", "scalar"),
        ("b.ne", "0x2acc  // b.any", "branch"),
        ("cbz", "x0, 0x40", "branch"),
        ("ret", "", "branch"),
        ("bl", "0x1000", "branch"),
        (".inst", "0xffffffff ; undefined", "unknown"),
    ]

    def test_each_class_from_mnemonic_and_operands(self):
        for mnemonic, operands, expected in self.CASES:
            with self.subTest(instruction=f"{mnemonic} {operands}"):
                self.assertEqual(ic.classify(mnemonic, operands), expected)
        # Every class the tables show is reachable.
        self.assertEqual({c for _, _, c in self.CASES}, set(ic.CLASSES))

    # Encodings as the toolchain assembles them, and their classes.
    ENCODINGS = [
        (0x85614060, "ld1w", "gather"), (0xe560c021, "st1w", "scatter"), (0xa540a017, "ld1w", "vector_load"),
        (0x3cc20c20, "ldr", "vector_load"), (0xad000000, "stp", "vector_store"), (0xf8a36810, "prfm", "scalar_load"),
        (0x4e813843, "zip1", "permute"), (0x4e010061, "tbl", "permute"), (0x4e010c20, "dup", "permute"),
        (0x658da000, "fsqrt", "sqrt_div"), (0x6ea1f821, "fsqrt", "sqrt_div"), (0x24818056, "cmpgt", "vector"),
        (0x25221cc1, "whilelo", "predicate"), (0x04a0e002, "cntw", "scalar"), (0x8b000021, "add", "scalar"),
        (0x54000041, "b.ne", "branch"), (0xd65f03c0, "ret", "branch"),
    ]

    @unittest.skipUnless(shutil.which(OBJDUMP), f"no {OBJDUMP} (binutils-aarch64-linux-gnu)")
    def test_known_encodings_through_objdump(self):
        decoded = ic.disassemble([w for w, _, _ in self.ENCODINGS] + [0xffffffff], OBJDUMP)
        for word, mnemonic, expected in self.ENCODINGS:
            with self.subTest(encoding=f"{word:08x}"):
                self.assertEqual(decoded[word][0], mnemonic)
                self.assertEqual(ic.classify(*decoded[word]), expected)
        self.assertEqual(ic.classify(*decoded[0xffffffff]), "unknown")


def fake_totals(per_unit, linear, constant, sizes):
    """Class totals of runs whose cost is per_unit x units + linear x size + constant, per class."""
    return [{c: per_unit.get(c, 0) * units + linear.get(c, 0) * size + constant for c in ic.CLASSES}
            for units, size in sizes]


class differences(unittest.TestCase):
    def test_sweep_interior_is_the_square_term_of_one_pass(self):
        per_cell = {"vector": 3.5, "permute": 0.25, "scalar": 2.0}
        edge = {"vector": 40.0, "branch": 7.0}
        m = 192
        # Runs in runs_of's order: n = m, 2m, 3m at 1 and 2 passes; set-up (9 per cell, 1,000 flat)
        # happens once per run and must cancel.
        runs = ic.runs_of(("NEON", 128), "sweep", m)
        self.assertEqual([r[1:] for r in runs], [(m, 1), (m, 2), (2 * m, 1), (2 * m, 2), (3 * m, 1), (3 * m, 2)])
        totals = []
        for _, n, passes in runs:
            totals.append({c: passes * (per_cell.get(c, 0) * n * n + edge.get(c, 0) * n) + 9 * n * n + 1000
                           for c in ic.CLASSES})
        per, whole = ic.interior("sweep", totals, m)
        for c in ic.CLASSES:
            self.assertAlmostEqual(per[c], per_cell.get(c, 0), places=9, msg=c)
        self.assertAlmostEqual(whole, sum(per_cell.values()) + sum(edge.values()) / (3 * m), places=9)

    def test_search_per_pair_from_three_set_sizes(self):
        m = 96
        runs = ic.runs_of(("SVE2", 512), "search", m)
        self.assertEqual([r[1] for r in runs], [m, 2 * m, 3 * m])
        per_pair = {"vector": 85.0, "scalar": 38.0, "vector_load": 6.5}
        prep = {"scalar": 300.0, "vector_store": 20.0}
        totals = fake_totals(per_pair, prep, 5000, [(s * (s - 1) // 2, s) for _, s, _ in runs])
        per, whole = ic.interior("search", totals, m)
        self.assertIsNone(whole)
        for c in ic.CLASSES:
            self.assertAlmostEqual(per[c], per_pair.get(c, 0), places=9, msg=c)

    def test_bases_are_whole_strips(self):
        for bits, base in ((128, 192), (256, 192), (512, 256), (1024, 512), (2048, 1024)):
            with self.subTest(bits=bits):
                self.assertEqual(ic.sweep_base(bits), base)
                height = ic.STRIP_VECTORS * bits // 32
                self.assertEqual(base % height, 0)
                self.assertGreaterEqual(base, 2 * height)


class cost_model(unittest.TestCase):
    def zero(self, **counts):
        per = dict.fromkeys(ic.CLASSES, 0.0)
        per.update(counts)
        return per

    def test_the_largest_bound_is_the_estimate(self):
        # N2: two vector pipes, five operations dispatched per cycle.
        per = self.zero(vector=4.0, permute=1.0, scalar=2.0)
        self.assertEqual(ic.estimate(per, 128, "Neoverse N2", 0), (2.5, "vector"))
        per = self.zero(vector=1.0, scalar=20.0)
        self.assertEqual(ic.estimate(per, 128, "Neoverse N2", 0), (5.0, "scalar"))
        # V1 takes four 128-bit vector operations per cycle but two of 256 bits.
        per = self.zero(vector=8.0)
        self.assertEqual(ic.estimate(per, 128, "Neoverse V1", 0), (2.0, "vector"))
        self.assertEqual(ic.estimate(per, 256, "Neoverse V1", 0), (4.0, "vector"))

    def test_gathers_and_scatters_cost_per_element_and_square_roots_per_width(self):
        # One scatter of 8 lanes per unit: 8 elements at 1 (favourable) or 0.5 per cycle on V1.
        per = self.zero(vector=1.0, scatter=1.0)
        self.assertEqual(ic.estimate(per, 256, "Neoverse V1", 0), (8.0, "scatters"))
        self.assertEqual(ic.estimate(per, 256, "Neoverse V1", 1), (16.0, "scatters"))
        # 16 gathered elements at 1 per cycle on A64FX (unfavourable).
        self.assertEqual(ic.estimate(self.zero(gather=1.0), 512, "A64FX", 1), (16.0, "gathers"))
        self.assertEqual(ic.estimate(self.zero(gather=0.25), 512, "A64FX", 1), (4.0, "gathers"))
        # A gather's elements take dispatch slots too: 8 + 4 + 4 + 4 operations over 5 on N2.
        per = self.zero(scalar=8.0, branch=4.0, vector=4.0, gather=1.0)
        self.assertEqual(ic.estimate(per, 128, "Neoverse N2", 0), (4.0, "dispatch"))
        # The same square roots per cell at four times the width cost the same.
        narrow, _ = ic.estimate(self.zero(sqrt_div=0.25), 128, "A64FX", 0)
        wide, _ = ic.estimate(self.zero(sqrt_div=0.0625), 512, "A64FX", 0)
        self.assertAlmostEqual(narrow, wide)

    def test_every_core_names_its_sources_and_has_every_figure(self):
        figures = {"dispatch", "vector_128", "vector_wide", "permute_128", "permute_wide", "sqrt_per_128",
                   "loads", "stores", "alu", "branches", "gather_elements", "scatter_elements"}
        for core, c in ic.CORES.items():
            with self.subTest(core=core):
                self.assertTrue(figures <= set(c))
                self.assertIn("Optimization Guide" if "Neoverse" in core else "Manual", c["source"])
                self.assertIn(("NEON", 128), c["configs"])
                for f in figures:
                    self.assertEqual(len(c[f]), 2)
                    self.assertTrue(all(v > 0 for v in c[f]), f)

    def test_estimate_table_shows_ratios_to_neon(self):
        neon = self.zero(vector=4.0)
        sve = self.zero(vector=3.0)
        rows = [("a", ("NEON", 128), "sweep", neon, 5.0), ("a", ("SVE2_128", 128), "sweep", sve, 4.0)]
        text = ic.estimate_tables(rows, ["sweep"], False)
        self.assertIn("| Neoverse N2 | SVE2_128 | 1.50 to 1.50 | 0.75 to 0.75 | vector |", text)
        self.assertNotIn("SVE_256", text)


LLVM_MCA = os.environ.get("LLVM_MCA", "llvm-mca-19")


class hot_paths(unittest.TestCase):
    # A function at 0x100: 3 straight instructions, a loop of 2 run 4 times a call, one skipped by a
    # branch, and a tail taken in 3 calls of 4. Counts per unit for 2 calls per unit.
    LISTING = {0x100: "a0", 0x104: "a1", 0x108: "a2", 0x10c: "l0", 0x110: "l1", 0x114: "skip", 0x118: "t0",
               0x11c: "ret", 0x200: "other"}

    def counts(self, calls):
        per = {0x100: 1, 0x104: 1, 0x108: 1, 0x10c: 4, 0x110: 4, 0x118: 0.75, 0x11c: 1, 0x200: 15}
        return {a: v * calls for a, v in per.items()}

    def test_loops_repeated_skipped_code_left_out_alternating_paths_whole(self):
        path, calls = ic.hot_path(self.counts(2), (0x100, 0x120, "f"), self.LISTING)
        # Four calls make the tail's count whole: each run of equal counts repeated that many times.
        self.assertEqual(calls, 0.5)
        self.assertEqual(path, ["a0", "a1", "a2"] * 4 + ["l0", "l1"] * 16 + ["t0"] * 3 + ["ret"] * 4)
        path, calls = ic.hot_path({a: v for a, v in self.counts(2).items() if a != 0x118},
                                  (0x100, 0x120, "f"), self.LISTING)
        self.assertEqual((path, calls), (["a0", "a1", "a2"] + ["l0", "l1"] * 4 + ["ret"], 2))
        with self.assertRaisesRegex(ic.ToolError, "its entry does not execute"):
            ic.hot_path({0x104: 3}, (0x100, 0x120, "f"), self.LISTING)

    def test_the_hot_function_is_the_one_executing_most(self):
        symbols = [(0x100, 0x120, "f"), (0x200, 0x204, "g")]
        self.assertEqual(ic.hot_function(self.counts(2), symbols)[2], "g")
        self.assertEqual(ic.hot_function({0x100: 5, 0x200: 4, 0x300: 99}, symbols)[2], "f")

    def test_objdump_addresses_become_one_label(self):
        self.assertEqual(ic.BRANCH_TARGET.sub("hot", "b.ne 0x3cd08 <_ZN1f+0xd8>"), "b.ne hot")
        self.assertEqual(ic.BRANCH_TARGET.sub("hot", "tbz w0, #0x3, 0x40 <f>"), "tbz w0, #0x3, hot")
        self.assertEqual(ic.BRANCH_TARGET.sub("hot", "ld1w { z0.s }, p0/z, [x0, #1, mul vl]"),
                         "ld1w { z0.s }, p0/z, [x0, #1, mul vl]")

    @unittest.skipUnless(shutil.which(LLVM_MCA), f"no {LLVM_MCA} (LLVM 19: bash scripts/setup.sh --aarch64)")
    def test_llvm_mca_sees_pipes_and_latency(self):
        independent = [f"add x{i}, x{i}, #1" for i in range(1, 9)]
        chain = ["fmadd d0, d0, d1, d2"] * 8
        for cpu in ("neoverse-v1", "neoverse-v2", "neoverse-n2", "a64fx"):
            with self.subTest(cpu=cpu):
                wide, (resource, busy) = ic.run_mca(LLVM_MCA, cpu, independent)
                slow, _ = ic.run_mca(LLVM_MCA, cpu, chain)
                # Eight independent additions take a few cycles on several ALUs; eight dependent
                # multiply-adds take their latency each.
                self.assertTrue(1 <= wide <= 8, wide)
                self.assertGreater(slow, 3 * wide)
                self.assertTrue(resource, "no resource pressure read")
                self.assertTrue(0 < busy <= wide + 1e-9, busy)
        # The estimate: the path's cycles per instruction times the instructions per unit.
        cycles, _ = ic.run_mca(LLVM_MCA, "neoverse-n2", chain)
        est = ic.mca_estimates(LLVM_MCA, 40.0, chain, ("NEON", 128))
        self.assertEqual(set(est), {"Neoverse V1", "Neoverse V2", "Neoverse N2", "A64FX"})
        self.assertAlmostEqual(est["Neoverse N2"][0], cycles / len(chain) * 40.0)
        self.assertEqual(set(ic.mca_estimates(LLVM_MCA, 1.0, chain, ("SVE", 512))), {"A64FX"})
        with self.assertRaisesRegex(ic.ToolError, "failed"):
            ic.run_mca(LLVM_MCA, "neoverse-n2", ["no_such_instruction x0"])


class report(unittest.TestCase):
    def test_blocks_outside_the_code_range_are_left_out(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write("# qemu instruction counter, plugin API 1\n"
                    "5500000100 10 8b000021 d65f03c0\n"
                    "5502890000 99 8b000021\n"
                    "55000000f0 3 54000041\n")
        try:
            self.assertEqual(ic.read_report(f.name, (0x5500000000, 0x5500001000)),
                             [(10, [0x8b000021, 0xd65f03c0], 0x100), (3, [0x54000041], 0xf0)])
            self.assertEqual(len(ic.read_report(f.name)), 3)
            decoded = {0x8b000021: ("add", "x1, x1, x0"), 0xd65f03c0: ("ret", ""), 0x54000041: ("b.ne", "0x8")}
            totals = ic.class_totals(ic.read_report(f.name, (0x5500000000, 0x5500001000)), decoded)
            self.assertEqual(totals["scalar"], 10)
            self.assertEqual(totals["branch"], 13)
            self.assertEqual(sum(totals.values()), 23)
        finally:
            os.unlink(f.name)

    def test_instructions_go_to_the_function_holding_them(self):
        symbols = [(0x100, 0x108, "f"), (0x108, 0x200, "g<true>")]
        # The second block runs from f's last instruction into g, and past g's end.
        blocks = [(5, [0, 0], 0x100), (2, [0, 0, 0], 0x104), (1, [0], 0x200), (4, [0], 0x80)]
        self.assertEqual(ic.function_totals(blocks, symbols), {"f": 12, "g<true>": 4, "?": 5})
        for mangled, short in [
            ("void filter_tiled::N_NEON::sweep_block_of_strip<false>(unsigned int*, int, int)",
             "filter_tiled::N_NEON::sweep_block_of_strip<false>"),
            ("main", "main"),
            ("bit_parallel::(anonymous namespace)::step(int)", "bit_parallel::{anonymous}::step"),
            ("void std::__sort<std::pair<long, int>*, long>(std::pair<long, int>*)",
             "std::__sort<std::pair<long, int>*, long>"),
            ("std::vector<int, std::allocator<int> >::~vector()", "std::vector<int, std::allocator<int> >::~vector"),
        ]:
            self.assertEqual(ic.short_name(mangled), short)

    def test_a_broken_report_is_an_error(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write("5500000100 ten 8b000021\n")
        try:
            with self.assertRaisesRegex(ic.ToolError, r":1: not a block line"):
                ic.read_report(f.name)
        finally:
            os.unlink(f.name)
        with self.assertRaisesRegex(ic.ToolError, "wrote no report"):
            ic.read_report(f.name)


class command_line(unittest.TestCase):
    def test_help(self):
        run = tool("--help")
        self.assertEqual(run.returncode, 0)
        for text in ("--build [LABEL=]DIR", "--configs", "--estimate", "example:", "130 Ctrl-C"):
            self.assertIn(text, run.stdout)

    def test_usage_errors_exit_2(self):
        for args, message in [
            (["--configs", "SVE"], "needs @BITS"),
            (["--configs", "SVE2@100"], "multiple of 128"),
            (["--configs", "AVX2"], "unknown target 'AVX2'"),
            (["--configs", "SVE_256@512"], "fixed length of 256"),
            (["--kernels", "sort"], "--kernels"),
            (["--configs", "SVE2@2048", "--sweep-base", "512"], "strips, 512 rows each"),
            (["--configs", "SVE2@512", "--sweep-base", "320"], "strips, 128 rows each"),
            (["--search-base", "100"], "group of 12 patterns"),
            (["--build", "a=x", "--build", "a=y"], "distinct labels"),
            (["--write-docs", "docs/arm.md"], "--write-docs needs the results"),
            (["--from-results", "a.json", "--results", "b.json"], "are read, not written"),
        ]:
            with self.subTest(args=args):
                run = tool(*args)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertNotIn("Traceback", run.stderr)

    def test_results_are_read_back_and_a_foreign_file_refused(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "r.json")
            per = dict.fromkeys(ic.CLASSES, 0.0)
            per.update(vector=4.0, scalar=2.0)
            rows = [("a", ("NEON", 128), "sweep", dict(per), 7.0), ("a", ("SVE2_128", 128), "sweep", per, 7.5)]
            with open(path, "w") as f:
                ic.json.dump(ic.results_doc(rows, {}, ["sweep"]), f)
            run = tool("--from-results", path)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("| SVE2_128 | 4 | 6.00 | 4.00 |", run.stdout)
            self.assertIn("| Neoverse N2 | SVE2_128 | 2.00 to 2.00 | 1.00 to 1.00 | vector |", run.stdout)
            self.assertIn("| 128 bits | Neoverse V2, Neoverse N2 | sweep | SVE2_128 | 1.00, 1.00 | NEON | - | - |",
                          run.stdout)
            with open(path, "w") as f:
                f.write('{"version": 99}')
            run = tool("--from-results", path)
            self.assertEqual(run.returncode, 1)
            self.assertIn("not a results file", run.stderr)

    def test_a_missing_build_is_one_line_and_exit_1(self):
        with tempfile.TemporaryDirectory() as empty:
            run = tool("--build", empty, "--qemu", sys.executable)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertRegex(run.stderr, r"^instruction_count\.py: error: .*instruction_count_driver not found: "
                                     r"build it with cmake --preset aarch64")
        self.assertEqual(len(run.stderr.strip().splitlines()), 1)
        run = tool("--qemu", "no-such-emulator")
        self.assertEqual(run.returncode, 1)
        self.assertIn("error: no no-such-emulator", run.stderr)


@unittest.skipUnless(shutil.which(QEMU) and shutil.which(CC), f"needs {QEMU} and a host C compiler ({CC})")
class plugin(unittest.TestCase):
    def load(self, source_text, arguments):
        """qemu-aarch64's status and standard error with the plugin built from source_text."""
        with tempfile.TemporaryDirectory() as d:
            source = os.path.join(d, "plugin.c")
            with open(source, "w") as f:
                f.write(source_text)
            library = os.path.join(d, "plugin.so")
            subprocess.run([CC, "-std=c11", "-shared", "-fPIC", "-o", library, source], check=True)
            # Refused at load: qemu stops before it needs a guest program that exists.
            run = subprocess.run([QEMU, "-plugin", f"{library}{arguments}", "/nonexistent"],
                                 capture_output=True, text=True, timeout=60)
        return run.returncode, run.stderr

    def test_another_api_version_is_refused_with_a_reason(self):
        with open(ic.PLUGIN_SOURCE) as f:
            text = f.read()
        self.assertIn("#define QEMU_PLUGIN_VERSION 1\n", text)
        # This qemu (7.2) is version 1: a plugin written for version 0 refuses itself, naming both.
        status, stderr = self.load(text.replace("#define QEMU_PLUGIN_VERSION 1\n", "#define QEMU_PLUGIN_VERSION 0\n"),
                                   ",out=/dev/null")
        self.assertNotEqual(status, 0)
        self.assertIn("written for qemu 7.2's plugin API version 0, this qemu has version 1", stderr)
        status, stderr = self.load(text, "")
        self.assertNotEqual(status, 0)
        self.assertIn("no report file given (out=FILE)", stderr)
        status, stderr = self.load(text, ",out=/dev/null,colour=red")
        self.assertNotEqual(status, 0)
        self.assertIn("unknown argument 'colour=red'", stderr)


DRIVER = os.path.join(BUILD, ic.DRIVER) if BUILD else ""


@unittest.skipUnless(BUILD, "no aarch64 build named (INSTRUCTION_COUNT_BUILD; the aarch64 preset's CTest sets it)")
@unittest.skipUnless(shutil.which(QEMU), f"no {QEMU}")
@unittest.skipUnless(shutil.which(OBJDUMP), f"no {OBJDUMP}")
class end_to_end(unittest.TestCase):
    def function_lines(self, stdout, heading):
        lines = stdout.split(heading + "\n", 1)[1].split("\n\n", 1)[0].splitlines()
        return [(float(line.split()[0]), line.split(None, 1)[1]) for line in lines]

    def run_tool(self, *args, results=None):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "counts.csv")
            more = ["--results", os.path.join(d, "results.json")] if results is not None else []
            run = tool("--build", BUILD, "--qemu", QEMU, "--objdump", OBJDUMP, "--cc", CC,
                       "--configs", "NEON,SVE2@256", "--jobs", "2", "--csv", out, *more, *args)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(out) as f:
                rows = {(r["target"], r["kernel"]): r for r in csv.DictReader(f)}
            if results is not None:
                results.update(ic.read_results(more[1]))
        return run.stdout, rows

    def test_counts_are_the_results_files_and_llvm_mca_estimates_them(self):
        if not os.access(DRIVER, os.X_OK):
            self.skipTest(f"{DRIVER} not built")
        doc = {}
        stdout, rows = self.run_tool("--estimate", results=doc)
        # The committed counts docs/arm.md shows are this build's: deterministic under qemu.
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        with open(os.path.join(root, "docs", "arm.md")) as f:
            sources = sorted(set(re.findall(r"<!-- wb:table arm_counts_\w+ source=(\S+) -->", f.read())))
        self.assertEqual(len(sources), 1, sources)
        committed = {(r["target"], r["bits"], r["kernel"]): r for r in ic.read_results(os.path.join(root, sources[0]))["counts"]}
        for r in doc["counts"]:
            key = (r["target"], r["bits"], r["kernel"])
            with self.subTest(counts=key):
                self.assertIn(key, committed)
                for c in ic.CLASSES:
                    self.assertAlmostEqual(r["per_unit"][c], committed[key]["per_unit"][c], delta=1e-3,
                                           msg=f"{c}: {sources[0]} is stale; regenerate it and docs/arm.md "
                                               "(docs/arm.md, 'Instructions counted under emulation')")
        neon = [e for e in doc["estimates"] if e["target"] == "NEON"]
        if shutil.which(LLVM_MCA) is None or shutil.which("llvm-objdump-19") is None:
            self.assertTrue(all(e["mca"] is None for e in doc["estimates"]))
            self.skipTest(f"no {LLVM_MCA} or llvm-objdump-19: the counts checked, llvm-mca's estimates not")
        self.assertEqual({e["core"] for e in neon}, {"Neoverse V1", "Neoverse V2", "Neoverse N2", "A64FX"})
        for e in neon:
            with self.subTest(core=e["core"], kernel=e["kernel"]):
                self.assertIn("N_NEON::", e["hot_function"])
                self.assertIn("sweep_block_of_strip<false" if e["kernel"] == "sweep" else "text_against_group_of",
                              e["hot_function"])
                self.assertTrue(0.8 < e["hot_share"] <= 1.0, e["hot_share"])
                # llvm-mca's figure sits near the hand model's bound, not orders away from it.
                self.assertTrue(0.5 * e["hand"][0] < e["mca"] < 5 * e["hand"][1], (e["mca"], e["hand"]))
        self.assertIn("| Neoverse V2 | NEON |", stdout)

    def test_counts_by_class_and_their_differences(self):
        if not os.access(DRIVER, os.X_OK):
            self.skipTest(f"{DRIVER} not built")
        stdout, rows = self.run_tool("--functions", "3")
        self.assertIn("| NEON | 4 |", stdout)
        # By function: the kernel's inner function does most of the work, and no function counts
        # more than the whole.
        for heading, key in (("NEON, sweep: instructions per cell by function", ("NEON", "sweep")),
                             ("SVE2 at 256, search: instructions per pair by function", ("SVE2", "search"))):
            with self.subTest(functions=heading):
                lines = self.function_lines(stdout, heading)
                total = float(rows[key]["total"])
                self.assertTrue(1 <= len(lines) <= 3, lines)
                self.assertGreater(lines[0][0], 0.8 * total)
                # Each function's figure is a difference of counts, so one left out of the top
                # three may be slightly negative: allow 1 %, far below a function counted twice.
                self.assertLessEqual(sum(v for v, _ in lines), total * 1.01)
        self.assertIn("| SVE2 at 256 | 8 |", stdout)
        self.assertEqual(set(rows), {(t, k) for t in ("NEON", "SVE2") for k in ("sweep", "search")})
        for key, r in rows.items():
            with self.subTest(row=key):
                per = {c: float(r[c]) for c in ic.CLASSES}
                self.assertAlmostEqual(sum(per.values()), float(r["total"]), delta=0.01)
                self.assertEqual(per["unknown"], 0)
                self.assertGreater(per["vector"], 0)
                self.assertGreater(per["branch"], 0)
        # NEON has no SVE instructions; the scalable SVE code counts its lanes at run time.
        for kernel in ("sweep", "search"):
            neon = rows[("NEON", kernel)]
            for c in ("gather", "scatter", "predicate"):
                self.assertEqual(float(neon[c]), 0, (kernel, c))
            self.assertGreater(float(rows[("SVE2", kernel)]["predicate"]), 0, kernel)
        # A cell costs a few instructions, a pair of 50-letter strings hundreds.
        self.assertTrue(2 < float(rows[("NEON", "sweep")]["total"]) < 50)
        self.assertTrue(100 < float(rows[("NEON", "search")]["total"]) < 2000)
        # Twice the lanes, about half the instructions per cell and per pair.
        for kernel in ("sweep", "search"):
            ratio = float(rows[("SVE2", kernel)]["total"]) / float(rows[("NEON", kernel)]["total"])
            self.assertTrue(0.3 < ratio < 1.0, (kernel, ratio))
        # The interior does not depend on the sizes it is taken from: the sweep's exactly, the search's
        # (its sort and its split of the work are not polynomial in the set's size) to 2 %.
        _, other = self.run_tool("--sweep-base", "384", "--search-base", "96")
        for key in rows:
            with self.subTest(again=key):
                a, b = float(rows[key]["total"]), float(other[key]["total"])
                self.assertAlmostEqual(a, b, delta=1e-3 if key[1] == "sweep" else 0.02 * a)


if __name__ == "__main__":
    unittest.main()
