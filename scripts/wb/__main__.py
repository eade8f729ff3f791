"""python3 -m wb SUBCOMMAND ... (or python3 scripts/wb ...): the same as the installed wb."""

import os
import sys

if not __package__:  # run as a folder: the package's parent is not on the path yet
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))

from wb.cli import main  # noqa: E402

sys.exit(main())
