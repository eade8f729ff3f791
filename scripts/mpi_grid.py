#!/usr/bin/env python3
"""The MPI programs over a ranks x threads grid on one machine, against the one-process kernels.

For a core count C every split R x T with R * T = C runs (for 15: 1x15, 3x5,
5x3, 15x1): levenshtein_mpi at SIZE 2,000 and 20,000 and filter_mpi at 3,000
and 12,000. Each time is the median of a run's per-instance (levenshtein) or
per-batch of ten passes (filter) times, over all --rounds runs. The reference is the same kernel in one
process at all C cores, from the variants benchmark (refl_bit_parallel at
2,000 strings, reff_size/reff_advanced at both table sides); where the
benchmark has no such workload (20,000 strings) the 1 x C run of the MPI
program stands in for it (one rank searches every row with the same kernel).
From the programs' WB_MPI_STATS lines: bytes and messages sent per pass
(filter) or run (levenshtein) per rank, the largest over ranks, and the
ranks' peak memory. WB_HALO=messages and WB_SHARES=static in the environment
are passed to every rank (filter_mpi's rows between ranks of one node then
travel as messages; levenshtein_mpi's ranks search their own rows instead of
their node's chunks together).
Every split's result lines must agree; the script exits
1 when they do not. Python 3 standard library, Open MPI's mpirun, gnuplot
for the plot. Not installed: it runs from the source tree on a build folder.
"""
import json
import os
import re
import shutil
import statistics
import sys
import tempfile

import wb_tools
from wb_tools import ToolError, gnuplot_quote

PROG = "mpi_grid.py"

STATS = re.compile(r"rank (\d+) of (\d+): sent (\d+) bytes in (\d+) messages over (\d+) (passes|runs), "
                   r"peak memory (\d+) kB")
TIME = re.compile(r" in (-?[0-9][0-9.e+-]*)ms$")

# program: (default sizes, variants benchmark name of the one-process kernel per size or None);
# the MPI program is PROGRAM_mpi.
WORKLOADS = {
    "levenshtein": ([2000, 20000],
                    lambda size, threads: f"refl_bit_parallel/strings:{size}/threads:{threads}"
                    if size in (200, 1000, 2000) else None),
    "filter": ([3000, 12000],
               lambda size, threads: f"reff_size/reff_advanced/n:{size}/passes:10/threads:{threads}"
               if size in (250, 500, 1000, 2000, 3000, 6000, 12000) else None),
}


def splits(cores):
    """Every ranks x threads pair whose product is cores, fewest ranks first."""
    return [(r, cores // r) for r in range(1, cores + 1) if cores % r == 0]


def parse_run(stdout, stderr):
    """(times in ms, result lines with the times masked, per-rank stats dicts sorted by rank)."""
    times, results = [], []
    for line in stdout.splitlines():
        m = TIME.search(line)
        if m:
            times.append(float(m.group(1)))
            results.append(line[:m.start()] + " in <time>ms")
        elif line.strip():
            results.append(line)
    ranks = []
    for line in stderr.splitlines():
        m = STATS.fullmatch(line.strip())
        if m:
            rank, size, sent, messages, steps, unit, peak = m.groups()
            ranks.append({"rank": int(rank), "ranks": int(size), "bytes": int(sent), "messages": int(messages),
                          "steps": int(steps), "unit": unit, "peak_kb": int(peak)})
    ranks.sort(key=lambda r: r["rank"])
    return times, results, ranks


def per_step(ranks, field):
    """The largest per-rank count of field per pass or run, 0 without steps."""
    return max((r[field] / r["steps"] for r in ranks if r["steps"] > 0), default=0.0)


def baselines(doc):
    """variants benchmark JSON -> {name without the time suffix: real time in ms}, of repeated
    runs their median (wb_tools.benchmark_runs)."""
    return {name: run["ms"] for name, run in wb_tools.benchmark_runs(doc).items()}


def row_of(program, size, ranks, threads, times, stats, reference_ms, reference_name, build=""):
    ms = statistics.median(times) if times else None
    return {"build": build, "program": program, "size": size, "ranks": ranks, "threads": threads, "ms": ms,
            "reference_ms": reference_ms, "reference": reference_name,
            "ratio": ms / reference_ms if ms is not None and reference_ms else None,
            "bytes_per_step": per_step(stats, "bytes"), "messages_per_step": per_step(stats, "messages"),
            "unit": stats[0]["unit"] if stats else "",
            "peaks_kb": [r["peak_kb"] for r in stats]}


def fmt(value, digits=3):
    return "-" if value is None else f"{value:.{digits}g}"


def table(rows):
    """Markdown, a build column where the rows come from several builds."""
    several = len({r.get("build", "") for r in rows}) > 1
    out = [("| build " if several else "") + "| program | SIZE | ranks x threads | time ms | reference ms | ratio | "
           "bytes/step/rank | messages/step/rank | peak memory per rank kB |",
           ("|---" if several else "") + "|---|---:|---|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        peaks = r["peaks_kb"]
        peak_text = "-" if not peaks else (str(peaks[0]) if len(set(peaks)) == 1 else
                                           f"{min(peaks)} ... {max(peaks)}")
        unit = f" ({r['unit']})" if r["unit"] else ""
        out.append((f"| {r['build']} " if several else "") +
                   f"| {r['program']}_mpi | {r['size']} | {r['ranks']} x {r['threads']} | {fmt(r['ms'], 4)} | "
                   f"{fmt(r['reference_ms'], 4)} | {fmt(r['ratio'])} | {fmt(r['bytes_per_step'], 6)}{unit} | "
                   f"{fmt(r['messages_per_step'], 4)} | {peak_text} |")
    return "\n".join(out)


def disagreements(results_by_split):
    """Splits whose result lines differ from the first split's, as 'RxT' labels."""
    items = list(results_by_split.items())
    if not items:
        return []
    first = items[0][1]
    return [f"{r}x{t}" for (r, t), lines in items[1:] if lines != first]


def plot_script(path, rows, title):
    terminal = ("svg size 1000,560 dynamic noenhanced font 'sans,12'" if path.lower().endswith(".svg")
                else "pngcairo size 1000,560 noenhanced font 'sans,10'")
    several = len({r.get("build", "") for r in rows}) > 1

    def workload(r):
        return (f"{r['build']} " if several else "") + f"{r['program']}_mpi {r['size']}"

    workloads = list(dict.fromkeys(workload(r) for r in rows))
    split_names = []
    for r in rows:
        s = f"{r['ranks']}x{r['threads']}"
        if s not in split_names:
            split_names.append(s)
    ratio = {(workload(r), f"{r['ranks']}x{r['threads']}"): r["ratio"] for r in rows}
    data = ["$grid << EOD"]
    for w in workloads:
        values = [fmt(ratio.get((w, s)), 4) if ratio.get((w, s)) is not None else "NaN" for s in split_names]
        data.append(gnuplot_quote(w) + " " + " ".join(values))
    data.append("EOD")
    plots = ", ".join(f"$grid using {k + 2}:xtic(1) title {gnuplot_quote(s)}" for k, s in enumerate(split_names))
    return "\n".join([f"set terminal {terminal}", f"set output {gnuplot_quote(path)}", *data,
                      f"set title {gnuplot_quote(title)}", "set style data histograms",
                      "set style histogram clustered gap 1", "set style fill solid 0.8 border -1",
                      "set ylabel 'time / one-process kernel at all cores'", "set yrange [0:*]",
                      "set grid ytics", "set key top left",
                      "set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2",
                      f"plot {plots}", ""])


def mpirun_command(mpiexec, program, args, ranks, threads, bind):
    # Pinned: each rank on its own T cores and its threads spread over them;
    # unpinned suits a busy machine, where a pinned rank waits for its core.
    placement = ["--map-by", f"slot:PE={threads}", "--bind-to", "core"] if bind else ["--bind-to", "none"]
    # WB_HALO=messages (filter_mpi's rows as messages) and WB_SHARES=static
    # (levenshtein_mpi's ranks on their own rows) in the environment reach every rank.
    halo = [option for name in ("WB_HALO", "WB_SHARES") if name in os.environ for option in ("-x", name)]
    return [mpiexec, "-q", "--oversubscribe", *placement, "-n", str(ranks), "-x", "OMP_NUM_THREADS",
            "-x", "WB_MPI_STATS", "-x", "OMP_PROC_BIND", "-x", "OMP_PLACES", *halo, program, *map(str, args)]


def run_split(mpiexec, program, size, ranks, threads, bind, seed):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), WB_MPI_STATS="1", OMPI_ALLOW_RUN_AS_ROOT="1",
               OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    if bind:
        env.update(OMP_PROC_BIND="close", OMP_PLACES="cores")
    else:
        env.setdefault("OMP_PROC_BIND", "false")
        env.setdefault("OMP_PLACES", "threads")
    status, out, err = wb_tools.run_captured(mpirun_command(mpiexec, program, [seed, size], ranks, threads, bind), env)
    if status != 0:
        raise ToolError(f"{program} {seed} {size} at {ranks}x{threads} failed with status {status}: {err.strip()}")
    return parse_run(out, err)


def run_references(bench, names, threads):
    """Median times of the variants benchmark's runs of the given names, at threads for the whole team."""
    if not names:
        return {}
    pattern = "^(" + "|".join(re.escape(n) for n in names) + ")/"
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "bench.json")
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        status, _, err = wb_tools.run_captured([bench, f"--benchmark_filter={pattern}", "--benchmark_repetitions=3",
                                                f"--benchmark_out={out}", "--benchmark_out_format=json"], env)
        if status != 0:
            raise ToolError(f"{bench} failed with status {status}: {err.strip()}")
        return baselines(wb_tools.read_json(out))


EXAMPLE = """\
  python3 scripts/mpi_grid.py --build build/release --plot grid.png           # all cores
  taskset -c 0-9 python3 scripts/mpi_grid.py --programs levenshtein --levenshtein-sizes 2000
  python3 scripts/mpi_grid.py --build gcc=build/release --build clang=build/release-clang --json grid.json"""


def parse_args(argv):
    ap = wb_tools.parser(PROG, __doc__.strip(), EXAMPLE)
    wb_tools.add_build_option(ap, "a build tree (or install prefix) with levenshtein_mpi, filter_mpi and "
                                  "variants_bench; repeat to compare builds (default: build/release)")
    ap.add_argument("--cores", type=int, default=wb_tools.usable_cores(),
                    help="cores to split (default: those this process may run on, %(default)s)")
    ap.add_argument("--programs", default="levenshtein,filter", help="comma-separated (default: %(default)s)")
    wb_tools.add_size_options(ap, WORKLOADS["levenshtein"][0], WORKLOADS["filter"][0],
                              ": each one over every split", ": each one over every split")
    wb_tools.add_seed_option(ap)
    ap.add_argument("--bind", action="store_true", help="pin ranks and threads to cores")
    ap.add_argument("--rounds", type=int, default=1,
                    help="runs of every split and of the references, every build and split taken in turn each round; a split's time is the "
                         "median of all its runs' times (default: %(default)s)")
    ap.add_argument("--plot", metavar="FILE", help="draw the ratios into this .png or .svg (gnuplot)")
    ap.add_argument("--json", metavar="FILE", help="write the rows as JSON")
    args = ap.parse_args(argv)
    args.program_list = wb_tools.program_list(ap, args.programs, tuple(WORKLOADS))
    if args.cores < 1:
        ap.error("--cores takes a count of 1 or more")
    if args.rounds < 1:
        ap.error("--rounds takes a count of 1 or more")
    return args


def programs_of_build(directory, args):
    """The variants benchmark and the chosen MPI programs of one build: (bench or None, {name: (program, sizes,
    reference)})."""
    bench = wb_tools.program_in(directory, "variants_bench")
    chosen = {}
    for name in args.program_list:
        program = wb_tools.program_in(directory, f"{name}_mpi")
        if not program:
            wb_tools.warn(PROG, f"no {name}_mpi in {directory} (is MPI found at configure time?), skipped")
            continue
        chosen[name] = (program, getattr(args, f"{name}_sizes"), WORKLOADS[name][1])
    if not chosen:
        raise ToolError(f"--build {directory}: none of {', '.join(p + '_mpi' for p in args.program_list)} is built there")
    return bench, chosen


def grid(builds, args, mpiexec):
    """The rows of every build, and whether some split's results differed. Round by round, every build and
    within it every split in turn, so that a slow spell of the machine falls on all of them alike."""
    programs = {label: programs_of_build(directory, args) for label, directory in builds}
    labels = [label for label, _ in builds]
    workloads = []
    for label in labels:
        for name, (_, sizes, _) in programs[label][1].items():
            workloads += [(name, size) for size in sizes if (name, size) not in workloads]
    present = {workload: [label for label in labels if workload[0] in programs[label][1]] for workload in workloads}
    reference_runs = {label: {} for label in labels}
    results = {(label, workload): {} for workload in workloads for label in present[workload]}
    runs = {(label, workload): {} for workload in workloads for label in present[workload]}
    # Round by round every workload, and within it each build's reference and
    # splits in turn, so that a slow spell of the machine falls on all alike.
    for round_number in range(args.rounds):
        for name, size in workloads:
            for label in present[(name, size)]:
                bench, chosen = programs[label]
                program, _, reference = chosen[name]
                ref_name = reference(size, args.cores)
                if bench and ref_name:
                    for got, ms in run_references(bench, [ref_name], args.cores).items():
                        reference_runs[label].setdefault(got, []).append(ms)
                key = (label, (name, size))
                for ranks, threads in splits(args.cores):
                    print(f"{label}: {name}_mpi {size} at {ranks}x{threads}"
                          + (f" (round {round_number + 1})" if args.rounds > 1 else ""), file=sys.stderr, flush=True)
                    times, lines, stats = run_split(mpiexec, program, size, ranks, threads, args.bind, args.seed)
                    # A split whose rounds disagree disagrees with every split.
                    if results[key].setdefault((ranks, threads), lines) != lines:
                        results[key][(ranks, threads)] = ["<rounds differ>"]
                    run = runs[key].setdefault((ranks, threads), ([], stats))
                    run[0].extend(times)
    reference_ms = {label: {name: statistics.median(times) for name, times in got.items()}
                    for label, got in reference_runs.items()}

    rows, failed = [], False
    first = splits(args.cores)[0]
    for name, size in workloads:
        for label in present[(name, size)]:
            key = (label, (name, size))
            reference = programs[label][1][name][2]
            size_rows = [(ranks, threads, times, stats) for (ranks, threads), (times, stats) in runs[key].items()]
            ref_name = reference(size, args.cores)
            ref_ms = reference_ms[label].get(ref_name) if ref_name else None
            if ref_ms is None:
                # The same kernel over every row in one rank.
                ref_name = f"{name}_mpi 1x{args.cores}"
                ref_ms = statistics.median(size_rows[0][2]) if size_rows[0][2] else None
            for ranks, threads, times, stats in size_rows:
                rows.append(row_of(name, size, ranks, threads, times, stats, ref_ms, ref_name, label))
            bad = disagreements(results[key])
            if bad:
                failed = True
                wb_tools.error(PROG, f"{label}: {name}_mpi {size}: results of {', '.join(bad)} differ from "
                                     f"{first[0]}x{first[1]}")
    # Build by build, as the table groups them.
    rows.sort(key=lambda r: labels.index(r["build"]))
    return rows, failed


def run(argv=None):
    args = parse_args(argv)
    builds = [wb_tools.build_directory(b) for b in args.build or ["build/release"]]
    wb_tools.distinct_labels([label for label, _ in builds])
    mpiexec = shutil.which("mpirun") or shutil.which("mpiexec")
    if not mpiexec:
        raise ToolError("mpirun not found (Debian: openmpi-bin)")
    rows, failed = grid(builds, args, mpiexec)
    print(table(rows))
    for build, program, size, ref in sorted({(r["build"], r["program"], r["size"], r["reference"]) for r in rows}):
        print(f"reference of {program}_mpi {size}" + (f" ({build})" if len(builds) > 1 else "") + f": {ref}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(rows, f, indent=1)
    if args.plot and rows:
        title = f"MPI programs, ranks x threads on {args.cores} cores"
        wb_tools.draw(PROG, args.plot, plot_script(args.plot, rows, title))
    return wb_tools.EXIT_FAILED if failed else 0


def main(argv=None):
    """The tool with its error path: the exit status, errors as one line on standard error."""
    return wb_tools.run_main(PROG, run, argv)


if __name__ == "__main__":
    sys.exit(main())
