#!/usr/bin/env python3
"""The earlier path of `wb sweep`: the same command, arguments and all."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from wb.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(["sweep", *sys.argv[1:]]))
