"""Running the programs and measuring them: their output and its check, the
thread counts, how busy the machine was during each run, the summary."""

import os
import signal
import statistics
import subprocess
import sys
from dataclasses import dataclass

from wb import output
from wb.core import bind_environment, usable_cpus
from wb.load import clock_ticks, measure_run, was_busy
from wb.output import parsed_output  # noqa: F401  (the sweep's samples hold it; csvfile reads it from here)

from .errors import SweepError

PROGRAMS = ("levenshtein", "filter")
DEFAULT_SIZES = {"levenshtein": 200, "filter": 3000}
UNIT = {"levenshtein": "run", "filter": "batch"}

PARSERS = {program: output.PARSERS[program] for program in PROGRAMS}


def default_thread_counts(cores):
    """1, 2, 4, ... below the core count, then the core count itself."""
    counts, t = [], 1
    while t < cores:
        counts.append(t)
        t *= 2
    counts.append(max(cores, 1))
    return counts


def scaling(medians):
    """Speedup and efficiency per thread count, over the smallest count measured.

    medians: {threads: median ms}. Returns {threads: (speedup, efficiency)}.
    """
    base_threads = min(medians)
    base = medians[base_threads]
    out = {}
    for t, ms in medians.items():
        speedup = base / ms if ms > 0 else float("nan")
        out[t] = (speedup, speedup * base_threads / t)
    return out


def plural(n, word):
    return f"{n} {word}{'' if n == 1 else 's'}"


def describe(s):
    return f"{s.build}, {plural(s.threads, 'thread')}, repetition {s.repetition}"


def first_difference(got, want):
    """Index and the two lines where two result lists first differ."""
    for k in range(max(len(got), len(want))):
        g = got[k] if k < len(got) else "(missing)"
        w = want[k] if k < len(want) else "(missing)"
        if g != w:
            return k, g, w
    return None


def check_results(program, s, reference):
    diff = first_difference(s.parsed.results, reference.parsed.results)
    if diff:
        k, got, want = diff
        raise SweepError(f"{program}: results differ: result line {k + 1} is {got!r} with "
                         f"{describe(s)}, but {want!r} with {describe(reference)}")



# ---------------------------------------------------------------- the load of the machine

@dataclass
class run_load:
    wall_s: float
    cpu_share: float     # the run's CPU time over wall time x threads
    others_cores: float  # other processes' load on our CPUs
    busy: bool


# ---------------------------------------------------------------- the sweep

@dataclass
class sample:
    build: str
    threads: int
    repetition: int
    parsed: parsed_output
    load: run_load = None


class RunTimeout(Exception):
    """A run that took longer than the per-run limit."""


def run_once(program, path, seed, size, threads, time_limit=None, bind="none"):
    """One run's output and load. Raises RunTimeout past time_limit seconds."""
    env = bind_environment(dict(os.environ, OMP_NUM_THREADS=str(threads)), bind)
    cores = len(usable_cpus())
    try:
        done = measure_run([path, str(seed), str(size)], env=env, timeout=time_limit)
    except subprocess.TimeoutExpired:
        raise RunTimeout(f"{program} at {plural(threads, 'thread')} took longer than {time_limit:g} s") from None
    wall, own, others = done.load.wall_s, done.load.cpu_s, done.load.others_cores
    load = run_load(wall, own / (wall * threads) if wall > 0 else 0.0, others,
                    was_busy(threads, cores, others, wall, clock_ticks()))
    if done.status == -signal.SIGINT:
        # Ctrl-C at a terminal reaches the whole group; the run may end of it first.
        raise KeyboardInterrupt
    if done.status != 0:
        tail = done.stderr.strip().splitlines()[-3:]
        raise SweepError(f"{program} ({path}) exited with status {done.status} at "
                         f"{threads} threads" + (": " + " | ".join(tail) if tail else ""))
    try:
        return PARSERS[program](done.stdout), load
    except output.OutputError as e:
        raise SweepError(f"{program} ({path}) at {threads} threads: {e}") from e


def sweep(program, builds, threads, repetitions, seed, size, samples, on_sample=None, time_limit=None,
          timed_out=None, bind="none"):
    """Appends every sample of one program to `samples` as it is measured (so
    an interrupted sweep keeps what it has) and passes each to on_sample.
    Repetitions are the outer loop, so slow drift of a shared machine spreads
    over every thread count and build. A (build, threads) whose run exceeds
    time_limit is added to `timed_out` and not run again."""
    reference = samples[0] if samples else None
    timed_out = set() if timed_out is None else timed_out
    total = repetitions * len(threads) * len(builds)
    done = 0
    for rep in range(1, repetitions + 1):
        for t in threads:
            for b in builds:
                done += 1
                if (program, b.label, t) in timed_out:
                    continue
                print(f"[{program} {done}/{total}] {b.label}: {plural(t, 'thread')}, "
                      f"repetition {rep}/{repetitions}",
                      end="", file=sys.stderr, flush=True)
                try:
                    parsed, load = run_once(program, b.paths[program], seed, size, t, time_limit, bind)
                except RunTimeout as e:
                    print(f" -> stopped: {e}; not run again", file=sys.stderr, flush=True)
                    timed_out.add((program, b.label, t))
                    continue
                s = sample(b.label, t, rep, parsed, load)
                print(f" -> median {statistics.median(parsed.times_ms):.6g} ms per {UNIT[program]}"
                      + (f" (busy: {load.others_cores:.1f} cores taken by others)" if load.busy else ""),
                      file=sys.stderr, flush=True)
                if reference is None:
                    reference = s
                else:
                    check_results(program, s, reference)
                samples.append(s)
                if on_sample:
                    on_sample(program, s)
    return samples


@dataclass
class row:
    program: str
    build: str
    threads: int
    samples: int
    median_ms: float
    min_ms: float
    max_ms: float
    speedup: float
    efficiency: float
    busy: bool = False


def summarise(program, builds, threads, samples):
    """One row per (build, thread count) measured, speedup over the build's
    smallest thread count measured; counts without a sample are left out."""
    rows = []
    for b in builds:
        times = {t: [x for s in samples if s.build == b.label and s.threads == t for x in s.parsed.times_ms]
                 for t in threads}
        times = {t: v for t, v in times.items() if v}
        if not times:
            continue
        medians = {t: statistics.median(v) for t, v in times.items()}
        scale = scaling(medians)
        for t in sorted(times):
            busy = any(s.load is not None and s.load.busy for s in samples
                       if s.build == b.label and s.threads == t)
            rows.append(row(program, b.label, t, len(times[t]), medians[t], min(times[t]),
                            max(times[t]), *scale[t], busy))
    return rows
