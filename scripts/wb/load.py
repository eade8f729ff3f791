"""How busy the machine was while a child ran: the CPU time that other
processes took on the CPUs this process may use, from /proc/stat's counters
before and after, less the child's own (its process tree's, from the
rusage of the children this process reaped)."""

import os
import resource
import subprocess
import time
from dataclasses import dataclass

from wb.core import finish_child, start_child, usable_cpus


def cpu_times(text, cpus):
    """Busy and total jiffies summed over the given CPUs, from the
    text of /proc/stat: (busy jiffies, total jiffies). Idle and iowait are idle;
    steal is busy, since another guest had the core."""
    busy = total = 0
    for line in text.splitlines():
        name, _, rest = line.partition(" ")
        if not name.startswith("cpu") or name == "cpu" or int(name[3:]) not in cpus:
            continue
        fields = [int(x) for x in rest.split()[:8]]
        busy += sum(fields) - fields[3] - fields[4]
        total += sum(fields)
    return busy, total


def read_proc_stat():
    try:
        with open("/proc/stat", encoding="ascii") as f:
            return f.read()
    except OSError:
        return ""


def others_cores(busy_jiffies, own_cpu_s, wall_s, clock_ticks):
    """Cores that other processes kept busy on our CPUs during a run, on average."""
    if wall_s <= 0:
        return 0.0
    return max(0.0, (busy_jiffies / clock_ticks - own_cpu_s) / wall_s)


def others_between(stat_before, stat_after, cpus, own_cpu_s, wall_s, clock_ticks):
    """Cores that other processes kept busy on `cpus`, on average, between two
    readings of /proc/stat a run of `own_cpu_s` CPU seconds and `wall_s` lay between."""
    busy = cpu_times(stat_after, cpus)[0] - cpu_times(stat_before, cpus)[0]
    return others_cores(busy, own_cpu_s, wall_s, clock_ticks)


def slack(cores, wall_s, clock_ticks):
    """Load below which a run counts as quiet: a quarter of a core, plus what
    /proc/stat's jiffies cannot resolve (two per core per run)."""
    return 0.25 + 2.0 * cores / clock_ticks / wall_s


def was_busy(threads, cores, others, wall_s, clock_ticks):
    """Whether a run of `threads` threads shared its cores: its threads (up to
    the cores) and the others' load exceed the cores by more than the slack."""
    if wall_s <= 0:
        return False
    return min(threads, cores) + others > cores + slack(cores, wall_s, clock_ticks)


def others_were_busy(others, cores, wall_s, clock_ticks, expected=0.0):
    """Whether other processes took CPU time beyond `expected` cores (a load
    the tool put there itself) during a run that may use every core."""
    if wall_s <= 0:
        return False
    return others - expected > slack(cores, wall_s, clock_ticks)


@dataclass
class run_load:
    wall_s: float
    cpu_s: float         # the run's own CPU time, its process tree's
    others_cores: float  # other processes' load on our CPUs, in cores


@dataclass
class measured:
    status: int
    stdout: str
    stderr: str
    load: run_load


def measure_run(cmd, env=None, timeout=None):
    """Runs a child to its end with its output captured, and the load beside it.
    A child past `timeout` seconds is killed and subprocess.TimeoutExpired
    raised; Ctrl-C stops the child (finish_child) and goes on."""
    cpus = set(usable_cpus())
    ticks = os.sysconf("SC_CLK_TCK")
    stat0 = read_proc_stat()
    usage0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    child = start_child(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if timeout is None:
        out, err = finish_child(child)
    else:
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            raise
        except KeyboardInterrupt:
            child.kill()
            child.communicate()
            raise
    wall = time.monotonic() - start
    usage1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    stat1 = read_proc_stat()
    own = (usage1.ru_utime - usage0.ru_utime) + (usage1.ru_stime - usage0.ru_stime)
    others = others_between(stat0, stat1, cpus, own, wall, ticks)
    return measured(child.returncode, out, err, run_load(wall, own, others))


def clock_ticks():
    return os.sysconf("SC_CLK_TCK")
