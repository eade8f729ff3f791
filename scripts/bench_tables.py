#!/usr/bin/env python3
"""Markdown tables of the variants benchmark's JSON on standard output: the
print mode of `wb tables` (scripts/wb/tables.py), under its older name."""
import sys

from wb.tables import (filter_table, idiom_table, load, mechanisms_table, print_main,  # noqa: F401
                       roofline_table, search_table, threads_in, tiles_table)


def main(argv=None):
    return print_main(argv, "bench_tables.py")


if __name__ == "__main__":
    sys.exit(main())
