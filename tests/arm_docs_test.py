"""docs/arm.md's generated tables and the SVE dispatch rule: that each table
is what its source makes (the counter's results file, common/sve_rule.csv),
that common/sve_rule.inc is the rule's table, that the rule is what the
results' estimates choose, and the generators' own checks."""
import os
import re
import shutil
import tempfile
import unittest

import tool_script  # the tests' own helper, beside them

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
ic = tool_script.load(os.path.join(ROOT, "scripts", "instruction_count.py"))
rule_tool = tool_script.load(os.path.join(ROOT, "scripts", "sve_rule.py"))
DOCS = os.path.join(ROOT, "docs", "arm.md")


def docs_text():
    with open(DOCS) as f:
        return f.read()


def result_sources(text):
    return sorted({m.group(2) for m in ic.MARKER.finditer(text) if m.group(2).startswith("results/")})


class docs_in_step(unittest.TestCase):
    def test_every_table_is_what_its_results_file_makes(self):
        text = docs_text()
        sources = result_sources(text)
        self.assertTrue(sources, "docs/arm.md has no table generated from a results file")
        for source in sources:
            with self.subTest(source=source):
                doc = ic.read_results(os.path.join(ROOT, source))
                new, done = ic.replace_tables(text, ic.doc_tables(doc), source)
                self.assertGreaterEqual(len(done), 5)
                self.assertEqual(new, text, f"docs/arm.md is stale: python3 scripts/instruction_count.py "
                                            f"--from-results {source} --write-docs docs/arm.md")
                machine = os.path.join(ROOT, os.path.dirname(source), "machine.json")
                with open(machine) as f:
                    keys = set(ic.json.load(f))
                self.assertEqual(keys, {"cpu_model", "isa", "simd_target", "cores", "caches", "memory_bytes",
                                        "kernel", "compilers", "openmp_runtime", "mpi_library", "commit", "date",
                                        "load"})

    def test_rule_files_are_the_table_and_the_rule_is_the_estimates(self):
        for path, (now, new) in rule_tool.generated(ROOT).items():
            with self.subTest(path=path):
                self.assertEqual(now, new, f"{path} is stale: python3 scripts/sve_rule.py")
        rule = rule_tool.read_rule(os.path.join(ROOT, rule_tool.TABLE))
        for source in result_sources(docs_text()):
            doc = ic.read_results(os.path.join(ROOT, source))
            self.assertTrue(doc["rule_verdicts"], f"{source} has no estimates")
            self.assertEqual(rule_tool.disagreements(rule, doc["rule_verdicts"]), [])
            # Every length the rule names a core for was estimated, for both kernels.
            estimated = {(v["bits"], v["kernel"]) for v in doc["rule_verdicts"]}
            for r in rule:
                if r["cores"]:
                    self.assertLessEqual({(r["max_bits"], k) for k in ("sweep", "search")}, estimated)

    def test_the_include_is_what_the_code_reads(self):
        # The generated rows are the initialisers of sve_form_chosen's table, in its field order.
        with open(os.path.join(ROOT, "common", "simd_dispatch.cpp")) as f:
            code = f.read()
        self.assertIn('#include "common/sve_rule.inc"', code)
        self.assertRegex(code, r"std::int32_t max_bits;\s*bool sweep_sve;\s*bool search_sve;")


class generators(unittest.TestCase):
    RULE = [{"max_bits": 128, "sweep": "NEON", "search": "SVE", "cores": ["A"]},
            {"max_bits": 2048, "sweep": "SVE", "search": "SVE", "cores": []}]

    def test_rule_lookup_and_its_outputs(self):
        for bits, kernel, form in [(0, "sweep", "NEON"), (128, "sweep", "NEON"), (128, "search", "SVE"),
                                   (256, "sweep", "SVE"), (2048, "sweep", "SVE"), (4096, "search", "SVE")]:
            self.assertEqual(rule_tool.form_at(self.RULE, kernel, bits), form, (bits, kernel))
        self.assertEqual(rule_tool.include_text(self.RULE).splitlines()[2:],
                         ["{128, false, true},  // A", "{2048, true, true},  // no core estimated"])
        table = rule_tool.doc_table(self.RULE)
        self.assertIn("| up to 128 bits | A | NEON | SVE |", table)
        self.assertIn("| above 128, up to 2048 bits |", table)

    def test_a_broken_rule_table_is_refused(self):
        head = "max_bits,sweep,search,cores\n"
        for body, message in [
            ("128,NEON,NEON,A\n256,NEON,NEON,B\n", "must reach 2048"),
            ("256,NEON,NEON,A\n128,NEON,NEON,B\n2048,SVE,SVE,\n", "does not rise"),
            ("100,NEON,NEON,A\n2048,SVE,SVE,\n", "not a multiple of 128"),
            ("128,neon,NEON,A\n2048,SVE,SVE,\n", "not NEON or SVE"),
            ("", "must reach 2048"),
        ]:
            with self.subTest(body=body), tempfile.NamedTemporaryFile("w", suffix=".csv") as f:
                f.write(head + body)
                f.flush()
                with self.assertRaisesRegex(ic.ToolError, message):
                    rule_tool.read_rule(f.name)

    def test_disagreements_name_the_length_and_both_models(self):
        verdicts = [{"bits": 128, "kernel": "search", "cores": ["A"], "hand": "SVE", "mca": "SVE"},
                    {"bits": 128, "kernel": "sweep", "cores": ["A"], "hand": "SVE", "mca": "NEON"},
                    {"bits": 256, "kernel": "sweep", "cores": ["B"], "hand": "SVE", "mca": "SVE"}]
        problems = rule_tool.disagreements(self.RULE, verdicts)
        # 128 search: both SVE, rule SVE; 128 sweep: models split, rule NEON; 256: rule SVE but core B unknown.
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("cores B not in the rule's table", problems[0])
        verdicts[1]["mca"] = "SVE"
        problems = rule_tool.disagreements(self.RULE, verdicts)
        self.assertIn("sweep at 128 bits: the rule says NEON, the estimates SVE (hand model SVE, llvm-mca SVE)",
                      problems)

    def test_markers_of_other_sources_are_left_alone_and_unknown_names_refused(self):
        text = ("a\n<!-- wb:table t1 source=x.json -->\nold\n<!-- wb:end -->\n"
                "<!-- wb:table t1 source=y.json -->\nkeep\n<!-- wb:end -->\nb\n")
        new, done = ic.replace_tables(text, {"t1": "| new |\n"}, "x.json")
        self.assertEqual(done, ["t1"])
        self.assertEqual(new, text.replace("old\n", "| new |\n"))
        with self.assertRaisesRegex(ic.ToolError, "table 't1', which x.json does not give"):
            ic.replace_tables(text, {"t2": ""}, "x.json")

    def test_write_docs_round_trip_and_check_mode(self):
        # A copy of the tree's docs and rule: a changed table is rewritten, and --check sees a stale file.
        with tempfile.TemporaryDirectory() as d:
            for sub in ("docs", "common"):
                os.makedirs(os.path.join(d, sub))
            shutil.copy(DOCS, os.path.join(d, "docs", "arm.md"))
            shutil.copy(os.path.join(ROOT, rule_tool.INCLUDE), os.path.join(d, rule_tool.INCLUDE))
            with open(os.path.join(ROOT, rule_tool.TABLE)) as f:
                table = f.read()
            with open(os.path.join(d, rule_tool.TABLE), "w") as f:
                f.write(table.replace("512,NEON,SVE", "512,SVE,SVE"))
            self.assertEqual(rule_tool.main(["--check", "--root", d]), 1)
            self.assertEqual(rule_tool.main(["--root", d]), 0)
            self.assertEqual(rule_tool.main(["--check", "--root", d]), 0)
            with open(os.path.join(d, rule_tool.INCLUDE)) as f:
                self.assertIn("{512, true, true},  // A64FX", f.read())
            with open(os.path.join(d, "docs", "arm.md")) as f:
                self.assertIn("| above 256, up to 512 bits | A64FX | SVE | SVE |", f.read())


if __name__ == "__main__":
    unittest.main()
