"""wb.core and wb.output under their earlier name, for the scripts beside
the package that still import it (emulated_cluster.py, instruction_count.py,
check_vector_code.py, bench_tables.py)."""

import os
import sys

# The package sits beside this module, in the tree and in an install alike.
_here = os.path.dirname(os.path.realpath(__file__))
if _here not in sys.path:
    sys.path.insert(0, _here)

from wb.core import (CONVENTION, DEFAULT_SEED, EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK, EXIT_USAGE,  # noqa: E402
                     ToolError, add_build_option, add_seed_option, add_size_options, build_directory,
                     distinct_labels, draw, error, executable, finish_child, fmt_ms, gnuplot_quote, parse_build,
                     parse_labelled, parser, program_in, program_list, run_captured, run_main, size_list,
                     start_child, usable_cores, usable_cpus, warn)
from wb.output import (UNIT_MS, benchmark_doc, benchmark_file, benchmark_name, benchmark_runs,  # noqa: E402
                       median_record, read_json)

__all__ = ["CONVENTION", "DEFAULT_SEED", "EXIT_FAILED", "EXIT_INTERRUPTED", "EXIT_OK", "EXIT_USAGE", "ToolError",
           "add_build_option", "add_seed_option", "add_size_options", "build_directory", "distinct_labels", "draw",
           "error", "executable", "finish_child", "fmt_ms", "gnuplot_quote", "parse_build", "parse_labelled",
           "parser", "program_in", "program_list", "run_captured", "run_main", "size_list", "start_child",
           "usable_cores", "usable_cpus", "warn", "UNIT_MS", "benchmark_doc", "benchmark_file", "benchmark_name",
           "benchmark_runs", "median_record", "read_json"]
