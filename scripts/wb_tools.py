"""wb.core and wb.output under their earlier name, for the scripts beside
the package that still import it (emulated_cluster.py, instruction_count.py,
check_vector_code.py, bench_tables.py)."""

import os
import sys

# The package sits beside this module, in the tree and in an install alike.
_here = os.path.dirname(os.path.realpath(__file__))
if _here not in sys.path:
    sys.path.insert(0, _here)

from wb.core import *  # noqa: E402,F401,F403
from wb.output import (UNIT_MS, benchmark_doc, benchmark_file, benchmark_name, benchmark_runs,  # noqa: E402,F401
                       median_record, read_json)
