"""The programs' result lines: times and results of one run of levenshtein,
filter or their MPI twins (they print the same lines)."""

import re

NUMBER = r"(-?[0-9.]+(?:[eE][-+]?[0-9]+)?)"
LEVENSHTEIN_TIME = re.compile(r"^Solution of (\d+)\. instance generated in " + NUMBER + r"ms$")
LEVENSHTEIN_RESULT = re.compile(r"^   (Distance|Max distance idx):     (\S+)$")
FILTER_LINE = re.compile(r"^Checksum (-?\d+) computed in " + NUMBER + r"ms$")


class OutputError(Exception):
    pass


def parse(program, text):
    """(times in ms, result per instance): 'Distance D, max idx I' per run of
    levenshtein, 'Checksum C' per batch of filter."""
    times, results = [], []
    if program.startswith("levenshtein"):
        pending = []
        for line in text.splitlines():
            m = LEVENSHTEIN_TIME.match(line)
            if m:
                if pending:
                    raise OutputError(f"a run without its result lines before {line!r}")
                times.append(float(m.group(2)))
                pending = [None, None]
                continue
            m = LEVENSHTEIN_RESULT.match(line)
            if m and pending:
                pending[0 if m.group(1) == "Distance" else 1] = m.group(2)
                if None not in pending:
                    results.append(f"Distance {pending[0]}, max idx {pending[1]}")
                    pending = []
        if pending:
            raise OutputError("the last run has no result lines")
    else:
        for line in text.splitlines():
            m = FILTER_LINE.match(line)
            if m:
                times.append(float(m.group(2)))
                results.append(f"Checksum {m.group(1)}")
    if not times:
        raise OutputError("no result lines in the output")
    return times, results
