#!/usr/bin/env python3
"""The MPI programs over a ranks x threads grid on one machine, against the one-process kernels.

    mpi_grid.py [--build build/release] [--cores N] [--plot grid.png] [--bind]

For a core count C every split R x T with R * T = C runs (for 15: 1x15, 3x5,
5x3, 15x1): levenshtein_mpi at SIZE 2,000 and 20,000 and filter_mpi at 3,000
and 12,000. Each time is the median of a run's per-instance (levenshtein) or
per-batch of ten passes (filter) times. The reference is the same kernel in one
process at all C cores, from the variants benchmark (refl_bit_parallel at
2,000 strings, reff_size/reff_advanced at both table sizes); at 20,000 strings
the benchmark has no workload, so the 1 x C run of levenshtein_mpi stands in
for it (one rank searches every row with the same kernel). From the programs'
WB_MPI_STATS lines: bytes and messages sent per pass (filter) or run
(levenshtein) per rank, the largest over ranks, and the ranks' peak memory.
Every split's result lines must agree; the script exits 1 when they do not.
Python 3 standard library, gnuplot for the plot.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

STATS = re.compile(r"rank (\d+) of (\d+): sent (\d+) bytes in (\d+) messages over (\d+) (passes|runs), "
                   r"peak memory (\d+) kB")
TIME = re.compile(r" in (-?[0-9][0-9.e+-]*)ms$")

# program: (MPI executable, sizes, variants benchmark name of the one-process kernel per size or None)
WORKLOADS = {
    "levenshtein": ("distributed/levenshtein_mpi", [2000, 20000],
                    lambda size, threads: f"refl_bit_parallel/strings:{size}/threads:{threads}"
                    if size in (200, 1000, 2000) else None),
    "filter": ("distributed/filter_mpi", [3000, 12000],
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
    """variants benchmark JSON -> {name without the time suffix: median real time in ms}."""
    unit_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    seen = {}
    for b in doc.get("benchmarks", []):
        if b.get("error_occurred") or b.get("skipped"):
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = re.sub(r"/(real|manual)_time$", "", b.get("run_name", b["name"]))
        ms = b["real_time"] * unit_ms[b.get("time_unit", "ns")]
        if b.get("run_type") == "aggregate":
            seen[name] = ms  # the median wins over single repetitions
        else:
            seen.setdefault(name, ms)
    return seen


def row_of(program, size, ranks, threads, times, stats, reference_ms, reference_name):
    ms = statistics.median(times) if times else None
    return {"program": program, "size": size, "ranks": ranks, "threads": threads, "ms": ms,
            "reference_ms": reference_ms, "reference": reference_name,
            "ratio": ms / reference_ms if ms is not None and reference_ms else None,
            "bytes_per_step": per_step(stats, "bytes"), "messages_per_step": per_step(stats, "messages"),
            "unit": stats[0]["unit"] if stats else "",
            "peaks_kb": [r["peak_kb"] for r in stats]}


def fmt(value, digits=3):
    return "-" if value is None else f"{value:.{digits}g}"


def table(rows):
    out = ["| program | SIZE | ranks x threads | time ms | reference ms | ratio | bytes/step/rank | "
           "messages/step/rank | peak memory per rank kB |",
           "|---|---:|---|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        peaks = r["peaks_kb"]
        peak_text = "-" if not peaks else (str(peaks[0]) if len(set(peaks)) == 1 else
                                           f"{min(peaks)} ... {max(peaks)}")
        unit = f" ({r['unit']})" if r["unit"] else ""
        out.append(f"| {r['program']}_mpi | {r['size']} | {r['ranks']} x {r['threads']} | {fmt(r['ms'], 4)} | "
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


def gnuplot_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def plot_script(path, rows, title):
    terminal = ("svg size 1000,560 dynamic noenhanced font 'sans,12'" if path.lower().endswith(".svg")
                else "pngcairo size 1000,560 noenhanced font 'sans,10'")
    workloads = []
    for r in rows:
        key = f"{r['program']}_mpi {r['size']}"
        if key not in workloads:
            workloads.append(key)
    split_names = []
    for r in rows:
        s = f"{r['ranks']}x{r['threads']}"
        if s not in split_names:
            split_names.append(s)
    ratio = {(f"{r['program']}_mpi {r['size']}", f"{r['ranks']}x{r['threads']}"): r["ratio"] for r in rows}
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
    return [mpiexec, "-q", "--oversubscribe", *placement, "-n", str(ranks), "-x", "OMP_NUM_THREADS",
            "-x", "WB_MPI_STATS", "-x", "OMP_PROC_BIND", "-x", "OMP_PLACES", program, *map(str, args)]


def run_split(mpiexec, program, size, ranks, threads, bind, seed):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), WB_MPI_STATS="1", OMPI_ALLOW_RUN_AS_ROOT="1",
               OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    if bind:
        env.update(OMP_PROC_BIND="close", OMP_PLACES="cores")
    else:
        env.setdefault("OMP_PROC_BIND", "false")
        env.setdefault("OMP_PLACES", "threads")
    done = subprocess.run(mpirun_command(mpiexec, program, [seed, size], ranks, threads, bind), env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{program} {seed} {size} at {ranks}x{threads} failed: {done.stderr.strip()}")
    return parse_run(done.stdout, done.stderr)


def run_references(bench, names, threads):
    """Median times of the variants benchmark's runs of the given names, at threads for the whole team."""
    if not names:
        return {}
    pattern = "^(" + "|".join(re.escape(n) for n in names) + ")/"
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "bench.json")
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        done = subprocess.run([bench, f"--benchmark_filter={pattern}", "--benchmark_repetitions=3",
                               f"--benchmark_out={out}", "--benchmark_out_format=json"], env=env,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{bench} failed: {done.stderr.strip()}")
        with open(out, encoding="utf-8") as f:
            return baselines(json.load(f))


def main(argv=None):
    ap = argparse.ArgumentParser(prog="mpi_grid.py", description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build/release", help="the build folder (default %(default)s)")
    ap.add_argument("--cores", type=int, default=len(os.sched_getaffinity(0)),
                    help="cores to split (default: those this process may run on)")
    ap.add_argument("--programs", default="levenshtein,filter", help="comma-separated (default %(default)s)")
    ap.add_argument("--levenshtein-sizes", default=None, help="comma-separated, default 2000,20000")
    ap.add_argument("--filter-sizes", default=None, help="comma-separated, default 3000,12000")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--bind", action="store_true", help="pin ranks and threads to cores")
    ap.add_argument("--plot", default=None, metavar="FILE", help="a .png or .svg of the ratios")
    ap.add_argument("--json", default=None, metavar="FILE", help="the rows as JSON")
    args = ap.parse_args(argv)
    mpiexec = shutil.which("mpirun") or shutil.which("mpiexec")
    if not mpiexec:
        print("mpi_grid: mpirun not found (Debian: openmpi-bin)", file=sys.stderr)
        return 1
    bench = os.path.join(args.build, "bench", "variants_bench")
    chosen = {}
    for name in args.programs.split(","):
        program, sizes, reference = WORKLOADS[name]
        override = getattr(args, f"{name}_sizes")
        if override:
            sizes = [int(s) for s in override.split(",")]
        chosen[name] = (os.path.join(args.build, program), sizes, reference)
    wanted = [ref(size, args.cores) for _, sizes, ref in chosen.values() for size in sizes]
    wanted = [w for w in wanted if w]
    reference_ms = run_references(bench, wanted, args.cores) if os.path.exists(bench) else {}

    rows, failed = [], False
    for name, (program, sizes, reference) in chosen.items():
        if not os.path.exists(program):
            print(f"mpi_grid: {program} is not built, skipped", file=sys.stderr)
            continue
        for size in sizes:
            results, size_rows = {}, []
            for ranks, threads in splits(args.cores):
                times, lines, stats = run_split(mpiexec, program, size, ranks, threads, args.bind, args.seed)
                results[(ranks, threads)] = lines
                size_rows.append((ranks, threads, times, stats))
            ref_name = reference(size, args.cores)
            ref_ms = reference_ms.get(ref_name) if ref_name else None
            if ref_ms is None:
                # The same kernel over every row in one rank.
                ref_name = f"{name}_mpi 1x{args.cores}"
                ref_ms = statistics.median(size_rows[0][2]) if size_rows[0][2] else None
            for ranks, threads, times, stats in size_rows:
                rows.append(row_of(name, size, ranks, threads, times, stats, ref_ms, ref_name))
            bad = disagreements(results)
            if bad:
                failed = True
                print(f"mpi_grid: {name}_mpi {size}: results of {', '.join(bad)} differ from "
                      f"{splits(args.cores)[0][0]}x{splits(args.cores)[0][1]}", file=sys.stderr)
    print(table(rows))
    references = sorted({(r["program"], r["size"], r["reference"]) for r in rows})
    for program, size, ref in references:
        print(f"reference of {program}_mpi {size}: {ref}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(rows, f, indent=1)
    if args.plot and rows:
        gnuplot = shutil.which("gnuplot")
        if not gnuplot:
            print("mpi_grid: gnuplot not found (Debian: gnuplot-nox), no plot drawn", file=sys.stderr)
        else:
            title = f"MPI programs, ranks x threads on {args.cores} cores"
            subprocess.run([gnuplot], input=plot_script(args.plot, rows, title), text=True, check=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
