"""wb mpi-grid: the MPI programs over a ranks x threads grid on one machine, against the one-process kernels.

For a core count C every split R x T with R * T = C runs (for 15: 1x15, 3x5,
5x3, 15x1): levenshtein_mpi at SIZE 2,000 and 20,000 and filter_mpi at 3,000
and 12,000. Each time is the median of a run's per-instance (levenshtein) or
per-batch of ten passes (filter) times, over all --rounds runs. The reference is the same kernel in one
process at all C cores, from the variants benchmark (refl_bit_parallel at
the number of strings, reff_size/reff_advanced at the table side, where
variants_bench --benchmark_list_tests lists them); where the benchmark has
no such workload (20,000 strings) the 1 x C run of the MPI program stands in
for it (one rank searches every row with the same kernel).
From the programs' WB_MPI_STATS lines: bytes and messages sent per pass
(filter) or run (levenshtein) per rank, the largest over ranks, and the
ranks' peak memory. WB_HALO=messages and WB_SHARES=static in the environment
are passed to every rank (filter_mpi's rows between ranks of one node then
travel as messages; levenshtein_mpi's ranks search their own rows instead of
their node's chunks together).
Every split's result lines must agree; the command exits 1 when they do
not. A time marked * had a run in which other processes took CPU time on
these cores. Python 3 standard library, Open MPI's mpirun, gnuplot for the
plot.
"""
import json
import os
import re
import shutil
import statistics
import sys
import tempfile

from wb import core as wb_tools
from wb import output
from wb.core import ToolError, gnuplot_quote
from wb.load import clock_ticks, measure_run, was_busy

PROG = "wb mpi-grid"

# program: (default sizes, the variants benchmark's name of its one-process kernel at a size
# and a team: a regex, its figures the passes where the benchmark registers several);
# the MPI program is PROGRAM_mpi.
WORKLOADS = {
    "levenshtein": ([2000, 20000], lambda size, threads: rf"refl_bit_parallel/strings:{size}/threads:{threads}"),
    "filter": ([3000, 12000],
               lambda size, threads: rf"reff_size/reff_advanced/n:{size}/passes:(\d+)/threads:{threads}"),
}
# Of several passes, the call of ten passes the programs time.
PREFERRED_PASSES = 10


def reference_name(listed, program, size, threads):
    """The name of the one-process kernel at this size and team among those the benchmark lists, or None."""
    pattern = re.compile(WORKLOADS[program][1](size, threads))
    found = [(name, m) for name in listed if (m := pattern.fullmatch(name))]
    if not found:
        return None
    # The ten passes where registered, else the most.
    return max(found, key=lambda f: (f[1].groups() == (str(PREFERRED_PASSES),),
                                     int(f[1].group(1)) if f[1].groups() else 0))[0]


def splits(cores):
    """Every ranks x threads pair whose product is cores, fewest ranks first."""
    return [(r, cores // r) for r in range(1, cores + 1) if cores % r == 0]


parse_run = output.parse_mpi_run


def per_step(ranks, field):
    """The largest per-rank count of field per pass or run, 0 without steps."""
    return max((r[field] / r["steps"] for r in ranks if r["steps"] > 0), default=0.0)


def baselines(doc):
    """variants benchmark JSON -> {name without the time suffix: real time in ms}, of repeated
    runs their median (output.benchmark_runs)."""
    return {name: run["ms"] for name, run in output.benchmark_runs(doc).items()}


def row_of(program, size, ranks, threads, times, stats, reference_ms, reference_name, build="", busy_runs=0,
           reference_busy=0):
    ms = statistics.median(times) if times else None
    return {"build": build, "program": program, "size": size, "ranks": ranks, "threads": threads, "ms": ms,
            "busy_runs": busy_runs, "reference_busy_runs": reference_busy,
            "reference_ms": reference_ms, "reference": reference_name,
            "ratio": ms / reference_ms if ms is not None and reference_ms else None,
            "bytes_per_step": per_step(stats, "bytes"), "messages_per_step": per_step(stats, "messages"),
            "unit": stats[0]["unit"] if stats else "",
            "peaks_kb": [r["peak_kb"] for r in stats]}


def fmt(value, digits=3):
    return wb_tools.fmt_sig(value, digits)


SINGULAR = {"passes": "pass", "runs": "run"}


def fmt_bytes(value, unit):
    """Bytes as a whole number of bytes, a step's unit after it: '1824050 a pass'."""
    return "-" if value is None else f"{value:.0f}" + (f" a {SINGULAR.get(unit, unit)}" if unit else "")


def table(rows):
    """Markdown, a build column where the rows come from several builds."""
    several = len({r.get("build", "") for r in rows}) > 1
    out = [("| build " if several else "") + "| program | SIZE | ranks x threads | time ms | reference ms | ratio | "
           "bytes sent per rank | messages per rank | peak memory per rank kB |",
           ("|---" if several else "") + "|---|---:|---|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        peaks = r["peaks_kb"]
        peak_text = "-" if not peaks else (str(peaks[0]) if len(set(peaks)) == 1 else
                                           f"{min(peaks)} ... {max(peaks)}")
        unit = r["unit"]
        busy = "*" if r.get("busy_runs") else ""
        reference_busy = "*" if r.get("reference_busy_runs") else ""
        out.append((f"| {r['build']} " if several else "") +
                   f"| {r['program']}_mpi | {r['size']} | {r['ranks']} x {r['threads']} | {fmt(r['ms'], 4)}{busy} | "
                   f"{fmt(r['reference_ms'], 4)}{reference_busy} | {fmt(r['ratio'])} | "
                   f"{fmt_bytes(r['bytes_per_step'], unit)} | "
                   f"{fmt(r['messages_per_step'], 4)}{' a ' + SINGULAR.get(unit, unit) if unit else ''} | "
                   f"{peak_text} |")
    if any(r.get("busy_runs") or r.get("reference_busy_runs") for r in rows):
        out += ["", "\\* busy: during a run of this time other processes took CPU time on these cores"]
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
    # Pinned: each rank on its own T cores and its threads placed on them as
    # --bind says; unpinned suits a busy machine, where a pinned rank waits for its core.
    pinned = bind not in (None, False, "none")
    placement = ["--map-by", f"slot:PE={threads}", "--bind-to", "core"] if pinned else ["--bind-to", "none"]
    # WB_HALO=messages (filter_mpi's rows as messages) and WB_SHARES=static
    # (levenshtein_mpi's ranks on their own rows) in the environment reach every rank.
    halo = [option for name in ("WB_HALO", "WB_SHARES") if name in os.environ for option in ("-x", name)]
    return [mpiexec, "-q", "--oversubscribe", *placement, "-n", str(ranks), "-x", "OMP_NUM_THREADS",
            "-x", "WB_MPI_STATS", "-x", "OMP_PROC_BIND", "-x", "OMP_PLACES", *halo, program, *map(str, args)]


def busy_of(load, cores):
    """Whether a run on `cores` cores shared them: with the others' load, more than the cores this process has."""
    return was_busy(cores, wb_tools.usable_cores(), load.others_cores, load.wall_s, clock_ticks())


def run_split(mpiexec, program, size, ranks, threads, bind, seed):
    """(times, result lines, per-rank stats, whether other processes took CPU time meanwhile)."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), WB_MPI_STATS="1", OMPI_ALLOW_RUN_AS_ROOT="1",
               OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    if bind not in (None, False, "none"):
        env.update(OMP_PROC_BIND="close" if bind is True else bind, OMP_PLACES="cores")
    else:
        env.setdefault("OMP_PROC_BIND", "false")
        env.setdefault("OMP_PLACES", "threads")
    done = measure_run(mpirun_command(mpiexec, program, [seed, size], ranks, threads, bind), env)
    if done.status != 0:
        raise ToolError(f"{program} {seed} {size} at {ranks}x{threads} failed with status {done.status}: "
                        f"{done.stderr.strip()}")
    return (*parse_run(done.stdout, done.stderr), busy_of(done.load, ranks * threads))


def listed_references(bench, threads):
    """The names the benchmark registers at this team, to find the references in."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    return output.list_tests(bench, args=[f"--threads={threads}"], env=env)


def run_references(bench, names, threads):
    """Median times of the variants benchmark's runs of the given names, at threads for the whole
    team, and whether other processes took CPU time meanwhile."""
    if not names:
        return {}, False
    pattern = "^(" + "|".join(re.escape(n) for n in names) + ")/"
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "bench.json")
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        done = measure_run([bench, f"--threads={threads}", f"--benchmark_filter={pattern}",
                            "--benchmark_repetitions=3", f"--benchmark_out={out}", "--benchmark_out_format=json"], env)
        if done.status != 0:
            raise ToolError(f"{bench} failed with status {done.status}: {done.stderr.strip()}")
        return baselines(output.read_json(out)), busy_of(done.load, threads)


EXAMPLE = """\
  wb mpi-grid --build build/release --plot grid.png           # all cores
  taskset -c 0-9 wb mpi-grid --programs levenshtein --levenshtein-sizes 2000 --bind close
  wb mpi-grid --build gcc=build/release --build clang=build/release-clang --json grid.json"""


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
    wb_tools.add_bind_option(ap, "each rank's threads; close or spread also pins each rank to its own cores")
    ap.add_argument("--rounds", type=int, default=1,
                    help="runs of every split and of the references, every build and split taken in turn each "
                         "round; a split's time is the median of all its runs' times (default: %(default)s)")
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
        raise ToolError(f"--build {directory}: none of {', '.join(p + '_mpi' for p in args.program_list)} "
                        "is built there")
    return bench, chosen


def grid(builds, args, mpiexec):
    """The rows of every build, and whether some split's results differed. Round by round, every build and
    within it every split in turn, so that a slow spell of the machine falls on all of them alike."""
    programs = {label: programs_of_build(directory, args) for label, directory in builds}
    listed = {label: listed_references(bench, args.cores) if bench else []
              for label, (bench, _) in programs.items()}
    labels = [label for label, _ in builds]
    workloads = []
    for label in labels:
        for name, (_, sizes, _) in programs[label][1].items():
            workloads += [(name, size) for size in sizes if (name, size) not in workloads]
    present = {workload: [label for label in labels if workload[0] in programs[label][1]] for workload in workloads}
    reference_runs = {label: {} for label in labels}
    reference_busy = {label: {} for label in labels}
    busy = {(label, workload): {} for workload in workloads for label in present[workload]}
    results = {(label, workload): {} for workload in workloads for label in present[workload]}
    runs = {(label, workload): {} for workload in workloads for label in present[workload]}
    # Round by round every workload, and within it each build's reference and
    # splits in turn, so that a slow spell of the machine falls on all alike.
    for round_number in range(args.rounds):
        for name, size in workloads:
            for label in present[(name, size)]:
                bench, chosen = programs[label]
                program, _, reference = chosen[name]
                ref_name = reference_name(listed[label], name, size, args.cores)
                if bench and ref_name:
                    got_runs, was_busy = run_references(bench, [ref_name], args.cores)
                    for got, ms in got_runs.items():
                        reference_runs[label].setdefault(got, []).append(ms)
                        reference_busy[label][got] = reference_busy[label].get(got, 0) + int(was_busy)
                key = (label, (name, size))
                for ranks, threads in splits(args.cores):
                    print(f"{label}: {name}_mpi {size} at {ranks}x{threads}"
                          + (f" (round {round_number + 1})" if args.rounds > 1 else ""), file=sys.stderr, flush=True)
                    times, lines, stats, was_busy = run_split(mpiexec, program, size, ranks, threads, args.bind,
                                                              args.seed)
                    if was_busy:
                        wb_tools.warn(PROG, f"{label}: {name}_mpi {size} at {ranks}x{threads}: other processes "
                                            "took CPU time during the run (marked *)")
                    busy[key][(ranks, threads)] = busy[key].get((ranks, threads), 0) + int(was_busy)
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
            size_rows = [(ranks, threads, times, stats) for (ranks, threads), (times, stats) in runs[key].items()]
            ref_name = reference_name(listed[label], name, size, args.cores)
            ref_ms = reference_ms[label].get(ref_name) if ref_name else None
            ref_busy = reference_busy[label].get(ref_name, 0) if ref_name else 0
            if ref_ms is None:
                # The same kernel over every row in one rank.
                ref_name = f"{name}_mpi 1x{args.cores}"
                ref_ms = statistics.median(size_rows[0][2]) if size_rows[0][2] else None
                ref_busy = busy[key].get(tuple(size_rows[0][:2]), 0)
            for ranks, threads, times, stats in size_rows:
                rows.append(row_of(name, size, ranks, threads, times, stats, ref_ms, ref_name, label,
                                   busy[key].get((ranks, threads), 0), ref_busy))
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

