#!/usr/bin/env python3
"""Thread sweep of the levenshtein and filter programs.

Runs each program with one seed and size at OMP_NUM_THREADS = 1, 2, 4, ...
up to the core count, R times each, for one or more builds; checks that the
result lines are identical everywhere; writes each run to a CSV as it ends,
with the machine and build context in its header; prints a table of median
time, speedup and parallel efficiency per program, and draws them (gnuplot).
The parts live in the wb_sweep package beside this file.

Installed as wb-sweep; see wb-sweep --help.
"""

import argparse
import signal
import sys

# The package sits beside this file, in the source tree and when installed;
# Python puts the script's own folder first on the path.
from wb_sweep.compare import compare
from wb_sweep.csvfile import run_writer
from wb_sweep.context import available_cores, machine_context, resolve_builds
from wb_sweep.errors import SweepError
from wb_sweep.measure import DEFAULT_SIZES, PROGRAMS, default_thread_counts, summarise, sweep
from wb_sweep.plots import draw, sweep_figure
from wb_sweep.table import context_lines, format_table

INTERRUPTED = 128 + signal.SIGINT


def parse_args(argv):
    ap = argparse.ArgumentParser(
        prog="wb-sweep",
        description="Run levenshtein and filter at 1, 2, 4, ... threads up to the core count, check that "
                    "their results agree everywhere, and report median time, speedup and efficiency "
                    "as a table, a CSV and a gnuplot figure. Runs made while other processes took the "
                    "cores are marked busy. Ctrl-C stops it, keeping the runs measured (exit status 130).",
        epilog="Example: wb-sweep --build build/release --build build/release-clang --repetitions 3")
    ap.add_argument("--build", action="append", default=[], metavar="[LABEL=]DIR",
                    help="a build tree or install prefix to take the programs from; repeat to compare builds "
                         "(label defaults to the directory's name)")
    ap.add_argument("--levenshtein", metavar="PATH", help="the levenshtein program (instead of --build)")
    ap.add_argument("--filter", metavar="PATH", help="the filter program (instead of --build)")
    ap.add_argument("--label", help="label of the programs found without --build (default: 'default')")
    ap.add_argument("--programs", default="levenshtein,filter", help="comma-separated (default: %(default)s)")
    ap.add_argument("--seed", type=int, default=0, help="SEED for both programs (default: %(default)s)")
    ap.add_argument("--levenshtein-size", type=int, default=DEFAULT_SIZES["levenshtein"],
                    help="number of strings (default: %(default)s)")
    ap.add_argument("--filter-size", type=int, default=DEFAULT_SIZES["filter"],
                    help="table dimension (default: %(default)s)")
    ap.add_argument("--threads", help="comma-separated thread counts (default: 1, 2, 4, ... and the core count)")
    ap.add_argument("--repetitions", "-r", type=int, default=3, help="runs per thread count (default: %(default)s)")
    ap.add_argument("--time-limit", type=float, metavar="SECONDS",
                    help="stop a run that takes longer, and skip its build and thread count from then on")
    ap.add_argument("--csv", default="sweep.csv",
                    help="CSV to write, one row per run as it ends (default: %(default)s)")
    ap.add_argument("--plot", default="sweep.png",
                    help="figure to write, .png or .svg: speedup and time against threads (default: %(default)s)")
    ap.add_argument("--no-plot", action="store_true", help="draw no plot")
    ap.add_argument("--compare", nargs="+", metavar="CSV",
                    help="run nothing: read back CSV files this tool wrote and print and plot them side by side, "
                         "each file's CPU, compiler and runtime in the table header and the legend "
                         "(plot default: compare.png)")
    args = ap.parse_args(argv)
    if args.compare:
        if args.plot == ap.get_default("plot"):
            args.plot = "compare.png"
        return args

    args.program_list = [p.strip() for p in args.programs.split(",") if p.strip()]
    unknown = [p for p in args.program_list if p not in PROGRAMS]
    if unknown or not args.program_list:
        ap.error(f"--programs takes a list of {', '.join(PROGRAMS)}")
    args.program_list = [p for p in PROGRAMS if p in args.program_list]
    try:
        args.thread_list = (sorted({int(t) for t in args.threads.split(",") if t.strip()})
                            if args.threads else default_thread_counts(available_cores()))
    except ValueError:
        ap.error("--threads takes comma-separated whole numbers")
    if not args.thread_list or min(args.thread_list) < 1:
        ap.error("--threads takes counts of 1 or more")
    if args.repetitions < 1:
        ap.error("--repetitions must be at least 1")
    if args.time_limit is not None and not args.time_limit > 0:
        ap.error("--time-limit takes a number of seconds above 0")
    args.size = {"levenshtein": args.levenshtein_size, "filter": args.filter_size}
    return args


def report(programs, builds, threads, args, samples, timed_out, machine):
    """Tables on standard output, then the figure: of whatever was measured."""
    all_rows = []
    for p in programs:
        if not samples.get(p):
            continue
        rows = summarise(p, builds, threads, samples[p])
        all_rows += rows
        print(format_table(p, builds, threads, rows, args.seed, args.size[p], samples[p][0].parsed.results,
                           timed_out))
        print(flush=True)
    if all_rows and not args.no_plot and draw(args.plot, sweep_figure(args.plot, machine, builds, threads,
                                                                       all_rows, programs, args)):
        print(f"wrote {args.plot}", file=sys.stderr)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.compare:
        try:
            compare(args)
        except SweepError as e:
            print(f"wb-sweep: error: {e}", file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            return INTERRUPTED
        return 0
    threads, programs = args.thread_list, args.program_list
    samples, timed_out, writer = {}, set(), None
    try:
        builds = resolve_builds(args, programs)
        machine = machine_context()
        writer = run_writer(args.csv, context_lines(machine, builds, args, threads))
        for p in programs:
            sweep(p, builds, threads, args.repetitions, args.seed, args.size[p], samples.setdefault(p, []),
                  writer.add, args.time_limit, timed_out)
        writer.close()
        print(f"wrote {args.csv}", file=sys.stderr)
        report(programs, builds, threads, args, samples, timed_out, machine)
    except SweepError as e:
        if writer:
            writer.discard()
        print(f"\nwb-sweep: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        # A second Ctrl-C while the tables are printed ends the process at once.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        if writer is None:
            print("\nwb-sweep: interrupted before the first run", file=sys.stderr)
            return INTERRUPTED
        writer.close()
        count = sum(len(v) for v in samples.values())
        print(f"\nwb-sweep: interrupted; the {count} runs measured are in {args.csv}", file=sys.stderr)
        try:
            report(programs, builds, threads, args, samples, timed_out, machine)
        except SweepError as e:
            print(f"wb-sweep: error: {e}", file=sys.stderr)
        return INTERRUPTED
    return 0


if __name__ == "__main__":
    sys.exit(main())
