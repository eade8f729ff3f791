#!/usr/bin/env python3
"""Dynamic instructions of the fast kernels on every Arm SIMD target, under qemu.

    instruction_count.py [--build [LABEL=]build/aarch64] [--configs NEON,SVE2_128,SVE2@512,...]
                         [--kernels sweep,search] [--csv FILE] [--estimate] [--results FILE]
                         [--write-docs docs/arm.md]
    instruction_count.py --from-results FILE [--write-docs docs/arm.md]

Runs the aarch64 build's instruction_count_driver (one call of the tiled
sweep reff_advanced, or of the bit-parallel search refl_bit_parallel, on one
forced Highway target, one thread) under qemu-aarch64 at the configuration's
vector length, with a small TCG plugin (scripts/instruction_count/plugin.c,
compiled here with the host's C compiler) that counts every executed
instruction of the driver's own code (the kernels are linked into it; the
shared libraries' set-up is left out). The instructions are decoded by the cross objdump and put in
classes: vector arithmetic, permutes (and moves between vector and general
registers), square roots and divisions, gathers, scatters, contiguous vector
loads and stores, SVE predicate operations, scalar loads and stores,
branches and other scalar instructions.

Set-up cancels by differences: for the sweep, a run of 2 passes minus one of
1 pass gives one pass over an n x n table; at n = M, 2M and 3M (M two or
more strips, each 8 vectors of lanes high) the second difference of those
passes is the cost per cell of the interior, where every block is whole
(the edge blocks of each strip add a cost linear in n, which the second
difference removes). The "pass" column is one whole pass at n = 3M divided
by its cells. For the search, sets of S = M, 2M and 3M random strings of 50
letters (M a multiple of every target's group of pattern lanes): the second
difference is the cost per pair, and per text byte of one group of lanes
(lanes x unroll pairs side by side) = per pair x group / 50.

With --estimate the counts are turned into cycles per cell (per pair) on
Neoverse V1, V2, N2 and A64FX by two models: a throughput model with
per-instruction costs from the cores' published optimisation guides (CORES in
this script; docs/arm.md names the sources), and llvm-mca 19 with LLVM's
scheduling models of those cores, fed the path one call of the hot function
takes (rebuilt from the counts per instruction: loops repeated as often as
they run) and scaled to the instructions per cell (pair) counted.

--results writes the counts, the estimates and each model's choice of SVE or
NEON per vector length as JSON; --write-docs rewrites the tables of a
Markdown file between '<!-- wb:table NAME source=FILE -->' and
'<!-- wb:end -->' markers that name that file.

Configurations are TARGET or TARGET@BITS: NEON (qemu's CPU without SVE),
the fixed-length SVE2_128 and SVE_256, and the scalable SVE and SVE2 at
BITS = 128 ... 2048 (qemu's sve-default-vector-length).
"""
import bisect
import concurrent.futures
import csv
import json
import os
import re
import shutil
import struct
import sys
import tempfile

import wb_tools
from wb_tools import ToolError

PROG = "instruction_count.py"

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
PLUGIN_SOURCE = os.path.join(SCRIPTS, "instruction_count", "plugin.c")
DRIVER = os.path.join("tests", "instruction_count_driver")

DEFAULT_CONFIGS = "NEON,SVE2_128,SVE_256,SVE2@128,SVE2@256,SVE2@512,SVE2@2048,SVE@128,SVE@256,SVE@512,SVE@2048"
FIXED_BITS = {"NEON": 128, "SVE2_128": 128, "SVE_256": 256}
SCALABLE = ("SVE", "SVE2")
KERNELS = ("sweep", "search")

# The classes, in the tables' order.
CLASSES = ("vector", "permute", "sqrt_div", "gather", "scatter", "vector_load", "vector_store",
           "predicate", "scalar_load", "scalar_store", "branch", "scalar", "unknown")
HEADINGS = {"vector": "vector", "permute": "permute", "sqrt_div": "sqrt/div", "gather": "gather",
            "scatter": "scatter", "vector_load": "v load", "vector_store": "v store", "predicate": "pred",
            "scalar_load": "s load", "scalar_store": "s store", "branch": "branch", "scalar": "scalar",
            "unknown": "unknown"}

# Vectors per strip of the sweep, and vectors side by side in the search's
# groups on Arm (filter_tiled.cpp's strip_vectors, levenshtein_bit_parallel.cpp's
# unroll): they fix the sizes whose differences are exact, and the search's
# per-text-byte column.
STRIP_VECTORS = 8
SEARCH_UNROLL = 6
SEARCH_LENGTH = 50
SEARCH_BASE = 192  # strings: a multiple of every group (6 x 2 ... 6 x 32 lanes)

# ---------------------------------------------------------------- classes

GP = re.compile(r"\b(?:[xw](?:\d+|zr)|w?sp)\b")
VEC = re.compile(r"\b[vz]\d+\b")
FP = re.compile(r"\b[qdshb]\d+\b")
PRED = re.compile(r"\bp\d+\b")
ELEMENT = re.compile(r"\]?\[\d+\]")

BRANCHES = {"b", "bl", "br", "blr", "ret", "cbz", "cbnz", "tbz", "tbnz", "braa", "brab", "blraa", "blrab",
            "retaa", "retab", "eret"}
PERMUTES = {"zip1", "zip2", "uzp1", "uzp2", "trn1", "trn2", "ext", "tbl", "tbx", "splice", "compact", "insr",
            "rev", "rev16", "rev32", "rev64", "revb", "revh", "revw", "sunpklo", "sunpkhi", "uunpklo", "uunpkhi",
            "ins", "umov", "smov", "lasta", "lastb", "clasta", "clastb", "zip", "uzp", "trn"}
SQRT_DIV = {"fsqrt", "fdiv", "fdivr", "sdiv", "udiv", "sdivr", "udivr"}
VECTOR_WITH_GP = {"index", "whilelo", "whilels", "whilelt", "whilele", "whilehi", "whilehs", "whilegt",
                  "whilege", "whilerw", "whilewr"}
PREDICATE_ONLY = ("while", "ptrue", "pfalse", "ptest", "pfirst", "pnext", "brk", "cntp", "rdffr", "setffr",
                  "wrffr", "incp", "decp", "sqincp", "sqdecp", "uqincp", "uqdecp")
ATOMICS = ("cas", "swp")


def is_memory(mnemonic):
    return mnemonic.startswith(("ld", "st", "prf") + ATOMICS)


def classify(mnemonic, operands):
    """The class of one instruction as objdump prints it: 'ld1w', '{z0.s}, p0/z, [x3, z1.s, sxtw #2]'
    -> 'gather'. Vector means any register of the SIMD and floating-point file (v, z, q, d, s, h, b)."""
    m = mnemonic.lower()
    ops = operands.lower().split("//")[0]
    if m.startswith(".inst") or m in ("undefined", "(bad)") or not m:
        return "unknown"
    if m in BRANCHES or m.startswith("b."):
        return "branch"
    if is_memory(m) and ("[" in ops or m.startswith("prf")):
        data, _, address = ops.partition("[")
        store = m.startswith("st")
        if VEC.search(address):
            return "scatter" if store else "gather"
        if VEC.search(data) or FP.search(data) or PRED.search(data) or (m.startswith("prf") and m != "prfm"):
            return "vector_store" if store else "vector_load"
        return "scalar_store" if store else "scalar_load"
    vec = bool(VEC.search(ops) or FP.search(ops))
    pred = bool(PRED.search(ops))
    gp = bool(GP.search(ops))
    if m.startswith(PREDICATE_ONLY) or (pred and not vec):
        return "predicate"
    if not vec:
        return "scalar"
    if m in SQRT_DIV:
        return "sqrt_div"
    if m in PERMUTES or ((m in ("dup", "mov", "fmov", "cpy")) and ELEMENT.search(ops)):
        return "permute"
    if gp and m not in VECTOR_WITH_GP:
        return "permute"  # a move between the register files (umov, dup from w, fmov s <- w, scvtf ...)
    return "vector"


OBJDUMP_LINE = re.compile(r"^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(\S+)\s*(.*)$")


def disassemble(words, objdump):
    """{encoding: (mnemonic, operands)} for 32-bit aarch64 encodings, by the cross objdump on a raw
    file of them."""
    words = sorted(set(words))
    if not words:
        return {}
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(b"".join(struct.pack("<I", w) for w in words))
        f.flush()
        status, listing, err = wb_tools.run_captured([objdump, "-D", "-b", "binary", "-m", "aarch64", f.name])
    if status != 0:
        raise ToolError(f"{objdump} failed: {err.strip().splitlines()[-1:] or status}")
    out = {}
    for line in listing.splitlines():
        m = OBJDUMP_LINE.match(line)
        if m:
            offset = int(m.group(1), 16)
            out[words[offset // 4]] = (m.group(3), m.group(4).strip())
    missing = len(words) - len(out)
    if missing:
        raise ToolError(f"{objdump} decoded {len(out)} of {len(words)} encodings")
    return out


# ---------------------------------------------------------------- counting

def read_report(path, code=(0, 1 << 64)):
    """The plugin's report: [(count, [encoding, ...], address), ...], one per executed block that starts
    in the address range code = (first, end); address relative to first."""
    blocks = []
    try:
        with open(path) as f:
            for number, line in enumerate(f, 1):
                if line.startswith("#") or not line.strip():
                    continue
                fields = line.split()
                try:
                    address = int(fields[0], 16)
                    if code[0] <= address < code[1]:
                        blocks.append((int(fields[1]), [int(w, 16) for w in fields[2:]], address - code[0]))
                except (IndexError, ValueError):
                    raise ToolError(f"{path}:{number}: not a block line: {line.strip()[:60]}") from None
    except FileNotFoundError:
        raise ToolError(f"{path}: the plugin wrote no report") from None
    return blocks


def class_totals(blocks, decoded):
    totals = dict.fromkeys(CLASSES, 0)
    cache = {}
    for count, words, _ in blocks:
        for w in words:
            c = cache.get(w)
            if c is None:
                c = cache[w] = classify(*decoded[w])
            totals[c] += count
    return totals


def read_symbols(nm, program):
    """[(start, end, name), ...] of the program's functions, sorted, addresses relative to its first
    byte (__executable_start), names demangled and without their parameters."""
    status, listing, err = wb_tools.run_captured([nm, "-C", "-S", "--defined-only", program])
    if status != 0:
        raise ToolError(f"{nm} {program} failed: {err.strip()[-200:]}")
    base = 0
    functions = []
    for line in listing.splitlines():
        fields = line.split(maxsplit=3)
        if len(fields) == 3 and fields[2] == "__executable_start":
            base = int(fields[0], 16)
        if len(fields) == 4 and fields[2] in "tTwW":
            start, size = int(fields[0], 16), int(fields[1], 16)
            functions.append((start, start + size, short_name(fields[3])))
    return sorted((a - base, b - base, name) for a, b, name in functions)


def short_name(name):
    """'void ns::f<false>(int, int*)' -> 'ns::f<false>': the return type and parameters dropped."""
    name = name.replace("(anonymous namespace)", "{anonymous}")
    depth, cut = 0, len(name)
    for i, ch in enumerate(name):
        depth += (ch == "<") - (ch == ">")
        if ch == "(" and depth == 0:
            cut = i
            break
    name = name[:cut]
    depth, begin = 0, 0
    for i, ch in enumerate(name):
        depth += (ch == "<") - (ch == ">")
        if ch == " " and depth == 0:
            begin = i + 1
    return name[begin:]


def function_totals(blocks, symbols):
    """Executed instructions per function name (the function holding each instruction's address);
    '?' for addresses in no symbol."""
    starts = [a for a, _, _ in symbols]
    totals = {}
    for count, words, address in blocks:
        for i in range(len(words)):
            at = address + 4 * i
            k = bisect.bisect_right(starts, at) - 1
            name = symbols[k][2] if k >= 0 and at < symbols[k][1] else "?"
            totals[name] = totals.get(name, 0) + count
    return totals


def build_plugin(cc, directory):
    """Compiles the plugin for the host into directory; its path."""
    path = os.path.join(directory, "instruction_count_plugin.so")
    status, _, err = wb_tools.run_captured([cc, "-std=c11", "-O2", "-Wall", "-Wextra", "-shared", "-fPIC", "-o",
                                            path, PLUGIN_SOURCE, "-lpthread"])
    if status != 0:
        raise ToolError(f"the plugin does not compile with {cc}:\n{err.strip()}")
    return path


def qemu_cpu(bits, target):
    if target == "NEON":
        return "max,sve=off"
    return f"max,sve-default-vector-length={bits // 8}"


def count_run(qemu, plugin, driver, config, args, directory):
    """Class totals of one driver run under the plugin."""
    target, bits = config
    report = os.path.join(directory, f"{target}_{bits}_{'_'.join(map(str, args))}.txt")
    env = dict(os.environ, OMP_NUM_THREADS="1", QEMU_CPU=qemu_cpu(bits, target))
    env.pop("QEMU_PLUGIN", None)
    command = [qemu, "-L", "/", "-plugin", f"{plugin},out={report}", driver, target] + [str(a) for a in args]
    status, out, err = wb_tools.run_captured(command, env)
    if status != 0:
        raise ToolError(f"{' '.join(command[-5:])} at {bits} bits failed ({status}): {err.strip()[-300:]}")
    shown = re.search(r"^target (\S+)$", out, re.M)
    if not shown or shown.group(1) != target:
        raise ToolError(f"the driver ran {shown.group(1) if shown else 'no target'}, not {target}")
    code = re.search(r"^code (0x[0-9a-f]+) (0x[0-9a-f]+)$", out, re.M)
    if not code:
        raise ToolError("the driver did not say where its code lies (a line 'code FIRST END')")
    return read_report(report, (int(code.group(1), 16), int(code.group(2), 16)))


def lanes32(bits):
    return bits // 32


def sweep_base(bits):
    """M for the sweep: a multiple of the strip height, at least 192 and two strips (so that the
    first and the last strip, which differ from the others, are never one)."""
    height = STRIP_VECTORS * lanes32(bits)
    return -(-max(192, 2 * height) // height) * height


def runs_of(config, kernel, base=None):
    """The driver argument lists of one configuration and kernel, in the order interior() reads them."""
    target, bits = config
    if kernel == "sweep":
        m = base or sweep_base(bits)
        return [("sweep", k * m, p) for k in (1, 2, 3) for p in (1, 2)]
    m = base or SEARCH_BASE
    return [("search", k * m, SEARCH_LENGTH) for k in (1, 2, 3)]


def interior(kernel, totals, base, keys=CLASSES):
    """Per cell (per pair) by class (or other keys: a total missing from a run is 0) from the runs'
    totals, in runs_of's order, and the whole pass's total per cell at 3M (sweep) or None (search)."""
    def second_difference(f1, f2, f3):
        return f3 - 2 * f2 + f1
    totals = [{c: t.get(c, 0) for c in keys} for t in totals]
    out = {}
    if kernel == "sweep":
        per_pass = [{c: totals[2 * k + 1][c] - totals[2 * k][c] for c in keys} for k in range(3)]
        for c in keys:
            out[c] = second_difference(*(p[c] for p in per_pass)) / (2 * base * base)
        whole = sum(per_pass[2].values()) / (9 * base * base)
        return out, whole
    for c in keys:
        # pairs = S (S - 1) / 2: the coefficient of S^2 is half the cost of a pair.
        out[c] = second_difference(*(t[c] for t in totals)) / (base * base)
    return out, None


# ---------------------------------------------------------------- cost model

# Per core: what it issues per cycle at most, per resource, each as a
# (favourable, unfavourable) pair where the figure is uncertain, and what a
# square root costs: cycles of its unpipelined unit per 128 bits of vector
# (an FSQRT of L x 32-bit lanes costs L / 4 times that). Figures as recalled
# from the sources named, not read from them here; docs/arm.md lists them.
# A resource's bound is the instructions it takes / its rate; the estimate
# is the largest bound (everything else overlapped), a lower bound on cycles
# that is fair for comparing two forms of one kernel on one core. Not
# modelled: the latency of the sweep's chain from step to step (the root's
# and a few dependent operations' per step of 8 x lanes cells), caches and
# memory.
CORES = {
    "Neoverse V1": {
        "source": "Arm Neoverse V1 Software Optimization Guide; LLVM AArch64SchedNeoverseV1.td",
        "configs": [("NEON", 128), ("SVE_256", 256), ("SVE", 256)],
        "dispatch": (8, 5),         # macro-ops per cycle (5 from the decoders, 8 from the op cache)
        "vector_128": (4, 4),       # V0-V3, 128-bit operations
        "vector_wide": (2, 2),      # 256-bit SVE operations: two per cycle
        "permute_128": (4, 2),      # ASIMD permutes on V0-V3 or V01 only
        "permute_wide": (2, 2),
        "sqrt_per_128": (2.5, 4.5), # FSQRT .4s: two units, 5 to 9 cycles each
        "loads": (3, 3), "stores": (2, 2), "alu": (4, 4), "branches": (2, 2),
        "gather_elements": (2, 1), "scatter_elements": (1, 0.5),
    },
    "Neoverse V2": {
        "source": "Arm Neoverse V2 Software Optimization Guide; LLVM AArch64SchedNeoverseV2.td",
        "configs": [("NEON", 128), ("SVE2_128", 128), ("SVE2", 128)],
        "dispatch": (8, 6),         # 6 from the decoders, 8 from the op cache
        "vector_128": (4, 4),       # V0-V3, NEON and 128-bit SVE alike
        "vector_wide": (4, 4),
        "permute_128": (4, 2),      # permutes on V0-V3 or V01 only
        "permute_wide": (4, 2),
        "sqrt_per_128": (2.5, 4.5), # assumed as V1's: FSQRT .4s on two units
        "loads": (3, 3), "stores": (2, 2), "alu": (6, 6), "branches": (2, 2),
        "gather_elements": (2, 1), "scatter_elements": (1, 0.5),
    },
    "Neoverse N2": {
        "source": "Arm Neoverse N2 Software Optimization Guide; LLVM AArch64SchedNeoverseN2.td",
        "configs": [("NEON", 128), ("SVE2_128", 128), ("SVE2", 128)],
        "dispatch": (5, 5),
        "vector_128": (2, 2),       # V0, V1
        "vector_wide": (2, 2),      # 128-bit SVE: the same two pipes
        "permute_128": (2, 2),
        "permute_wide": (2, 2),
        "sqrt_per_128": (4.5, 9),   # FSQRT .4s on V0 only, not pipelined
        "loads": (3, 2), "stores": (2, 2), "alu": (4, 4), "branches": (2, 2),
        "gather_elements": (2, 1), "scatter_elements": (1, 0.5),
    },
    "A64FX": {
        "source": "Fujitsu A64FX Microarchitecture Manual; LLVM AArch64SchedA64FX.td",
        "configs": [("NEON", 128), ("SVE", 512)],
        "dispatch": (4, 4),
        "vector_128": (2, 2),       # FLA, FLB
        "vector_wide": (2, 2),      # 512-bit SVE on the same two pipes
        "permute_128": (2, 1),
        "permute_wide": (2, 1),
        "sqrt_per_128": (24.5, 24.5),  # FSQRT .s, 512 bits: about 98 cycles, not pipelined
        "loads": (2, 2), "stores": (1, 1), "alu": (2, 2), "branches": (1, 1),
        "gather_elements": (2, 1), "scatter_elements": (1, 1),
    },
}


def estimate(per, bits, core, which):
    """Cycles per unit on core for class counts per (per cell or pair) at vector length bits, with the
    favourable (which = 0) or unfavourable (1) figures; and the resource that bounds it."""
    c = CORES[core]
    wide = bits > 128
    lanes = lanes32(bits)
    vector_ops = per["vector"] + per["permute"] + per["sqrt_div"] + per["predicate"]
    # A gather or scatter is cracked into about one operation per element,
    # each taking a load (store) pipe besides the element rate's own limit.
    elements_in, elements_out = per["gather"] * lanes, per["scatter"] * lanes
    ops = sum(per.values()) - per["gather"] - per["scatter"] + elements_in + elements_out
    bounds = {
        "dispatch": ops / c["dispatch"][which],
        "vector": vector_ops / c["vector_wide" if wide else "vector_128"][which],
        "permute": per["permute"] / c["permute_wide" if wide else "permute_128"][which],
        "sqrt": per["sqrt_div"] * c["sqrt_per_128"][which] * bits / 128,
        "loads": (per["vector_load"] + per["scalar_load"] + elements_in) / c["loads"][which],
        "stores": (per["vector_store"] + per["scalar_store"] + elements_out) / c["stores"][which],
        "gathers": elements_in / c["gather_elements"][which],
        "scatters": elements_out / c["scatter_elements"][which],
        "scalar": per["scalar"] / c["alu"][which],
        "branches": per["branch"] / c["branches"][which],
    }
    limit = max(bounds, key=bounds.get)
    return bounds[limit], limit


def estimate_entries(rows, mca=None):
    """One record per build, core, configuration and kernel: the hand model's (favourable, unfavourable)
    cycles per unit and bounds, and llvm-mca's cycles (None without it)."""
    out = []
    for core, c in CORES.items():
        for build in dict.fromkeys(r[0] for r in rows):
            for kernel in dict.fromkeys(r[2] for r in rows):
                mine = {r[1]: r[3] for r in rows if r[0] == build and r[2] == kernel}
                for config in c["configs"]:
                    if config not in mine:
                        continue
                    low, limit_low = estimate(mine[config], config[1], core, 0)
                    high, limit_high = estimate(mine[config], config[1], core, 1)
                    found = (mca or {}).get((build, config, kernel), {})
                    cycles, resource, busy = found.get("cores", {}).get(core, (None, None, None))
                    out.append({"build": build, "core": core, "target": config[0], "bits": config[1],
                                "kernel": kernel, "hand": [low, high], "hand_bound": [limit_low, limit_high],
                                "mca": cycles, "mca_resource": resource, "mca_resource_share": busy,
                                "hot_function": found.get("function"), "hot_share": found.get("share")})
    return out


def neon_of(entries, entry):
    for e in entries:
        if (e["build"], e["core"], e["kernel"], e["target"]) == (entry["build"], entry["core"], entry["kernel"],
                                                                  "NEON"):
            return e
    return None


def render_estimates(entries, kernels, several_builds, with_mca):
    out = []
    for kernel in kernels:
        unit = "cell" if kernel == "sweep" else "pair"
        out.append(f"{'Sweep' if kernel == 'sweep' else 'Search'}: estimated cycles per {unit} "
                   + ("(hand model: favourable to unfavourable figures; llvm-mca 19's scheduling models), one core"
                      if with_mca else "(favourable to unfavourable figures), one core"))
        out.append("")
        head = (["build"] if several_builds else []) + ["core", "target", f"cycles per {unit}", "x NEON's",
                                                        "bound by"]
        if with_mca:
            head = head[:-3] + ["hand model", "x NEON's", "bound by", "llvm-mca", "x NEON's", "busiest resource"]
        out.append("| " + " | ".join(head) + " |")
        out.append("|" + "---|" * len(head))
        for e in entries:
            if e["kernel"] != kernel:
                continue
            low, high = e["hand"]
            neon = neon_of(entries, e)
            ratio = "-" if neon is None else f"{low / neon['hand'][0]:.2f} to {high / neon['hand'][1]:.2f}"
            limits = e["hand_bound"][0] if e["hand_bound"][0] == e["hand_bound"][1] else ", ".join(e["hand_bound"])
            cells = ([e["build"]] if several_builds else []) + [
                e["core"], config_name((e["target"], e["bits"])), f"{number(low)} to {number(high)}", ratio, limits]
            if with_mca:
                if e["mca"] is None:
                    cells += ["-", "-", "-"]
                else:
                    mratio = "-" if neon is None or not neon["mca"] else f"{e['mca'] / neon['mca']:.2f}"
                    cells += [number(e["mca"]), mratio, f"{e['mca_resource']} ({100 * e['mca_resource_share']:.0f} %)"]
            out.append("| " + " | ".join(cells) + " |")
        out.append("")
    return "\n".join(out)


def estimate_tables(rows, kernels, several_builds, mca=None):
    return render_estimates(estimate_entries(rows, mca), kernels, several_builds, bool(mca))


# ---------------------------------------------------------------- llvm-mca

# llvm-mca's cores (its scheduling models, LLVM 19) and the configurations
# each runs: the targets a CPU of that kind and vector length dispatches to.
MCA_CORES = {
    "Neoverse V1": ("neoverse-v1", [("NEON", 128), ("SVE_256", 256), ("SVE", 256)]),
    "Neoverse V2": ("neoverse-v2", [("NEON", 128), ("SVE2_128", 128), ("SVE2", 128)]),
    "Neoverse N2": ("neoverse-n2", [("NEON", 128), ("SVE2_128", 128), ("SVE2", 128)]),
    "A64FX": ("a64fx", [("NEON", 128), ("SVE", 512)]),
}
LLVM_MCA = "llvm-mca-19"
LLVM_OBJDUMP = "llvm-objdump-19"
# Instructions of the hot path fed to llvm-mca in all (the path repeated):
# enough for its steady state, few enough to take a fraction of a second.
MCA_INSTRUCTIONS = 40000


def address_counts(blocks):
    """{address: executions} of every instruction in the blocks."""
    out = {}
    for count, words, address in blocks:
        for i in range(len(words)):
            out[address + 4 * i] = out.get(address + 4 * i, 0) + count
    return out


def hot_function(per_address, symbols):
    """(start, end, name) of the function executing the most instructions per unit."""
    by_function = {}
    starts = [a for a, _, _ in symbols]
    for address, v in per_address.items():
        k = bisect.bisect_right(starts, address) - 1
        if k >= 0 and address < symbols[k][1]:
            by_function[k] = by_function.get(k, 0) + v
    if not by_function:
        raise ToolError("no executed instruction lies in a function of the driver")
    return symbols[max(by_function, key=by_function.get)]


LLVM_LINE = re.compile(r"^\s*([0-9a-f]+):\s+(\S.*)$")
BRANCH_TARGET = re.compile(r"(0x[0-9a-f]+|\b[0-9a-f]+)\s+<[^>]*>")


def function_listing(llvm_objdump, program, start, end, base):
    """{address relative to base: instruction text} of [start, end), as llvm-objdump prints it, with
    every address operand (branches, literals) pointing at one label, which llvm-mca does not follow."""
    status, listing, err = wb_tools.run_captured(
        [llvm_objdump, "-d", "--no-show-raw-insn", "--mattr=+sve2", f"--start-address={start + base:#x}",
         f"--stop-address={end + base:#x}", program])
    if status != 0:
        raise ToolError(f"{llvm_objdump} failed: {err.strip()[-200:]}")
    out = {}
    for line in listing.splitlines():
        m = LLVM_LINE.match(line)
        if m and not m.group(2).endswith(">:"):
            text = m.group(2).split("//")[0].strip()
            text = BRANCH_TARGET.sub("hot", text)
            out[int(m.group(1), 16) - base] = text.replace("\t", " ")
    return out


def hot_path(per_address, function, listing):
    """The function's executed path of one call (or of the few calls whose counts are whole), as
    llvm-mca input lines: each run of consecutive instructions that execute equally often per call (a
    loop's body, or straight code) repeated that many times, instructions that do not run left out.
    Per call: the counts over the entry's. (path, calls per unit it stands for)."""
    start, end, _ = function
    calls = per_address.get(start, 0)
    if calls <= 0:
        raise ToolError(f"{function[2]}: its entry does not execute")
    addresses = sorted(a for a in listing if start <= a < end)
    # Where calls alternate between paths (a branch taken in 3 calls of 4), the path of the few calls
    # that make every count whole.
    for period in range(1, 9):
        if all(abs(x - round(x)) < 0.05 for x in (per_address.get(a, 0) * period / calls for a in addresses)):
            break
    calls /= period
    path, run, times = [], [], 0
    for address in addresses:
        r = round(per_address.get(address, 0) / calls)
        if r != times and run:
            path += run * times
            run = []
        times = r
        run.append(listing[address])
    path += run * times
    if not path:
        raise ToolError(f"{function[2]}: no instruction on its path")
    return path, calls


MCA_TOTAL = re.compile(r"^Total Cycles:\s+(\d+)", re.M)
MCA_RESOURCE = re.compile(r"^\[(\d+(?:\.\d+)?)\]\s+-\s+(\S+)", re.M)


def run_mca(llvm_mca, cpu, path):
    """(cycles per pass over the path, the resource under the most pressure per pass and its cycles)
    by llvm-mca on cpu."""
    iterations = max(2, MCA_INSTRUCTIONS // len(path))
    with tempfile.NamedTemporaryFile("w", suffix=".s") as f:
        f.write("hot:\n" + "\n".join(path) + "\n")
        f.flush()
        status, out, err = wb_tools.run_captured(
            [llvm_mca, "-mtriple=aarch64", f"-mcpu={cpu}", f"-iterations={iterations}", "-resource-pressure=true",
             "-instruction-info=false", f.name])
    if status != 0:
        raise ToolError(f"{llvm_mca} -mcpu={cpu} failed: {err.strip()[-300:]}")
    total = MCA_TOTAL.search(out)
    if not total:
        raise ToolError(f"{llvm_mca} printed no total cycles")
    names = MCA_RESOURCE.findall(out)
    pressure = out.split("Resource pressure per iteration:", 1)
    busiest = (None, 0.0)
    if len(pressure) == 2 and names:
        lines = pressure[1].strip().splitlines()
        values = [float(v) if v != "-" else 0.0 for v in lines[1].split()]
        if len(values) == len(names):
            k = max(range(len(values)), key=values.__getitem__)
            busiest = (names[k][1], values[k])
    return int(total.group(1)) / iterations, busiest


def mca_estimates(llvm_mca, unit_totals, path, config):
    """{core: (cycles per unit, busiest resource, its share of the cycles)} for one configuration: the
    path's cycles per instruction from llvm-mca, times the instructions per unit the counter counted
    (the rest of the unit's code, outside the hot function, taken at the same rate)."""
    out = {}
    for core, (cpu, configs) in MCA_CORES.items():
        if config not in configs:
            continue
        cycles, (resource, busy) = run_mca(llvm_mca, cpu, path)
        out[core] = (cycles / len(path) * unit_totals, resource, busy / cycles if cycles else 0.0)
    return out


def executable_base(nm, program):
    """The address of the program's first byte (__executable_start), to which the counts are relative."""
    status, listing, err = wb_tools.run_captured([nm, "--defined-only", program])
    if status != 0:
        raise ToolError(f"{nm} {program} failed: {err.strip()[-200:]}")
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] == "__executable_start":
            return int(fields[0], 16)
    return 0


def mca_for_rows(args, nm, drivers, jobs, results, rows):
    """{(build, config, kernel): {"function", "share", "cores": {core: (cycles per unit, resource, share)}}}
    for every counted configuration that some llvm-mca core runs."""
    wanted = {config for _, configs in MCA_CORES.values() for config in configs}
    symbols = {label: read_symbols(nm, driver) for label, driver in drivers.items()}
    bases = {label: executable_base(nm, driver) for label, driver in drivers.items()}
    units = {(r[0], r[1], r[2]): sum(r[3].values()) for r in rows}
    paths = {}
    for label, config, kernel, base, runs in jobs:
        if config not in wanted:
            continue
        counts = [address_counts(results[(label, config, call)]) for call in runs]
        keys = sorted({a for c in counts for a in c})
        per_address, _ = interior(kernel, counts, base, keys)
        function = hot_function(per_address, symbols[label])
        listing = function_listing(args.llvm_objdump, drivers[label], function[0], function[1], bases[label])
        path, calls = hot_path(per_address, function, listing)
        inside = sum(v for a, v in per_address.items() if function[0] <= a < function[1])
        # The path rebuilt from rounded counts per call must be the function's executed instructions.
        if abs(len(path) * calls - inside) > 0.02 * inside:
            raise ToolError(f"{config_name(config)} {kernel}: the path through {function[2]} has {len(path)} "
                            f"instructions a call, the counts {inside / calls:.1f}")
        paths[(label, config, kernel)] = (function[2], inside / units[(label, config, kernel)], path)
    out = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {key: pool.submit(mca_estimates, args.llvm_mca, units[key], path, key[1])
                   for key, (_, _, path) in paths.items()}
        for key, future in futures.items():
            name, share, _ = paths[key]
            out[key] = {"function": name, "share": share, "cores": future.result()}
    return out


# The SVE target a CPU of each vector length dispatches to (Highway's best
# there), and how far below NEON's estimate it must come to count as faster:
# more than the models' precision, a few per cent.
DISPATCHED = {128: "SVE2_128", 256: "SVE_256", 512: "SVE"}
FASTER = 0.95


def rule_verdicts(entries):
    """Per vector length and kernel: the cores estimated, each model's choice (SVE where the dispatched SVE
    target is faster than NEON on every core of that length) and the ratios it rests on."""
    out = []
    for bits, target in DISPATCHED.items():
        for kernel in dict.fromkeys(e["kernel"] for e in entries):
            mine = [e for e in entries if e["kernel"] == kernel and e["target"] == target and e["bits"] == bits]
            if not mine:
                continue
            hand, mca = [], []
            for e in mine:
                neon = neon_of(entries, e)
                if neon is None:
                    continue
                hand.append(max(e["hand"][0] / neon["hand"][0], e["hand"][1] / neon["hand"][1]))
                if e["mca"] is not None and neon["mca"]:
                    mca.append(e["mca"] / neon["mca"])
            if not hand:
                continue
            out.append({"bits": bits, "kernel": kernel, "target": target, "cores": [e["core"] for e in mine],
                        "hand_ratios": hand, "hand": "SVE" if max(hand) < FASTER else "NEON",
                        "mca_ratios": mca or None,
                        "mca": None if len(mca) != len(hand) else "SVE" if max(mca) < FASTER else "NEON"})
    return out


# ---------------------------------------------------------------- results file

RESULTS_VERSION = 1


def results_doc(rows, mca, kernels):
    """The counts (and, with mca not None, the estimates and the rule's verdicts) as one JSON document."""
    counts = [{"build": label, "target": config[0], "bits": config[1], "kernel": kernel,
               "unit": "cell" if kernel == "sweep" else "pair", "per_unit": {c: round(per[c], 6) for c in CLASSES},
               "total": round(sum(per.values()), 6), "pass_per_cell": None if whole is None else round(whole, 6)}
              for label, config, kernel, per, whole in rows]
    doc = {"version": RESULTS_VERSION, "tool": "scripts/instruction_count.py", "kernels": list(kernels),
           "counts": counts, "estimates": None, "rule_verdicts": None}
    if mca is not None:
        entries = estimate_entries(rows, mca)
        doc["estimates"] = entries
        doc["rule_verdicts"] = rule_verdicts(entries)
    return doc


def read_results(path):
    doc = wb_tools.read_json(path)
    if not isinstance(doc, dict) or doc.get("version") != RESULTS_VERSION or not isinstance(doc.get("counts"), list):
        raise ToolError(f"{path}: not a results file of {PROG} (version {RESULTS_VERSION})")
    return doc


def rows_of(doc):
    """The counts back as rows (build, config, kernel, per-class, whole)."""
    return [(r["build"], (r["target"], r["bits"]), r["kernel"], dict(r["per_unit"]), r["pass_per_cell"])
            for r in doc["counts"]]


def several_builds(doc):
    return len({r["build"] for r in doc["counts"]}) > 1


def verdict_table(doc):
    out = ["| SVE vector length | cores | kernel | SVE target | hand model: x NEON's | its choice | "
           "llvm-mca: x NEON's | its choice |", "|---|---|---|---|---|---|---|---|"]
    for v in doc["rule_verdicts"] or []:
        mca = ", ".join(f"{r:.2f}" for r in v["mca_ratios"]) if v["mca_ratios"] else "-"
        out.append(f"| {v['bits']} bits | {', '.join(v['cores'])} | {v['kernel']} | {v['target']} | "
                   f"{', '.join(f'{r:.2f}' for r in v['hand_ratios'])} | {v['hand']} | {mca} | {v['mca'] or '-'} |")
    return "\n".join(out) + "\n"


def doc_tables(doc):
    """{table name: markdown} of a results document: what --write-docs puts between the markers."""
    kernels = doc["kernels"]
    rows = rows_of(doc)
    out = {}
    for kernel in kernels:
        out[f"arm_counts_{kernel}"] = tables(rows, [kernel], several_builds(doc))
        if doc["estimates"] is not None:
            with_mca = any(e["mca"] is not None for e in doc["estimates"])
            out[f"arm_estimates_{kernel}"] = render_estimates(doc["estimates"], [kernel], several_builds(doc),
                                                              with_mca)
    if doc["rule_verdicts"] is not None:
        out["arm_rule_estimates"] = verdict_table(doc)
    return out


def marked_table(name, path):
    """The markdown of table `name` made from the results file at path: for a generic tool that fills
    markers (its table kinds arm_counts_sweep, ..., mapped to this)."""
    tables_by_name = doc_tables(read_results(path))
    if name not in tables_by_name:
        raise ToolError(f"{path} gives no table {name!r} (it gives {', '.join(sorted(tables_by_name))})")
    return tables_by_name[name]


def results_text(doc):
    rows = rows_of(doc)
    text = tables(rows, doc["kernels"], several_builds(doc))
    if doc["estimates"] is not None:
        with_mca = any(e["mca"] is not None for e in doc["estimates"])
        text += "\n" + render_estimates(doc["estimates"], doc["kernels"], several_builds(doc), with_mca)
        text += "\n" + verdict_table(doc)
    return text


MARKER = re.compile(r"^<!-- wb:table (\S+) source=(\S+) -->\n(.*?)^<!-- wb:end -->\n", re.M | re.S)


def replace_tables(text, tables_by_name, source):
    """text with each marked table whose name tables_by_name has replaced; ToolError where a marker names
    another source or a table this source does not have. (text, names replaced)."""
    done = []

    def one(m):
        name, marked = m.group(1), m.group(2)
        if marked != source:
            return m.group(0)
        if name not in tables_by_name:
            raise ToolError(f"a marker names table {name!r}, which {source} does not give "
                            f"(it gives {', '.join(sorted(tables_by_name))})")
        done.append(name)
        body = tables_by_name[name].strip("\n") + "\n"
        return f"<!-- wb:table {name} source={marked} -->\n{body}<!-- wb:end -->\n"

    return MARKER.sub(one, text), done


def write_docs(path, doc, source):
    """Rewrites the tables of path marked with this results file (its path relative to the repository, as
    the marker writes it)."""
    with open(path) as f:
        text = f.read()
    marked = os.path.relpath(os.path.abspath(source), os.path.dirname(SCRIPTS))
    new, done = replace_tables(text, doc_tables(doc), marked)
    if not done:
        raise ToolError(f"{path} has no '<!-- wb:table NAME source={marked} -->' marker")
    if new != text:
        with open(path, "w") as f:
            f.write(new)
    print(f"{PROG}: {path}: {len(done)} tables from {marked}", file=sys.stderr)


# ---------------------------------------------------------------- tables

def parse_configs(ap, text):
    configs = []
    for item in (s.strip() for s in text.split(",")):
        if not item:
            continue
        target, _, bits_text = item.partition("@")
        target = target.upper()
        if target in FIXED_BITS:
            bits = FIXED_BITS[target]
            if bits_text and bits_text != str(bits):
                ap.error(f"{target} has a fixed length of {bits} bits: {item!r}")
        elif target in SCALABLE:
            if not bits_text.isdigit() or int(bits_text) not in range(128, 2049, 128):
                ap.error(f"a scalable target needs @BITS, a multiple of 128 from 128 to 2048: {item!r}")
            bits = int(bits_text)
        else:
            ap.error(f"unknown target {target!r} (known: {', '.join(list(FIXED_BITS) + list(SCALABLE))})")
        configs.append((target, bits))
    if not configs:
        ap.error("--configs names no configuration")
    return configs


def config_name(config):
    target, bits = config
    return target if target in FIXED_BITS else f"{target} at {bits}"


def number(v):
    if v == 0:
        return "0"
    if abs(v) >= 10:
        return f"{v:.1f}"
    if abs(v) >= 0.1:
        return f"{v:.2f}"
    return f"{v:.3f}"


def default_objdump(directory):
    """The build's own objdump (CMake's CMAKE_OBJDUMP), else the cross binutils' one."""
    try:
        with open(os.path.join(directory, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_OBJDUMP:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "aarch64-linux-gnu-objdump"


def tables(rows, kernels, several_builds):
    """Markdown tables, one per kernel: rows are (build, config, kernel, per-class, whole)."""
    out = []
    for kernel in kernels:
        unit = "cell (interior)" if kernel == "sweep" else "pair"
        shown = [c for c in CLASSES if c != "unknown" or any(r[3]["unknown"] for r in rows if r[2] == kernel)]
        lanes = "lanes (32-bit)" if kernel == "sweep" else "lanes (64-bit)"
        head = (["build"] if several_builds else []) + ["target", lanes, f"per {unit}"]
        head += [HEADINGS[c] for c in shown]
        head += ["pass, per cell"] if kernel == "sweep" else [f"per text byte of {SEARCH_UNROLL} x lanes"]
        out.append(f"{'Sweep' if kernel == 'sweep' else 'Search'}: dynamic instructions per {unit}, one thread")
        out.append("")
        out.append("| " + " | ".join(head) + " |")
        out.append("|" + "---|" * len(head))
        for build, config, k, per, whole in rows:
            if k != kernel:
                continue
            total = sum(per.values())
            lane_count = lanes32(config[1]) if kernel == "sweep" else config[1] // 64
            cells = ([build] if several_builds else []) + [config_name(config), str(lane_count), number(total)]
            cells += [number(per[c]) for c in shown]
            if kernel == "sweep":
                cells.append(number(whole))
            else:
                cells.append(number(total * SEARCH_UNROLL * config[1] / 64 / SEARCH_LENGTH))
            out.append("| " + " | ".join(cells) + " |")
        out.append("")
    return "\n".join(out)


def run(argv=None):
    ap = wb_tools.parser(PROG, __doc__.strip(), "  instruction_count.py --build build/aarch64 --estimate\n"
                                                "  instruction_count.py --configs NEON,SVE2@256 --kernels sweep "
                                                "--functions 5 --csv counts.csv")
    wb_tools.add_build_option(ap, "an aarch64 cross build tree with tests/instruction_count_driver, repeatable "
                                  "(default: build/aarch64)")
    ap.add_argument("--configs", default=DEFAULT_CONFIGS, metavar="TARGET[@BITS],...",
                    help=f"targets and vector lengths (default: {DEFAULT_CONFIGS})")
    ap.add_argument("--kernels", default="sweep,search", metavar="K[,K]",
                    help="sweep, search or both (default: %(default)s)")
    ap.add_argument("--csv", metavar="FILE", help="also write the counts as CSV to FILE")
    ap.add_argument("--estimate", action="store_true",
                    help="also estimate cycles per cell (pair) on Neoverse V1, V2, N2 and A64FX, by the hand model and by "
                         "llvm-mca")
    ap.add_argument("--llvm-mca", default=LLVM_MCA,
                    help="llvm-mca for --estimate's second model (default: %(default)s; left out with a warning "
                         "where missing)")
    ap.add_argument("--llvm-objdump", default=LLVM_OBJDUMP,
                    help="llvm-objdump that prints the hot code for llvm-mca (default: %(default)s)")
    ap.add_argument("--results", metavar="FILE",
                    help="also write the counts and estimates as JSON to FILE (what --write-docs reads)")
    ap.add_argument("--from-results", metavar="FILE",
                    help="run nothing: print the tables of a results file written by --results")
    ap.add_argument("--write-docs", metavar="MARKDOWN",
                    help="rewrite the tables between MARKDOWN's '<!-- wb:table NAME source=... -->' and "
                         "'<!-- wb:end -->' markers from the results (--results or --from-results)")
    ap.add_argument("--qemu", default="qemu-aarch64", help="the user-mode emulator (default: %(default)s)")
    ap.add_argument("--objdump", help="aarch64 objdump (default: the build's CMAKE_OBJDUMP, else "
                                      "aarch64-linux-gnu-objdump)")
    ap.add_argument("--functions", type=int, default=0, metavar="N",
                    help="also list, per configuration and kernel, the N functions that execute the most "
                         "instructions per cell (pair)")
    ap.add_argument("--nm", help="aarch64 nm for --functions (default: beside the objdump)")
    ap.add_argument("--cc", default=os.environ.get("CC", "cc"),
                    help="host C compiler for the plugin (default: $CC or cc)")
    ap.add_argument("--jobs", type=int, default=wb_tools.usable_cores(),
                    help="emulator runs at once (default: the CPUs this process may use)")
    ap.add_argument("--sweep-base", type=int, metavar="M",
                    help="the sweep's tables are M, 2M and 3M cells wide (default: the smallest multiple of "
                         "the strip height from 192 and two strips); a multiple of every configuration's "
                         "strip height")
    ap.add_argument("--search-base", type=int, default=SEARCH_BASE, metavar="M",
                    help="the search's sets have M, 2M and 3M strings (default: %(default)s), a multiple of "
                         "every configuration's group of lanes")
    args = ap.parse_args(argv)
    configs = parse_configs(ap, args.configs)
    kernels = [k.strip() for k in args.kernels.split(",") if k.strip()]
    if not kernels or any(k not in KERNELS for k in kernels):
        ap.error(f"--kernels takes sweep, search or both: {args.kernels!r}")
    if args.jobs < 1:
        ap.error("--jobs must be 1 or more")
    if args.functions < 0:
        ap.error("--functions takes a count of 0 or more")
    for target, bits in configs:
        height = STRIP_VECTORS * lanes32(bits)
        if args.sweep_base is not None and (args.sweep_base < 2 * height or args.sweep_base % height):
            ap.error(f"--sweep-base {args.sweep_base} is not two or more of {config_name((target, bits))}'s "
                     f"strips, {height} rows each")
        group = SEARCH_UNROLL * bits // 64
        if args.search_base < group or args.search_base % group:
            ap.error(f"--search-base {args.search_base} is not a multiple of {config_name((target, bits))}'s "
                     f"group of {group} patterns")
    try:
        builds = [wb_tools.parse_build(b) for b in args.build] or [("aarch64", "build/aarch64")]
        wb_tools.distinct_labels([label for label, _ in builds])
    except ToolError as e:
        ap.error(str(e))
    if args.from_results:
        if args.results:
            ap.error("--from-results and --results: the results are read, not written")
        results = read_results(args.from_results)
        print(results_text(results))
        if args.write_docs:
            write_docs(args.write_docs, results, args.from_results)
        return wb_tools.EXIT_OK
    if args.write_docs and not args.results:
        ap.error("--write-docs needs the results it writes from: --results FILE or --from-results FILE")

    if shutil.which(args.qemu) is None:
        raise ToolError(f"no {args.qemu}: install qemu-user (bash scripts/setup.sh --aarch64)")
    drivers = {}
    for label, directory in builds:
        driver = os.path.join(directory, DRIVER)
        if not os.access(driver, os.X_OK):
            raise ToolError(f"{driver} not found: build it with cmake --preset aarch64 && "
                            f"cmake --build --preset aarch64 --target instruction_count_driver")
        drivers[label] = driver
    objdump = args.objdump or default_objdump(builds[0][1])
    if shutil.which(objdump) is None:
        raise ToolError(f"no {objdump}: install binutils-aarch64-linux-gnu")

    with tempfile.TemporaryDirectory(prefix="instruction_count.") as work:
        plugin = build_plugin(args.cc, work)
        jobs = []
        for label, _ in builds:
            for config in configs:
                for kernel in kernels:
                    base = (args.sweep_base or sweep_base(config[1])) if kernel == "sweep" else args.search_base
                    jobs.append((label, config, kernel, base, runs_of(config, kernel, base)))
        print(f"{PROG}: {sum(len(j[4]) for j in jobs)} runs under {args.qemu}", file=sys.stderr, flush=True)
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = {}
            for job in jobs:
                label, config = job[0], job[1]
                run_dir = os.path.join(work, label)
                os.makedirs(run_dir, exist_ok=True)
                for call in job[4]:
                    futures[(label, config, call)] = pool.submit(count_run, args.qemu, plugin, drivers[label],
                                                                 config, list(call), run_dir)
            try:
                results = {key: f.result() for key, f in futures.items()}
            except BaseException:
                for f in futures.values():
                    f.cancel()
                raise
        words = {w for blocks in results.values() for _, ws, _ in blocks for w in ws}
        decoded = disassemble(words, objdump)
    rows = []
    for label, config, kernel, base, runs in jobs:
        totals = [class_totals(results[(label, config, call)], decoded) for call in runs]
        per, whole = interior(kernel, totals, base)
        rows.append((label, config, kernel, per, whole))
        if per["unknown"]:
            wb_tools.warn(PROG, f"{config_name(config)} {kernel}: {number(per['unknown'])} per unit not decoded "
                                "by objdump")
    print(tables(rows, kernels, len(builds) > 1))
    if args.functions:
        nm = args.nm or re.sub(r"objdump$", "nm", objdump)
        for label, config, kernel, base, runs in jobs:
            symbols = read_symbols(nm, drivers[label])
            totals = [function_totals(results[(label, config, call)], symbols) for call in runs]
            names = sorted({n for t in totals for n in t})
            per, _ = interior(kernel, totals, base, names)
            unit = "cell" if kernel == "sweep" else "pair"
            title = f"{label}: " if len(builds) > 1 else ""
            print(f"{title}{config_name(config)}, {kernel}: instructions per {unit} by function")
            shown = [n for n in sorted(per, key=lambda n: -abs(per[n])) if abs(per[n]) >= 0.0005]
            for name in shown[:args.functions]:
                print(f"  {number(per[name]):>8}  {name or '?'}")
            print()
    mca = {}
    if args.estimate:
        if shutil.which(args.llvm_mca) is None or shutil.which(args.llvm_objdump) is None:
            wb_tools.warn(PROG, f"no {args.llvm_mca} or {args.llvm_objdump} (LLVM 19: bash scripts/setup.sh "
                                "--aarch64): the hand model's estimates only")
        else:
            nm = args.nm or re.sub(r"objdump$", "nm", objdump)
            mca = mca_for_rows(args, nm, drivers, jobs, results, rows)
        print(estimate_tables(rows, kernels, len(builds) > 1, mca))
    if args.results:
        doc = results_doc(rows, mca if args.estimate else None, kernels)
        with open(args.results, "w") as f:
            json.dump(doc, f, indent=1, sort_keys=True)
            f.write("\n")
        if args.write_docs:
            write_docs(args.write_docs, doc, args.results)
    if args.csv:
        with open(args.csv, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["build", "target", "bits", "lanes", "kernel", "unit", "total"] + list(CLASSES) + ["pass_per_cell"])
            for label, config, kernel, per, whole in rows:
                w.writerow([label, config[0], config[1], lanes32(config[1]), kernel,
                            "cell" if kernel == "sweep" else "pair", f"{sum(per.values()):.4f}"]
                           + [f"{per[c]:.4f}" for c in CLASSES] + ["" if whole is None else f"{whole:.4f}"])
    return wb_tools.EXIT_OK


def main(argv=None):
    """The tool with its error path: the exit status, errors as one line on standard error."""
    return wb_tools.run_main(PROG, run, argv)


if __name__ == "__main__":
    sys.exit(main())
