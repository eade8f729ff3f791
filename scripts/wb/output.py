"""Reading what the programs and the variants benchmark print: the one
reader of their output for every wb subcommand and for scripts/run.sh.

- levenshtein and filter: times and result lines (parse_levenshtein,
  parse_filter, by PARSERS);
- levenshtein_mpi and filter_mpi: times, result lines with the times masked,
  and the ranks' WB_MPI_STATS lines (parse_mpi_run);
- variants_bench: its JSON output, repeated runs as their median
  (benchmark_runs), and its registered names (list_tests).

As a command, `python3 -m wb.output results PROGRAM < OUTPUT` prints a
program's result lines without their times, white space folded, for a shell
to compare (scripts/run.sh).
"""

import json
import re
import statistics
import sys
from dataclasses import dataclass

from wb.core import ToolError, run_captured

UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


# ---------------------------------------------------------------- levenshtein and filter

# Times print in the stream's general format, so an exponent must parse
# (1e-06 for a run under a microsecond; the clock is monotonic, but a sign
# costs nothing to accept).
NUMBER = r"(-?[0-9.]+(?:[eE][-+]?[0-9]+)?)"
LEVENSHTEIN_TIME = re.compile(r"^Solution of (\d+)\. instance generated in " + NUMBER + r"ms$")
LEVENSHTEIN_RESULT = re.compile(r"^   (Distance|Max distance idx):     (\S+)$")
FILTER_LINE = re.compile(r"^Checksum (-?\d+) computed in " + NUMBER + r"ms$")


class OutputError(ToolError):
    """Output that is not what the program prints."""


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
                raise OutputError(f"run block without its result lines before: {line!r}")
            times.append(float(m.group(2)))
            expect_results = 2
            continue
        m = LEVENSHTEIN_RESULT.match(line)
        if m:
            if not expect_results:
                raise OutputError(f"result line outside a run block: {line!r}")
            results.append(line.strip())
            expect_results -= 1
    if expect_results:
        raise OutputError("the last run block has no result lines")
    if not times:
        raise OutputError("no 'Solution of ...' lines in the output")
    # Every run searches the same set: its results must not change from run to run.
    first = results[0:2]
    for k in range(1, len(times)):
        block = results[2 * k:2 * k + 2]
        if block != first:
            raise OutputError(f"run {k + 1} differs from run 1 in the same process: "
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
        raise OutputError("no 'Checksum ... computed in ...ms' lines in the output")
    return parsed_output(times, results)


PARSERS = {"levenshtein": parse_levenshtein, "filter": parse_filter}


# ---------------------------------------------------------------- the MPI programs

MPI_STATS = re.compile(r"rank (\d+) of (\d+): sent (\d+) bytes in (\d+) messages over (\d+) (passes|runs), "
                       r"peak memory (\d+) kB")
MPI_TIME = re.compile(r" in (-?[0-9][0-9.e+-]*)ms$")


def parse_mpi_run(stdout, stderr):
    """(times in ms, result lines with the times masked, per-rank stats dicts sorted by rank)."""
    times, results = [], []
    for line in stdout.splitlines():
        m = MPI_TIME.search(line)
        if m:
            times.append(float(m.group(1)))
            results.append(line[:m.start()] + " in <time>ms")
        elif line.strip():
            results.append(line)
    ranks = []
    for line in stderr.splitlines():
        m = MPI_STATS.fullmatch(line.strip())
        if m:
            rank, size, sent, messages, steps, unit, peak = m.groups()
            ranks.append({"rank": int(rank), "ranks": int(size), "bytes": int(sent), "messages": int(messages),
                          "steps": int(steps), "unit": unit, "peak_kb": int(peak)})
    ranks.sort(key=lambda r: r["rank"])
    return times, results, ranks


# ---------------------------------------------------------------- the variants benchmark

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


def list_tests(bench, bench_filter=None, args=(), env=None):
    """The names variants_bench registers (with these arguments: --threads=,
    --quick), without the time suffix, in its order; of those that match
    bench_filter where one is given (the benchmark's own regex)."""
    cmd = [bench, "--benchmark_list_tests=true", *args]
    if bench_filter:
        cmd.append(f"--benchmark_filter={bench_filter}")
    status, out, err = run_captured(cmd, env)
    if status != 0:
        tail = err.strip().splitlines()[-3:]
        # A filter that matches nothing ends the listing with status 1 and says so.
        if bench_filter and any("Failed to match any benchmarks" in line for line in tail):
            return []
        raise ToolError(f"{bench} --benchmark_list_tests failed with status {status}"
                        + (": " + " | ".join(tail) if tail else ""))
    return [benchmark_name({"name": line.strip()}) for line in out.splitlines() if line.strip()]


# ---------------------------------------------------------------- as a command

def results_command(argv):
    """results PROGRAM: the result lines of levenshtein's or filter's output on standard input."""
    if len(argv) != 2 or argv[0] != "results" or argv[1] not in PARSERS:
        print(f"usage: python3 -m wb.output results {{{','.join(PARSERS)}}} < OUTPUT", file=sys.stderr)
        return 2
    try:
        parsed = PARSERS[argv[1]](sys.stdin.read())
    except OutputError as e:
        print(f"wb.output: error: {argv[1]}: {e}", file=sys.stderr)
        return 1
    for line in parsed.results:
        print(" ".join(line.split()))
    return 0


if __name__ == "__main__":
    sys.exit(results_command(sys.argv[1:]))
