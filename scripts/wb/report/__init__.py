"""wb report: what this machine does, and how far it is from its limits, in one command.

Measures the machine it runs on within a time budget and writes a results
folder: machine.json (the machine's provenance), the variants benchmark's
JSON files, programs.csv and mpi.csv (one row per printed instance), run.json
(what ran, what the budget skipped, the command of each figure), and
report.html (one self-contained page: tables, plots as inline SVG) with its
Markdown twin report.md. Every result is checked first: the programs' result
lines must not change with the thread count or the number of ranks, and the
benchmark's variants check themselves against the serial references; a
wrong result stops the report with the case that differs. Ctrl-C keeps
what was measured: the page is written from it.
"""

import argparse
import datetime
import os
import platform
import re
import shutil
import signal
import sys
import time

from wb import machine

from . import figures, measure, page
from .figures import FolderError, column, section, table
from .measure import Failure

PROG = "wb report"
EXIT_INTERRUPTED = 128 + signal.SIGINT

EXAMPLE = """\
examples:
  wb report                                   # both builds of this tree, the default budget
  wb report --quick --output /tmp/mine        # about two minutes
  wb report --build gcc=build/release --budget 20
  wb report --compare results/a results/b --output /tmp/a-vs-b
  wb report --render results/a                # the page again, from the folder's raw files"""


class UsageError(Exception):
    pass


def parse_args(argv):
    ap = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0] + "\n\n" + __doc__.split("\n\n", 1)[1],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EXAMPLE)
    ap.add_argument("--quick", action="store_true", help="a short report: a budget of about 2 minutes, one repetition")
    ap.add_argument("--budget", type=float, metavar="MINUTES",
                    help="the time the measurements may take (default: 10 on 15 cores, more on fewer; 2 with --quick)")
    ap.add_argument("--output", metavar="DIR", help="the results folder to write (default: wb-report-DATE-HOST here)")
    ap.add_argument("--build", action="append", default=[], metavar="[LABEL=]DIR",
                    help="a build tree to measure, repeatable (default: build/release and build/release-clang "
                         "of this source tree, those that are built)")
    ap.add_argument("--compare", nargs=2, metavar=("A", "B"),
                    help="measure nothing: two results folders side by side with the ratio B / A of every figure")
    ap.add_argument("--render", metavar="DIR", help="measure nothing: write DIR's page again from its raw files")

    def fail(message):
        raise UsageError(message)
    ap.error = fail
    args = ap.parse_args(argv)
    if args.budget is not None and not args.budget > 0:
        raise UsageError("--budget takes a positive number of minutes")
    if args.compare and args.render:
        raise UsageError("--compare and --render do not go together")
    if (args.compare or args.render) and (args.build or args.quick or args.budget is not None):
        raise UsageError("--compare and --render measure nothing: --build, --quick and --budget do not apply")
    return args


def main(argv=None):
    """The report with its error path: 0 done, 1 failed (a wrong result
    among them), 2 usage, 130 Ctrl-C; errors as one line, never a traceback."""
    argv = list(sys.argv[1:] if argv is None else argv)
    try:
        args = parse_args(argv)
    except UsageError as e:
        print(f"usage: {PROG} [--quick] [--budget MINUTES] [--output DIR] [--build [LABEL=]DIR] | "
              f"--compare A B [--output DIR] | --render DIR\n{PROG}: error: {e}", file=sys.stderr)
        return 2
    except SystemExit as e:  # --help
        return int(e.code or 0)
    try:
        if args.compare:
            return compare(args)
        if args.render:
            render(args.render, args.output or args.render)
            print(os.path.join(args.output or args.render, "report.html"))
            return 0
        return report(args, argv)
    except (Failure, FolderError) as e:
        print(f"{PROG}: error: {e}", file=sys.stderr, flush=True)
        return 1
    except KeyboardInterrupt:
        print(f"\n{PROG}: interrupted", file=sys.stderr, flush=True)
        return EXIT_INTERRUPTED
    except OSError as e:
        print(f"{PROG}: error: {(e.filename + ': ') if e.filename else ''}{e.strerror or e}", file=sys.stderr)
        return 1
    except Exception as e:  # a fault of the tool itself: still one line
        print(f"{PROG}: error: internal: {type(e).__name__}: {e}", file=sys.stderr)
        return 1


# ---------------------------------------------------------------- measuring

PROGRAMS = {"levenshtein": "levenshtein", "filter": "filter", "variants_bench": "bench",
            "levenshtein_mpi": "distributed", "filter_mpi": "distributed"}


def find_builds(given):
    """[(label, directory, {program: path})]; the default: this tree's release builds that exist."""
    if given:
        chosen = []
        for text in given:
            label, sep, directory = text.partition("=")
            if not sep:
                directory, label = text, os.path.basename(os.path.normpath(text))
            if not label or not directory:
                raise Failure(f"--build {text}: give a directory, or LABEL=DIR")
            if not os.path.isdir(directory):
                raise Failure(f"--build {text}: no such directory")
            chosen.append((label, directory))
    else:
        chosen = [(name, os.path.join(machine.SOURCE_DIR, "build", name)) for name in ("release", "release-clang")]
        chosen = [(label, d) for label, d in chosen if os.path.isdir(d)]
        if not chosen:
            raise Failure("no build/release in this tree: build it (cmake --preset release && cmake --build "
                          "--preset release -j) or give --build DIR")
    labels = [label for label, _ in chosen]
    if len(set(labels)) != len(labels):
        raise Failure(f"builds need distinct labels (got {', '.join(labels)}); use --build LABEL=DIR")
    builds = []
    for label, directory in chosen:
        if not re.fullmatch(r"[A-Za-z0-9._+-]+", label):
            raise Failure(f"--build {label}=...: a label of letters, digits and . _ + - only")
        paths = {}
        for program, sub in PROGRAMS.items():
            for candidate in (os.path.join(directory, sub, program), os.path.join(directory, "bin", program)):
                if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
                    paths[program] = os.path.abspath(candidate)
                    break
        missing = [p for p in ("levenshtein", "filter", "variants_bench") if p not in paths]
        if missing:
            if not given:
                continue  # a default build that is only configured
            raise Failure(f"--build {directory}: no {', '.join(missing)} in it (looked in its program folders and bin/)")
        builds.append(measure.build(label, os.path.abspath(directory), paths))
    if not builds:
        raise Failure("no build with levenshtein, filter and variants_bench in build/release or build/release-clang; "
                      "build one or give --build DIR")
    return builds


def default_output():
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M")
    return f"wb-report-{stamp}-{platform.node() or 'machine'}"


def report(args, argv):
    builds = find_builds(args.build)
    out = args.output or default_output()
    if os.path.exists(out) and (not os.path.isdir(out) or os.listdir(out)):
        raise Failure(f"{out} exists and is not an empty folder; name a new one with --output")
    os.makedirs(out, exist_ok=True)
    cpus = machine.usable_cpus()
    cores = len(cpus)
    budget_min = args.budget if args.budget is not None else measure.default_budget_minutes(cores, args.quick)
    ctx = measure.context(out=out, cores=cores, cpus=cpus, threads=measure.thread_counts(cores), quick=args.quick,
                          budget_s=budget_min * 60, start=time.monotonic(), builds=builds,
                          repetitions=1 if args.quick else 3, min_time=0.05 if args.quick else 0.2)
    started = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    load = machine.load_start()
    triples = [(b.label, b.directory, b.programs["filter"]) for b in builds]
    record = machine.collect(triples, bench=builds[0].programs["variants_bench"], date=started)
    machine.write(os.path.join(out, "machine.json"), record)
    mpirun = shutil.which("mpirun")
    steps = measure.plan(ctx, mpirun)
    ctx.steps = steps
    print(f"{PROG}: {cores} cores, builds {', '.join(b.label for b in builds)}, a budget of {budget_min:.1f} min; "
          f"writing {out}", file=sys.stderr, flush=True)
    stop, thread = measure.start_progress(ctx)
    status, failure = "complete", None
    try:
        measure.execute(ctx, steps)
    except KeyboardInterrupt:
        status = "interrupted"
    except Failure as e:
        status, failure = "failed", e
    finally:
        stop.set()
        if thread:
            thread.join()
    record["load"] = machine.load_end(load)
    machine.write(os.path.join(out, "machine.json"), record)
    import json
    with open(os.path.join(out, "run.json"), "w", encoding="utf-8") as f:
        json.dump(measure.run_record(ctx, argv, steps, started, status), f, indent=1)
        f.write("\n")
    render(out, out)
    wall = time.monotonic() - ctx.start
    print(f"{PROG}: {status} in {wall:.0f} s; {os.path.join(out, 'report.html')}", file=sys.stderr, flush=True)
    if failure:
        raise failure
    if status == "interrupted":
        raise KeyboardInterrupt
    print(os.path.join(out, "report.html"))
    return 0


# ---------------------------------------------------------------- pages

def title_of(f):
    m = f.machine
    return f"{m.get('cpu_model')}, {m.get('cores')} cores"


def render(folder_path, out):
    f = figures.load(folder_path)
    secs = figures.sections(f)
    os.makedirs(out, exist_ok=True)
    subtitle = (f"wb report of {f.machine.get('date')}, commit {str(f.machine.get('commit'))[:12]}, "
                f"{f.run.get('status')} in {f.run.get('wall_s', 0):.0f} s")
    footer = (f"Made by `{f.run.get('command')}`; the raw files are beside this page (machine.json, run.json, "
              f"bench_*.json, programs.csv, mpi.csv). `wb report --render {folder_path}` makes it again.")
    title = f"What this machine does: {title_of(f)}"
    with open(os.path.join(out, "report.html"), "w", encoding="utf-8") as fh:
        fh.write(page.html_page(title, subtitle, secs, footer))
    with open(os.path.join(out, "report.md"), "w", encoding="utf-8") as fh:
        fh.write(page.md_page(title, subtitle, secs, footer, "report.html"))


COMPARED_KINDS = ("int", "ms", "x", "share", "rate", "bytes_rate")


def compare_table(ta, tb, label_a, label_b, pairing):
    """Rows in both tables, matched by their key cells (B's builds named as
    the A builds they are paired with): each compared column of A, of B, and B / A."""
    keys = [c for c in ta.columns[:ta.keys]]
    build_at = next((k for k, c in enumerate(keys) if c.name == "build"), None)
    values = [(k, c) for k, c in enumerate(ta.columns) if k >= ta.keys and c.compare]
    cols = list(keys)
    for _, c in values:
        cols += [column(f"{c.name}, {label_a}", c.kind), column(f"{c.name}, {label_b}", c.kind),
                 column(f"{c.name}, B / A", "x")]
    def key_b(r):
        key = list(r[:tb.keys])
        if build_at is not None:
            key[build_at] = pairing.get(key[build_at], key[build_at])
        return tuple(key)
    rows_b = {key_b(r): r for r in tb.rows}
    rows = []
    for ra in ta.rows:
        rb = rows_b.get(tuple(ra[:ta.keys]))
        if rb is None:
            continue
        row = list(ra[:ta.keys])
        for k, _ in values:
            a, b = ra[k], rb[k]
            ratio = b / a if isinstance(a, (int, float)) and isinstance(b, (int, float)) and a else None
            row += [a, b, ratio]
        rows.append(row)
    return table(ta.id, ta.title, cols, rows, ta.keys, ta.note)


def compare(args):
    a, b = (figures.load(p) for p in args.compare)
    label_a, label_b = "A", "B"
    secs_a, secs_b = figures.sections(a), figures.sections(b)
    out_secs = []
    ma, mb = a.machine, b.machine
    keys = ["cpu_model", "isa", "simd_target", "cores", "memory_bytes", "kernel", "compilers", "openmp_runtime",
            "mpi_library", "commit", "date", "load"]
    machines = table("machines", "The two machines",
                     [column("what"), column(f"A: {args.compare[0]}"), column(f"B: {args.compare[1]}")],
                     [[k, str(ma.get(k)), str(mb.get(k))] for k in keys], 1)
    builds_a, builds_b = figures.builds_of(a), figures.builds_of(b)
    # Builds of the same names are compared; otherwise in order (two compilers, two runtimes).
    pairing = {} if set(builds_a) == set(builds_b) else dict(zip(builds_b, builds_a))
    intro = ("Builds compared: " + ", ".join(f"{x} (A) with {y} (B)" for y, x in pairing.items()) + "; rows are "
             "named by A's build.") if pairing else ""
    out_secs.append(section("machines", "The two results folders", intro, [machines]))
    for sa in secs_a[1:]:
        sb = next((s for s in secs_b if s.id == sa.id), None)
        tables = []
        for ta in sa.tables:
            tb = next((t for t in sb.tables if t.id == ta.id), None) if sb else None
            if tb is not None:
                t = compare_table(ta, tb, label_a, label_b, pairing)
                if t.rows:
                    tables.append(t)
        s = section(sa.id, sa.title, sa.intro, tables)
        if not tables:
            s.missing = "not in both folders"
        out_secs.append(s)
    out = args.output or f"compare-{os.path.basename(os.path.normpath(args.compare[0]))}-" \
                         f"{os.path.basename(os.path.normpath(args.compare[1]))}"
    os.makedirs(out, exist_ok=True)
    title = f"{title_of(a)} (A) against {title_of(b)} (B)"
    subtitle = f"A: {args.compare[0]} ({ma.get('date')}); B: {args.compare[1]} ({mb.get('date')}); B / A for every figure"
    footer = f"Made by `wb report --compare {args.compare[0]} {args.compare[1]}`."
    with open(os.path.join(out, "compare.html"), "w", encoding="utf-8") as fh:
        fh.write(page.html_page(title, subtitle, out_secs, footer))
    with open(os.path.join(out, "compare.md"), "w", encoding="utf-8") as fh:
        fh.write(page.md_page(title, subtitle, out_secs, footer, "compare.html"))
    print(os.path.join(out, "compare.html"))
    return 0
