"""wb tables: the tables and figures of Markdown files, made again from the
raw files of a results folder.

A generated block lies between two markers, each alone on its line:

  <!-- wb:table NAME source=PATH[,PATH...] [KEY=VALUE ...] -->
  ... generated, never edited by hand ...
  <!-- wb:end -->

NAME is the kind of table (TABLES below) and source the raw files it reads,
relative to the current directory (run from the repository's root); a
benchmark's JSON may carry a label, source=LABEL=PATH. A figure is a block
`<!-- wb:figure source=PATH alt="TEXT" -->`: an image link to a plot kept in
the results folder, checked to exist. Values with spaces are quoted. A marker
inside a fenced code block is an example and is left alone.

--results DIR takes every block's files under results/ from DIR instead (each
file's name kept), rewriting the markers, so that one command moves the docs to
a new measurement set; a source outside results/ stays where it is. --check
writes nothing: it prints the difference and exits 1 when a file is not what
its sources make.

The print mode (print_main, `bench_tables.py`) prints the tables of
benchmark JSON files on standard output.
"""
import csv
import difflib
import os
import re
import shlex
import statistics
import sys

try:  # the package's core, once the tools share it
    from . import core as wb_tools
except ImportError:
    import wb_tools
ToolError, fmt_ms = wb_tools.ToolError, wb_tools.fmt_ms

PROG = "wb tables"


# ---------------------------------------------------------------- tables of the variants benchmark's JSON

def load(path):
    """(context, {name without the time suffix: the run's fields with 'ms'}), repeated runs by their median."""
    return wb_tools.benchmark_file(path)


def threads_in(runs, pattern):
    out = set()
    for name in runs:
        m = re.fullmatch(pattern + r"/threads:(\d+)", name)
        if m:
            out.add(int(m.group(1)))
    return sorted(out)


def idiom_table(builds, idioms, serial, per, note):
    """One row per idiom and build: time at each thread count and the ratio to serial at all cores."""
    teams = sorted({t for _, runs in builds for label, base in idioms for t in threads_in(runs, re.escape(base))})
    if not teams:
        return ""
    top = teams[-1]
    head = ["idiom", "build"] + [f"{t} thr." for t in teams] + [f"serial / idiom at {top}"]
    lines = [note, "", "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for label, base in idioms:
        for build, runs in builds:
            times = [runs.get(f"{base}/threads:{t}", {}).get("ms") for t in teams]
            if all(v is None for v in times):
                continue
            ref = runs.get(serial, {}).get("ms")
            ratio = f"{ref / times[-1]:.2f}" if ref and times[-1] else ""
            cells = [label, build] + [fmt_ms(v / per if v else None) for v in times] + [ratio]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def search_table(builds, strings):
    schedules = [
        "static", "static,1", "static,4", "static,16", "dynamic,1", "dynamic,4", "dynamic,16",
        "guided,1", "guided,4", "auto", "monotonic:dynamic,1", "monotonic:dynamic,4",
    ]
    s = f"strings:{strings}"
    idioms = [
        ("`refl_naive` (static blocks)", f"refl_naive/{s}"),
        ("`refl_basic` (dynamic, 1)", f"refl_basic/{s}"),
        ("`refl_advanced` (guided, 1: the program's)", f"refl_advanced/{s}"),
    ]
    idioms += [(f"`refl_scheduled` {k}", f"refl_scheduled/{k}/{s}") for k in schedules]
    idioms += [(f"`refl_taskloop` grainsize {g}", f"refl_taskloop/grainsize:{g}/{s}") for g in (1, 2, 4, 16)]
    idioms += [("`refl_bit_parallel` (ours)", f"refl_bit_parallel/{s}")]
    ref = f"refl_sequential/{s}"
    serial = ", ".join(f"{b} {fmt_ms(r.get(ref, {}).get('ms'))} ms" for b, r in builds)
    note = f"Pair search, {strings} strings: ms per search (`refl_sequential`: {serial})."
    return idiom_table(builds, idioms, ref, 1.0, note)


def filter_table(builds, n, after, passes=10):
    w = f"n:{n}/after:{after}"
    idioms = [
        ("`reff_basic` (a region per diagonal: the program's)", f"reff_basic/{w}"),
        ("`reff_doacross` (ordered(2), default tile)", f"reff_doacross/{w}"),
        ("`reff_tasks` (task dependences, default tile)", f"reff_tasks/{w}"),
        ("`reff_advanced` (ours)", f"reff_advanced/{w}"),
    ]
    ref = f"reff_sequential/{w}"
    serial = ", ".join(f"{b} {fmt_ms((r.get(ref, {}).get('ms') or 0) / passes)} ms" for b, r in builds)
    note = f"Grid filter, n = {n}, after {after} passes: ms per pass (`reff_sequential`: {serial})."
    return idiom_table(builds, idioms, ref, float(passes), note)


def tiles_table(builds, n=3000, passes=10):
    lines = []
    for build, runs in builds:
        pattern = r"reff_(doacross|tasks)/n:%d/after:0/tile_h:(\d+)/tile_w:(\d+)/threads:\d+" % n
        tiles = sorted({(int(m.group(2)), int(m.group(3))) for name in runs
                        for m in [re.fullmatch(pattern, name)] if m})
        if not tiles:
            continue
        teams = sorted({int(re.search(r"threads:(\d+)$", k).group(1)) for k in runs
                        if k.startswith(f"reff_doacross/n:{n}/after:0/tile_h:")})
        head = ["tile h × w"] + [f"{i} at {t} thr." for i in ("doacross", "tasks") for t in teams]
        lines += [f"{build}, n = {n}: ms per pass", "", "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for h, wd in tiles:
            row = [f"{h} × {wd}"]
            for i in ("doacross", "tasks"):
                for t in teams:
                    v = runs.get(f"reff_{i}/n:{n}/after:0/tile_h:{h}/tile_w:{wd}/threads:{t}", {}).get("ms")
                    row.append(fmt_ms(v / passes if v else None))
            lines.append("| " + " | ".join(row) + " |")
        lines.append("")
    return "\n".join(lines)


def mechanisms_table(builds):
    kinds = [("one fork and join (`omp_parallel_region`), µs", "omp_parallel_region", None, 1e3),
             ("one doacross wait and signal per tile (`omp_doacross_tile`), ns", "omp_doacross_tile/side:64",
              "ns_per_tile", 1.0),
             ("one task with five dependences (`omp_task_5deps`), ns", "omp_task_5deps/side:64", "ns_per_task", 1.0)]
    teams = sorted({t for _, runs in builds for _, base, _, _ in kinds for t in threads_in(runs, re.escape(base))})
    if not teams:
        return ""
    head = ["mechanism", "build"] + [f"{t} thr." for t in teams]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for label, base, counter, scale in kinds:
        for build, runs in builds:
            row = [label, build]
            for t in teams:
                r = runs.get(f"{base}/threads:{t}")
                v = None if r is None else (r.get(counter) if counter else r["ms"] * scale)
                row.append("" if v is None else f"{v:.3g}")
            lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines) + "\n"


def roofline_table(builds, n=3000, after=20):
    head = ["| sweep | build | threads | cells per second | share of compute roof | passes per trip through memory |",
            "|---|---|---|---|---|---|"]
    lines = []
    for build, runs in builds:
        for t in threads_in(runs, "roof_compute"):
            r = runs[f"roof_compute/threads:{t}"]
            lines.append(f"| compute roof (the vector rule alone) | {build} | {t} | "
                         f"{r['items_per_second'] / 1e9:.3g} G | 1 | |")
        for t in threads_in(runs, f"roof_memory/n:{n}"):
            r = runs[f"roof_memory/n:{n}/threads:{t}"]
            lines.append(f"| memory roof, n = {n} ({r.get('bytes_per_second', 0) / 2**30:.0f} GiB/s) | {build} | {t} | "
                         f"{r['items_per_second'] / 1e9:.3g} G | | 1 |")
        for sweep in ("reff_sequential", "reff_basic", "reff_advanced"):
            base = f"{sweep}/n:{n}/after:{after}"
            names = ([(0, base)] if base in runs else
                     [(t, f"{base}/threads:{t}") for t in threads_in(runs, re.escape(base))])
            for t, name in names:
                r = runs[name]
                share = r.get("compute_roof_share")
                trip = r.get("passes_per_trip")
                lines.append(f"| `{sweep}` | {build} | {t or 1} | {r['items_per_second'] / 1e9:.3g} G | "
                             f"{'' if share is None else f'{share:.3f}'} | {'' if trip is None else f'{trip:.3g}'} |")
    return "\n".join(head + lines) + "\n" if lines else ""


# ---------------------------------------------------------------- the thread sweep's CSV

# wb sweep writes one row per process; files of earlier versions hold one
# summary row per build and thread count.
RUN_COLUMNS = ["program", "build", "threads", "repetition", "runs", "median_ms", "min_ms", "max_ms",
               "times_ms", "wall_s", "cpu_share", "others_cores", "busy"]
SUMMARY_COLUMNS = ["program", "build", "threads", "samples", "median_ms", "min_ms", "max_ms", "speedup",
                   "efficiency"]
# wb report's programs.csv: one row per printed time.
REPORT_COLUMNS = ["build", "program", "seed", "size", "threads", "repetition", "instance", "ms", "result", "busy",
                  "others_cores"]


def sweep_rows(path, size=None):
    """{program: {build: {threads: (median ms, busy)}}} of a CSV that wb sweep or wb report wrote, builds in
    file order; of wb report's, the rows of one SIZE (size, or the program's only one)."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = [line for line in f.read().splitlines() if line.strip() and not line.startswith("#")]
    except OSError as e:
        raise ToolError(f"cannot read {path}: {e.strerror}") from None
    rows = list(csv.reader(lines))
    if rows and rows[0] == REPORT_COLUMNS:
        return report_rows(path, rows, size)
    if not rows or rows[0] not in (RUN_COLUMNS, SUMMARY_COLUMNS):
        raise ToolError(f"{path} is not a wb sweep CSV (no '{','.join(RUN_COLUMNS)}' line)")
    runs = rows[0] == RUN_COLUMNS
    times = {}  # (program, build, threads) -> ([ms], busy)
    for k, cells in enumerate(rows[1:], 2):
        try:
            if len(cells) != len(rows[0]):
                raise ValueError
            key = (cells[0], cells[1], int(cells[2]))
            ms = [float(t) for t in cells[8].split()] if runs else [float(cells[4])]
        except ValueError:
            raise ToolError(f"{path}: row {k} is not a row of its table: {','.join(cells)!r}") from None
        entry = times.setdefault(key, ([], False))
        times[key] = (entry[0] + ms, entry[1] or (runs and cells[12] == "1"))
    out = {}
    for (program, build, threads), (ms, busy) in times.items():
        out.setdefault(program, {}).setdefault(build, {})[threads] = (statistics.median(ms), busy)
    return out


def report_rows(path, rows, size):
    times, sizes = {}, {}  # (program, build, threads) -> ([ms], busy); program -> {size}
    for k, cells in enumerate(rows[1:], 2):
        try:
            if len(cells) != len(REPORT_COLUMNS):
                raise ValueError
            program, build, threads, ms = cells[1], cells[0], int(cells[4]), float(cells[7])
        except ValueError:
            raise ToolError(f"{path}: row {k} is not a row of its table: {','.join(cells)!r}") from None
        sizes.setdefault(program, set()).add(cells[3])
        if size is not None and cells[3] != size:
            continue
        entry = times.setdefault((program, build, threads), ([], False))
        times[(program, build, threads)] = (entry[0] + [ms], entry[1] or cells[9] == "1")
    several = {p: sorted(s, key=int) for p, s in sizes.items() if len(s) > 1}
    if size is None and several:
        listed = "; ".join(f"{p}: {', '.join(s)}" for p, s in several.items())
        raise ToolError(f"{path} holds several sizes ({listed}): name one with size=")
    out = {}
    for (program, build, threads), (ms, busy) in times.items():
        out.setdefault(program, {}).setdefault(build, {})[threads] = (statistics.median(ms), busy)
    return out


def sweep_table(path, program, size=None):
    """Median ms, speedup over the fewest threads and efficiency, a column group per build."""
    programs = sweep_rows(path, size)
    if program not in programs:
        raise ToolError(f"{path} holds no runs of {program} (it has: {', '.join(programs) or 'none'})")
    builds = programs[program]
    teams = sorted({t for by in builds.values() for t in by})
    unit = "batch" if program == "filter" else "run"
    head = ["threads"] + [f"{b} {c}" for b in builds for c in (f"ms per {unit}", "speedup", "efficiency")]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    busy_seen = False
    for t in teams:
        row = [str(t)]
        for by in builds.values():
            if t not in by:
                row += ["", "", ""]
                continue
            ms, busy = by[t]
            base_t = min(by)
            speedup = by[base_t][0] / ms
            busy_seen |= busy
            row += [f"{ms:.6g}" + (" *" if busy else ""), f"{speedup:.2f}", f"{speedup * base_t / t:.0%}"]
        lines.append("| " + " | ".join(row) + " |")
    if busy_seen:
        lines += ["", "\\* other processes took CPU time on the run's cores during at least one of these runs."]
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- the MPI grid's JSON

def mpi_grid_table(path):
    """The rows wb mpi-grid writes with --json, as its own table prints them."""
    from . import mpi_grid  # the grid's own table, so the docs show what the tool prints
    rows = wb_tools.read_json(path)
    keys = ("program", "size", "ranks", "threads", "ms", "reference_ms", "ratio", "bytes_per_step",
            "messages_per_step", "unit", "peaks_kb")
    if not isinstance(rows, list) or not all(isinstance(r, dict) and all(k in r for k in keys) for r in rows):
        raise ToolError(f"{path} is not wb mpi-grid's JSON (a list of rows with {', '.join(keys)})")
    return mpi_grid.table(rows) + "\n"


# ---------------------------------------------------------------- the machine

def machine_table(path):
    """The provenance of a results folder, unknown fields named as such."""
    m = wb_tools.read_json(path)
    if not isinstance(m, dict):
        raise ToolError(f"{path} is not a machine.json (not an object)")

    def known(v):
        return "unknown" if v is None or v == "" else str(v)

    def size(b):
        if b is None:
            return "unknown"
        for unit, scale in (("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
            if b >= scale:
                return f"{b / scale:.3g} {unit}"
        return f"{b} B"

    caches = m.get("caches")
    if caches:
        cache_text = ", ".join(f"L{c.get('level')} {c.get('type', '').lower()} {size(c.get('size_bytes'))}"
                               + {None: "", 1: " per CPU"}.get(c.get("shared_cpus"),
                                                               f" per {c.get('shared_cpus')} CPUs")
                               for c in caches)
    else:
        cache_text = "unknown"
    load = m.get("load") or {}
    load_text = ("unknown" if not load or all(v is None for v in load.values()) else
                 f"load average {known(load.get('loadavg_start'))} at the start, {known(load.get('loadavg_end'))} "
                 f"at the end; others' share of the cores {known(load.get('busy_fraction_other'))}")
    compilers = m.get("compilers") or {}
    rows = [("CPU", known(m.get("cpu_model"))),
            ("ISA, SIMD target", f"{known(m.get('isa'))}, {known(m.get('simd_target'))}"),
            ("cores", known(m.get("cores"))), ("caches", cache_text), ("memory", size(m.get("memory_bytes"))),
            ("kernel", known(m.get("kernel"))),
            ("compilers", ", ".join(f"{k}: {v}" for k, v in compilers.items()) if compilers else "unknown"),
            ("OpenMP runtime", known(m.get("openmp_runtime"))), ("MPI library", known(m.get("mpi_library"))),
            ("commit", known(m.get("commit"))), ("date", known(m.get("date"))), ("load", load_text)]
    return "\n".join(["| | |", "|---|---|"] + [f"| {k} | {v} |" for k, v in rows]) + "\n"


# ---------------------------------------------------------------- the blocks

def bench_builds(sources):
    return [(label or os.path.splitext(os.path.basename(path))[0], load(path)[1]) for label, path in sources]


def int_param(params, key, default):
    return int(params.get(key, default))


def bench_maker(make):
    return lambda sources, params: make(bench_builds(sources), params)


# name -> (the parameters it takes beyond source, maker(sources [(label, path)], params) -> text)
TABLES = {
    "sweep": ({"program", "size"},
              lambda s, p: sweep_table(single(s), p.get("program", "levenshtein"), p.get("size"))),
    "machine": (set(), lambda s, p: machine_table(single(s))),
    "mpi-grid": (set(), lambda s, p: mpi_grid_table(single(s))),
    "search": ({"strings"}, bench_maker(lambda b, p: search_table(b, int_param(p, "strings", 200)))),
    "filter": ({"n", "after"},
               bench_maker(lambda b, p: filter_table(b, int_param(p, "n", 3000), int_param(p, "after", 0)))),
    "tiles": ({"n"}, bench_maker(lambda b, p: tiles_table(b, int_param(p, "n", 3000)))),
    "mechanisms": (set(), bench_maker(lambda b, p: mechanisms_table(b))),
    "roofline": ({"n"}, bench_maker(lambda b, p: roofline_table(b, int_param(p, "n", 3000)))),
}


def arm_table(name, sources):
    """The Arm instruction counter's tables (arm_counts_sweep, ...), made by the counter itself."""
    import instruction_count  # beside the package; only these tables need it
    return instruction_count.marked_table(name, single(sources))


def sve_rule_table(sources):
    """The SVE rule's table, made from its CSV by the rule's own script."""
    import sve_rule  # beside the package
    return sve_rule.doc_table(sve_rule.read_rule(single(sources)))


def table_of(name):
    """(the parameters it takes beyond source, its maker), or None for a name no table has."""
    if name in TABLES:
        return TABLES[name]
    if name == "sve_rule":
        return set(), lambda s, p: sve_rule_table(s)
    if re.fullmatch(r"arm_[a-z_]+", name):
        return set(), lambda s, p: arm_table(name, s)
    return None


def single(sources):
    if len(sources) != 1:
        raise ToolError(f"takes one source file, not {len(sources)}")
    return sources[0][1]


WHOLE_NUMBERS = {"strings", "n", "after", "size"}
MARKER = re.compile(r"<!--\s*wb:(\S*)(.*?)\s*-->\s*$")


class block:
    """One marker's fields: its kind (table, figure), name, sources and parameters."""

    def __init__(self, kind, name, sources, params, line, text):
        self.kind, self.name, self.sources, self.params, self.line = kind, name, sources, params, line
        self.text, self.moved = text, False  # the marker as written; moved: sources retargeted

    def begin(self):
        if not self.moved:
            return self.text
        items = [self.kind] + ([self.name] if self.name else [])
        items.append("source=" + ",".join(f"{label}={path}" if label else path for label, path in self.sources))
        items += [f'{k}="{v}"' if re.search(r"[\s'\"]", v) else f"{k}={v}" for k, v in self.params.items()]
        return f"<!-- wb:{' '.join(items)} -->"


def parse_marker(text, where):
    """A begin marker's block; ToolError naming where for one that cannot be read."""
    m = MARKER.fullmatch(text.strip())
    if not m:
        raise ToolError(f"{where}: malformed marker (want '<!-- wb:table NAME source=PATH ... -->'): {text.strip()!r}")
    kind = m.group(1)
    try:
        words = shlex.split(m.group(2))
    except ValueError as e:
        raise ToolError(f"{where}: malformed marker ({e}): {text.strip()!r}") from None
    if kind == "table":
        if not words or "=" in words[0]:
            raise ToolError(f"{where}: wb:table without a NAME (one of {', '.join(TABLES)})")
        name, words = words[0], words[1:]
        if table_of(name) is None:
            raise ToolError(f"{where}: unknown table {name!r} (known: {', '.join(TABLES)}, and the Arm "
                            f"counter's arm_... and sve_rule)")
        allowed = table_of(name)[0]
    elif kind == "figure":
        name, allowed = "", {"alt"}
    else:
        raise ToolError(f"{where}: unknown marker 'wb:{kind}' (wb:table, wb:figure or wb:end)")
    params, sources = {}, None
    for word in words:
        key, eq, value = word.partition("=")
        if not eq:
            raise ToolError(f"{where}: {word!r} is not KEY=VALUE")
        if key == "source":
            sources = [(lbl if sep else "", path) for lbl, sep, path in
                       (item.rpartition("=") for item in value.split(",") if item)]
        elif key in allowed:
            if key in WHOLE_NUMBERS and not value.isdigit():
                raise ToolError(f"{where}: {key}={value!r} is not a whole number")
            params[key] = value
        else:
            raise ToolError(f"{where}: wb:{kind} {name} takes no {key!r} (it takes source"
                            + "".join(f", {a}" for a in sorted(allowed)) + ")")
    if not sources:
        raise ToolError(f"{where}: wb:{kind} {name} names no source=PATH")
    if kind == "figure" and len(sources) != 1:
        raise ToolError(f"{where}: wb:figure shows one file, not {len(sources)}")
    return block(kind, name, sources, params, where, text.strip())


def render(b, md_path):
    """The text between a block's markers."""
    for _, path in b.sources:
        if not os.path.isfile(path):
            raise ToolError(f"{b.line}: source {path} is missing")
    if b.kind == "figure":
        rel = os.path.relpath(b.sources[0][1], os.path.dirname(os.path.abspath(md_path)) or ".")
        return f"![{b.params.get('alt', '')}]({rel})\n"
    try:
        text = table_of(b.name)[1](b.sources, b.params)
    except ToolError as e:
        raise ToolError(f"{b.line}: wb:table {b.name}: {e}") from None
    if not text.strip():
        raise ToolError(f"{b.line}: wb:table {b.name}: its sources hold no runs for it")
    return text


def in_results(path):
    return os.path.normpath(path).split(os.sep)[0] == "results"


def regenerate(text, md_path, results=None):
    """The file's text with every block made again (markers retargeted to results), and the count of blocks."""
    out, current, count, fence = [], None, 0, None
    for k, line in enumerate(text.splitlines(keepends=True), 1):
        where = f"{md_path}:{k}"
        stripped = line.strip()
        is_marker = stripped.startswith("<!--") and re.match(r"<!--\s*wb:", stripped)
        if current is None:
            # A marker shown in a fenced code block is an example, not a block.
            opener = re.match(r"(`{3,}|~{3,})", stripped)
            if fence is None and opener:
                fence = opener.group(1)
            elif fence is not None and stripped.startswith(fence) and not stripped.strip(fence[0]):
                fence = None
            if fence is not None or not is_marker:
                out.append(line)
                continue
            if re.fullmatch(r"<!--\s*wb:end\s*-->", stripped):
                raise ToolError(f"{where}: wb:end without a block to end")
            current = parse_marker(stripped, where)
            # Only files of a results folder move; a source kept in the code (a rule's CSV) stays.
            if results is not None and any(in_results(path) for _, path in current.sources):
                current.sources = [(label, os.path.join(results, os.path.basename(path)) if in_results(path) else path)
                                   for label, path in current.sources]
                current.moved = True
        elif is_marker:
            if not re.fullmatch(r"<!--\s*wb:end\s*-->", stripped):
                raise ToolError(f"{where}: marker inside the block begun at line {current.line.rsplit(':', 1)[1]} "
                                f"(a block ends with '<!-- wb:end -->')")
            out += [current.begin() + "\n", render(current, md_path).strip("\n") + "\n", "<!-- wb:end -->\n"]
            current, count = None, count + 1
    if current is not None:
        raise ToolError(f"{current.line}: block never ended (no '<!-- wb:end -->' after it)")
    return "".join(out), count


EXAMPLE = """\
  wb tables README.md docs/*.md                        # every block made again from its sources
  wb tables --check README.md docs/*.md                # exit 1 with the difference where a file is stale
  wb tables --results results/2027-01-03-epyc docs/results.md   # the blocks' files taken from that folder
  wb tables --print gomp=a.json omp=b.json --table search       # tables of benchmark JSON on standard output"""


def run(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["--print"]:
        return print_run(argv[1:], f"{PROG} --print")
    ap = wb_tools.parser(PROG, __doc__.strip().split("\n\n")[0], EXAMPLE)
    ap.add_argument("files", nargs="+", metavar="FILE.md", help="Markdown files whose blocks to make again")
    ap.add_argument("--results", metavar="DIR", help="take every block's files from this results folder")
    ap.add_argument("--check", action="store_true", help="write nothing; exit 1 with a diff where a file is stale")
    args = ap.parse_args(argv)
    if args.results is not None and not os.path.isdir(args.results):
        raise ToolError(f"--results {args.results}: no such folder")
    stale = []
    for path in args.files:
        try:
            with open(path, encoding="utf-8") as f:
                old = f.read()
        except OSError as e:
            raise ToolError(f"cannot read {path}: {e.strerror}") from None
        new, count = regenerate(old, path, args.results)
        if new == old:
            continue
        if args.check:
            stale.append(path)
            sys.stdout.writelines(difflib.unified_diff(old.splitlines(keepends=True), new.splitlines(keepends=True),
                                                       f"{path} (as it is)", f"{path} (from its sources)"))
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(new)
            print(f"{PROG}: {path}: {count} block{'s' if count != 1 else ''} made again", file=sys.stderr)
    if stale:
        wb_tools.error(PROG, f"stale, not what their sources make: {', '.join(stale)} "
                       f"(run 'wb tables {' '.join(stale)}' to make them again)")
        return wb_tools.EXIT_FAILED
    return 0


def main(argv=None):
    """wb tables with its error path: the exit status, errors as one line on standard error."""
    return wb_tools.run_main(PROG, run, argv)


# ---------------------------------------------------------------- print mode

PRINT_EXAMPLE = """\
  bench_tables.py g++-libgomp=gomp.json clang-libomp=omp.json --table search
  bench_tables.py bench.json --filter-sizes 1000,3000 --table filter"""

PRINTED = ["search", "filter", "tiles", "mechanisms", "roofline"]


def print_run(argv, prog):
    ap = wb_tools.parser(prog, "Markdown tables of the variants benchmark's JSON, one or more builds side by side.",
                         PRINT_EXAMPLE)
    ap.add_argument("files", nargs="+", metavar="[LABEL=]FILE.json",
                    help="a benchmark's JSON output, one per build; the label defaults to the file's name")
    ap.add_argument("--table", default="all", choices=["all"] + PRINTED, help="the table to print (default: all)")
    wb_tools.add_size_options(ap, [200], [3000], ": a search table at each", ": the sweeps' tables at each")
    args = ap.parse_args(argv)
    labelled = [wb_tools.parse_labelled(item) for item in args.files]
    wb_tools.distinct_labels([label for label, _ in labelled])
    builds = [(label, load(path)[1]) for label, path in labelled]

    def each(make, sizes):
        return "\n".join(text for text in (make(size) for size in sizes) if text)

    makers = {"search": lambda: each(lambda s: search_table(builds, s), args.levenshtein_sizes),
              "filter": lambda: each(lambda n: filter_table(builds, n, 0), args.filter_sizes),
              "tiles": lambda: each(lambda n: tiles_table(builds, n), args.filter_sizes),
              "mechanisms": lambda: mechanisms_table(builds),
              "roofline": lambda: each(lambda n: roofline_table(builds, n), args.filter_sizes)}
    wanted = PRINTED if args.table == "all" else [args.table]
    out = {name: makers[name]() for name in wanted}
    sys.stdout.write("\n".join(text for text in out.values() if text))
    # A family the files lack makes no table, rather than a table of headers.
    absent = [name for name, text in out.items() if not text]
    if absent:
        wb_tools.warn(prog, f"left out, no benchmarks for them in the files: {', '.join(absent)}")
    return 0


def print_main(argv=None, prog="bench_tables.py"):
    """The tables of benchmark JSON files on standard output, with the tools' error path."""
    return wb_tools.run_main(prog, lambda a: print_run(a, prog), argv)


if __name__ == "__main__":
    sys.exit(main())
