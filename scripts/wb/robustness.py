"""wb robustness: how much of its speed each kernel variant keeps on a shared machine.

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
scheduler's quantum from the kernel's own slowdown. The benchmarks are
those variants_bench registers at these sizes (--benchmark_list_tests); a
searches' family registered only up to fewer strings (the schedules, the
taskloops) runs at its largest.

With --bind close the benchmark runs under OMP_PROC_BIND=close, so one of
its threads is pinned to a busy core; unbound, the system may move it. A
cell marked * had a round in which other processes (not the tool's own
spinning cores) took CPU time on these cores.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

from wb import core as wb_tools
from wb import output
from wb.core import ToolError, fmt_ms
from wb.load import clock_ticks, measure_run, others_were_busy

PROG = "wb robustness"
DEFAULT_LEVENSHTEIN_SIZES = [2000]
DEFAULT_FILTER_SIZES = [3000, 12000]

SEARCH = re.compile(r"(refl_[a-z_]+(?:/[^/]+)?)/strings:(\d+)")
SWEEP = re.compile(r"reff_[a-z]+/n:(\d+)/after:0")
SIZE_SWEEP = re.compile(r"reff_size/reff_[a-z]+/n:(\d+)/passes:\d+")


def default_filter(names, levenshtein_sizes, filter_sizes):
    """A --benchmark_filter of the registered names (variants_bench's list,
    time suffixes off) that time every search at each number of strings (a
    family registered only up to fewer, at its largest) and every sweep at
    each side: reff_<sweep>/n:N/after:0 where the sweep is registered so,
    else the size sweep's reff_size/reff_<sweep>/n:N/passes:P; no tile-size
    arguments. {threads} stands for the team size of the run, so that no
    other registered size runs. None where nothing is registered at them."""
    variants = list(dict.fromkeys(split_name(name)[0] for name in names))
    searches = {}  # family -> its registered numbers of strings
    for v in variants:
        m = SEARCH.fullmatch(v)
        if m:
            searches.setdefault(m.group(1), set()).add(int(m.group(2)))
    parts = []
    for s in levenshtein_sizes:
        for family, sizes in searches.items():
            below = [k for k in sizes if k <= s]
            if below:
                parts.append(f"{family}/strings:{max(below)}")
    for n in filter_sizes:
        plain = [v for v in variants if (m := SWEEP.fullmatch(v)) and int(m.group(1)) == n]
        parts += plain or [v for v in variants if (m := SIZE_SWEEP.fullmatch(v)) and int(m.group(1)) == n]
    if not parts:
        return None
    return "^(" + "|".join(re.escape(p) for p in dict.fromkeys(parts)) + r")(/threads:{threads})?/(real|manual)_time$"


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
    not stop with an error; of repeated runs their median (output.benchmark_runs)."""
    return {split_name(name): run["ms"] for name, run in output.benchmark_runs(doc).items()}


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


def collect(rounds, conditions, cores, busy_runs=()):
    """rounds: per round, per (build label, condition label), the runs_of dict of that run.
    Returns {(build, variant): {condition label: [ms, ...]}}. A variant with a thread count
    is read at `cores` x the condition's factor; a serial one at its only team. busy_runs
    holds the (round index, build, condition label) of the runs that other processes
    disturbed; each of their times is marked with a 'busy' entry in its cell:
    {(build, variant): {(condition label, 'busy'): rounds}}."""
    factor = {c.label: c.thread_factor for c in conditions}
    table = {}
    busy_runs = set(busy_runs)
    for index, round_runs in enumerate(rounds):
        for (build, label), runs in round_runs.items():
            for (variant, threads), ms in runs.items():
                if threads is not None and threads != cores * factor[label]:
                    continue
                if threads is None and factor[label] != 1:
                    continue  # a serial variant has no second team size
                table.setdefault((build, variant), {}).setdefault(label, []).append(ms)
                if (index, build, label) in busy_runs:
                    cell = table[(build, variant)]
                    cell[(label, "busy")] = cell.get((label, "busy"), 0) + 1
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

        def mark(label):
            return "*" if row.get((label, "busy")) else ""
        cells = ([build] if len(builds) > 1 else []) + [f"`{variant}`",
                                                         fmt_ms(base) + (mark(labels[0]) if base else "")]
        for label in others:
            m = median_or_none(row.get(label, []))
            cells.append(f"{m / base:.2f}x{mark(label)}" if m is not None and base else "")
        lines.append("| " + " | ".join(cells) + " |")
    if any(isinstance(key, tuple) for row in table.values() for key in row):
        lines.append("")
        lines.append("\\* busy: in a round of this cell other processes took CPU time on these cores")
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
    """The folder of the command run where variants_bench is beside it (an installed bin/), else build/release."""
    here = wb_tools.tool_dir()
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
    """(the run's JSON document, its load)."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        cmd = [bench, f"--threads={','.join(str(t) for t in threads)}",
               "--benchmark_filter=" + filt.replace("{threads}", str(threads[-1])),
               f"--benchmark_min_time={min_time}", f"--benchmark_repetitions={repetitions}",
               f"--benchmark_out={out.name}", "--benchmark_out_format=json"]
        done = measure_run(cmd, env)
        if done.status != 0:
            tail = done.stderr.strip().splitlines()[-3:]
            raise ToolError(f"{bench} failed with status {done.status}" + (": " + " | ".join(tail) if tail else ""))
        # A filter that matches nothing at this team writes no file: no runs, not a broken one.
        if os.path.getsize(out.name) == 0:
            return {"benchmarks": []}, done.load
        return output.read_json(out.name), done.load


def bench_filter_of(args, benches, cores):
    """The --benchmark_filter to run: the one given, or the one of the sizes from the first
    build's list; a ToolError where it matches nothing in some build."""
    given = args.bench_filter
    filt = given
    for label, path in benches:
        if given is None and filt is None:
            filt = default_filter(output.list_tests(path, args=[f"--threads={cores}"]), args.levenshtein_sizes,
                                  args.filter_sizes)
            if filt is None:
                raise ToolError(f"{path} registers no search or sweep at strings "
                                f"{','.join(map(str, args.levenshtein_sizes))} or sides "
                                f"{','.join(map(str, args.filter_sizes))}")
        if not output.list_tests(path, filt.replace("{threads}", str(cores)), [f"--threads={cores}"]):
            raise ToolError(f"no benchmark matched {given or filt}" + (f" in {label}" if len(benches) > 1 else "")
                            + f" (variants_bench --benchmark_list_tests lists what {path} registers)")
    return filt


EXAMPLE = """\
  taskset -c 10-14 wb robustness                          # cores 10-14: every variant, 3000 and 12,000
  taskset -c 10-14 wb robustness --bind close --busy 1,3 --filter-sizes 12000
  wb robustness --build old=../old/build/release --build new=build/release --json runs.json
  wb robustness --bench-filter '^reff_advanced/n:3000/after:0(/threads:{threads})?/manual_time$'"""


def parse_args(argv):
    ap = wb_tools.parser(PROG, __doc__.strip(), EXAMPLE)
    wb_tools.add_build_option(ap, "a build tree or install prefix with variants_bench; repeat to compare builds "
                                  "(default: variants_bench beside this script, else build/release)")
    ap.add_argument("--bench", action="append", default=[], help=argparse.SUPPRESS)  # the earlier spelling: a path
    wb_tools.add_size_options(ap, DEFAULT_LEVENSHTEIN_SIZES, DEFAULT_FILTER_SIZES,
                              ": every search at each (unless --bench-filter)",
                              ": every sweep at each (unless --bench-filter)")
    wb_tools.add_bench_filter_option(ap, "instead of the sizes, the benchmarks to time (a --benchmark_filter regex; "
                                         "{threads} is replaced by the team size)")
    ap.add_argument("--filter", dest="bench_filter", help=argparse.SUPPRESS)  # the earlier spelling
    ap.add_argument("--rounds", type=int, default=5, help="times each condition runs, in turn (default: %(default)s)")
    ap.add_argument("--min-time", default="0.1",
                    help="--benchmark_min_time of each run, seconds (default: %(default)s)")
    ap.add_argument("--repetitions", type=int, default=3,
                    help="--benchmark_repetitions of each run, whose median a round takes (default: %(default)s)")
    ap.add_argument("--busy", default="1", help="comma-separated counts of busy cores to try (default: %(default)s)")
    wb_tools.add_bind_option(ap, "the benchmark's threads")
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
    return args


def run(argv=None):
    args = parse_args(argv)
    allowed = wb_tools.usable_cpus()
    cores = len(allowed)
    conditions = conditions_for(args.busy_counts)
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    env = wb_tools.bind_environment(env, args.bind)

    benches = benches_of(args.build or ([] if args.bench else [default_build()]), args.bench)
    filt = bench_filter_of(args, benches, cores)
    rounds, busy_runs = [], []
    for r in range(args.rounds):
        round_runs = {}
        for c in conditions:
            for label, path in benches:
                # The highest cores: with close binding the team's last threads sit there.
                spinners = start_spinners(allowed[cores - c.busy:]) if c.busy else []
                try:
                    doc, load = run_bench(path, filt, [cores * c.thread_factor], args.min_time, args.repetitions, env)
                finally:
                    stop_spinners(spinners)
                round_runs[(label, c.label)] = runs_of(doc)
                # The spinners are this tool's own load: only what others took beyond them marks the run.
                if others_were_busy(load.others_cores, cores, load.wall_s, clock_ticks(), expected=c.busy):
                    busy_runs.append((r, label, c.label))
                    wb_tools.warn(PROG, f"round {r + 1}, {label}, {c.label}: other processes took "
                                        f"{max(0.0, load.others_cores - c.busy):.1f} cores (marked *)")
            print(f"round {r + 1}/{args.rounds}: {c.label} done", file=sys.stderr)
        rounds.append(round_runs)

    table = collect(rounds, conditions, cores, busy_runs)
    if not table:
        raise ToolError(f"no benchmark matched {filt} at {cores} threads")
    bind = args.bind if args.bind != "none" else "unset"
    print(f"{cores} cores ({','.join(map(str, allowed))}), OMP_PROC_BIND={bind}, "
          f"median of {args.rounds} rounds\n")
    print(format_table(table, conditions, cores), end="")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            rows = [{"build": b, "variant": v,
                     "ms": {label: times for label, times in cell.items() if not isinstance(label, tuple)},
                     "busy_rounds": {label: n for (label, _), n in
                                     ((key, n) for key, n in cell.items() if isinstance(key, tuple))}}
                    for (b, v), cell in sorted(table.items())]
            json.dump({"cores": cores, "bind": args.bind, "bench_filter": filt, "rows": rows}, f, indent=1)
    return 0


def main(argv=None):
    """The tool with its error path: the exit status, errors as one line on standard error."""
    return wb_tools.run_main(PROG, run, argv)

