"""wb sizes: the grid sweeps' size sweep from the variants benchmark's JSON.

Reads the output of
    variants_bench --benchmark_filter='reff_size/' --benchmark_out=sizes.json --benchmark_out_format=json
and prints cells per second against the table side n for each sweep as a
table; with --plot draws them (log scales), one panel at one thread and one
at the most threads in the files, with the sides whose table fills the
level-2 cache (one core's, and all the threads' together) and the last-level
cache marked. Of repeated runs the median is taken. The cache sizes are the
ones the benchmark recorded (its context), else this machine's
(/sys/devices/system/cpu/cpu0/cache). Python 3 standard library and gnuplot.
"""

import math
import os
import re
import sys

from wb import core as wb_tools
from wb import output
from wb.core import ToolError, gnuplot_quote

PROG = "wb sizes"
NAME = re.compile(r"^reff_size/(?P<sweep>[A-Za-z_]+)/n:(?P<n>\d+)/passes:(?P<passes>\d+)/threads:(?P<threads>\d+)(/|$)")
SYS_CACHE = "/sys/devices/system/cpu/cpu0/cache"
CELL_BYTES = 4  # one uint32 per cell
SWEEP_ORDER = ["reff_sequential", "reff_basic", "reff_advanced"]

PlotError = ToolError


def parse_sizes(doc):
    """{(sweep, threads): [(n, cells per second, passes), ...] by n}, of repeated
    runs their median (output.benchmark_runs). Runs that stopped with an
    error are left out."""
    series = {}
    for name, run in output.benchmark_runs(doc).items():
        m = NAME.match(name)
        if not m or "items_per_second" not in run:
            continue
        series.setdefault((m["sweep"], int(m["threads"])), []).append((int(m["n"]), run["items_per_second"],
                                                                        int(m["passes"])))
    for points in series.values():
        points.sort()
    return dict(sorted(series.items()))


def merge(docs):
    """One document of several runs' JSON: their benchmarks together, the first one's context."""
    return {"context": docs[0].get("context", {}) if docs else {},
            "benchmarks": [b for d in docs for b in d.get("benchmarks", [])]}


def parse_size(text):
    """'512K' -> 524288, '32M' -> 33554432, '1024' -> 1024."""
    m = re.fullmatch(r"\s*(\d+)\s*([KMG]?)\s*", text)
    if not m:
        raise PlotError(f"unreadable cache size {text!r}")
    return int(m[1]) * {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[m[2]]


def caches_from_context(doc):
    """{level: bytes} of the data and unified caches in the benchmark's context."""
    return {c["level"]: c["size"] for c in doc.get("context", {}).get("caches", [])
            if c.get("type") in ("Data", "Unified")}


def caches_from_sys(root=SYS_CACHE):
    """{level: bytes} of cpu0's data and unified caches, {} when unreadable."""
    caches = {}
    try:
        entries = sorted(e for e in os.listdir(root) if e.startswith("index"))
    except OSError:
        return caches
    for e in entries:
        try:
            with open(os.path.join(root, e, "type"), encoding="ascii") as f:
                kind = f.read().strip()
            with open(os.path.join(root, e, "level"), encoding="ascii") as f:
                level = int(f.read())
            with open(os.path.join(root, e, "size"), encoding="ascii") as f:
                size = parse_size(f.read())
        except (OSError, ValueError, PlotError):
            continue
        if kind in ("Data", "Unified"):
            caches[level] = size
    return caches


def side_filling(size_bytes):
    """The table side n whose n * n cells take size_bytes."""
    return math.sqrt(size_bytes / CELL_BYTES)


def human_bytes(size):
    for unit, scale in (("GB", 1 << 30), ("MB", 1 << 20), ("KB", 1 << 10)):
        if size >= scale:
            return f"{size / scale:g} {unit}"
    return f"{size} B"


def panels(series):
    """Thread counts of the two panels: 1 and the most in the file (one panel if that is 1)."""
    counts = sorted({t for _, t in series})
    if not counts:
        raise PlotError("no reff_size benchmarks in the file (run with --benchmark_filter='reff_size/')")
    return [1, counts[-1]] if counts[-1] > 1 else [1]


def markers(caches, threads):
    """(side, label) of the cache limits to mark in the panel at `threads`."""
    out = []
    if 2 in caches:
        out.append((side_filling(caches[2]), f"L2 {human_bytes(caches[2])}"))
        if threads > 1:
            total = caches[2] * threads
            out.append((side_filling(total), f"L2 x {threads} {human_bytes(total)}"))
    if 3 in caches:
        out.append((side_filling(caches[3]), f"L3 {human_bytes(caches[3])}"))
    return out


def curves_for(series, threads):
    """The (sweep, threads) keys of a panel, reff_sequential (one thread) in every panel."""
    keys = [k for k in series if k[1] == threads or (k[0] == "reff_sequential" and k[1] == 1)]
    rank = {s: i for i, s in enumerate(SWEEP_ORDER)}
    return sorted(keys, key=lambda k: (rank.get(k[0], len(rank)), k[0], k[1]))


def label_side(side, low, high):
    """Where a marker's label goes: right of its line, or left of it in the
    last third of the log axis, where a label to the right would be cut off
    at the panel's edge."""
    at = (math.log(side) - math.log(low)) / (math.log(high) - math.log(low))
    return "left offset 0.5,0" if at < 2 / 3 else "right offset -0.5,0"


def plot_script(path, series, caches, title):
    terminal = "svg size 1200,640 dynamic noenhanced font 'sans,12'" if path.lower().endswith(".svg") \
        else "pngcairo size 1200,640 noenhanced font 'sans,10'"
    threads_of_panels = panels(series)
    out = [f"set terminal {terminal}", f"set output {gnuplot_quote(path)}",
           f"set multiplot layout 1,{len(threads_of_panels)} title {gnuplot_quote(title)} font ',9'",
           "set key below", "set bmargin 7", "set grid", "set logscale x", "set logscale y",
           "set xlabel 'table side n (n x n cells of 4 bytes)'", "set ylabel 'cells per second'",
           "set format y '%.1s%c'"]
    sides = sorted({n for points in series.values() for n, _, _ in points})
    low, high = sides[0] / 1.3, sides[-1] * 1.3
    out.append(f"set xrange [{low:g}:{high:g}]")
    out.append("set xtics (" + ", ".join(f"'{n}' {n}" for n in sides) + ")")
    for k, (sweep, threads) in enumerate(series):
        out.append(f"$data{k} << EOD")
        out += [f"{n} {rate:.6g}" for n, rate, _ in series[(sweep, threads)]]
        out.append("EOD")
    index = {key: k for k, key in enumerate(series)}
    for threads in threads_of_panels:
        out.append("unset arrow")
        out.append("unset label")
        shown = [(side, label) for side, label in markers(caches, threads) if low < side < high]
        for m, (side, label) in enumerate(shown):
            out.append(f"set arrow from {side:.6g}, graph 0 to {side:.6g}, graph 1 nohead dashtype 2 linecolor 'gray'")
            out.append(f"set label {gnuplot_quote(label)} at {side:.6g}, graph {0.97 - 0.05 * m:.2f} "
                       f"{label_side(side, low, high)} textcolor 'gray40'")
        out.append(f"set title {gnuplot_quote('1 thread' if threads == 1 else f'{threads} threads')}")
        plots = [f"$data{index[key]} "
                 f"title {gnuplot_quote(key[0] + ('' if key[1] == threads else f' ({key[1]} thread)'))} "
                 "with linespoints pointtype 7 linewidth 2"
                 for key in curves_for(series, threads)]
        out.append("plot " + ", ".join(plots))
    out.append("unset multiplot")
    return "\n".join(out) + "\n"


def format_table(series):
    keys = sorted(series, key=lambda k: (k[1], SWEEP_ORDER.index(k[0]) if k[0] in SWEEP_ORDER else 99, k[0]))
    sides = sorted({n for points in series.values() for n, _, _ in points})
    head = ["n"] + [f"{s}/{t}" for s, t in keys]
    width = max(len(h) for h in head) + 2
    lines = ["G cells per second (sweep/threads); passes per iteration in brackets where not 10",
             "".join(h.rjust(width) for h in head)]
    for n in sides:
        cells = [str(n)]
        for key in keys:
            point = next(((r, p) for m, r, p in series[key] if m == n), None)
            cells.append("" if point is None
                         else f"{point[0] / 1e9:.3f}" + ("" if point[1] == 10 else f" [{point[1]}]"))
        lines.append("".join(c.rjust(width) for c in cells))
    return "\n".join(lines) + "\n"


def plural(n, word):
    return f"{n} {word}{'' if n == 1 else 's'}"


def title_of(doc, series=None):
    """The machine, and the CPUs the runs used: their largest team (the machine's count
    alone says nothing of a run under taskset), of the CPUs it has."""
    c = doc.get("context", {})
    teams = sorted({t for _, t in (series if series is not None else parse_sizes(doc))})
    cpus = c.get("num_cpus")
    if teams and isinstance(cpus, int):
        used = f"{min(teams[-1], cpus)} of {cpus} CPUs used (up to {plural(teams[-1], 'thread')})"
    elif teams:
        used = f"up to {plural(teams[-1], 'thread')}"
    else:
        used = f"{cpus if cpus is not None else '?'} CPUs"
    return f"Grid sweeps against table size: {c.get('host_name', '?')}, {used}, {c.get('date', '?')}"


EXAMPLE = """\
  wb sizes sizes.json                                       # the table alone
  wb sizes sizes-1.json sizes-15.json --plot docs/sizes.png --plot docs/sizes.svg"""


def run(argv=None):
    ap = wb_tools.parser(PROG, __doc__.strip(), EXAMPLE)
    ap.add_argument("json", nargs="+",
                    help="the variants benchmark's --benchmark_out files (JSON), e.g. one per thread count")
    ap.add_argument("--plot", action="append", default=[], metavar="FILE",
                    help="draw into this .png or .svg; repeat for both")
    ap.add_argument("--cache-dir", default=SYS_CACHE,
                    help="where to read cache sizes when the JSON has none (default: %(default)s)")
    args = ap.parse_args(argv)
    doc = merge([output.benchmark_doc(path) for path in args.json])
    series = parse_sizes(doc)
    panels(series)
    caches = caches_from_context(doc) or caches_from_sys(args.cache_dir)
    sys.stdout.write(format_table(series))
    for path in args.plot:
        if wb_tools.draw(PROG, path, plot_script(path, series, caches, title_of(doc, series))):
            print(f"plot: {path}", file=sys.stderr)
    return 0


def main(argv=None):
    """The tool with its error path: the exit status, errors as one line on standard error."""
    return wb_tools.run_main(PROG, run, argv)

