"""wb compare: two builds of variants_bench, A against B, told apart from noise.

Takes two build folders (--build A=DIR --build B=DIR) or two git revisions
(each checked out in a temporary git worktree, built with the release preset
and removed afterwards, on Ctrl-C too), runs the benchmarks that
--bench-filter selects in both, taking turns round by round (A B, B A, A B,
...) so that a slow spell of the machine falls on both alike, and prints for
each benchmark the ratio B/A of its time with a 95 % interval: the geometric
mean of the rounds' ratios (each round's time is the median of its
--repetitions), the interval a bootstrap over the rounds with a fixed seed,
so that the same runs give the same interval. Where the interval holds 1 it
says "no difference shown"; a difference shown with fewer than six rounds
(which cannot reach 95 %) or with busy rounds says so beside it. A round
marked * had other processes take CPU time on these cores (from /proc/stat,
less the benchmark's own).

Given two JSON files of the benchmark, or Google Benchmark's compare.py
modes (benchmarks, filters, benchmarksfiltered), it runs that compare.py
instead, with Debian's own interpreter, as wb-compare always has.
"""

import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

from wb import core
from wb import output
from wb.core import ToolError
from wb.load import clock_ticks, measure_run, others_were_busy

PROG = "wb compare"

# Google Benchmark's compare.py, and the interpreter whose numpy and scipy are Debian's packages
# (another python3 first on the PATH, from pyenv, conda or an HPC module, does not see them).
COMPARE_PY = "/usr/share/benchmark/compare.py"
COMPARE_PYTHON = "/usr/bin/python3"
COMPARE_PY_MODES = ("benchmarks", "filters", "benchmarksfiltered")

BOOTSTRAP_SEED = 20260
BOOTSTRAP_RESAMPLES = 10000
LEVEL = 0.95
# Fewer rounds than this cannot reach 95 %: all n rounds on one side of 1 happen
# by chance with probability 2^(1-n) even when the builds do not differ.
FIRM_ROUNDS = 6
NO_DIFFERENCE = "no difference shown"


# ---------------------------------------------------------------- compare.py

def defers_to_compare_py(argv):
    """Whether the arguments are compare.py's: one of its modes, or two JSON files."""
    if any(a in COMPARE_PY_MODES for a in argv):
        return True
    positional = [a for a in argv if not a.startswith("-")]
    return len(positional) == 2 and all(a.lower().endswith(".json") for a in positional) and \
        not any(a.startswith("--build") or a.startswith("--bench-filter") for a in argv)


def run_compare_py(argv):
    """Replaces this process with compare.py on the arguments (two JSON files alone are its
    'benchmarks' mode); exit 2 where it or Debian's python3 is missing."""
    tool = os.environ.get("WB_COMPARE_PY", COMPARE_PY)
    python = os.environ.get("WB_COMPARE_PYTHON", COMPARE_PYTHON)
    if not os.path.isfile(tool):
        core.error(PROG, f"{tool} not found; on Debian: apt-get install libbenchmark-tools python3-scipy python3-numpy")
        return core.EXIT_USAGE
    if not core.executable(python):
        core.error(PROG, f"{python} not found; on Debian: apt-get install python3")
        return core.EXIT_USAGE
    args = list(argv)
    if not any(a in COMPARE_PY_MODES for a in args):
        first = next(k for k, a in enumerate(args) if not a.startswith("-"))
        args.insert(first, "benchmarks")
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(python, [python, tool, *args])
    return core.EXIT_FAILED  # not reached


# ---------------------------------------------------------------- the statistics

def round_orders(rounds):
    """The order of the builds in each round: A B, B A, A B, ..."""
    return [("A", "B") if r % 2 == 0 else ("B", "A") for r in range(rounds)]


def geometric_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def percentile(sorted_values, q):
    """The q-quantile (0..1) of sorted values, linear between neighbours."""
    if len(sorted_values) == 1:
        return sorted_values[0]
    at = q * (len(sorted_values) - 1)
    low = math.floor(at)
    high = min(low + 1, len(sorted_values) - 1)
    return sorted_values[low] + (sorted_values[high] - sorted_values[low]) * (at - low)


def ratio_interval(a_ms, b_ms, resamples=BOOTSTRAP_RESAMPLES, seed=BOOTSTRAP_SEED, level=LEVEL):
    """(ratio, low, high) of B/A over paired rounds: the geometric mean of the
    rounds' ratios, and the percentile bootstrap interval of that mean,
    resampling whole rounds (so that a round's A and B stay together)."""
    if len(a_ms) != len(b_ms) or not a_ms:
        raise ValueError("the rounds of A and B must pair up")
    if any(not (v > 0) for v in list(a_ms) + list(b_ms)):
        raise ValueError("times must be positive")
    ratios = [b / a for a, b in zip(a_ms, b_ms)]
    estimate = geometric_mean(ratios)
    rng = random.Random(seed)
    n = len(ratios)
    logs = [math.log(r) for r in ratios]
    means = sorted(math.exp(sum(logs[rng.randrange(n)] for _ in range(n)) / n) for _ in range(resamples))
    tail = (1 - level) / 2
    return estimate, percentile(means, tail), percentile(means, 1 - tail)


def verdict(low, high, rounds=FIRM_ROUNDS, busy=False):
    """NO_DIFFERENCE where the interval holds 1, else which build is faster, with what
    weakens it said beside: too few rounds for 95 %, or rounds that others disturbed."""
    if low <= 1 <= high:
        return NO_DIFFERENCE
    caveats = ([f"{rounds} rounds: short of 95 %"] if rounds < FIRM_ROUNDS else []) + (["busy rounds"] if busy else [])
    return ("B faster" if high < 1 else "B slower") + (f" ({'; '.join(caveats)})" if caveats else "")


def summarise(rounds, busy_rounds=()):
    """rounds: per round {"A": {benchmark: ms}, "B": {benchmark: ms}}, the
    round's median of each benchmark. Returns a row per benchmark that both
    builds ran in every round, in A's order: name, the rounds' times, the
    ratio, its interval, the verdict and the busy rounds (indices) it has."""
    names = [n for n in rounds[0]["A"] if all(n in r["A"] and n in r["B"] for r in rounds)] if rounds else []
    rows = []
    for name in names:
        a = [r["A"][name] for r in rounds]
        b = [r["B"][name] for r in rounds]
        ratio, low, high = ratio_interval(a, b)
        rows.append({"benchmark": name, "a_ms": a, "b_ms": b, "a_median_ms": median(a), "b_median_ms": median(b),
                     "ratio": ratio, "low": low, "high": high,
                     "verdict": verdict(low, high, len(rounds), bool(busy_rounds)),
                     "busy_rounds": sorted(busy_rounds)})
    return rows


def median(values):
    ordered = sorted(values)
    return percentile(ordered, 0.5)


def format_rows(rows, rounds, orders, busy):
    """The table: each benchmark's median times, B/A and its interval, the verdict."""
    fmt = core.fmt_sig
    marks = "  ".join(f"{r + 1}: {' '.join(orders[r])}{'*' if r in busy else ''}" for r in range(rounds))
    lines = [f"rounds  {marks}"]
    if busy:
        lines.append(f"* busy: other processes took CPU time on these cores in {core_plural(len(busy), 'round')}; "
                     "rerun on a quiet machine before trusting a difference")
    width = max([len("benchmark")] + [len(r["benchmark"]) for r in rows])
    lines.append(f"{'benchmark':<{width}}  {'A ms':>10}  {'B ms':>10}  {'B/A':>7}  {'95 % interval':>17}  verdict")
    for r in rows:
        interval = f"[{r['low']:.4f}, {r['high']:.4f}]"
        lines.append(f"{r['benchmark']:<{width}}  {fmt(r['a_median_ms'], 5):>10}  {fmt(r['b_median_ms'], 5):>10}  "
                     f"{r['ratio']:>7.4f}  {interval:>17}  {r['verdict']}")
    if rounds < FIRM_ROUNDS:
        lines.append(f"note: {core_plural(rounds, 'round')}: the bootstrap interval spans at most the rounds' own "
                     f"ratios and covers less than 95 %; {FIRM_ROUNDS} or more rounds for a firm answer")
    return "\n".join(lines)


def core_plural(n, word):
    return f"{n} {word}{'' if n == 1 else 's'}"


# ---------------------------------------------------------------- the builds

def git(repo, *args):
    """A git command's standard output, or a ToolError with its error."""
    status, out, err = core.run_captured(["git", "-C", repo, *args])
    if status != 0:
        raise ToolError(f"git {' '.join(args)}: {err.strip() or f'status {status}'}")
    return out.strip()


def build_revision(repo, revision, where, jobs, log):
    """Checks out revision in a worktree at `where` and builds variants_bench with the
    release preset: the bench's path."""
    commit = git(repo, "rev-parse", "--verify", "--quiet", f"{revision}^{{commit}}")
    git(repo, "worktree", "add", "--detach", where, commit)
    for cmd in (["cmake", "--preset", "release", "-DWB_BUILD_BENCHMARKS=ON"],
                ["cmake", "--build", "--preset", "release", "-j", str(jobs), "--target", "variants_bench"]):
        print(f"{PROG}: {revision} ({commit[:12]}): {' '.join(cmd)}", file=sys.stderr, flush=True)
        with open(log, "a", encoding="utf-8") as f:
            child = core.start_child(cmd, cwd=where, stdout=f, stderr=subprocess.STDOUT)
            core.finish_child(child)
        if child.returncode != 0:
            raise ToolError(f"{revision}: {' '.join(cmd)} failed with status {child.returncode} (its output: {log})")
    bench = core.program_in(os.path.join(where, "build", "release"), "variants_bench")
    if not bench:
        raise ToolError(f"{revision}: the release build has no variants_bench")
    return bench, commit


def remove_worktrees(repo, paths):
    for path in paths:
        core.run_captured(["git", "-C", repo, "worktree", "remove", "--force", path])
    core.run_captured(["git", "-C", repo, "worktree", "prune"])


def bench_of_build(given):
    label, directory = core.build_directory(given)
    bench = core.program_in(directory, "variants_bench")
    if not bench:
        raise ToolError(f"--build {given}: no variants_bench in {directory} (looked in bench/, bin/ and the "
                        "directory itself; is it configured with -DWB_BUILD_BENCHMARKS=ON?)")
    return label, bench


# ---------------------------------------------------------------- the runs

def run_round(bench, bench_filter, args, env, tmp):
    """One build's turn: {benchmark: the median of its repetitions, ms}, and its load."""
    out = os.path.join(tmp, "round.json")
    cmd = [bench, f"--benchmark_filter={bench_filter}", f"--benchmark_repetitions={args.repetitions}",
           f"--benchmark_out={out}", "--benchmark_out_format=json"]
    if args.min_time:
        cmd.append(f"--benchmark_min_time={args.min_time}")
    if args.threads:
        cmd.append(f"--threads={args.threads}")
    done = measure_run(cmd, env)
    if done.status != 0:
        tail = done.stderr.strip().splitlines()[-3:]
        raise ToolError(f"{bench} failed with status {done.status}" + (": " + " | ".join(tail) if tail else ""))
    runs = output.benchmark_runs(output.benchmark_doc(out))
    return {name: run["ms"] for name, run in runs.items()}, done.load


def combined_filter(filters):
    return filters[0] if len(filters) == 1 else "|".join(f"({f})" for f in filters)


EXAMPLE = """\
  wb compare --build A=../old/build/release --build B=build/release --bench-filter '^reff_advanced/n:3000/' --rounds 6
  wb compare main HEAD --bench-filter '^refl_bit_parallel/strings:2000/' --json ab.json   # two revisions
  wb compare --no-color benchmarks gomp.json omp.json      # Google Benchmark's compare.py"""


def parse_args(argv):
    ap = core.parser(PROG, __doc__.strip(), EXAMPLE)
    ap.add_argument("revisions", nargs="*", metavar="REVISION",
                    help="two git revisions (A, then B) to build in temporary worktrees, instead of --build")
    core.add_build_option(ap, "a build tree or install prefix with variants_bench: twice, A first (A=DIR, B=DIR)")
    ap.add_argument("--repo", default=".", metavar="DIR",
                    help="the git checkout the revisions are of (default: the current folder)")
    ap.add_argument("--bench-filter", action="append", default=[], metavar="REGEX",
                    help="the benchmarks to run (a --benchmark_filter regex); repeat for several; required")
    ap.add_argument("--rounds", type=core.positive, default=6,
                    help="turns of each build, alternating A B, B A, ... (default: %(default)s)")
    ap.add_argument("--repetitions", type=core.positive, default=3,
                    help="--benchmark_repetitions in each turn, whose median the round takes (default: %(default)s)")
    ap.add_argument("--min-time", metavar="SECONDS",
                    help="--benchmark_min_time of each turn (default: the benchmark's)")
    ap.add_argument("--threads", metavar="LIST", help="variants_bench's --threads= (default: its own counts)")
    core.add_bind_option(ap, "the benchmark's threads")
    ap.add_argument("--jobs", type=core.positive, default=4, help="build jobs for the revisions (default: %(default)s)")
    ap.add_argument("--json", "--output", dest="json", metavar="FILE",
                    help="also write the rounds and the ratios here as JSON")
    args = ap.parse_args(argv)
    if args.revisions and args.build:
        ap.error("give two revisions or two --build, not both")
    if args.revisions and len(args.revisions) != 2:
        ap.error(f"give two revisions, A and B (got {len(args.revisions)})")
    if not args.revisions and len(args.build) != 2:
        ap.error("give two builds (--build A=DIR --build B=DIR) or two revisions")
    if not args.bench_filter:
        ap.error("--bench-filter REGEX is required: say which benchmarks to compare")
    return args


def run(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if defers_to_compare_py(argv):
        return run_compare_py(argv)
    args = parse_args(argv)
    env = core.bind_environment(dict(os.environ), args.bind)
    bench_filter = combined_filter(args.bench_filter)
    tmp = tempfile.mkdtemp(prefix="wb-compare-")
    worktrees = []
    repo = None
    try:
        if args.revisions:
            repo = git(args.repo, "rev-parse", "--show-toplevel")
            for revision in args.revisions:  # both must name commits before anything is built
                git(repo, "rev-parse", "--verify", "--quiet", f"{revision}^{{commit}}")
            builds = {}
            for key, revision in zip("AB", args.revisions):
                where = os.path.join(tmp, f"worktree-{key}")
                worktrees.append(where)
                bench, commit = build_revision(repo, revision, where, args.jobs, os.path.join(tmp, "build.log"))
                builds[key] = {"label": revision, "commit": commit, "bench": bench}
        else:
            (la, ba), (lb, bb) = (bench_of_build(b) for b in args.build)
            if la == lb:
                la, lb = "A", "B"
            builds = {"A": {"label": la, "bench": ba}, "B": {"label": lb, "bench": bb}}
        return measure_and_report(args, builds, bench_filter, env, tmp)
    finally:
        if worktrees:
            remove_worktrees(repo, worktrees)
        shutil.rmtree(tmp, ignore_errors=True)


def measure_and_report(args, builds, bench_filter, env, tmp):
    for key, b in builds.items():
        listing_args = [f"--threads={args.threads}"] if args.threads else []
        if not output.list_tests(b["bench"], bench_filter, listing_args, env):
            raise ToolError(f"no benchmark matched {bench_filter} in {key} ({b['bench']})")
    cores = core.usable_cores()
    orders = round_orders(args.rounds)
    rounds, busy, loads = [], set(), []
    for r, order in enumerate(orders):
        this = {}
        round_loads = {}
        for key in order:
            label = builds[key]["label"]
            print(f"{PROG}: round {r + 1}/{args.rounds}: {key}" + (f" ({label})" if label != key else ""),
                  file=sys.stderr, flush=True)
            this[key], load = run_round(builds[key]["bench"], bench_filter, args, env, tmp)
            round_loads[key] = load.others_cores
            if others_were_busy(load.others_cores, cores, load.wall_s, clock_ticks()):
                busy.add(r)
                core.warn(PROG, f"round {r + 1}, {key}: other processes took {load.others_cores:.2f} cores "
                                "during the turn (marked *)")
        rounds.append(this)
        loads.append(round_loads)
    rows = summarise(rounds, busy)
    compared = {r["benchmark"] for r in rows}
    left_out = sorted({name for r in rounds for key in "AB" for name in r[key]} - compared)
    if left_out:
        core.warn(PROG, f"not in every round of both builds, left out: {', '.join(left_out)}")
    if not rows:
        raise ToolError(f"no benchmark ran in every round of both builds (filter {bench_filter})")
    print(f"A: {builds['A']['label']} ({builds['A']['bench']})\nB: {builds['B']['label']} ({builds['B']['bench']})\n"
          f"B/A of the time over {core_plural(args.rounds, 'round')} of {args.repetitions} "
          f"{'repetition' if args.repetitions == 1 else 'repetitions'} each, filter {bench_filter!r}, "
          f"{core_plural(cores, 'core')}")
    print(format_rows(rows, args.rounds, orders, busy))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"a": builds["A"], "b": builds["B"], "bench_filter": bench_filter, "rounds": args.rounds,
                       "repetitions": args.repetitions, "cores": cores, "level": LEVEL,
                       "bootstrap": {"resamples": BOOTSTRAP_RESAMPLES, "seed": BOOTSTRAP_SEED},
                       "orders": ["".join(o) for o in orders], "busy_rounds": sorted(busy),
                       "others_cores": loads, "benchmarks": rows}, f, indent=1)
    return 0


def main(argv=None):
    """The command with its error path: the exit status, errors as one line on standard error."""
    return core.run_main(PROG, run, argv)
