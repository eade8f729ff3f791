"""The tests' way into a tool: its script loaded as a module, with the
folder it lies in (where the tools' shared module wb_tools is) on the path,
as it is when the script runs."""

import importlib.util
import os
import sys


def load(path):
    """The module of the tool script at path, named by the file without .py."""
    folder = os.path.dirname(os.path.realpath(path))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    spec = importlib.util.spec_from_file_location(os.path.splitext(os.path.basename(path))[0], path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
