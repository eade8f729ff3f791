#!/usr/bin/env python3
"""How much of its speed each kernel variant keeps on a shared machine.

    robustness.py [--bench build/release/bench/variants_bench] [--rounds 5] [--busy 1,3] [--bind close]
    robustness.py --bench old=old/variants_bench --bench new=build/release/bench/variants_bench

Times every search and sweep of the variants benchmark on all the cores this
process may use (its CPU affinity, so `taskset -c 10-14` makes it five):
undisturbed, with twice as many threads as cores, and with one (or more)
cores taken by a child process that spins on it. The conditions take turns
in every round, so a change in the machine's load reaches them all alike,
and the table shows the median over the rounds: the undisturbed time and
each condition's time as a multiple of it. Several builds (--bench LABEL=PATH,
repeated) take turns inside every round too, a row per build and variant.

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

UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}

# Every search on the set of 2,000 strings (the schedules and taskloops,
# registered up to 1,000 strings, on theirs) and every sweep on the
# program's table without the tile-size arguments. {threads} stands for the
# team size of the run, so that no other registered size runs.
DEFAULT_FILTER = (r"^(refl_[a-z_]+/strings:2000|refl_(scheduled|taskloop)/[^/]+/strings:1000"
                  r"|reff_[a-z]+/n:3000/after:0)(/threads:{threads})?/(real|manual)_time$")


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
    not stop with an error. Of repeated runs the median aggregate is taken, else the first run."""
    out = {}
    medians = {}
    for b in doc.get("benchmarks", []):
        if b.get("error_occurred") or b.get("skipped"):
            continue
        key = split_name(b.get("run_name", b["name"]))
        ms = b["real_time"] * UNIT_MS[b.get("time_unit", "ns")]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[key] = ms
        else:
            out.setdefault(key, ms)
    out.update(medians)
    return out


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


def fmt_ms(ms):
    if ms is None:
        return ""
    return f"{ms:.3g}" if ms < 100 else f"{ms:.0f}"


def format_table(table, conditions, cores):
    """Markdown: the variant, its undisturbed median in ms, each other condition as a ratio to it."""
    labels = [c.label for c in conditions]
    others = labels[1:]
    builds = sorted({build for build, _ in table})
    head = (["build"] if len(builds) > 1 else []) + ["variant", f"undisturbed, {cores} threads (ms)"] + [
        f"{c.label} ({c.thread_factor * cores} threads)" if c.thread_factor != 1 else c.label for c in conditions[1:]]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for build, variant in sorted(table, key=lambda k: (k[1], k[0])):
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


def default_bench():
    """variants_bench beside this script (an installed bin/), else the release build's."""
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), "variants_bench")
    return beside if os.access(beside, os.X_OK) else "build/release/bench/variants_bench"


def parse_bench(text):
    """'new=build/x/variants_bench' -> ('new', path); a plain path is labelled by its build folder."""
    label, sep, path = text.partition("=")
    if not sep:
        path = text
        label = os.path.basename(os.path.dirname(os.path.dirname(os.path.abspath(path)))) or path
    return label, path


def run_bench(bench, filt, threads, min_time, repetitions, env):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        cmd = [bench, f"--threads={','.join(str(t) for t in threads)}", "--benchmark_filter=" + filt.replace("{threads}", str(threads[-1])),
               f"--benchmark_min_time={min_time}", f"--benchmark_repetitions={repetitions}",
               f"--benchmark_out={out.name}", "--benchmark_out_format=json"]
        done = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stderr)
            raise SystemExit(f"{bench} failed with status {done.returncode}")
        with open(out.name) as f:
            return json.load(f)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", action="append",
                    help="the variants benchmark, or LABEL=PATH; repeat to compare builds (default: "
                         "variants_bench beside this script, else build/release/bench/variants_bench)")
    ap.add_argument("--filter", default=DEFAULT_FILTER, help="benchmarks to time (a --benchmark_filter regex; {threads} is replaced by the team size)")
    ap.add_argument("--rounds", type=int, default=5, help="times each condition runs, in turn (default 5)")
    ap.add_argument("--min-time", default="0.1", help="--benchmark_min_time of each run, seconds (default 0.1)")
    ap.add_argument("--repetitions", type=int, default=3,
                    help="--benchmark_repetitions of each run, whose median a round takes (default 3)")
    ap.add_argument("--busy", default="1", help="comma-separated counts of busy cores to try (default 1)")
    ap.add_argument("--bind", choices=["close", "spread"], help="run the benchmark under OMP_PROC_BIND=...")
    ap.add_argument("--json", help="also write every run's times here")
    args = ap.parse_args(argv)

    allowed = sorted(os.sched_getaffinity(0))
    cores = len(allowed)
    busy_counts = [int(k) for k in args.busy.split(",") if k]
    if any(k < 1 or k >= cores for k in busy_counts):
        ap.error(f"--busy counts must lie between 1 and {cores - 1}, the cores this process may use less one")
    conditions = conditions_for(busy_counts)
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if args.bind:
        env["OMP_PROC_BIND"] = args.bind

    benches = [parse_bench(b) for b in args.bench or [default_bench()]]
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
    print(f"{cores} cores ({','.join(map(str, allowed))}), OMP_PROC_BIND={args.bind or 'unset'}, "
          f"median of {args.rounds} rounds\n")
    print(format_table(table, conditions, cores), end="")
    if args.json:
        with open(args.json, "w") as f:
            rows = [{"build": b, "variant": v, "ms": t} for (b, v), t in sorted(table.items())]
            json.dump({"cores": cores, "bind": args.bind, "rows": rows}, f, indent=1)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
