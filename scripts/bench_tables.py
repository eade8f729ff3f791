#!/usr/bin/env python3
"""Markdown tables of the variants benchmark's JSON on standard output: the
print mode of `wb tables` (scripts/wb/tables.py), under its older name."""
import os
import sys

# The wb package: beside this script in the tree and in bin/, or in an install's lib/wb/.
here = os.path.dirname(os.path.realpath(__file__))
for folder in (here, os.path.join(here, os.pardir, "lib", "wb")):
    if os.path.isfile(os.path.join(folder, "wb", "tables.py")):
        sys.path.insert(0, os.path.normpath(folder))
        break

from wb.tables import (filter_table, idiom_table, load, mechanisms_table, print_main,  # noqa: E402
                       roofline_table, search_table, threads_in, tiles_table)

# What the earlier script's callers import from it.
__all__ = ["filter_table", "idiom_table", "load", "mechanisms_table", "roofline_table", "search_table",
           "threads_in", "tiles_table", "main"]


def main(argv=None):
    return print_main(argv, "bench_tables.py")


if __name__ == "__main__":
    sys.exit(main())
