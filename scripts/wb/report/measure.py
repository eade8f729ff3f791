"""Measuring the machine within a budget: the steps of a report in order of
importance, each skipped when the time left cannot hold it, every child run
with a time limit, and every result checked before its time is kept.

The raw files go into the results folder as they are measured: one JSON file
per variants_bench run, programs.csv and mpi.csv one row per printed
instance, run.json what ran, what was skipped and the command of each step.
"""

import csv
import json
import os
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

from wb import machine
from wb.core import stop_child

from .figures import read_bench_json
from .outputs import OutputError, parse


class Failure(Exception):
    """A failure reported in one line, exit status 1."""


class WrongResult(Failure):
    """A result that differs from its reference: the report stops."""


PROGRAM_SIZES = {"levenshtein": 200, "filter": 3000}
MPI_SIZES = {"filter_mpi": 3000, "levenshtein_mpi": 2000}
SEED = 0
CSV_FIELDS = ["build", "program", "seed", "size", "threads", "repetition", "instance", "ms", "result", "busy",
              "others_cores"]
MPI_FIELDS = ["program", "seed", "size", "ranks", "threads", "instance", "ms", "result"]

# What the kernels step times: both roofs, both fast kernels at every thread
# count and their serial references.
KERNELS_FILTER = (r"^(roof_compute/threads:[0-9]+|roof_memory/n:(3000|12000)/threads:[0-9]+|refl_sequential/strings:1000"
                  r"|refl_bit_parallel/strings:1000/threads:[0-9]+|reff_sequential/n:3000/after:20"
                  r"|reff_advanced/n:3000/after:20/threads:[0-9]+)/")
SIZES_FILTER = r"^reff_size/reff_(sequential|basic|advanced)/"
QUICK_SIZES_FILTER = r"^reff_size/reff_advanced/n:(250|500|1000|2000|3000)/"
ROBUST_FILTER = r"^(reff_size/reff_advanced/n:12000/passes:10|refl_bit_parallel/strings:2000)/threads:{t}/"


def idioms_filters(cores):
    """The search's idioms and the sweep's, as two runs: a run stopped at its
    time keeps only what the benchmark had written out, so they go apart."""
    teams = f"threads:(1|{cores})"
    search = (rf"^(refl_sequential/strings:200|refl_(naive|basic|advanced|bit_parallel)/strings:200/{teams}"
              rf"|refl_scheduled/[^/]+/strings:200/{teams}|refl_taskloop/grainsize:[0-9]+/strings:200/{teams})/")
    sweep = rf"^(reff_sequential/n:3000/after:20|reff_(basic|advanced|doacross|tasks)/n:3000/after:20/{teams})/"
    return (("idioms_search", search), ("idioms_sweep", sweep))


def idioms_step(ctx, st, b):
    for part, regex in idioms_filters(ctx.cores):
        if time_left(ctx) <= 0:
            st.status, st.reason = "stopped", "it ran out of its time; the runs before are kept"
            return
        run_bench(ctx, st, b, part, regex)
        if st.status == "stopped":
            return


def thread_counts(cores):
    """1, 2, 4, ... below the core count, then the core count."""
    counts, t = [], 1
    while t < cores:
        counts.append(t)
        t *= 2
    return counts + [max(cores, 1)]


def default_budget_minutes(cores, quick):
    """10 minutes on 15 cores (2 for --quick). Fewer cores take longer over
    the same work (the one-thread runs weigh more), so the budget grows as
    the square root of 15 / cores, up to twice; more cores keep it."""
    base = 2.0 if quick else 10.0
    return base * min(2.0, max(1.0, (15 / max(cores, 1)) ** 0.5))


@dataclass
class build:
    label: str
    directory: str
    programs: dict  # name -> path


@dataclass
class step:
    name: str
    title: str
    nominal_s: float  # its time on a quiet 15-core machine
    action: object
    status: str = "planned"  # done, skipped, stopped (budget), interrupted, failed
    reason: str = ""
    seconds: float = 0.0
    commands: list = field(default_factory=list)
    busy_fraction_other: float = None


@dataclass
class context:
    out: str
    cores: int
    cpus: list
    threads: list
    quick: bool
    budget_s: float
    start: float
    builds: list
    repetitions: int
    min_time: float
    steps: list = field(default_factory=list)
    references: dict = field(default_factory=dict)  # (program, seed, size) -> (results, where)
    current: str = ""
    step_deadline: float = float("inf")
    done_s: float = 0.0
    done_nominal_s: float = 0.0


def remaining(ctx):
    return ctx.budget_s - (time.monotonic() - ctx.start)


def time_left(ctx):
    """What a child may take now: to the budget and its grace, and no more
    than its step's own share (a few times its estimate), so that one step
    slowed by a busy machine does not starve all the others."""
    return min(remaining(ctx) + grace(ctx), ctx.step_deadline - time.monotonic())


def grace(ctx):
    # A child may run this much past the budget before it is stopped, so that
    # a step that was planned to fit is not cut for a second's misestimate.
    return max(5.0, 0.05 * ctx.budget_s)


def speed_factor(ctx):
    """How much slower than the nominal times this machine has run so far."""
    if ctx.done_nominal_s <= 0:
        return 1.0
    return min(5.0, max(0.5, ctx.done_s / ctx.done_nominal_s))


# ---------------------------------------------------------------- progress

def progress_line(ctx, width=100):
    elapsed = time.monotonic() - ctx.start
    left_work = sum(s.nominal_s for s in ctx.steps if s.status in ("planned", "running")) * speed_factor(ctx)
    left = max(0.0, min(remaining(ctx), left_work))
    fraction = elapsed / (elapsed + left) if elapsed + left > 0 else 1.0
    bar_width = 24
    filled = int(round(fraction * bar_width))
    minutes, seconds = divmod(int(left + 0.5), 60)
    line = (f"wb report [{'#' * filled}{'.' * (bar_width - filled)}] {fraction * 100:3.0f}% "
            f"{minutes}:{seconds:02d} left  {ctx.current}")
    return line[:width]


def start_progress(ctx):
    """A thread that redraws the progress bar on a terminal every second; on a
    pipe or file only the events are printed (note)."""
    stop = threading.Event()
    if not sys.stderr.isatty():
        return stop, None

    def redraw():
        while not stop.wait(1.0):
            width = shutil.get_terminal_size((100, 20)).columns - 1
            sys.stderr.write("\r" + progress_line(ctx, width).ljust(width))
            sys.stderr.flush()
        sys.stderr.write("\r" + " " * (shutil.get_terminal_size((100, 20)).columns - 1) + "\r")
        sys.stderr.flush()

    thread = threading.Thread(target=redraw, daemon=True)
    thread.start()
    return stop, thread


def note(ctx, text):
    ctx.current = text
    if not sys.stderr.isatty():
        print(progress_line(ctx, 200), file=sys.stderr, flush=True)


# ---------------------------------------------------------------- children

def run_child(cmd, env, timeout):
    """(status, stdout, stderr, timed out) of a child given at most timeout
    seconds; stopped with SIGTERM (mpirun takes its ranks with it), killed
    if it lingers. Ctrl-C stops it the same way and goes on."""
    try:
        child = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    except OSError as e:
        raise Failure(f"cannot run {cmd[0]}: {e.strerror}") from None
    try:
        out, err = child.communicate(timeout=max(0.1, timeout))
        return child.returncode, out, err, False
    except subprocess.TimeoutExpired:
        stop_child(child)
        return None, "", "", True
    except KeyboardInterrupt:
        stop_child(child)
        raise


SPINNER = "import os, sys\nos.sched_setaffinity(0, {int(sys.argv[1])})\nwhile True:\n    pass\n"


def start_spinner(cpu):
    return subprocess.Popen([sys.executable, "-c", SPINNER, str(cpu)])


def stop_spinner(p):
    p.terminate()
    p.wait()


def child_cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def command_text(cmd, env=None):
    prefix = " ".join(f"{k}={shlex.quote(v)}" for k, v in (env or {}).items())
    return (prefix + " " if prefix else "") + shlex.join(cmd)


# ---------------------------------------------------------------- the variants benchmark

def wrong_results(doc):
    """(name, message) of every run the benchmark stopped because its result
    differs from the serial reference."""
    out = []
    for b in doc.get("benchmarks", []):
        message = b.get("error_message", "")
        if b.get("error_occurred") and "differs from the serial reference" in message:
            out.append((b.get("name", "?"), message))
    return out


def run_bench(ctx, st, b, part, regex, threads=None, spin_cpu=None, repetitions=1):
    """One variants_bench run into bench_<build>_<part>.json; a wrong result stops the report."""
    bench = b.programs.get("variants_bench")
    path = os.path.join(ctx.out, f"bench_{b.label}_{part}.json")
    cmd = [bench, f"--benchmark_filter={regex}", f"--benchmark_min_time={ctx.min_time:g}",
           f"--benchmark_repetitions={repetitions}", f"--benchmark_out={path}", "--benchmark_out_format=json"]
    if threads:
        cmd.insert(1, f"--threads={threads}")
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    shown = [os.path.relpath(bench) if not os.path.isabs(bench) else bench] + cmd[1:]
    shown[-2] = f"--benchmark_out={os.path.basename(path)}"
    st.commands.append((part, command_text(shown) + (f"  # with a core (CPU {spin_cpu}) kept busy" if spin_cpu is not None else "")))
    note(ctx, f"{st.title}: {b.label} {part}")
    spinner = start_spinner(spin_cpu) if spin_cpu is not None else None
    interrupted = False
    try:
        status, _, err, timed_out = run_child(cmd, env, time_left(ctx))
    except KeyboardInterrupt:
        interrupted, status, err, timed_out = True, None, "", True
    finally:
        if spinner:
            stop_spinner(spinner)
    doc = read_bench_json(path)
    if doc is not None:
        doc.setdefault("wb_report", {})["part"] = part
        doc["wb_report"].update({"build": b.label, "threads": threads, "busy_cpu": spin_cpu,
                                 "complete": not timed_out})
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=1)
        wrong = wrong_results(doc)
        if wrong and not interrupted:
            name, message = wrong[0]
            raise WrongResult(f"variants_bench of build {b.label}: {name}: {message}")
    if interrupted:
        raise KeyboardInterrupt
    if timed_out:
        st.status, st.reason = "stopped", "it ran out of its time; what it measured is kept"
        return doc
    if doc is None or not doc.get("benchmarks"):
        # Nothing measured: a filter that matches nothing is this tool's fault, so say what the benchmark said.
        tail = " | ".join(err.strip().splitlines()[-3:])
        raise Failure(f"{bench} measured nothing (status {status})" + (f": {tail}" if tail else ""))
    return doc


# ---------------------------------------------------------------- the programs

def append_rows(path, fields, rows):
    new = not os.path.exists(path)
    with open(path, "a", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        if new:
            w.writeheader()
        w.writerows(rows)


def check_reference(ctx, key, results, where):
    """Every run of a workload must print what its first run printed (the
    serial one: one thread, one rank); otherwise the report stops here."""
    if key not in ctx.references:
        ctx.references[key] = (results, where)
        return
    want, reference_where = ctx.references[key]
    for k in range(max(len(results), len(want))):
        got_line = results[k] if k < len(results) else "(missing)"
        want_line = want[k] if k < len(want) else "(missing)"
        if got_line != want_line:
            program, seed, size = key
            raise WrongResult(f"{program} {seed} {size}: instance {k + 1} is {got_line!r} with {where}, "
                              f"but {want_line!r} with {reference_where}")


def run_program(ctx, program, path, size, threads, timeout):
    """(times, results, others' cores, busy) of one run, or None past timeout."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    cpus = set(ctx.cpus)
    j0, c0, t0 = machine.busy_jiffies(cpus), child_cpu_seconds(), time.monotonic()
    status, out, err, timed_out = run_child([path, str(SEED), str(size)], env, timeout)
    if timed_out:
        return None
    wall = time.monotonic() - t0
    own = child_cpu_seconds() - c0
    others = max(0.0, ((machine.busy_jiffies(cpus) - j0) / os.sysconf("SC_CLK_TCK") - own) / wall) if wall > 0 else 0.0
    if status == -signal.SIGINT:
        raise KeyboardInterrupt
    if status != 0:
        tail = " | ".join(err.strip().splitlines()[-3:])
        raise Failure(f"{path} {SEED} {size} exited with status {status} at {threads} threads"
                      + (f": {tail}" if tail else ""))
    try:
        times, results = parse(program, out)
    except OutputError as e:
        raise Failure(f"{path} at {threads} threads: {e}") from None
    busy = min(threads, ctx.cores) + others > ctx.cores + 0.25 + 2.0 * ctx.cores / os.sysconf("SC_CLK_TCK") / max(wall, 1e-3)
    return times, results, others, busy


def programs_step(ctx, st, b):
    """Both programs at every thread count, repetitions outermost; a run
    longer than a few times its one-thread run is stopped and the larger
    thread counts of that program are not run (a busy machine)."""
    csv_path = os.path.join(ctx.out, "programs.csv")
    one_thread_s = {}
    given_up = {}
    for program, size in PROGRAM_SIZES.items():
        st.commands.append((program, f"for t in {' '.join(map(str, ctx.threads))}; do OMP_NUM_THREADS=$t "
                                     f"{shlex.quote(b.programs[program])} {SEED} {size}; done"))
    for rep in range(1, ctx.repetitions + 1):
        for t in ctx.threads:
            for program, size in PROGRAM_SIZES.items():
                if t >= given_up.get(program, 1 << 30):
                    continue
                left = time_left(ctx)
                if left <= 0:
                    st.status, st.reason = "stopped", "it ran out of its time; the runs before are kept"
                    return
                note(ctx, f"{st.title}: {b.label} {program}, {t} thread{'s' if t > 1 else ''}, "
                          f"repetition {rep}/{ctx.repetitions}")
                limit = left if t == 1 or program not in one_thread_s else min(left, max(20.0, 6 * one_thread_s[program]))
                start = time.monotonic()
                got = run_program(ctx, program, b.programs[program], size, t, limit)
                if got is None and time_left(ctx) <= 0.5:
                    st.status, st.reason = "stopped", "it ran out of its time; the runs before are kept"
                    return
                if got is None:
                    given_up[program] = t
                    append_rows(csv_path, CSV_FIELDS, [dict(build=b.label, program=program, seed=SEED, size=size,
                                                            threads=t, repetition=rep, instance="", ms="",
                                                            result="timeout", busy=1, others_cores="")])
                    st.reason = (st.reason + "; " if st.reason else "") + (
                        f"{program} at {t} threads stopped after {limit:.0f} s (a busy machine?); "
                        f"not run at {t} threads or more")
                    continue
                if t == 1:
                    one_thread_s.setdefault(program, time.monotonic() - start)
                times, results, others, busy = got
                check_reference(ctx, (program, SEED, size), results,
                                f"build {b.label}, {t} thread{'s' if t > 1 else ''}, repetition {rep}")
                append_rows(csv_path, CSV_FIELDS, [
                    dict(build=b.label, program=program, seed=SEED, size=size, threads=t, repetition=rep,
                         instance=k + 1, ms=f"{ms:.6g}", result=r, busy=int(busy), others_cores=f"{others:.2f}")
                    for k, (ms, r) in enumerate(zip(times, results))])


def mpi_splits(cores):
    return [(r, cores // r) for r in range(1, cores + 1) if cores % r == 0]


def mpi_step(ctx, st, b, mpirun):
    """The MPI programs at every ranks x threads split of the cores, checked
    against the one-process programs' lines for the same workload."""
    csv_path = os.path.join(ctx.out, "mpi.csv")
    env = dict(os.environ)
    if os.geteuid() == 0:
        env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    # The one-process reference of the search's workload, if the programs step has not run it.
    key = ("levenshtein", SEED, MPI_SIZES["levenshtein_mpi"])
    if key not in ctx.references:
        note(ctx, f"{st.title}: levenshtein {SEED} {key[2]}, the reference")
        got = run_program(ctx, "levenshtein", b.programs["levenshtein"], key[2], ctx.cores, time_left(ctx))
        if got is None:
            st.status, st.reason = "stopped", "it ran out of its time during the reference run"
            return
        check_reference(ctx, key, got[1], f"levenshtein at {ctx.cores} threads")
    for ranks, threads in mpi_splits(ctx.cores):
        for program, size in MPI_SIZES.items():
            left = time_left(ctx)
            if left <= 0:
                st.status, st.reason = "stopped", "it ran out of its time; the splits before are kept"
                return
            cmd = [mpirun, "-q", "--oversubscribe", "--bind-to", "none", "-n", str(ranks), "-x", "OMP_NUM_THREADS",
                   b.programs[program], str(SEED), str(size)]
            if (ranks, threads) == mpi_splits(ctx.cores)[0]:
                st.commands.append((program, command_text(cmd[:5] + ["R"] + cmd[6:], {"OMP_NUM_THREADS": "T"})
                                    + f"  # R x T = {ctx.cores}"))
            note(ctx, f"{st.title}: {program} {ranks} x {threads}")
            status, out, err, timed_out = run_child(cmd, dict(env, OMP_NUM_THREADS=str(threads)), left)
            if timed_out:
                st.status, st.reason = "stopped", f"it ran out of its time during {program} at {ranks} x {threads}"
                return
            if status != 0:
                tail = " | ".join(err.strip().splitlines()[-3:])
                raise Failure(f"{program} at {ranks} x {threads} exited with status {status}"
                              + (f": {tail}" if tail else ""))
            try:
                times, results = parse(program, out)
            except OutputError as e:
                raise Failure(f"{program} at {ranks} x {threads}: {e}") from None
            check_reference(ctx, (program.removesuffix("_mpi"), SEED, size), results,
                            f"{program} at {ranks} ranks x {threads} threads")
            append_rows(csv_path, MPI_FIELDS, [dict(program=program, seed=SEED, size=size, ranks=ranks, threads=threads,
                                                    instance=k + 1, ms=f"{ms:.6g}", result=r)
                                               for k, (ms, r) in enumerate(zip(times, results))])


# ---------------------------------------------------------------- the plan

def plan(ctx, mpirun):
    """The steps in order of importance: each build's roofs, kernels and
    programs, then the rest on the first build (the idioms on each)."""
    steps = []
    first = ctx.builds[0]
    q = ctx.quick
    for b in ctx.builds:
        steps.append(step(f"kernels_{b.label}", f"roofs and fast kernels ({b.label})", 12 if q else 30,
                          lambda st, b=b: run_bench(ctx, st, b, "kernels", KERNELS_FILTER)))
        steps.append(step(f"programs_{b.label}", f"programs ({b.label})", 12 * ctx.repetitions,
                          lambda st, b=b: programs_step(ctx, st, b)))
    steps.append(step("sizes", f"size sweep ({first.label})", 15 if q else 90,
                      lambda st: run_bench(ctx, st, first, "sizes", QUICK_SIZES_FILTER if q else SIZES_FILTER)))
    steps.append(step("robustness", f"robustness at n = 12,000 ({first.label})", 35 if q else 60,
                      lambda st: robustness_step(ctx, st, first)))
    if mpirun and all("filter_mpi" in b.programs and "levenshtein_mpi" in b.programs for b in ctx.builds[:1]):
        steps.append(step("mpi", f"MPI grid ({first.label})", 8 * len(mpi_splits(ctx.cores)) + 10,
                          lambda st: mpi_step(ctx, st, first, mpirun)))
    for b in ctx.builds:
        steps.append(step(f"idioms_{b.label}", f"idioms ({b.label})", 30,
                          lambda st, b=b: idioms_step(ctx, st, b)))
    return steps


def robustness_step(ctx, st, b):
    cores = ctx.cores
    reps = 1 if ctx.quick else 3
    for part, threads, spin in (("robust_undisturbed", cores, None), ("robust_2x", 2 * cores, None),
                                ("robust_busy", cores, ctx.cpus[-1] if cores > 1 else None)):
        if part == "robust_busy" and spin is None:
            st.reason = "one core: no core to keep busy"
            continue
        if time_left(ctx) <= 0:
            st.status, st.reason = "stopped", "it ran out of its time; the conditions before are kept"
            return
        run_bench(ctx, st, b, part, ROBUST_FILTER.format(t=threads), threads=str(threads), spin_cpu=spin,
                  repetitions=reps)
        if st.status == "stopped":
            return


def execute(ctx, steps):
    """Runs the steps that fit in the time left; KeyboardInterrupt goes on
    after marking the step it stopped."""
    ctx.steps = steps
    for st in steps:
        estimate = st.nominal_s * speed_factor(ctx)
        left = remaining(ctx)
        if estimate > left:
            st.status = "skipped"
            st.reason = f"the budget: it needs about {estimate:.0f} s, {max(0.0, left):.0f} s were left"
            note(ctx, f"skipped {st.title} ({st.reason})")
            continue
        st.status = "running"
        load = machine.load_start()
        start = time.monotonic()
        ctx.step_deadline = start + max(30.0, 3 * estimate)
        try:
            st.action(st)
        except KeyboardInterrupt:
            st.status, st.reason = "interrupted", "Ctrl-C; what it measured is kept"
            raise
        except WrongResult:
            st.status = "failed"
            raise
        finally:
            st.seconds = time.monotonic() - start
            st.busy_fraction_other = machine.load_end(load)["busy_fraction_other"]
        if st.status == "running":
            st.status = "done"
            ctx.done_s += st.seconds
            ctx.done_nominal_s += st.nominal_s
        note(ctx, f"{st.title}: {st.status} in {st.seconds:.0f} s")


def run_record(ctx, argv, steps, started, status):
    return {
        "command": "wb report" + (" " + shlex.join(argv) if argv else ""),
        "started": started,
        "wall_s": round(time.monotonic() - ctx.start, 1),
        "budget_s": round(ctx.budget_s, 1),
        "quick": ctx.quick,
        "status": status,
        "cores": ctx.cores,
        "threads": ctx.threads,
        "repetitions": ctx.repetitions,
        "min_time": ctx.min_time,
        "seed": SEED,
        "program_sizes": PROGRAM_SIZES,
        "mpi_sizes": MPI_SIZES,
        "builds": {b.label: b.directory for b in ctx.builds},
        "steps": [{"name": s.name, "title": s.title, "status": "not run" if s.status == "planned" else s.status,
                   "reason": s.reason or ("the report stopped before it" if s.status == "planned" else ""),
                   "seconds": round(s.seconds, 1), "busy_fraction_other": s.busy_fraction_other,
                   "commands": [{"part": p, "command": c} for p, c in s.commands]} for s in steps],
    }
