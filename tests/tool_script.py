"""The tests' ways into a tool: its script loaded as a module, with the
folder it lies in (where the wb package and the shared module wb_tools are)
on the path, as it is when the script runs; and Ctrl-C to a running one."""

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


def interrupt_when(proc, ready, polls=1200):
    """Ctrl-C (SIGINT) to a started tool once ready() holds (polled every 50 ms), then its
    (standard output, standard error); a tool still running afterwards is killed. Raises
    AssertionError where the tool ended, or never got ready, before the signal."""
    import signal
    import time
    try:
        for _ in range(polls):
            if ready() or proc.poll() is not None:
                break
            time.sleep(0.05)
        if not ready():
            raise AssertionError(f"the tool was not ready to interrupt (status {proc.poll()})")
        proc.send_signal(signal.SIGINT)
        return proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
