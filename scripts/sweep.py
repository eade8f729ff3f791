#!/usr/bin/env python3
"""Thread sweep of the levenshtein and filter programs.

Runs each program with one seed and size at OMP_NUM_THREADS = 1, 2, 4, ...
up to the core count, R times each, for one or more builds; checks that the
result lines are identical everywhere; prints a table of median time,
speedup and parallel efficiency per program and writes the same as CSV, with
the machine and build context in its header, and a speedup plot (gnuplot).

Installed as wb-sweep; see wb-sweep --help.
"""

import argparse
import datetime
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
from dataclasses import dataclass, field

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


class SweepError(Exception):
    """A failed run, an unreadable output or a result that differs."""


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


def available_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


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


# ---------------------------------------------------------------- builds

@dataclass
class build:
    label: str
    paths: dict  # program -> path
    directory: str = ""
    context: dict = field(default_factory=dict)


def program_in(directory, program):
    """The program in a build tree (dir/program/program) or an install (dir/bin/program)."""
    for candidate in (os.path.join(directory, program, program),
                      os.path.join(directory, "bin", program),
                      os.path.join(directory, program)):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def program_nearby(program):
    """Beside this script (an installed bin/), then on the PATH."""
    here = os.path.dirname(os.path.realpath(sys.argv[0] or __file__))
    beside = os.path.join(here, program)
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    return shutil.which(program)


def resolve_builds(args, programs):
    builds = []
    for given in args.build:
        label, sep, directory = given.partition("=")
        if not sep:
            directory = given
            label = os.path.basename(os.path.normpath(given)) or given
        if not os.path.isdir(directory):
            raise SweepError(f"--build {given}: no such directory")
        paths = {}
        for p in programs:
            path = program_in(directory, p)
            if not path:
                raise SweepError(f"--build {given}: no {p} program in {directory} "
                                 f"(looked in {p}/, bin/ and the directory itself)")
            paths[p] = path
        builds.append(build(label, paths, directory))
    explicit = {p: getattr(args, p) for p in programs if getattr(args, p)}
    if builds and explicit:
        raise SweepError("give the programs either by --build or by --levenshtein/--filter, not both")
    if not builds:
        paths = {}
        for p in programs:
            path = explicit.get(p) or program_nearby(p)
            if not path:
                raise SweepError(f"cannot find the {p} program beside this script or on the PATH; "
                                 f"give --build DIR (e.g. --build build/release) or --{p} PATH")
            paths[p] = path
        builds.append(build(args.label or "default", paths))
    labels = [b.label for b in builds]
    if len(set(labels)) != len(labels):
        raise SweepError(f"builds need distinct labels (got {', '.join(labels)}); use --build LABEL=DIR")
    for b in builds:
        b.context = build_context(b)
    return builds


def run_quiet(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return ""


def read_cmake_cache(directory):
    cache = {}
    try:
        with open(os.path.join(directory, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.match(r"^([A-Za-z_][A-Za-z0-9_]*):[A-Z]+=(.*)$", line.rstrip("\n"))
                if m:
                    cache[m.group(1)] = m.group(2)
    except OSError:
        pass
    return cache


def compiler_from_cache(directory, cache):
    compiler = cache.get("CMAKE_CXX_COMPILER")
    if not compiler:
        return None
    version = cache.get("CMAKE_CXX_COMPILER_VERSION")
    if not version:
        files = os.path.join(directory, "CMakeFiles")
        try:
            for sub in sorted(os.listdir(files)):
                path = os.path.join(files, sub, "CMakeCXXCompiler.cmake")
                if os.path.isfile(path):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        m = re.search(r'set\(CMAKE_CXX_COMPILER_VERSION "([^"]+)"\)', f.read())
                    if m:
                        version = m.group(1)
        except OSError:
            pass
    if not version:
        first = run_quiet([compiler, "--version"]).splitlines()
        version = first[0] if first else "version unknown"
    return f"{os.path.basename(compiler)} {version}"


def compiler_from_binary(path):
    """The compiler named in the ELF .comment section (clang before GCC: clang
    objects sit beside GCC's start-up files)."""
    lines = run_quiet(["readelf", "-p", ".comment", path]).splitlines()
    names = [re.sub(r"^\s*\[\s*\w+\]\s*", "", line) for line in lines if "]" in line]
    for name in names:
        if "clang" in name:
            return name
    return names[0] if names else "unknown"


def package_version(path):
    owner = run_quiet(["dpkg", "-S", path]).split(":")
    if len(owner) < 2 or not owner[0]:
        return ""
    package = owner[0] + ":" + owner[1] if owner[1] and not owner[1].startswith(" ") else owner[0]
    version = run_quiet(["dpkg-query", "-W", "-f=${Version}", package]).strip()
    return f"{owner[0]} {version}".strip()


def openmp_runtime(path):
    """The OpenMP library the program loads, with its package version when known."""
    for line in run_quiet(["ldd", path]).splitlines():
        m = re.match(r"\s*(lib(?:gomp|omp|iomp5)\.so[.\d]*)\s*=>\s*(\S+)", line)
        if m:
            real = os.path.realpath(m.group(2))
            version = package_version(real)
            return f"{m.group(1)} ({real}{', ' + version if version else ''})"
    return "none linked dynamically"


def build_context(b):
    any_program = next(iter(b.paths.values()))
    cache = read_cmake_cache(b.directory) if b.directory else {}
    context = {
        "compiler": compiler_from_cache(b.directory, cache) or compiler_from_binary(any_program),
        "openmp": openmp_runtime(any_program),
    }
    libraries = [v for k, v in sorted(cache.items()) if re.match(r"OpenMP_\w+_LIBRARY$", k)]
    if libraries:
        context["openmp_libraries"] = ";".join(libraries)
    if cache.get("CMAKE_BUILD_TYPE"):
        context["build_type"] = cache["CMAKE_BUILD_TYPE"]
    return context


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.lower().startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def machine_context():
    openmp_env = {k: v for k, v in sorted(os.environ.items())
                  if k.startswith(("OMP_", "GOMP_", "KMP_")) and k != "OMP_NUM_THREADS"}
    return {
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "host": platform.node(),
        "cpu": cpu_model(),
        "cores": f"{available_cores()} available to this process, {os.cpu_count()} online",
        "kernel": platform.release(),
        "openmp_environment": " ".join(f"{k}={v}" for k, v in openmp_env.items()) or "none set",
    }


# ---------------------------------------------------------------- the sweep

@dataclass
class sample:
    build: str
    threads: int
    repetition: int
    parsed: parsed_output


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


def run_once(program, path, seed, size, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    try:
        done = subprocess.run([path, str(seed), str(size)], env=env, capture_output=True, text=True)
    except OSError as e:
        raise SweepError(f"{program}: cannot run {path}: {e}") from e
    if done.returncode != 0:
        tail = done.stderr.strip().splitlines()[-3:]
        raise SweepError(f"{program} ({path}) exited with status {done.returncode} at "
                         f"{threads} threads" + (": " + " | ".join(tail) if tail else ""))
    try:
        return PARSERS[program](done.stdout)
    except SweepError as e:
        raise SweepError(f"{program} ({path}) at {threads} threads: {e}") from e


def sweep(program, builds, threads, repetitions, seed, size):
    """All samples of one program. Repetitions are the outer loop, so slow
    drift of a shared machine spreads over every thread count and build."""
    samples, reference = [], None
    total = repetitions * len(threads) * len(builds)
    done = 0
    for rep in range(1, repetitions + 1):
        for t in threads:
            for b in builds:
                done += 1
                print(f"[{program} {done}/{total}] {b.label}: {plural(t, 'thread')}, "
                      f"repetition {rep}/{repetitions}",
                      end="", file=sys.stderr, flush=True)
                parsed = run_once(program, b.paths[program], seed, size, t)
                s = sample(b.label, t, rep, parsed)
                print(f" -> median {statistics.median(parsed.times_ms):.6g} ms per {UNIT[program]}",
                      file=sys.stderr, flush=True)
                if reference is None:
                    reference = s
                else:
                    check_results(program, s, reference)
                samples.append(s)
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


def summarise(program, builds, threads, samples):
    rows = []
    for b in builds:
        times = {t: [x for s in samples if s.build == b.label and s.threads == t for x in s.parsed.times_ms]
                 for t in threads}
        medians = {t: statistics.median(v) for t, v in times.items()}
        scale = scaling(medians)
        for t in threads:
            rows.append(row(program, b.label, t, len(times[t]), medians[t], min(times[t]),
                            max(times[t]), *scale[t]))
    return rows


# ---------------------------------------------------------------- output

def format_table(program, builds, threads, rows, seed, size, results):
    base = min(threads)
    per_build = 28  # ms, speedup, efficiency
    lines = [f"{program} (seed {seed}, size {size}): median ms per {UNIT[program]}, "
             f"speedup over {plural(base, 'thread')}, efficiency = speedup * {base} / threads",
             f"results: {' / '.join(' '.join(r.split()) for r in dict.fromkeys(results))}"
             if program == "levenshtein"
             else f"results: {len(results)} checksums, the last {results[-1]}"]
    head = "threads" + "".join(f"  {b.label:>{per_build}}" for b in builds)
    sub = "       " + "".join(f"  {'ms':>12}{'speedup':>9}{'eff.':>7}" for _ in builds)
    lines += [head, sub]
    by_key = {(r.build, r.threads): r for r in rows}
    for t in threads:
        cells = ""
        for b in builds:
            r = by_key[(b.label, t)]
            cells += f"  {r.median_ms:>12.3f}{r.speedup:>9.2f}{r.efficiency * 100:>6.0f}%"
        lines.append(f"{t:>7}" + cells)
    return "\n".join(lines)


def context_lines(machine, builds, args, threads):
    lines = [f"{k}: {v}" for k, v in machine.items()]
    for b in builds:
        where = b.directory or os.path.dirname(next(iter(b.paths.values())))
        details = "; ".join(f"{k} {v}" for k, v in b.context.items())
        lines.append(f"build {b.label}: {where}; {details}")
    lines.append(f"seed {args.seed}; sizes " + ", ".join(f"{p} {args.size[p]}" for p in args.program_list)
                 + f"; threads {','.join(map(str, threads))}; repetitions {args.repetitions}")
    return lines


def write_csv(path, context, rows):
    with open(path, "w", encoding="utf-8") as f:
        for line in context:
            f.write(f"# {line}\n")
        f.write("program,build,threads,samples,median_ms,min_ms,max_ms,speedup,efficiency\n")
        for r in rows:
            f.write(f"{r.program},{r.build},{r.threads},{r.samples},{r.median_ms:.6g},{r.min_ms:.6g},"
                    f"{r.max_ms:.6g},{r.speedup:.4f},{r.efficiency:.4f}\n")


def gnuplot_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def speedup_plot(path, title, threads, panels, key="top left"):
    """A gnuplot script: one speedup panel per (panel title, curves), each
    curve a (label, [(threads, speedup)]) against the ideal line."""
    terminal = "svg size 1200,640 dynamic noenhanced font 'sans,12'" if path.lower().endswith(".svg") \
        else "pngcairo size 1200,640 noenhanced font 'sans,10'"
    out = [f"set terminal {terminal}", f"set output {gnuplot_quote(path)}",
           f"set multiplot layout 1,{len(panels)} title {gnuplot_quote(title)} font ',9'",
           f"set key {key}", "set grid", "set xlabel 'threads (OMP_NUM_THREADS)'",
           "set ylabel 'speedup'", f"set xrange [0:{max(threads) + 1}]", "set yrange [0:*]",
           "set xtics (" + ", ".join(str(t) for t in threads) + ")"]
    for p, (panel_title, curves) in enumerate(panels):
        for k, (_, points) in enumerate(curves):
            out.append(f"$data_{p}_{k} << EOD")
            out += [f"{t} {speedup}" for t, speedup in points]
            out.append("EOD")
        out.append(f"set title {gnuplot_quote(panel_title)}")
        plots = ["x title 'ideal' with lines dashtype 2 linecolor 'gray'"]
        plots += [f"$data_{p}_{k} title {gnuplot_quote(label)} with linespoints pointtype 7 linewidth 2"
                  for k, (label, _) in enumerate(curves)]
        out.append("plot " + ", ".join(plots))
    out.append("unset multiplot")
    return "\n".join(out) + "\n"


def plot_script(path, machine, builds, threads, rows, programs, args):
    title = (f"{machine['cpu']}, {machine['cores']}; {machine['date']}\n"
             + "\n".join(f"{b.label}: {b.context['compiler']}, {b.context['openmp'].split(' ')[0]}"
                          for b in builds)
             + f"\nOMP env: {machine['openmp_environment']}; medians over {plural(args.repetitions, 'repetition')}")
    panels = [(f"{p} (size {args.size[p]})",
               [(b.label, [(r.threads, r.speedup) for r in rows if r.program == p and r.build == b.label])
                for b in builds])
              for p in programs]
    return speedup_plot(path, title, threads, panels)


def draw_plot(path, script):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("wb-sweep: gnuplot not found (Debian: gnuplot-nox), no plot drawn", file=sys.stderr)
        return False
    done = subprocess.run([gnuplot], input=script, capture_output=True, text=True)
    if done.returncode != 0:
        raise SweepError(f"gnuplot failed: {done.stderr.strip()}")
    return True


# ---------------------------------------------------------------- comparing sweeps

CSV_COLUMNS = ["program", "build", "threads", "samples", "median_ms", "min_ms", "max_ms", "speedup", "efficiency"]


@dataclass
class sweep_file:
    path: str
    machine: dict  # the "# key: value" header lines before the builds
    builds: dict   # label -> {"directory": ..., "compiler": ..., "openmp": ..., ...}
    workload: str  # the "seed ...; sizes ...; threads ...; repetitions ..." line
    rows: list


def parse_build_line(text):
    """'LABEL: DIR; key value; key value' as written by context_lines."""
    label, _, rest = text.partition(": ")
    parts = rest.split("; ")
    context = {"directory": parts[0]}
    for part in parts[1:]:
        key, _, value = part.partition(" ")
        context[key] = value
    return label, context


def read_sweep_csv(path):
    """A CSV that write_csv wrote: its context header and its rows."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise SweepError(f"--compare: cannot read {path}: {e.strerror}") from e
    machine, builds, workload = {}, {}, ""
    table = []
    for line in lines:
        if line.startswith("# build "):
            label, context = parse_build_line(line[len("# build "):])
            builds[label] = context
        elif line.startswith("# seed "):
            workload = line[2:]
        elif line.startswith("# "):
            key, _, value = line[2:].partition(": ")
            machine[key] = value
        elif line.strip():
            table.append(line)
    if not table or table[0].split(",") != CSV_COLUMNS:
        raise SweepError(f"--compare: {path} is not a wb-sweep CSV (no '{','.join(CSV_COLUMNS)}' line)")
    rows = []
    for k, line in enumerate(table[1:], 2):
        cells = line.split(",")
        try:
            if len(cells) != len(CSV_COLUMNS):
                raise ValueError
            rows.append(row(cells[0], cells[1], int(cells[2]), int(cells[3]),
                            *(float(c) for c in cells[4:])))
        except ValueError:
            raise SweepError(f"--compare: {path}: line {k} of the table is not a row: {line!r}") from None
    if not rows:
        raise SweepError(f"--compare: {path} has no rows")
    for label in dict.fromkeys(r.build for r in rows):
        builds.setdefault(label, {})
    return sweep_file(path, machine, builds, workload, rows)


def short_runtime(openmp):
    """'libgomp1 12.2.0-14+deb12u1' from the context's openmp entry, else its library name."""
    m = re.search(r", ([^,()]+)\)$", openmp or "")
    return m.group(1) if m else (openmp or "runtime unknown").split(" ")[0]


@dataclass
class series:
    label: str    # "FILE BUILD", or BUILD alone when one file is given
    legend: str   # the label with the file's CPU, compiler and runtime
    context: str  # everything the file says about the machine, the build and the workload
    rows: dict    # (program, threads) -> row


def comparison_series(files):
    stems = [os.path.splitext(os.path.basename(f.path))[0] for f in files]
    names = stems if len(set(stems)) == len(stems) else [f.path for f in files]
    out = []
    for f, name in zip(files, names):
        for label, context in f.builds.items():
            rows = {(r.program, r.threads): r for r in f.rows if r.build == label}
            if not rows:
                continue
            full = label if len(files) == 1 else f"{name} {label}"
            compiler = context.get("compiler", "compiler unknown")
            runtime = short_runtime(context.get("openmp"))
            cpu = f.machine.get("cpu", "cpu unknown")
            legend = f"{full}: {cpu}, {compiler}, {runtime}"
            about = (f"{f.path}: {cpu} ({f.machine.get('cores', 'cores unknown')}), "
                     f"{f.machine.get('date', 'date unknown')}; build {label}: {compiler}, "
                     f"{context.get('openmp', 'runtime unknown')}; OMP env: "
                     f"{f.machine.get('openmp_environment', 'unknown')}; {f.workload or 'workload unknown'}")
            out.append(series(full, legend, about, rows))
    return out


def format_comparison(program, all_series):
    present = [s for s in all_series if any(p == program for p, _ in s.rows)]
    threads = sorted({t for s in present for p, t in s.rows if p == program})
    per = 28
    lines = [f"{program}: median ms, speedup and efficiency, each series against its own smallest thread count"]
    lines += [f"  [{k}] {s.context}" for k, s in enumerate(present, 1)]
    heads = [f"[{k}] {s.label}" if len(s.label) + 4 <= per else f"[{k}] ..{s.label[6 - per:]}"
             for k, s in enumerate(present, 1)]
    lines.append("threads" + "".join(f"  {h:>{per}}" for h in heads))
    lines.append("       " + "".join(f"  {'ms':>12}{'speedup':>9}{'eff.':>7}" for _ in present))
    for t in threads:
        cells = ""
        for s in present:
            r = s.rows.get((program, t))
            cells += (f"  {r.median_ms:>12.3f}{r.speedup:>9.2f}{r.efficiency * 100:>6.0f}%" if r
                      else f"  {'-':>12}{'-':>9}{'-':>7}")
        lines.append(f"{t:>7}" + cells)
    return "\n".join(lines)


def compare(args):
    files = [read_sweep_csv(path) for path in args.compare]
    all_series = comparison_series(files)
    programs = [p for p in PROGRAMS if any(p == q for s in all_series for q, _ in s.rows)]
    for p in programs:
        print(format_comparison(p, all_series))
        print(flush=True)
    if args.no_plot:
        return
    threads = sorted({t for s in all_series for _, t in s.rows})
    panels = [(p, [(s.legend, sorted((t, r.speedup) for (q, t), r in s.rows.items() if q == p))
                   for s in all_series if any(q == p for q, _ in s.rows)])
              for p in programs]
    title = "speedup over each series' smallest thread count: " + ", ".join(args.compare)
    # Legends are long (the context of each series): left-aligned, small.
    key = "top left Left reverse font ',8'"
    if draw_plot(args.plot, speedup_plot(args.plot, title, threads, panels, key)):
        print(f"wrote {args.plot}", file=sys.stderr)


# ---------------------------------------------------------------- main

def parse_args(argv):
    ap = argparse.ArgumentParser(
        prog="wb-sweep",
        description="Run levenshtein and filter at 1, 2, 4, ... threads up to the core count, check that "
                    "their results agree everywhere, and report median time, speedup and efficiency "
                    "as a table, a CSV and a gnuplot speedup plot.",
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
    ap.add_argument("--csv", default="sweep.csv", help="CSV to write (default: %(default)s)")
    ap.add_argument("--plot", default="sweep.png", help="plot to write, .png or .svg (default: %(default)s)")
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
    args.size = {"levenshtein": args.levenshtein_size, "filter": args.filter_size}
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.compare:
        try:
            compare(args)
        except SweepError as e:
            print(f"wb-sweep: error: {e}", file=sys.stderr)
            return 1
        return 0
    threads, programs = args.thread_list, args.program_list
    try:
        builds = resolve_builds(args, programs)
        machine = machine_context()
        all_rows = []
        for p in programs:
            samples = sweep(p, builds, threads, args.repetitions, args.seed, args.size[p])
            rows = summarise(p, builds, threads, samples)
            all_rows += rows
            print(format_table(p, builds, threads, rows, args.seed, args.size[p], samples[0].parsed.results))
            print(flush=True)
        context = context_lines(machine, builds, args, threads)
        write_csv(args.csv, context, all_rows)
        print(f"wrote {args.csv}", file=sys.stderr)
        if not args.no_plot and draw_plot(args.plot, plot_script(args.plot, machine, builds, threads,
                                                                  all_rows, programs, args)):
            print(f"wrote {args.plot}", file=sys.stderr)
    except SweepError as e:
        print(f"\nwb-sweep: error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
