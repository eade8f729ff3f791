#!/usr/bin/env python3
"""How much of its speed each kernel variant keeps on a shared machine.

Times every search and sweep of the variants benchmark on all the cores this
process may use (its CPU affinity, so `taskset -c 10-14` makes it five):
undisturbed, with twice as many threads as cores, and with one (or more)
cores taken by a child process that spins on it. The conditions take turns
in every round, so a change in the machine's load reaches them all alike,
and the table shows the median over the rounds: the undisturbed time and
each condition's time as a multiple of it. Several builds (--build, repeated)
take turns inside every round too, a row per build and variant.

The sweeps run at two table sides by default: at n = 3000 a call of ten
passes lasts a few milliseconds, shorter than two of the scheduler's time
slices, so a thread that loses its core for one slice stalls the whole call;
at n = 12,000 a call lasts tens of milliseconds. Side by side they tell the
scheduler's quantum from the kernel's own slowdown.

With --bind close the benchmark runs under OMP_PROC_BIND=close, so one of
its threads is pinned to a busy core; unbound, the system may move it.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

import wb_tools
from wb_tools import ToolError, fmt_ms

PROG = "robustness.py"
DEFAULT_LEVENSHTEIN_SIZES = [2000]
DEFAULT_FILTER_SIZES = [3000, 12000]
# The sides at which the benchmark registers every sweep as reff_<sweep>/n:N/after:A;
# at the size sweep's other sides they are reff_size/reff_<sweep>/n:N/passes:P.
SWEEP_SIDES = (1000, 3000)
# The schedules and taskloops are registered up to this many strings.
SCHEDULE_STRINGS = 1000


def default_filter(levenshtein_sizes, filter_sizes):
    """A --benchmark_filter of every search at each number of strings (the
    schedules and taskloops at most at theirs) and every sweep at each side,
    without the tile-size arguments. {threads} stands for the team size of
    the run, so that no other registered size runs."""
    parts = []
    for s in levenshtein_sizes:
        parts += [f"refl_[a-z_]+/strings:{s}", f"refl_(scheduled|taskloop)/[^/]+/strings:{min(s, SCHEDULE_STRINGS)}"]
    for n in filter_sizes:
        parts.append(f"reff_[a-z]+/n:{n}/after:0" if n in SWEEP_SIDES else f"reff_size/reff_[a-z]+/n:{n}/passes:[0-9]+")
    return "^(" + "|".join(dict.fromkeys(parts)) + r")(/threads:{threads})?/(real|manual)_time$"


DEFAULT_FILTER = default_filter(DEFAULT_LEVENSHTEIN_SIZES, DEFAULT_FILTER_SIZES)


def split_name(name):
    """'reff_advanced/n:3000/after:0/threads:5/manual_time' -> ('reff_advanced/n:3000/after:0', 5);
    a serial variant, which has no thread count, gives None."""
    name = re.sub(r"/(real|manual)_time$", "", name)
    m = re.fullmatch(r"(.*)/threads:(\d+)", name)
    if m:
        return m.group(1), int(m.group(2))
    return name, None


def runs_of(doc):
    """(variant, threads) -> milliseconds, for every run of a benchmark JSON document that did
    not stop with an error; of repeated runs their median (wb_tools.benchmark_runs)."""
    return {split_name(name): run["ms"] for name, run in wb_tools.benchmark_runs(doc).items()}


class Condition:
    """One way to run the benchmark: the team as a multiple of the cores, and how many cores are busy."""

    def __init__(self, label, thread_factor, busy):
        self.label = label
        self.thread_factor = thread_factor
        self.busy = busy


def conditions_for(busy_counts):
    out = [Condition("undisturbed", 1, 0), Condition("2x threads", 2, 0)]
    out += [Condition(f"{k} busy" if k > 1 else "1 busy", 1, k) for k in busy_counts]
    return out


def collect(rounds, conditions, cores):
    """rounds: per round, per (build label, condition label), the runs_of dict of that run.
    Returns {(build, variant): {condition label: [ms, ...]}}. A variant with a thread count
    is read at `cores` x the condition's factor; a serial one at its only team."""
    factor = {c.label: c.thread_factor for c in conditions}
    table = {}
    for round_runs in rounds:
        for (build, label), runs in round_runs.items():
            for (variant, threads), ms in runs.items():
                if threads is not None and threads != cores * factor[label]:
                    continue
                if threads is None and factor[label] != 1:
                    continue  # a serial variant has no second team size
                table.setdefault((build, variant), {}).setdefault(label, []).append(ms)
    return table


def median_or_none(values):
    return statistics.median(values) if values else None


def variant_order(variant):
    """A sweep at both sides next to itself, the smaller side first: reff_size/ set aside, numbers by value."""
    return re.sub(r"\d+", lambda m: f"{int(m.group()):012d}", variant.removeprefix("reff_size/"))


def format_table(table, conditions, cores):
    """Markdown: the variant, its undisturbed median in ms, each other condition as a ratio to it."""
    labels = [c.label for c in conditions]
    others = labels[1:]
    builds = sorted({build for build, _ in table})
    head = (["build"] if len(builds) > 1 else []) + ["variant", f"undisturbed, {cores} threads (ms)"] + [
        f"{c.label} ({c.thread_factor * cores} threads)" if c.thread_factor != 1 else c.label for c in conditions[1:]]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for build, variant in sorted(table, key=lambda k: (variant_order(k[1]), k[0])):
        row = table[(build, variant)]
        base = median_or_none(row.get(labels[0], []))
        cells = ([build] if len(builds) > 1 else []) + [f"`{variant}`", fmt_ms(base)]
        for label in others:
            m = median_or_none(row.get(label, []))
            cells.append(f"{m / base:.2f}x" if m is not None and base else "")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


SPINNER = "import os, sys\nos.sched_setaffinity(0, {int(sys.argv[1])})\nwhile True:\n    pass\n"


def start_spinners(cores_to_take):
    return [subprocess.Popen([sys.executable, "-c", SPINNER, str(c)]) for c in cores_to_take]


def stop_spinners(procs):
    for p in procs:
        p.terminate()
    for p in procs:
        p.wait()


def default_build():
    """The folder of this script where variants_bench is beside it (an installed bin/), else build/release."""
    here = os.path.dirname(os.path.abspath(__file__))
    return here if wb_tools.executable(os.path.join(here, "variants_bench")) else "build/release"


def parse_bench(text):
    """'new=build/x/variants_bench' -> ('new', path); a plain path is labelled by its build folder."""
    label, sep, path = text.partition("=")
    if not sep:
        path = text
        label = os.path.basename(os.path.dirname(os.path.dirname(os.path.abspath(path)))) or path
    return label, path


def benches_of(builds, bench_paths):
    """(label, variants_bench path) of each --build (and of each --bench, the earlier spelling)."""
    out = []
    for given in builds:
        label, directory = wb_tools.build_directory(given)
        path = wb_tools.program_in(directory, "variants_bench")
        if not path:
            raise ToolError(f"--build {given}: no variants_bench in {directory} (looked in bench/, bin/ and "
                            f"the directory itself; is it configured with -DWB_BUILD_BENCHMARKS=ON?)")
        out.append((label, path))
    for given in bench_paths:
        label, path = parse_bench(given)
        if not wb_tools.executable(path):
            raise ToolError(f"--bench {given}: no such program")
        out.append((label, path))
    wb_tools.distinct_labels([label for label, _ in out])
    return out


def run_bench(bench, filt, threads, min_time, repetitions, env):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        cmd = [bench, f"--threads={','.join(str(t) for t in threads)}", "--benchmark_filter=" + filt.replace("{threads}", str(threads[-1])),
               f"--benchmark_min_time={min_time}", f"--benchmark_repetitions={repetitions}",
               f"--benchmark_out={out.name}", "--benchmark_out_format=json"]
        status, _, err = wb_tools.run_captured(cmd, env)
        if status != 0:
            tail = err.strip().splitlines()[-3:]
            raise ToolError(f"{bench} failed with status {status}" + (": " + " | ".join(tail) if tail else ""))
        return wb_tools.read_json(out.name)


EXAMPLE = """\
  taskset -c 10-14 robustness.py                          # cores 10-14: every variant, 3000 and 12,000
  taskset -c 10-14 robustness.py --bind close --busy 1,3 --filter-sizes 12000
  robustness.py --build old=../old/build/release --build new=build/release --json runs.json"""


def parse_args(argv):
    ap = wb_tools.parser(PROG, __doc__.strip(), EXAMPLE)
    wb_tools.add_build_option(ap, "a build tree or install prefix with variants_bench; repeat to compare builds "
                                  "(default: variants_bench beside this script, else build/release)")
    ap.add_argument("--bench", action="append", default=[], help=argparse.SUPPRESS)  # the earlier spelling: a path
    wb_tools.add_size_options(ap, DEFAULT_LEVENSHTEIN_SIZES, DEFAULT_FILTER_SIZES,
                              ": every search at each (unless --filter)", ": every sweep at each (unless --filter)")
    ap.add_argument("--filter", metavar="REGEX",
                    help="instead of the sizes, the benchmarks to time (a --benchmark_filter regex; "
                         "{threads} is replaced by the team size)")
    ap.add_argument("--rounds", type=int, default=5, help="times each condition runs, in turn (default: %(default)s)")
    ap.add_argument("--min-time", default="0.1", help="--benchmark_min_time of each run, seconds (default: %(default)s)")
    ap.add_argument("--repetitions", type=int, default=3,
                    help="--benchmark_repetitions of each run, whose median a round takes (default: %(default)s)")
    ap.add_argument("--busy", default="1", help="comma-separated counts of busy cores to try (default: %(default)s)")
    ap.add_argument("--bind", choices=["close", "spread"], help="run the benchmark under OMP_PROC_BIND=...")
    ap.add_argument("--json", metavar="FILE", help="also write every run's times here")
    args = ap.parse_args(argv)
    try:
        args.busy_counts = [int(k) for k in args.busy.split(",") if k.strip()]
    except ValueError:
        ap.error("--busy takes comma-separated whole numbers")
    cores = wb_tools.usable_cores()
    if not args.busy_counts or any(k < 1 or k >= cores for k in args.busy_counts):
        ap.error(f"--busy counts must lie between 1 and {cores - 1}, the cores this process may use less one")
    if args.rounds < 1 or args.repetitions < 1:
        ap.error("--rounds and --repetitions must be at least 1")
    if args.filter is None:
        args.filter = default_filter(args.levenshtein_sizes, args.filter_sizes)
    return args


def run(argv=None):
    args = parse_args(argv)
    allowed = wb_tools.usable_cpus()
    cores = len(allowed)
    conditions = conditions_for(args.busy_counts)
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if args.bind:
        env["OMP_PROC_BIND"] = args.bind

    benches = benches_of(args.build or ([] if args.bench else [default_build()]), args.bench)
    rounds = []
    for r in range(args.rounds):
        round_runs = {}
        for c in conditions:
            for label, path in benches:
                # The highest cores: with close binding the team's last threads sit there.
                spinners = start_spinners(allowed[cores - c.busy:]) if c.busy else []
                try:
                    doc = run_bench(path, args.filter, [cores * c.thread_factor], args.min_time, args.repetitions, env)
                finally:
                    stop_spinners(spinners)
                round_runs[(label, c.label)] = runs_of(doc)
            print(f"round {r + 1}/{args.rounds}: {c.label} done", file=sys.stderr)
        rounds.append(round_runs)

    table = collect(rounds, conditions, cores)
    if not table:
        raise ToolError(f"no benchmark matched {args.filter}")
    print(f"{cores} cores ({','.join(map(str, allowed))}), OMP_PROC_BIND={args.bind or 'unset'}, "
          f"median of {args.rounds} rounds\n")
    print(format_table(table, conditions, cores), end="")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            rows = [{"build": b, "variant": v, "ms": t} for (b, v), t in sorted(table.items())]
            json.dump({"cores": cores, "bind": args.bind, "rows": rows}, f, indent=1)
    return 0


def main(argv=None):
    """The tool with its error path: the exit status, errors as one line on standard error."""
    return wb_tools.run_main(PROG, run, argv)


if __name__ == "__main__":
    sys.exit(main())
