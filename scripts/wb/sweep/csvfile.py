"""The sweep's CSV: the context as '# ' lines, then one row per run, written
and flushed as the run ends, so an interrupted sweep keeps every run it
finished. Reads back these files, and the summary files of earlier versions
(one row per build and thread count), as summary rows."""

import os
import statistics
from dataclasses import dataclass

from .context import build
from .errors import SweepError
from .measure import parsed_output, row, run_load, sample, summarise

RUN_COLUMNS = ["program", "build", "threads", "repetition", "runs", "median_ms", "min_ms", "max_ms",
               "times_ms", "wall_s", "cpu_share", "others_cores", "busy"]
# Earlier files held the summary alone.
SUMMARY_COLUMNS = ["program", "build", "threads", "samples", "median_ms", "min_ms", "max_ms", "speedup",
                   "efficiency"]


def run_row(program, s):
    times = s.parsed.times_ms
    load = s.load or run_load(0.0, 0.0, 0.0, False)
    # Times are space-separated in one cell, so the summary can be recomputed
    # from the file exactly: the median is over every run's every time.
    return (f"{program},{s.build},{s.threads},{s.repetition},{len(times)},{statistics.median(times):.6g},"
            f"{min(times):.6g},{max(times):.6g},{' '.join(f'{t:.6g}' for t in times)},{load.wall_s:.4f},"
            f"{load.cpu_share:.3f},{load.others_cores:.2f},{int(load.busy)}\n")


class run_writer:
    """Opens the CSV with its context; add() writes and flushes one run.
    Without a path it writes nothing."""

    def __init__(self, path, context):
        self.path = path
        self.file = open(path, "w", encoding="utf-8") if path else open(os.devnull, "w", encoding="utf-8")
        for line in context:
            self.file.write(f"# {line}\n")
        self.file.write(",".join(RUN_COLUMNS) + "\n")
        self.file.flush()

    def add(self, program, s):
        self.file.write(run_row(program, s))
        self.file.flush()

    def close(self):
        self.file.close()

    def discard(self):
        """For a sweep that failed: no file that could pass for a result."""
        self.file.close()
        if not self.path:
            return
        try:
            os.remove(self.path)
        except OSError:
            pass


@dataclass
class sweep_file:
    path: str
    machine: dict  # the "# key: value" header lines before the builds
    builds: dict   # label -> {"directory": ..., "compiler": ..., "openmp": ..., ...}
    workload: str  # the "seed ...; sizes ...; threads ...; repetitions ..." line
    rows: list     # summary rows


def parse_build_line(text):
    """'LABEL: DIR; key value; key value' as written by context_lines."""
    label, _, rest = text.partition(": ")
    parts = rest.split("; ")
    context = {"directory": parts[0]}
    for part in parts[1:]:
        key, _, value = part.partition(" ")
        context[key] = value
    return label, context


def parse_workload(text):
    """{program: (seed, size)} from 'seed S; sizes levenshtein N, filter M; ...'."""
    seed, sizes = None, {}
    for part in text.split("; "):
        if part.startswith("seed "):
            seed = part[len("seed "):]
        elif part.startswith("sizes "):
            for item in part[len("sizes "):].split(", "):
                program, _, size = item.partition(" ")
                sizes[program] = size
    return {program: (seed, size) for program, size in sizes.items()}


def summary_rows(path, table):
    rows = []
    for k, line in enumerate(table[1:], 2):
        cells = line.split(",")
        try:
            if len(cells) != len(SUMMARY_COLUMNS):
                raise ValueError
            rows.append(row(cells[0], cells[1], int(cells[2]), int(cells[3]), *(float(c) for c in cells[4:])))
        except ValueError:
            raise SweepError(f"--compare: {path}: line {k} of the table is not a row: {line!r}") from None
    return rows


def rows_from_runs(path, table):
    samples = {}  # program -> [sample]
    for k, line in enumerate(table[1:], 2):
        cells = line.split(",")
        try:
            if len(cells) != len(RUN_COLUMNS):
                raise ValueError
            times = [float(t) for t in cells[8].split()]
            if len(times) != int(cells[4]) or not times:
                raise ValueError
            load = run_load(float(cells[9]), float(cells[10]), float(cells[11]), cells[12] == "1")
            s = sample(cells[1], int(cells[2]), int(cells[3]), parsed_output(times, []), load)
        except ValueError:
            raise SweepError(f"--compare: {path}: line {k} of the table is not a run: {line!r}") from None
        samples.setdefault(cells[0], []).append(s)
    rows = []
    for program, these in samples.items():
        labels = list(dict.fromkeys(s.build for s in these))
        threads = sorted({s.threads for s in these})
        rows += summarise(program, [build(label, {}) for label in labels], threads, these)
    return rows


def read_sweep_csv(path):
    """A CSV that wb sweep wrote: its context header and its summary rows."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise SweepError(f"--compare: cannot read {path}: {e.strerror}") from e
    except UnicodeDecodeError:
        raise SweepError(f"--compare: {path} is not a wb sweep CSV (not text)") from None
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
    columns = table[0].split(",") if table else []
    if columns == RUN_COLUMNS:
        rows = rows_from_runs(path, table)
    elif columns == SUMMARY_COLUMNS:
        rows = summary_rows(path, table)
    else:
        raise SweepError(f"--compare: {path} is not a wb sweep CSV (no '{','.join(RUN_COLUMNS)}' line)")
    if not rows:
        raise SweepError(f"--compare: {path} has no rows")
    for label in dict.fromkeys(r.build for r in rows):
        builds.setdefault(label, {})
    return sweep_file(path, machine, builds, workload, rows)
