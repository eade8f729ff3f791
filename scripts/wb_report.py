#!/usr/bin/env python3
"""wb report, runnable before (and beside) the wb command: python3 scripts/wb_report.py --help."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from wb.report import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
