"""wb sweep: thread sweep of the levenshtein and filter programs.

Runs each program with one seed and size at OMP_NUM_THREADS = 1, 2, 4, ...
up to the core count, R times each, for one or more builds; checks that the
result lines are identical everywhere; prints a table of median time, speedup
and parallel efficiency per program; with --csv writes each run as it ends,
the machine and build context in the file's header, and with --plot draws
the tables (gnuplot).
The parts are this package's modules; wb-sweep is the same command.
"""

import argparse
import signal
import sys

from wb import core as wb_tools

from .compare import compare
from .context import available_cores, machine_context, resolve_builds
from .csvfile import run_writer
from .errors import SweepError
from .measure import DEFAULT_SIZES, PROGRAMS, default_thread_counts, plural, summarise, sweep
from .plots import draw, sweep_figure
from .table import context_lines, format_table

PROG = "wb sweep"

INTERRUPTED = wb_tools.EXIT_INTERRUPTED


EXAMPLE = """\
  wb sweep --build build/release --build clang=build/release-clang --csv sweep.csv --plot sweep.png
  wb sweep --programs filter --filter-sizes 1000 --threads 1,2,4,8 --rounds 5 --bind close
  wb sweep --compare machine-a.csv machine-b.csv --plot compare.svg"""


def parse_args(argv):
    ap = wb_tools.parser(
        PROG,
        "Run levenshtein and filter at 1, 2, 4, ... threads up to the core count, check that their results\n"
        "agree everywhere, and print median time, speedup and efficiency per program; with --csv every run\n"
        "is written as it ends, with --plot a gnuplot figure. Runs made while other processes took the\n"
        "cores are marked busy. Ctrl-C stops it, keeping the runs measured (exit status 130).",
        EXAMPLE)
    wb_tools.add_build_option(ap, "a build tree or install prefix to take the programs from; repeat to compare "
                                  "builds (default: the programs beside this tool, else on the PATH)")
    ap.add_argument("--levenshtein-program", metavar="PATH", dest="levenshtein",
                    help="the levenshtein program (instead of --build)")
    ap.add_argument("--filter-program", metavar="PATH", dest="filter", help="the filter program (instead of --build)")
    # Earlier spellings of the programs' paths (--filter is a benchmark regex elsewhere: --bench-filter).
    ap.add_argument("--levenshtein", dest="levenshtein", help=argparse.SUPPRESS)
    ap.add_argument("--filter", dest="filter", help=argparse.SUPPRESS)
    ap.add_argument("--label", help="label of the programs found without --build (default: 'default')")
    ap.add_argument("--programs", default="levenshtein,filter", help="comma-separated (default: %(default)s)")
    wb_tools.add_seed_option(ap)
    wb_tools.add_size_options(ap, [DEFAULT_SIZES["levenshtein"]], [DEFAULT_SIZES["filter"]],
                              ", one: the sweep is over threads", ", one: the sweep is over threads")
    # Earlier spellings of the sizes.
    ap.add_argument("--levenshtein-size", dest="levenshtein_sizes", type=wb_tools.size_list, help=argparse.SUPPRESS)
    ap.add_argument("--filter-size", dest="filter_sizes", type=wb_tools.size_list, help=argparse.SUPPRESS)
    ap.add_argument("--threads", help="comma-separated thread counts (default: 1, 2, 4, ... and the core count; "
                                      "more than the cores warns)")
    ap.add_argument("--rounds", "-r", type=int, default=3,
                    help="runs of every build and thread count, taken in turn round by round (the CSV's "
                         "repetitions; default: %(default)s)")
    ap.add_argument("--repetitions", dest="rounds", type=int, help=argparse.SUPPRESS)  # the earlier spelling
    wb_tools.add_bind_option(ap, "the programs' threads")
    ap.add_argument("--time-limit", type=float, metavar="SECONDS",
                    help="stop a run that takes longer, and skip its build and thread count from then on")
    ap.add_argument("--csv", metavar="FILE", help="write every run to this CSV, one row per run as it ends")
    ap.add_argument("--plot", metavar="FILE",
                    help="draw speedup and time against threads into this .png or .svg (gnuplot)")
    ap.add_argument("--compare", nargs="+", metavar="CSV",
                    help="run nothing: read back CSV files this tool wrote and print (and with --plot draw) them "
                         "side by side, each file's CPU, compiler and runtime in the table header and the legend")
    args = ap.parse_args(argv)
    if args.compare:
        for path in args.compare:
            if path.lower().endswith((".png", ".svg")):
                ap.error(f"--compare reads the CSV files wb sweep wrote, not {path}: a figure is named "
                         f"by --plot {path}")
        return args

    args.program_list = wb_tools.program_list(ap, args.programs, PROGRAMS)
    try:
        args.thread_list = (sorted({int(t) for t in args.threads.split(",") if t.strip()})
                            if args.threads else default_thread_counts(available_cores()))
    except ValueError:
        ap.error("--threads takes comma-separated whole numbers")
    if not args.thread_list or min(args.thread_list) < 1:
        ap.error("--threads takes counts of 1 or more")
    if args.rounds < 1:
        ap.error("--rounds must be at least 1")
    args.repetitions = args.rounds  # as the CSV and the figure name them
    if args.time_limit is not None and not args.time_limit > 0:
        ap.error("--time-limit takes a number of seconds above 0")
    for p in PROGRAMS:
        if len(getattr(args, f"{p}_sizes")) != 1:
            ap.error(f"--{p}-sizes: the sweep runs one size per program")
    args.size = {p: getattr(args, f"{p}_sizes")[0] for p in PROGRAMS}
    cores = available_cores()
    if max(args.thread_list) > cores:
        wb_tools.warn(PROG, f"--threads asks for up to {max(args.thread_list)} threads, but this process may "
                                  f"use {plural(cores, 'core')}: the runs above {cores} share cores")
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
    if all_rows and args.plot and draw(args.plot, sweep_figure(args.plot, machine, builds, threads,
                                                                       all_rows, programs, args)):
        print(f"wrote {args.plot}", file=sys.stderr)


def run(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.compare:
        compare(args)
        return 0
    threads, programs = args.thread_list, args.program_list
    samples, timed_out, writer = {}, set(), None
    try:
        builds = resolve_builds(args, programs)
        machine = machine_context()
        writer = run_writer(args.csv, context_lines(machine, builds, args, threads))
        for p in programs:
            sweep(p, builds, threads, args.repetitions, args.seed, args.size[p], samples.setdefault(p, []),
                  writer.add, args.time_limit, timed_out, args.bind)
        writer.close()
        if args.csv:
            print(f"wrote {args.csv}", file=sys.stderr)
        report(programs, builds, threads, args, samples, timed_out, machine)
    except SweepError as e:
        if writer:
            writer.discard()
        print(file=sys.stderr)
        wb_tools.error(PROG, e)
        return wb_tools.EXIT_FAILED
    except KeyboardInterrupt:
        # A second Ctrl-C while the tables are printed ends the process at once.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        if writer is None:
            print(f"\n{PROG}: interrupted before the first run", file=sys.stderr)
            return INTERRUPTED
        writer.close()
        count = sum(len(v) for v in samples.values())
        print(f"\n{PROG}: interrupted; {count} runs measured"
              + (f", all of them in {args.csv}" if args.csv else ""), file=sys.stderr)
        try:
            report(programs, builds, threads, args, samples, timed_out, machine)
        except SweepError as e:
            wb_tools.error(PROG, e)
        return INTERRUPTED
    return 0


def main(argv=None):
    """The command with its error path: the exit status, errors as one line on standard error."""
    return wb_tools.run_main(PROG, run, argv)
