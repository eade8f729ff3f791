"""Running the programs and measuring them: their output and its check, the
thread counts, how busy the machine was during each run, the summary."""

import os
import re
import resource
import signal
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass

from wb_tools import usable_cpus

from .errors import SweepError

PROGRAMS = ("levenshtein", "filter")
DEFAULT_SIZES = {"levenshtein": 200, "filter": 3000}
UNIT = {"levenshtein": "run", "filter": "batch"}

# Times print in the stream's general format, so an exponent must parse
# (1e-06 for a run under a microsecond; the clock is monotonic, but a sign
# costs nothing to accept).
NUMBER = r"(-?[0-9.]+(?:[eE][-+]?[0-9]+)?)"
LEVENSHTEIN_TIME = re.compile(r"^Solution of (\d+)\. instance generated in " + NUMBER + r"ms$")
LEVENSHTEIN_RESULT = re.compile(r"^   (Distance|Max distance idx):     (\S+)$")
FILTER_LINE = re.compile(r"^Checksum (-?\d+) computed in " + NUMBER + r"ms$")


@dataclass
class parsed_output:
    times_ms: list
    results: list  # the result lines, times removed, in printed order


def parse_levenshtein(text):
    """Times and result lines of one levenshtein run; the usage block is skipped."""
    times, results = [], []
    expect_results = 0
    for line in text.splitlines():
        m = LEVENSHTEIN_TIME.match(line)
        if m:
            if expect_results:
                raise SweepError(f"run block without its result lines before: {line!r}")
            times.append(float(m.group(2)))
            expect_results = 2
            continue
        m = LEVENSHTEIN_RESULT.match(line)
        if m:
            if not expect_results:
                raise SweepError(f"result line outside a run block: {line!r}")
            results.append(line.strip())
            expect_results -= 1
    if expect_results:
        raise SweepError("the last run block has no result lines")
    if not times:
        raise SweepError("no 'Solution of ...' lines in the output")
    # Every run searches the same set: its results must not change from run to run.
    first = results[0:2]
    for k in range(1, len(times)):
        block = results[2 * k:2 * k + 2]
        if block != first:
            raise SweepError(f"run {k + 1} differs from run 1 in the same process: "
                             f"{' / '.join(block)!r} against {' / '.join(first)!r}")
    return parsed_output(times, results)


def parse_filter(text):
    """Times and checksum lines of one filter run."""
    times, results = [], []
    for line in text.splitlines():
        m = FILTER_LINE.match(line)
        if m:
            times.append(float(m.group(2)))
            results.append(f"Checksum {m.group(1)}")
    if not times:
        raise SweepError("no 'Checksum ... computed in ...ms' lines in the output")
    return parsed_output(times, results)


PARSERS = {"levenshtein": parse_levenshtein, "filter": parse_filter}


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

def cpu_times(text, cpus):
    """Busy and total jiffies summed over the given CPUs, from the
    text of /proc/stat: (busy jiffies, total jiffies). Idle and iowait are idle;
    steal is busy, since another guest had the core."""
    busy = total = 0
    for line in text.splitlines():
        name, _, rest = line.partition(" ")
        if not name.startswith("cpu") or name == "cpu" or int(name[3:]) not in cpus:
            continue
        fields = [int(x) for x in rest.split()[:8]]
        busy += sum(fields) - fields[3] - fields[4]
        total += sum(fields)
    return busy, total


def read_proc_stat():
    try:
        with open("/proc/stat", encoding="ascii") as f:
            return f.read()
    except OSError:
        return ""


def others_cores(busy_jiffies, own_cpu_s, wall_s, clock_ticks):
    """Cores that other processes kept busy on our CPUs during a run, on average."""
    if wall_s <= 0:
        return 0.0
    return max(0.0, (busy_jiffies / clock_ticks - own_cpu_s) / wall_s)


def was_busy(threads, cores, others, wall_s, clock_ticks):
    """Whether a run shared its cores: its threads (up to the cores) and the
    others' load exceed the cores by more than a quarter of a core, plus what
    /proc/stat's jiffies cannot resolve (two per core per run)."""
    if wall_s <= 0:
        return False
    slack = 0.25 + 2.0 * cores / clock_ticks / wall_s
    return min(threads, cores) + others > cores + slack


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


def run_once(program, path, seed, size, threads, time_limit=None):
    """One run's output and load. Raises RunTimeout past time_limit seconds."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    cpus = set(usable_cpus())
    ticks = os.sysconf("SC_CLK_TCK")
    stat0 = cpu_times(read_proc_stat(), cpus)[0]
    usage0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    try:
        done = subprocess.run([path, str(seed), str(size)], env=env, capture_output=True, text=True,
                              timeout=time_limit)
    except subprocess.TimeoutExpired:
        raise RunTimeout(f"{program} at {plural(threads, 'thread')} took longer than {time_limit:g} s") from None
    except OSError as e:
        raise SweepError(f"{program}: cannot run {path}: {e}") from e
    wall = time.monotonic() - start
    usage1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    stat1 = cpu_times(read_proc_stat(), cpus)[0]
    own = (usage1.ru_utime - usage0.ru_utime) + (usage1.ru_stime - usage0.ru_stime)
    others = others_cores(stat1 - stat0, own, wall, ticks)
    load = run_load(wall, own / (wall * threads) if wall > 0 else 0.0, others,
                    was_busy(threads, len(cpus), others, wall, ticks))
    if done.returncode == -signal.SIGINT:
        # Ctrl-C at a terminal reaches the whole group; the run may end of it first.
        raise KeyboardInterrupt
    if done.returncode != 0:
        tail = done.stderr.strip().splitlines()[-3:]
        raise SweepError(f"{program} ({path}) exited with status {done.returncode} at "
                         f"{threads} threads" + (": " + " | ".join(tail) if tail else ""))
    try:
        return PARSERS[program](done.stdout), load
    except SweepError as e:
        raise SweepError(f"{program} ({path}) at {threads} threads: {e}") from e


def sweep(program, builds, threads, repetitions, seed, size, samples, on_sample=None, time_limit=None,
          timed_out=None):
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
                    parsed, load = run_once(program, b.paths[program], seed, size, t, time_limit)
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
