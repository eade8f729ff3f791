#!/usr/bin/env python3
"""The wb command, installed as bin/wb, bin/wb-sweep and bin/wb-compare: the
name it is called by chooses (wb-sweep ARGS is wb sweep ARGS). It finds the
wb package beside itself in the source tree (scripts/wb/) and in an install
(PREFIX/lib/wb/wb/, with the scripts the package calls)."""

import os
import sys

here = os.path.dirname(os.path.realpath(__file__))
for folder in (os.path.join(here, os.pardir, "lib", "wb"), here):
    if os.path.isfile(os.path.join(folder, "wb", "cli.py")):
        sys.path.insert(0, os.path.normpath(folder))
        break

from wb.cli import ALIASES, main  # noqa: E402

if __name__ == "__main__":
    called = os.path.basename(sys.argv[0])
    sys.exit(main(alias=called if called in ALIASES else None))
