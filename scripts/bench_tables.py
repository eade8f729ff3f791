#!/usr/bin/env python3
"""Markdown tables of the variants benchmark's JSON, one or more builds side by side.

Each file is what `variants_bench --benchmark_out=FILE --benchmark_out_format=json`
writes; of repeated runs (--benchmark_repetitions) the median is taken. The
tables are the README's: every OpenMP idiom of each workload at each thread
count, per build, with the ratio to the serial reference; the tile sizes; the
cost of one fork, doacross wait or task; the sweeps against the machine's roofs.
"""
import re
import sys

import wb_tools
from wb_tools import fmt_ms

PROG = "bench_tables.py"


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
            lines.append("| " + " | ".join([label, build] + [fmt_ms(v / per if v else None) for v in times] + [ratio]) + " |")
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
        tiles = sorted({(int(m.group(2)), int(m.group(3))) for name in runs
                        for m in [re.fullmatch(r"reff_(doacross|tasks)/n:%d/after:0/tile_h:(\d+)/tile_w:(\d+)/threads:\d+" % n, name)] if m})
        if not tiles:
            continue
        teams = sorted({int(re.search(r"threads:(\d+)$", k).group(1)) for k in runs if k.startswith(f"reff_doacross/n:{n}/after:0/tile_h:")})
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
             ("one doacross wait and signal per tile (`omp_doacross_tile`), ns", "omp_doacross_tile/side:64", "ns_per_tile", 1.0),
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
            lines.append(f"| compute roof (the vector rule alone) | {build} | {t} | {r['items_per_second'] / 1e9:.3g} G | 1 | |")
        for t in threads_in(runs, f"roof_memory/n:{n}"):
            r = runs[f"roof_memory/n:{n}/threads:{t}"]
            lines.append(f"| memory roof, n = {n} ({r.get('bytes_per_second', 0) / 2**30:.0f} GiB/s) | {build} | {t} | "
                         f"{r['items_per_second'] / 1e9:.3g} G | | 1 |")
        for sweep in ("reff_sequential", "reff_basic", "reff_advanced"):
            base = f"{sweep}/n:{n}/after:{after}"
            names = [(0, base)] if base in runs else [(t, f"{base}/threads:{t}") for t in threads_in(runs, re.escape(base))]
            for t, name in names:
                r = runs[name]
                share = r.get("compute_roof_share")
                trip = r.get("passes_per_trip")
                lines.append(f"| `{sweep}` | {build} | {t or 1} | {r['items_per_second'] / 1e9:.3g} G | "
                             f"{'' if share is None else f'{share:.3f}'} | {'' if trip is None else f'{trip:.3g}'} |")
    return "\n".join(head + lines) + "\n" if lines else ""


EXAMPLE = """\
  bench_tables.py g++-libgomp=gomp.json clang-libomp=omp.json --table search
  bench_tables.py bench.json --filter-sizes 1000,3000 --table filter"""

TABLES = ["search", "filter", "tiles", "mechanisms", "roofline"]


def run(argv=None):
    ap = wb_tools.parser(PROG, __doc__.strip(), EXAMPLE)
    ap.add_argument("files", nargs="+", metavar="[LABEL=]FILE.json",
                    help="a benchmark's JSON output, one per build; the label defaults to the file's name")
    ap.add_argument("--table", default="all", choices=["all"] + TABLES, help="the table to print (default: all)")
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
    wanted = TABLES if args.table == "all" else [args.table]
    out = {name: makers[name]() for name in wanted}
    sys.stdout.write("\n".join(text for text in out.values() if text))
    # A family the files lack makes no table, rather than a table of headers.
    absent = [name for name, text in out.items() if not text]
    if absent:
        wb_tools.warn(PROG, f"left out, no benchmarks for them in the files: {', '.join(absent)}")
    return 0


def main(argv=None):
    """The tool with its error path: the exit status, errors as one line on standard error."""
    return wb_tools.run_main(PROG, run, argv)


if __name__ == "__main__":
    sys.exit(main())
