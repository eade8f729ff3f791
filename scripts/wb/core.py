"""What the wb subcommands share: how they name builds, sizes, seeds, bindings
and outputs, how they fail, how they run children, and how they draw with
gnuplot. Python 3 standard library. The convention is CONVENTION below, the
end of every subcommand's --help. Reading the programs' and the benchmark's
output is wb.output's.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys

CONVENTION = """\
conventions of the wb tools:
  builds   --build [LABEL=]DIR, repeatable: a build tree or an install prefix;
           the label defaults to DIR's last name (build/release -> release);
           results read back are [LABEL=]FILE, labelled by the file's name
  sizes    --levenshtein-sizes N[,N...] (strings), --filter-sizes N[,N...]
           (table side); variants_bench's benchmarks by --bench-filter REGEX
  turns    --rounds N: every build and condition takes its turn N times;
           --repetitions N: repetitions inside one turn (the benchmark's)
  binding  --bind {none,close,spread}: OMP_PROC_BIND for the runs (none: as
           the environment has it)
  seed     --seed SEED, default 0 (the programs' own default; 0 and 1 are
           the same workload)
  outputs  tables on standard output, progress and warnings on standard
           error; a file only where an option names it (--csv, --json, --plot)
  status   0 done, 1 failed (a run, a file, a result), 2 usage, 130 Ctrl-C;
           errors as 'wb SUBCOMMAND: error: ...' on standard error"""

DEFAULT_SEED = 0

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2
EXIT_INTERRUPTED = 128 + signal.SIGINT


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


BINDINGS = ("none", "close", "spread")


def add_bind_option(ap, what="the runs"):
    """--bind {none,close,spread}; a bare --bind, the earlier switch, is close."""
    ap.add_argument("--bind", nargs="?", const="close", default="none", choices=BINDINGS,
                    help=f"OMP_PROC_BIND of {what}: close packs the threads on neighbouring cores, spread "
                         "spreads them; none leaves it as the environment has it (default: %(default)s)")


def bind_environment(env, bind):
    """env with OMP_PROC_BIND (and OMP_PLACES=cores, unless set) for a --bind other than none."""
    env = dict(env)
    if bind != "none":
        env["OMP_PROC_BIND"] = bind
        env.setdefault("OMP_PLACES", "cores")
    return env


def add_bench_filter_option(ap, help_text):
    ap.add_argument("--bench-filter", metavar="REGEX", help=help_text)


def positive(text):
    """A whole number of 1 or more: for argparse's type=."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"takes 1 or more: {text!r}")
    return value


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


def tool_dir():
    """The folder of the command the user ran (an installed bin/, or scripts/ in the tree)."""
    return os.path.dirname(os.path.realpath(sys.argv[0] or "."))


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
        stop_child(child)
        raise


def stop_child(child):
    """Asks a child to stop (SIGTERM), kills it if it has not within ten
    seconds, and reaps it."""
    child.terminate()
    try:
        child.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()


def fmt_ms(ms):
    """Three significant digits below 100, whole numbers from 100; '' for none."""
    if ms is None:
        return ""
    return f"{ms:.3g}" if ms < 100 else f"{ms:.0f}"


def fmt_sig(value, digits=4):
    """value in `digits` significant digits, never in an exponent for a time
    between a microsecond and a day; '-' for none."""
    if value is None:
        return "-"
    if value == 0:
        return "0"
    text = f"{value:.{digits}g}"
    if "e" in text:
        # 1.824e+06 -> 1824000: a count reads as a count.
        text = f"{float(text):.{max(0, digits - 1 - int(f'{abs(value):e}'.split('e')[1]))}f}"
    return text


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



# The benchmark's JSON readers are wb.output's; here under the names the tools
# had when this module was wb_tools, for the modules that still take them from
# here (looked up when asked for: wb.output imports this module).
OUTPUT_NAMES = ("UNIT_MS", "benchmark_doc", "benchmark_file", "benchmark_name", "benchmark_runs", "median_record",
                "read_json")


def __getattr__(name):
    if name in OUTPUT_NAMES:
        from wb import output
        return getattr(output, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
