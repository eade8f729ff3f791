"""A results folder read back as the report's figures: tables of numbers
with the commands that measured them, and the plots drawn from them. The
page and its Markdown twin, and the comparison of two folders, are all made
from these, so a folder's page can be made again from its raw files."""

import csv
import glob
import json
import os
import re
import statistics
from dataclasses import dataclass, field

UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


class FolderError(Exception):
    pass


@dataclass
class column:
    name: str
    kind: str = "text"  # text, int, ms, x (a ratio), share, rate (per second), bytes_rate
    compare: bool = False  # shown with its ratio when two folders are compared


@dataclass
class table:
    id: str
    title: str
    columns: list
    rows: list
    keys: int  # the first this many cells name a row
    note: str = ""


@dataclass
class plot:
    id: str
    title: str
    xlabel: str
    ylabel: str
    series: list  # [(label, [(x, y), ...])]
    xlog: int = 2  # log base of the x axis (0: linear)
    ylog: int = 0
    ideal: bool = False  # y = x, the perfect speedup


@dataclass
class section:
    id: str
    title: str
    intro: str = ""
    tables: list = field(default_factory=list)
    plots: list = field(default_factory=list)
    commands: list = field(default_factory=list)  # (what, command)
    missing: str = ""  # why it has no figures


# ---------------------------------------------------------------- reading the folder

def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as e:
        raise FolderError(f"cannot read {path}: {e.strerror}") from None
    except ValueError as e:
        raise FolderError(f"{path} is not JSON: {e}") from None


def read_csv(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def read_bench_json(path):
    """The benchmark's JSON document; a file cut short by a stopped run is
    closed after its last complete record. None where nothing is usable."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None
    try:
        return json.loads(text)
    except ValueError:
        pass
    end = text.rfind("\n    }")
    if end < 0 or '"benchmarks"' not in text[:end]:
        return None
    try:
        return json.loads(text[:end + 6] + "\n  ]\n}\n")
    except ValueError:
        return None


def bench_runs(doc):
    """{name without its time suffix: record with 'ms'}; repeated runs by their median."""
    runs, medians = {}, {}
    for b in doc.get("benchmarks", []):
        if b.get("error_occurred") or "real_time" not in b:
            continue
        name = re.sub(r"/(real|manual)_time$", "", b.get("run_name", b.get("name", "")))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b
        else:
            runs.setdefault(name, []).append(b)
    out = {}
    for name in list(runs) + [n for n in medians if n not in runs]:
        if name in medians:
            record = dict(medians[name])
        else:
            record = dict(runs[name][0])
            for key, value in runs[name][0].items():
                if isinstance(value, (int, float)) and not isinstance(value, bool):
                    record[key] = statistics.median(r[key] for r in runs[name] if isinstance(r.get(key), (int, float)))
        record["ms"] = record["real_time"] * UNIT_MS[record.get("time_unit", "ns")]
        out[name] = record
    return out


@dataclass
class folder:
    path: str
    machine: dict
    run: dict
    bench: dict  # (build, part) -> runs
    programs: list
    mpi: list
    errors: list = field(default_factory=list)  # (build, part, benchmark, message)


def load(path):
    if not os.path.isdir(path):
        raise FolderError(f"{path}: no such results folder")
    for needed in ("machine.json", "run.json"):
        if not os.path.exists(os.path.join(path, needed)):
            raise FolderError(f"{path} is not a results folder of wb report (no {needed})")
    bench, errors = {}, []
    for p in sorted(glob.glob(os.path.join(path, "bench_*.json"))):
        doc = read_bench_json(p) or {}
        info = doc.get("wb_report", {})
        if "build" in info and "part" in info:
            bench[(info["build"], info["part"])] = bench_runs(doc)
            errors += [(info["build"], info["part"], b.get("name", ""), b.get("error_message", ""))
                       for b in doc.get("benchmarks", []) if b.get("error_occurred")]
    return folder(path, read_json(os.path.join(path, "machine.json")), read_json(os.path.join(path, "run.json")),
                  bench, read_csv(os.path.join(path, "programs.csv")), read_csv(os.path.join(path, "mpi.csv")), errors)


# ---------------------------------------------------------------- helpers

def builds_of(f):
    return list(f.run.get("builds", {}))


def step_of(f, name):
    return next((s for s in f.run.get("steps", []) if s["name"] == name), None)


def commands_of(f, names):
    out = []
    for name in names:
        s = step_of(f, name)
        if s:
            out += [(f"{s['title']}: {c['part']}", c["command"]) for c in s.get("commands", [])]
    return out


def why_missing(f, names):
    reasons = []
    for name in names:
        s = step_of(f, name)
        if s is None:
            reasons.append(f"{name}: not planned on this machine")
        elif s["status"] != "done":
            reasons.append(f"{s['title']}: {s['status']}" + (f" ({s['reason']})" if s.get("reason") else ""))
    return "; ".join(reasons)


def threads_of(name):
    m = re.search(r"/threads:(\d+)$", name)
    return int(m.group(1)) if m else None


def human_bytes(n):
    if n is None:
        return "unknown"
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size:
            return f"{n / size:.3g} {unit}"
    return f"{n} B"


# ---------------------------------------------------------------- the sections

def machine_section(f):
    m, r = f.machine, f.run
    caches = ", ".join(f"L{c.get('level')} {str(c.get('type', '')).lower()} {human_bytes(c.get('size_bytes'))}"
                       f" (shared by {c.get('shared_cpus')} CPUs)" for c in m.get("caches", []))
    load = m.get("load") or {}
    rows = [
        ["CPU", m.get("cpu_model")], ["ISA", m.get("isa")],
        ["SIMD target", f"{m.get('simd_target')} (sweep {m.get('simd_target_sweep')}, search {m.get('simd_target_search')})"],
        ["cores used", m.get("cores")], ["caches (CPU 0)", caches or "unknown"],
        ["memory", human_bytes(m.get("memory_bytes"))], ["kernel", m.get("kernel")],
    ]
    for label, info in (m.get("builds") or {}).items():
        rows.append([f"build {label}", f"{info.get('compiler')}; OpenMP: {info.get('openmp_runtime')}"])
    rows += [
        ["MPI", m.get("mpi_library") or "none (no mpirun)"], ["commit", m.get("commit")], ["date (UTC)", m.get("date")],
        ["load", f"load average {load.get('loadavg_start')} at the start, {load.get('loadavg_end')} at the end; "
                 f"other processes took {fmt_share(load.get('busy_fraction_other'))} of the CPUs' time"],
        ["command", r.get("command")],
        ["time", f"{r.get('wall_s', 0):.0f} s of a budget of {r.get('budget_s', 0):.0f} s ({r.get('status')})"],
    ]
    t = table("machine", "The machine and its software", [column("what"), column("value")],
              [[k, "" if v is None else str(v)] for k, v in rows], 1)
    steps = table("steps", "What ran",
                  [column("step"), column("status"), column("seconds", "int"), column("others' CPU share", "share"),
                   column("note")],
                  [[s["title"], s["status"], s.get("seconds"), s.get("busy_fraction_other"), s.get("reason", "")]
                   for s in r.get("steps", [])], 1,
                  "Others' CPU share: the CPU time other processes took on the cores used during the step.")
    tables = [t, steps]
    if f.errors:
        tables.append(table("errors", "Benchmarks that stopped with an error",
                            [column("build"), column("run"), column("benchmark"), column("error")],
                            [list(e) for e in f.errors], 3, "Their figures are missing from the tables below."))
    return section("machine", "The machine", "", tables)


def roofs_section(f):
    rows, series = [], []
    for b in builds_of(f):
        runs = f.bench.get((b, "kernels"), {})
        pts = []
        for name, rec in sorted(runs.items(), key=lambda kv: threads_of(kv[0]) or 0):
            if name.startswith("roof_compute/"):
                t = threads_of(name)
                mem = {n: runs.get(f"roof_memory/n:{n}/threads:{t}", {}).get("bytes_per_second") for n in (3000, 12000)}
                rows.append([b, t, rec.get("items_per_second"), mem[3000], mem[12000]])
                pts.append((t, rec.get("items_per_second", 0) / 1e9))
        if pts:
            series.append((f"compute roof, {b}", pts))
    s = section("roofs", "The roofs",
                "The compute roof: the vector cell rule on sums held in each thread's level-1 cache, no table; "
                "the memory roof: one read and one write of every cell of an n × n table of 32-bit cells.")
    s.commands = commands_of(f, [f"kernels_{b}" for b in builds_of(f)])
    if rows:
        s.tables.append(table("roofs", "Roofs by thread count",
                              [column("build"), column("threads", "int"), column("compute roof", "rate", True),
                               column("memory roof, n = 3000", "bytes_rate", True),
                               column("memory roof, n = 12,000", "bytes_rate", True)], rows, 2,
                              "Compute roof in cells per second; memory roofs in bytes per second."))
        s.plots.append(plot("roofs", "Compute roof", "threads", "Gcells/s", series))
    else:
        s.missing = why_missing(f, [f"kernels_{b}" for b in builds_of(f)])
    return s


def scaling_rows(times, extra=lambda t: []):
    """times: {threads: ms} -> rows of threads, ms, speedup, efficiency (over the smallest count)."""
    if not times:
        return []
    base_t = min(times)
    base = times[base_t]
    return [[t, ms, base / ms if ms else None, (base / ms) * base_t / t if ms else None] + extra(t)
            for t, ms in sorted(times.items())]


KERNELS = (("refl_bit_parallel", "refl_bit_parallel/strings:1000", "refl_sequential/strings:1000", "pair search, 1,000 strings"),
           ("reff_advanced", "reff_advanced/n:3000/after:20", "reff_sequential/n:3000/after:20", "grid sweep, n = 3000, 10 passes"))


def kernels_section(f):
    rows, series = [], []
    for kernel, base, serial, workload in KERNELS:
        for b in builds_of(f):
            runs = f.bench.get((b, "kernels"), {})
            cores = f.run.get("cores", 1)
            times = {threads_of(n): r["ms"] for n, r in runs.items()
                     if n.startswith(base + "/threads:") and threads_of(n) <= cores}
            serial_ms = runs.get(serial, {}).get("ms")

            def extra(t, runs=runs, serial_ms=serial_ms):
                rec = runs.get(f"{base}/threads:{t}", {})
                return [serial_ms / rec["ms"] if serial_ms and rec.get("ms") else None, rec.get("compute_roof_share")]
            for row in scaling_rows(times, extra):
                rows.append([kernel, b] + row)
            if times:
                series.append((f"{kernel}, {b}", [(r[0], r[2]) for r in scaling_rows(times)]))
    s = section("kernels", "The fast kernels, one thread to all cores",
                "`refl_bit_parallel` (pair search, 1,000 strings, one search per iteration) and `reff_advanced` "
                "(grid sweep, n = 3000, ten passes per iteration), each checked against its serial reference "
                "before it is timed.")
    s.commands = commands_of(f, [f"kernels_{b}" for b in builds_of(f)])
    if rows:
        s.tables.append(table("kernels", "Fast kernels",
                              [column("kernel"), column("build"), column("threads", "int"), column("ms", "ms", True),
                               column("speedup", "x", True), column("efficiency", "share"),
                               column("× serial reference", "x", True), column("share of compute roof", "share", True)],
                              rows, 3, "Speedup over the kernel's own one-thread time; × serial reference: the "
                                       "serial search's or sweep's time over the kernel's."))
        s.plots.append(plot("kernels", "Fast kernels: speedup", "threads", "speedup over one thread", series,
                            ideal=True))
    else:
        s.missing = why_missing(f, [f"kernels_{b}" for b in builds_of(f)])
    return s


def compute_roof(f, b, threads):
    runs = f.bench.get((b, "kernels"), {})
    return runs.get(f"roof_compute/threads:{threads}", {}).get("items_per_second")


def programs_section(f):
    rows, series, timeouts = [], [], []
    sizes = f.run.get("program_sizes", {})
    for program in ("levenshtein", "filter"):
        for b in builds_of(f):
            mine = [r for r in f.programs if r["program"] == program and r["build"] == b]
            times, busy = {}, {}
            for r in mine:
                if r["result"] == "timeout":
                    timeouts.append(f"{program} ({b}) at {r['threads']} threads")
                    continue
                t = int(r["threads"])
                times.setdefault(t, []).append(float(r["ms"]))
                busy[t] = busy.get(t, False) or r["busy"] == "1"
            medians = {t: statistics.median(v) for t, v in times.items()}
            size = int(mine[0]["size"]) if mine else sizes.get(program)

            def extra(t, b=b, program=program, size=size):
                roof = compute_roof(f, b, t)
                share = (size * size * 10 / (medians[t] / 1e3)) / roof if program == "filter" and roof else None
                return [min(times[t]), share, "yes" if busy.get(t) else ""]
            for row in scaling_rows(medians, extra):
                rows.append([program, b] + row)
            if medians:
                series.append((f"{program}, {b}", [(r[0], r[2]) for r in scaling_rows(medians)]))
    s = section("programs", "The programs, one thread to all cores",
                f"`levenshtein {f.run.get('seed', 0)} {sizes.get('levenshtein', 200)}` (time of one search) and "
                f"`filter {f.run.get('seed', 0)} {sizes.get('filter', 3000)}` (time of one batch of ten passes), "
                "median over every instance printed; every run's result lines equal the one-thread run's.")
    s.commands = commands_of(f, [f"programs_{b}" for b in builds_of(f)])
    if rows:
        note = ("Share of compute roof: the filter's cells per second over the compute roof at the same thread "
                "count. Busy: other processes kept the cores busy during a run.")
        if timeouts:
            note += " Stopped (too slow, a busy machine): " + ", ".join(timeouts) + "."
        s.tables.append(table("programs", "Programs",
                              [column("program"), column("build"), column("threads", "int"),
                               column("median ms", "ms", True), column("speedup", "x", True),
                               column("efficiency", "share"), column("min ms", "ms"),
                               column("share of compute roof", "share", True), column("busy")], rows, 3, note))
        s.plots.append(plot("programs", "Programs: speedup", "threads", "speedup over one thread", series, ideal=True))
    else:
        s.missing = why_missing(f, [f"programs_{b}" for b in builds_of(f)])
    return s


def sizes_section(f):
    b = builds_of(f)[0] if builds_of(f) else ""
    runs = f.bench.get((b, "sizes"), {})
    rows, by_series = [], {}
    for name, rec in runs.items():
        m = re.fullmatch(r"reff_size/(\w+)/n:(\d+)/passes:(\d+)/threads:(\d+)", name)
        if not m:
            continue
        sweep, n, passes, t = m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))
        rows.append([sweep, t, n, rec["ms"] / passes, rec.get("items_per_second"), rec.get("compute_roof_share"),
                     rec.get("passes_per_trip")])
        by_series.setdefault(f"{sweep}, {t} thread{'s' if t > 1 else ''}", []).append((n, rec.get("items_per_second", 0) / 1e6))
    rows.sort(key=lambda r: (r[0], r[1], r[2]))
    s = section("sizes", "The sweep across sizes",
                f"The grid sweeps on the program's first batch (seed 0) at table sides from 250 up, at one thread "
                f"and all cores ({b}).")
    s.commands = commands_of(f, ["sizes"])
    if rows:
        s.tables.append(table("sizes", "Sweeps by table side",
                              [column("sweep"), column("threads", "int"), column("n", "int"),
                               column("ms per pass", "ms", True), column("cells/s", "rate", True),
                               column("share of compute roof", "share"), column("passes per memory trip", "x")],
                              rows, 3, "Passes per memory trip above 1: passes are served from the caches."))
        s.plots.append(plot("sizes", "Cells per second against table side", "table side n", "Mcells/s",
                            [(k, sorted(v)) for k, v in sorted(by_series.items())], xlog=10, ylog=10))
    else:
        s.missing = why_missing(f, ["sizes"])
    return s


def idioms_section(f):
    cores = f.run.get("cores", 1)
    rows = []
    workloads = (("pair search, 200 strings", "refl_", "strings:200", "refl_sequential/strings:200"),
                 ("grid sweep, n = 3000", "reff_", "n:3000/after:20", "reff_sequential/n:3000/after:20"))
    for b in builds_of(f):
        runs = {**f.bench.get((b, "idioms_search"), {}), **f.bench.get((b, "idioms_sweep"), {})}
        for label, prefix, arg, serial in workloads:
            serial_ms = runs.get(serial, {}).get("ms")
            bases = sorted({re.sub(r"/threads:\d+$", "", n) for n in runs
                            if n.startswith(prefix) and arg in n and threads_of(n) is not None})
            for base in bases:
                one = runs.get(f"{base}/threads:1", {}).get("ms")
                allc = runs.get(f"{base}/threads:{cores}", {}).get("ms")
                idiom = base.replace(f"/{arg}", "")
                rows.append([label, idiom, b, one, allc, serial_ms / allc if serial_ms and allc else None])
    s = section("idioms", "The OpenMP idioms",
                "Every variant of the search and the sweep: the schedules, the taskloops, doacross and task "
                "dependences, at one thread and all cores, against the serial reference.")
    s.commands = commands_of(f, [f"idioms_{b}" for b in builds_of(f)])
    if rows:
        s.tables.append(table("idioms", "Idioms",
                              [column("workload"), column("idiom"), column("build"), column("ms, 1 thread", "ms", True),
                               column(f"ms, {cores} threads", "ms", True),
                               column(f"serial / idiom at {cores}", "x", True)], rows, 3,
                              "Times per call: one search, or one batch of ten passes."))
    else:
        s.missing = why_missing(f, [f"idioms_{b}" for b in builds_of(f)])
    return s


def robustness_section(f):
    b = builds_of(f)[0] if builds_of(f) else ""
    cores = f.run.get("cores", 1)
    parts = {p: f.bench.get((b, p), {}) for p in ("robust_undisturbed", "robust_2x", "robust_busy")}
    rows = []
    for label, base in (("reff_advanced, n = 12,000", "reff_size/reff_advanced/n:12000/passes:10"),
                        ("refl_bit_parallel, 2,000 strings", "refl_bit_parallel/strings:2000")):
        und = parts["robust_undisturbed"].get(f"{base}/threads:{cores}", {}).get("ms")
        two = parts["robust_2x"].get(f"{base}/threads:{2 * cores}", {}).get("ms")
        busy = parts["robust_busy"].get(f"{base}/threads:{cores}", {}).get("ms")
        if und is None and two is None and busy is None:
            continue
        rows.append([label, und, two / und if two and und else None, busy / und if busy and und else None])
    s = section("robustness", "Robustness",
                f"The fast kernels on all {cores} cores ({b}): undisturbed, with twice as many threads as cores, "
                "and with one core kept busy by a spinning process.")
    s.commands = commands_of(f, ["robustness"])
    if rows:
        s.tables.append(table("robustness", "Under load",
                              [column("kernel"), column(f"undisturbed ms, {cores} threads", "ms", True),
                               column(f"{2 * cores} threads", "x", True), column("1 core busy", "x", True)], rows, 1,
                              "The last two columns: time as a multiple of the undisturbed time."))
    else:
        s.missing = why_missing(f, ["robustness"])
    return s


def mpi_section(f):
    rows = []
    by = {}
    for r in f.mpi:
        by.setdefault((r["program"], int(r["size"]), int(r["ranks"]), int(r["threads"])), []).append(float(r["ms"]))
    base = {}
    for (program, size, ranks, threads), v in sorted(by.items()):
        med = statistics.median(v)
        base.setdefault((program, size), med)
        rows.append([program, size, f"{ranks} × {threads}", med, med / base[(program, size)]])
    s = section("mpi", "The MPI grid",
                "The MPI programs at every ranks × threads split of the cores, over shared memory, against the "
                "one-rank run; their result lines equal the one-process programs'.")
    s.commands = commands_of(f, ["mpi"])
    if rows:
        s.tables.append(table("mpi", "Ranks × threads",
                              [column("program"), column("size", "int"), column("ranks × threads"),
                               column("median ms", "ms", True), column("× one rank", "x", True)], rows, 3,
                              "Median time of one search or one batch of ten passes."))
    else:
        s.missing = why_missing(f, ["mpi"]) or "mpirun was not found"
    return s


def sections(f):
    return [machine_section(f), roofs_section(f), kernels_section(f), programs_section(f), sizes_section(f),
            idioms_section(f), robustness_section(f), mpi_section(f)]


# ---------------------------------------------------------------- formatting cells

def fmt_share(v):
    return "" if v is None else f"{100 * v:.1f}%"


def fmt_number(v, digits=3):
    if v is None or v == "":
        return ""
    if isinstance(v, str):
        return v
    if v == 0:
        return "0"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    return f"{v:.{digits}g}"


def fmt_rate(v, unit=""):
    if v is None or v == "":
        return ""
    for prefix, scale in (("T", 1e12), ("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if abs(v) >= scale:
            return f"{v / scale:.3g} {prefix}{unit}"
    return f"{v:.3g} {unit}".strip()


def fmt_cell(kind, v):
    if v is None or v == "":
        return ""
    if kind == "text" or isinstance(v, str):
        return str(v)
    if kind == "int":
        return f"{int(round(v)):,}"
    if kind == "x":
        return f"{v:.2f}×"
    if kind == "share":
        return fmt_share(v)
    if kind == "rate":
        return fmt_rate(v, "/s")
    if kind == "bytes_rate":
        return fmt_rate(v, "B/s")
    return fmt_number(v)
