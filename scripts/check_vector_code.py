#!/usr/bin/env python3
"""Checks in the disassembly that each aarch64 SIMD target's kernels run on
its vector registers: SVE's z registers in the SVE targets' code, NEON's
v registers in the NEON one, and not the same work in scalar registers; and
that the fixed-length SVE targets' sweep has no gather or scatter.
Prints each kernel's share of vector instructions and a FAIL line per
missing operation; exits 1 when there is one.
"""
import re
import sys

import wb_tools

PROG = "check_vector_code.py"

TARGETS = ["N_NEON", "N_SVE", "N_SVE2", "N_SVE_256", "N_SVE2_128"]

# (function, operations its hot loop must do on vectors): the cell rule's
# square root in the tiled sweep and the float rule, the 64-bit addition
# whose carry drives the bit-parallel step.
KERNELS = [
    ("filter_tiled::{ns}::sweep_block_of_strip<false", ["fsqrt", "mul", "add"]),
    ("filter_tiled::{ns}::vector_rule", ["fsqrt", "mul"]),
    ("bit_parallel::{ns}::text_against_group", ["add", "bic", "orr"]),
]

SVE_OPERAND = re.compile(r"\bz\d+\.[bhsd]\b")
# A vector-indexed address of a load, store or prefetch: an SVE gather,
# scatter or gather prefetch (ADR's vector operands compute, not address).
VECTOR_INDEXED = re.compile(r"\[[^\]]*\bz\d+\.[sd]")
# The fixed-length SVE targets transpose the sweep's blocks in registers;
# the scalable ones keep the gather for lengths with no such transpose.
FIXED_SVE = ["N_SVE_256", "N_SVE2_128"]
SCALABLE_SVE = ["N_SVE", "N_SVE2"]
NEON_OPERAND = re.compile(r"\bv\d+\.\d*[bhsd]\b")


def functions(objdump, library):
    """Maps each demangled function name to its instruction lines."""
    status, text, err = wb_tools.run_captured([objdump, "-d", "-C", "--no-show-raw-insn", library])
    if status != 0:
        raise wb_tools.ToolError(f"{objdump} failed on {library}: {err.strip()}")
    found, name = {}, None
    for line in text.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if head:
            # Function templates demangle with their return type first.
            name = head.group(1).removeprefix("void ")
            found[name] = []
        elif name and re.match(r"^\s+[0-9a-f]+:\t", line):
            found[name].append(line.split("\t", 1)[1].strip())
    return found


def check(found, ns, pattern, must):
    """Returns the failures of one kernel on one target."""
    # The function itself, its clones (" [clone ...]") and the forms of a
    # function template it calls ("_of<...>").
    bodies = [body for name, body in found.items()
              if any(name.startswith(pattern.format(ns=ns) + tail) for tail in ("(", " [", "_of<", "<", ", "))]
    label = pattern.format(ns=ns)
    if not bodies:
        return [f"{label}: not found"]
    body = [insn for b in bodies for insn in b]
    operand = NEON_OPERAND if ns == "N_NEON" else SVE_OPERAND
    vector = [insn for insn in body if operand.search(insn)]
    failures = []
    for op in must:
        if not any(insn.split()[0] == op for insn in vector):
            failures.append(f"{label}: no {op} on {'v' if ns == 'N_NEON' else 'z'} registers")
    print(f"{label}: {len(vector)} of {len(body)} instructions on vector registers")
    return failures


def vector_indexed(found, ns):
    """The sweep's vector-indexed loads, stores and prefetches on one target."""
    prefix = f"filter_tiled::{ns}::"
    return [insn for name, body in found.items() if name.startswith(prefix)
            for insn in body if insn.split()[0].startswith(("ld", "st", "prf")) and VECTOR_INDEXED.search(insn)]


def check_gathers(found):
    """Returns the failures of the sweep's gather rule."""
    failures = []
    for ns in FIXED_SVE:
        hits = vector_indexed(found, ns)
        print(f"filter_tiled::{ns}: {len(hits)} vector-indexed instructions")
        if hits:
            failures.append(f"filter_tiled::{ns}: gathers or scatters: {', '.join(sorted(set(hits))[:3])}")
    for ns in SCALABLE_SVE:
        hits = vector_indexed(found, ns)
        print(f"filter_tiled::{ns}: {len(hits)} vector-indexed instructions (the form above 16 lanes)")
        if not hits:
            failures.append(f"filter_tiled::{ns}: no gather found, so the check above could not see one")
    return failures


def run(argv=None):
    ap = wb_tools.parser(PROG, __doc__.strip(),
                         "  check_vector_code.py aarch64-linux-gnu-objdump build/aarch64/filter/libfilter_kernels.a")
    ap.add_argument("objdump", metavar="OBJDUMP", help="the objdump of the libraries' architecture")
    ap.add_argument("libraries", nargs="+", metavar="LIBRARY", help="kernel libraries (.a) to disassemble")
    args = ap.parse_args(argv)
    found = {}
    for library in args.libraries:
        found.update(functions(args.objdump, library))
    failures = []
    for ns in TARGETS:
        for pattern, must in KERNELS:
            failures += check(found, ns, pattern, must)
    failures += check_gathers(found)
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


def main(argv=None):
    """The tool with its error path: the exit status, errors as one line on standard error."""
    return wb_tools.run_main(PROG, run, argv)


if __name__ == "__main__":
    sys.exit(main())
