"""What the project's Python tools share: how they name builds, sizes, seeds
and outputs, how they fail, how they read the variants benchmark's JSON, and
how they draw with gnuplot. Python 3 standard library; installed beside the
tools, where Python finds it (a script's own folder comes first on the path).
The convention is CONVENTION below, the end of every tool's --help.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys

CONVENTION = """\
conventions of the wb tools:
  builds   --build [LABEL=]DIR, repeatable: a build tree or an install prefix;
           the label defaults to DIR's last name (build/release -> release);
           results read back are [LABEL=]FILE, labelled by the file's name
  sizes    --levenshtein-sizes N[,N...] (strings), --filter-sizes N[,N...]
           (table side)
  seed     --seed SEED, default 0 (the programs' own default)
  outputs  tables on standard output, progress and warnings on standard
           error; a file only where an option names it (--csv, --json, --plot)
  status   0 done, 1 failed (a run, a file, a result), 2 usage, 130 Ctrl-C;
           errors as 'PROG: error: ...' on standard error"""

DEFAULT_SEED = 0

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2
EXIT_INTERRUPTED = 128 + signal.SIGINT

UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


class ToolError(Exception):
    """A failure the tool reports in one line and exits 1 for: a failed run,
    an unreadable file, a missing build, results that differ."""


# ---------------------------------------------------------------- options and exits

def parser(prog, description, example):
    """An argument parser with the tool's description, its example and the
    shared convention as the epilog, formatted as written."""
    return argparse.ArgumentParser(
        prog=prog, description=description, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=f"example:\n{example}\n\n{CONVENTION}")


def add_build_option(ap, help_text):
    ap.add_argument("--build", action="append", default=[], metavar="[LABEL=]DIR", help=help_text)


def add_seed_option(ap):
    ap.add_argument("--seed", type=int, default=DEFAULT_SEED,
                    help="SEED of the programs' inputs (default: %(default)s)")


def size_list(text):
    """'200,1000' -> [200, 1000]: for argparse's type=."""
    try:
        sizes = [int(s) for s in text.split(",") if s.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma-separated list of whole numbers: {text!r}") from None
    if not sizes or min(sizes) < 1:
        raise argparse.ArgumentTypeError(f"sizes are whole numbers of 1 or more: {text!r}")
    return sizes


def add_size_options(ap, levenshtein=None, filter=None, levenshtein_use="", filter_use=""):
    """--levenshtein-sizes and --filter-sizes, with their defaults (a list, or
    None for a tool without that program) and what the tool does with them."""
    if levenshtein is not None:
        ap.add_argument("--levenshtein-sizes", type=size_list, default=levenshtein, metavar="N[,N...]",
                        help=f"numbers of strings{levenshtein_use} (default: {','.join(map(str, levenshtein))})")
    if filter is not None:
        ap.add_argument("--filter-sizes", type=size_list, default=filter, metavar="N[,N...]",
                        help=f"table sides{filter_use} (default: {','.join(map(str, filter))})")


def program_list(ap, text, known):
    """'filter,levenshtein' -> the known programs named, in their own order;
    a usage error for an unknown name or an empty list."""
    names = [p.strip() for p in text.split(",") if p.strip()]
    unknown = [p for p in names if p not in known]
    if unknown or not names:
        ap.error(f"--programs takes a comma-separated list of {', '.join(known)}"
                 + (f" (unknown: {', '.join(unknown)})" if unknown else ""))
    return [p for p in known if p in names]


def error(prog, message):
    print(f"{prog}: error: {message}", file=sys.stderr, flush=True)


def warn(prog, message):
    print(f"{prog}: warning: {message}", file=sys.stderr, flush=True)


def run_main(prog, main, argv=None):
    """Runs main(argv) and turns its end into the exit status: its own return
    value, 1 for a ToolError, an operating system error or a fault of the
    tool (one line, no traceback), 2 for a usage error (argparse's own), 130
    for Ctrl-C."""
    try:
        return main(argv)
    except ToolError as e:
        error(prog, e)
        return EXIT_FAILED
    except KeyboardInterrupt:
        print(f"\n{prog}: interrupted", file=sys.stderr, flush=True)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of standard output left (| head): nothing more to say to it.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILED
    except OSError as e:
        error(prog, f"{e.filename + ': ' if e.filename else ''}{e.strerror or e}")
        return EXIT_FAILED
    except Exception as e:  # a fault of the tool itself: still one line
        error(prog, f"internal: {type(e).__name__}: {e}")
        return EXIT_FAILED


# ---------------------------------------------------------------- the machine and the builds

def usable_cpus():
    """The CPUs this process may run on (its affinity: taskset chooses them), sorted."""
    try:
        return sorted(os.sched_getaffinity(0))
    except AttributeError:
        return list(range(os.cpu_count() or 1))


def usable_cores():
    return len(usable_cpus())


# Where a build tree puts each executable; an install puts them all in bin/.
BUILD_FOLDER = {"levenshtein": "levenshtein", "filter": "filter", "variants_bench": "bench",
                "levenshtein_mpi": "distributed", "filter_mpi": "distributed"}


def parse_build(text):
    """'[LABEL=]DIR' -> (label, DIR); the label defaults to DIR's last name."""
    label, sep, directory = text.partition("=")
    if not sep:
        directory = text
        label = os.path.basename(os.path.normpath(text)) or text
    if not label or not directory:
        raise ToolError(f"--build {text}: give a directory, or LABEL=DIR")
    return label, directory


def parse_labelled(text):
    """'[LABEL=]FILE' -> (label, FILE); the label defaults to the file's name without its extension."""
    label, sep, path = text.rpartition("=")
    if not sep:
        path = text
    return label or os.path.splitext(os.path.basename(path))[0] or path, path


def executable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def program_in(directory, program):
    """The program in a build tree (DIR/<its folder>/program), an install
    (DIR/bin/program) or DIR itself; None where there is none."""
    for candidate in (os.path.join(directory, BUILD_FOLDER.get(program, program), program),
                      os.path.join(directory, "bin", program),
                      os.path.join(directory, program)):
        if executable(candidate):
            return candidate
    return None


def build_directory(text):
    """(label, DIR) of a --build that names an existing directory, else a ToolError."""
    label, directory = parse_build(text)
    if not os.path.isdir(directory):
        raise ToolError(f"--build {text}: no such directory")
    return label, directory


def distinct_labels(labels):
    if len(set(labels)) != len(labels):
        raise ToolError(f"builds need distinct labels (got {', '.join(labels)}); use --build LABEL=DIR")


# ---------------------------------------------------------------- the variants benchmark's JSON

def benchmark_name(run):
    """A run's name without the time suffix (/real_time, /manual_time)."""
    return re.sub(r"/(real|manual)_time$", "", run.get("run_name", run.get("name", "")))


def median_record(runs):
    """One record of several runs of a name: the first's fields, each number the median over them."""
    out = dict(runs[0])
    for key, value in runs[0].items():
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            values = [r[key] for r in runs if isinstance(r.get(key), (int, float))]
            out[key] = statistics.median(values)
    return out


def benchmark_runs(doc):
    """{name without the time suffix: its record, with 'ms' its real time in
    milliseconds}, of every run that did not stop with an error.

    Repeated runs of a name (--benchmark_repetitions, or files put together)
    give one record by one rule: the median of the repetitions. That is the
    benchmark's own `median` aggregate where the file has one (it is computed
    from the repetitions, counters included), else the median of the runs
    the file holds, field by field; a single run is its own median. The
    other aggregates (mean, stddev, cv) are left out."""
    runs, medians = {}, {}
    for b in doc.get("benchmarks", []):
        if b.get("error_occurred") or b.get("skipped") or "real_time" not in b:
            continue
        name = benchmark_name(b)
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b
        else:
            runs.setdefault(name, []).append(b)
    out = {}
    for name in list(runs) + [n for n in medians if n not in runs]:
        record = dict(medians[name]) if name in medians else median_record(runs[name])
        record["ms"] = record["real_time"] * UNIT_MS[record.get("time_unit", "ns")]
        out[name] = record
    return out


def read_json(path):
    """A JSON file's document, or a ToolError naming the file."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as e:
        raise ToolError(f"cannot read {path}: {e.strerror}") from None
    except ValueError as e:
        raise ToolError(f"{path} is not JSON: {e}") from None


def benchmark_doc(path):
    """A benchmark's JSON output as read, or a ToolError naming the file."""
    doc = read_json(path)
    if not isinstance(doc, dict) or not isinstance(doc.get("benchmarks"), list):
        raise ToolError(f"{path} is not a benchmark's JSON output (no 'benchmarks' list)")
    return doc


def benchmark_file(path):
    """(context, runs) of a variants benchmark JSON file, runs as benchmark_runs gives them."""
    doc = benchmark_doc(path)
    return doc.get("context", {}), benchmark_runs(doc)


def run_captured(cmd, env=None):
    """Runs a child to its end: (status, standard output, standard error);
    Ctrl-C as finish_child says."""
    child = start_child(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = finish_child(child)
    return child.returncode, out, err


def start_child(cmd, **popen):
    """subprocess.Popen(cmd, **popen), or a ToolError naming the program that cannot run."""
    try:
        return subprocess.Popen(cmd, **popen)
    except OSError as e:
        raise ToolError(f"cannot run {cmd[0]}: {e.strerror}") from None


def finish_child(child):
    """Waits for a started child: (standard output, standard error) as
    communicate gives them (None where they pass through). On Ctrl-C the
    child is asked to stop (SIGTERM, so that mpirun takes its ranks with it,
    and a child in a session of its own hears it too), killed if it has not
    within ten seconds, and the KeyboardInterrupt goes on."""
    try:
        return child.communicate()
    except KeyboardInterrupt:
        child.terminate()
        try:
            child.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
        raise


def fmt_ms(ms):
    """Three significant digits below 100, whole numbers from 100; '' for none."""
    if ms is None:
        return ""
    return f"{ms:.3g}" if ms < 100 else f"{ms:.0f}"


# ---------------------------------------------------------------- gnuplot

def gnuplot_quote(text):
    """text as a gnuplot double-quoted string, which reads backslash escapes."""
    escaped = text.replace("\\", "\\\\").replace('"', '\\"')
    return '"' + escaped.replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t") + '"'


def draw(prog, path, script):
    """Runs a gnuplot script; False (with a warning) where gnuplot is missing,
    a ToolError where it fails."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        warn(prog, f"gnuplot not found (Debian: gnuplot-nox), {path} not drawn")
        return False
    done = subprocess.run([gnuplot], input=script, capture_output=True, text=True)
    if done.returncode != 0:
        raise ToolError(f"gnuplot failed on {path}: {done.stderr.strip()}")
    return True
