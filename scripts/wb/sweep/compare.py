"""Comparing sweeps: CSV files that wb-sweep wrote, side by side, each
(file, build) against its own smallest thread count."""

import os
import re
import sys
from dataclasses import dataclass

from .csvfile import parse_workload, read_sweep_csv
from .measure import PROGRAMS, UNIT
from .plots import draw, figure_script


def short_runtime(openmp):
    """'libgomp1 12.2.0-14+deb12u1' from the context's openmp entry, else its library name."""
    m = re.search(r", ([^,()]+)\)$", openmp or "")
    return m.group(1) if m else (openmp or "runtime unknown").split(" ")[0]


@dataclass
class series:
    label: str     # "FILE BUILD", or BUILD alone when one file is given
    legend: str    # the label with the file's CPU, compiler and runtime
    context: str   # everything the file says about the machine, the build and the workload
    rows: dict     # (program, threads) -> row
    workload: dict  # program -> (seed, size), from the file's header
    path: str


def comparison_series(files):
    stems = [os.path.splitext(os.path.basename(f.path))[0] for f in files]
    # Paths in full where two files share a name, as given: never shortened.
    names = stems if len(set(stems)) == len(stems) else [f.path for f in files]
    out = []
    for f, name in zip(files, names):
        workload = parse_workload(f.workload)
        for label, context in f.builds.items():
            rows = {(r.program, r.threads): r for r in f.rows if r.build == label}
            if not rows:
                continue
            full = label if len(files) == 1 else f"{name} {label}"
            compiler = context.get("compiler", "compiler unknown")
            runtime = short_runtime(context.get("openmp"))
            cpu = f.machine.get("cpu", "cpu unknown")
            legend = f"{full}: {cpu}, {compiler}, {runtime}"
            about = (f"{f.path}: {cpu} ({f.machine.get('cores', 'cores unknown')}), "
                     f"{f.machine.get('date', 'date unknown')}; build {label}: {compiler}, "
                     f"{context.get('openmp', 'runtime unknown')}; OMP env: "
                     f"{f.machine.get('openmp_environment', 'unknown')}; {f.workload or 'workload unknown'}")
            out.append(series(full, legend, about, rows, workload, f.path))
    return out


def workload_text(seed, size):
    return f"seed {seed if seed is not None else '?'}, size {size if size is not None else '?'}"


def workloads(program, present):
    """The distinct (seed, size) of one program over the series, in order."""
    return list(dict.fromkeys(s.workload.get(program, (None, None)) for s in present))


def workload_warning(program, present):
    """A line for standard error when the series measured different workloads, else None."""
    if len(workloads(program, present)) < 2:
        return None
    each = "; ".join(f"{path}: {workload_text(*w)}" for path, w in
                     dict.fromkeys((s.path, s.workload.get(program, (None, None))) for s in present))
    return (f"wb sweep: warning: {program}: the files measured different workloads, so their times differ for "
            f"that too: {each}")


def format_comparison(program, all_series):
    present = [s for s in all_series if any(p == program for p, _ in s.rows)]
    threads = sorted({t for s in present for p, t in s.rows if p == program})
    heads = [f"[{k}] {s.label}" for k, s in enumerate(present, 1)]
    per = max([28] + [len(h) for h in heads])
    lines = [f"{program}: median ms, speedup and efficiency, each series against its own smallest thread count"]
    lines += [f"  [{k}] {s.context}" for k, s in enumerate(present, 1)]
    lines.append("threads" + "".join(f"  {h:>{per}}" for h in heads))
    lines.append("       " + "".join(f"  {'ms':>{per - 16}}{'speedup':>9}{'eff.':>7}" for _ in present))
    for t in threads:
        cells = ""
        for s in present:
            r = s.rows.get((program, t))
            cells += (f"  {r.median_ms:>{per - 17}.3f}{'*' if r.busy else ' '}{r.speedup:>9.2f}"
                      f"{r.efficiency * 100:>6.0f}%"
                      if r else f"  {'-':>{per - 16}}{'-':>9}{'-':>7}")
        lines.append(f"{t:>7}" + cells)
    if any(r.busy for s in present for (p, _), r in s.rows.items() if p == program):
        lines.append("* busy: other processes took cores the sweep needed during a run")
    return "\n".join(lines)


def panel_title(program, present):
    sizes = " / ".join(workload_text(*w) for w in workloads(program, present))
    return f"{program} ({sizes})"


def compare(args):
    files = [read_sweep_csv(path) for path in args.compare]
    all_series = comparison_series(files)
    programs = [p for p in PROGRAMS if any(p == q for s in all_series for q, _ in s.rows)]
    for p in programs:
        present = [s for s in all_series if any(q == p for q, _ in s.rows)]
        warning = workload_warning(p, present)
        if warning:
            print(warning, file=sys.stderr)
        print(format_comparison(p, all_series))
        print(flush=True)
    if not args.plot:
        return
    threads = sorted({t for s in all_series for _, t in s.rows})
    panels = []
    for p in programs:
        present = [s for s in all_series if any(q == p for q, _ in s.rows)]
        panels.append((panel_title(p, present), UNIT[p],
                       [(s.legend,
                         sorted((t, r.speedup, r.median_ms, r.busy) for (q, t), r in s.rows.items() if q == p))
                        for s in present]))
    title = "speedup over each series' smallest thread count, and time: " + ", ".join(args.compare)
    if draw(args.plot, figure_script(args.plot, title, threads, panels)):
        print(f"wrote {args.plot}", file=sys.stderr)
