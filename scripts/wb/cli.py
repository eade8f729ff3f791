"""wb SUBCOMMAND [ARGS]: the one entry point of the wb tools.

Each subcommand is a module's main(argv), imported only when it is called,
so that one missing or broken part leaves the others working.
"""

import importlib
import sys

from wb import core

PROG = "wb"

# name: (module, what it answers); the modules without the wb. prefix are the
# scripts beside the package.
SUBCOMMANDS = {
    "sweep": ("wb.sweep.main", "the programs at 1, 2, 4, ... threads: time, speedup, efficiency; CSV and plot"),
    "compare": ("wb.compare", "two builds or revisions of variants_bench, A/B: each benchmark's ratio and interval"),
    "sizes": ("wb.sizes", "the size sweep of variants_bench's JSON: cells per second against the table side"),
    "tables": ("wb.tables", "the variants benchmark's JSON as the docs' tables"),
    "robustness": ("wb.robustness", "every variant undisturbed, with twice the threads and with busy cores"),
    "mpi-grid": ("wb.mpi_grid", "the MPI programs over every ranks x threads split against one process"),
    "cluster": ("emulated_cluster", "an MPI program on nodes emulated with network namespaces"),
    "arm-count": ("instruction_count", "instructions per cell and pair of the Arm targets under qemu"),
    "arm-check": ("check_vector_code", "that each Arm target's kernels use its vector registers"),
    "report": ("wb.report", "this machine's report: a results folder and one HTML page"),
}
ALIASES = {"wb-sweep": "sweep", "wb-compare": "compare"}


def usage():
    width = max(len(n) for n in SUBCOMMANDS)
    lines = ["usage: wb SUBCOMMAND [ARGS...]   (wb SUBCOMMAND --help for each)", "", "subcommands:"]
    lines += [f"  {name:<{width}}  {about}" for name, (_, about) in SUBCOMMANDS.items()]
    lines += ["", "wb-sweep ARGS is wb sweep ARGS; wb-compare ARGS is wb compare ARGS.", "", core.CONVENTION]
    return "\n".join(lines)


def load(name):
    """The subcommand's module, or None where this build does not have it."""
    module_name = SUBCOMMANDS[name][0]
    try:
        return importlib.import_module(module_name)
    except ModuleNotFoundError as e:
        # Only the module itself missing means "not here"; a module it imports that is
        # missing is a fault of that module, reported as such.
        if e.name == module_name or module_name.startswith(f"{e.name}."):
            return None
        raise


def dispatch(name, argv):
    prog = f"{PROG} {name}"
    try:
        module = load(name)
    except Exception as e:  # a part that fails to import: one line, as every fault
        core.error(prog, f"internal: {type(e).__name__}: {e}")
        return core.EXIT_FAILED
    if module is None or not hasattr(module, "main"):
        core.error(prog, "not available in this build")
        return core.EXIT_USAGE
    # Each main has its own error path; run_main adds it to one that raises.
    status = core.run_main(prog, module.main, argv)
    return status if isinstance(status, int) else (core.EXIT_OK if status is None else core.EXIT_FAILED)


def main(argv=None, alias=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if alias:
        return dispatch(ALIASES[alias], argv)
    if not argv:
        print(usage(), file=sys.stderr)
        core.error(PROG, "give a subcommand")
        return core.EXIT_USAGE
    if argv[0] in ("-h", "--help", "help"):
        print(usage())
        return core.EXIT_OK
    name = argv[0]
    if name not in SUBCOMMANDS:
        print(usage(), file=sys.stderr)
        core.error(PROG, f"no subcommand {name!r} (one of {', '.join(SUBCOMMANDS)})")
        return core.EXIT_USAGE
    return dispatch(name, argv[1:])
