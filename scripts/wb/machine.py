"""The machine's provenance as one record, written as machine.json beside
the raw files of a results folder. The keys are read by the other tools:

  cpu_model, isa, simd_target (the CPU's best; simd_target_sweep and
  simd_target_search: the ones the fast kernels dispatch to), cores (CPUs
  this process may use), caches [{level, type, size_bytes, shared_cpus}],
  memory_bytes, kernel, compilers {compiler: version line}, openmp_runtime,
  builds {label: {directory, compiler, openmp_runtime}}, mpi_library (or
  None), commit (with -dirty), date (ISO 8601, UTC), load {loadavg_start,
  loadavg_end, busy_fraction_other}.

Python 3 standard library only.
"""

import datetime
import json
import os
import platform
import re
import resource
import subprocess
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_quiet(cmd, cwd=None):
    """A command's standard output, '' where it cannot run or fails."""
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=60, cwd=cwd)
    except (OSError, subprocess.SubprocessError):
        return ""
    return done.stdout if done.returncode == 0 else ""


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def usable_cpus():
    try:
        return sorted(os.sched_getaffinity(0))
    except AttributeError:
        return list(range(os.cpu_count() or 1))


def cpu_model():
    for line in read_text("/proc/cpuinfo").splitlines():
        key = line.split(":", 1)[0].strip().lower()
        if key in ("model name", "cpu model", "hardware"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or platform.machine()


def size_bytes(text):
    """'48K' -> 49152, '1M' -> 1048576, '512' -> 512; None for anything else."""
    m = re.fullmatch(r"\s*(\d+)\s*([KMG]?)\s*", text or "")
    if not m:
        return None
    return int(m.group(1)) * {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[m.group(2)]


def cpu_list_count(text):
    """'0-3,8' -> 5."""
    count = 0
    for part in (text or "").strip().split(","):
        if not part:
            continue
        low, _, high = part.partition("-")
        count += int(high or low) - int(low) + 1
    return count


def caches(root="/sys/devices/system/cpu/cpu0/cache"):
    out = []
    try:
        entries = sorted(e for e in os.listdir(root) if e.startswith("index"))
    except OSError:
        return out
    for entry in entries:
        d = os.path.join(root, entry)
        level = read_text(os.path.join(d, "level")).strip()
        shared = read_text(os.path.join(d, "shared_cpu_list")).strip()
        out.append({"level": int(level) if level.isdigit() else None,
                    "type": read_text(os.path.join(d, "type")).strip() or None,
                    "size_bytes": size_bytes(read_text(os.path.join(d, "size")).strip()),
                    "shared_cpus": cpu_list_count(shared) if shared else None})
    return out


def memory_bytes():
    m = re.search(r"^MemTotal:\s+(\d+) kB", read_text("/proc/meminfo"), re.M)
    return int(m.group(1)) * 1024 if m else None


def cmake_cache(directory):
    cache = {}
    for line in read_text(os.path.join(directory, "CMakeCache.txt")).splitlines():
        m = re.match(r"^([A-Za-z_][A-Za-z0-9_]*):[A-Z]+=(.*)$", line)
        if m:
            cache[m.group(1)] = m.group(2)
    return cache


def compiler_of(directory):
    """(name, first line of its --version) of a build tree's C++ compiler, or (None, None)."""
    path = cmake_cache(directory).get("CMAKE_CXX_COMPILER")
    if not path:
        return None, None
    lines = run_quiet([path, "--version"]).splitlines()
    return os.path.basename(path), (lines[0].strip() if lines else "unknown version")


def openmp_runtime_of(program):
    """The OpenMP library a program loads, as ldd resolves it."""
    for line in run_quiet(["ldd", program]).splitlines():
        m = re.match(r"\s*(lib(?:gomp|omp|iomp5)\.so[.\d]*)\s*=>\s*(\S+)", line)
        if m:
            return f"{m.group(1)} ({os.path.realpath(m.group(2))})"
    return None


def mpi_library():
    import shutil
    mpirun = shutil.which("mpirun")
    if not mpirun:
        return None
    lines = [line for line in run_quiet([mpirun, "--version"]).splitlines() if line.strip()]
    return lines[0].strip() if lines else None


def commit(source_dir=SOURCE_DIR):
    head = run_quiet(["git", "rev-parse", "HEAD"], cwd=source_dir).strip()
    if not head:
        return None
    dirty = run_quiet(["git", "status", "--porcelain", "--untracked-files=no"], cwd=source_dir).strip()
    return head + ("-dirty" if dirty else "")


def simd_targets(bench):
    """The SIMD targets the variants benchmark reports in its context: the
    CPU's best, the sweep's and the search's; {} without a benchmark."""
    if not bench:
        return {}
    out = run_quiet([bench, "--benchmark_filter=^refl_string_distance/len1:50/len2:50/",
                     "--benchmark_min_time=0.001", "--benchmark_format=json"])
    try:
        context = json.loads(out).get("context", {})
    except ValueError:
        return {}
    return {k: context[k] for k in ("simd_target", "simd_target_sweep", "simd_target_search") if k in context}


# ---------------------------------------------------------------- the load while measuring

def busy_jiffies(cpus):
    """Busy jiffies summed over the given CPUs from /proc/stat (idle and iowait are idle)."""
    busy = 0
    for line in read_text("/proc/stat").splitlines():
        name, _, rest = line.partition(" ")
        if not name.startswith("cpu") or name == "cpu" or int(name[3:]) not in cpus:
            continue
        fields = [int(x) for x in rest.split()[:8]]
        busy += sum(fields) - fields[3] - fields[4]
    return busy


def own_cpu_seconds():
    """CPU time of this process and of its children that have ended."""
    total = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        u = resource.getrusage(who)
        total += u.ru_utime + u.ru_stime
    return total


def loadavg():
    text = read_text("/proc/loadavg").split()
    return float(text[0]) if text else None


def load_start():
    """A reading to give load_end when the measurements are over."""
    cpus = set(usable_cpus())
    return {"cpus": cpus, "wall": time.monotonic(), "jiffies": busy_jiffies(cpus), "own": own_cpu_seconds(),
            "loadavg": loadavg()}


def load_end(start):
    """{loadavg_start, loadavg_end, busy_fraction_other}: the share of the
    usable CPUs' time that other processes took since load_start (our own
    CPU time, children's included, taken off)."""
    wall = time.monotonic() - start["wall"]
    ticks = os.sysconf("SC_CLK_TCK")
    others = (busy_jiffies(start["cpus"]) - start["jiffies"]) / ticks - (own_cpu_seconds() - start["own"])
    fraction = others / (wall * len(start["cpus"])) if wall > 0 else 0.0
    return {"loadavg_start": start["loadavg"], "loadavg_end": loadavg(),
            "busy_fraction_other": round(min(1.0, max(0.0, fraction)), 4)}


# ---------------------------------------------------------------- the record

def collect(builds=(), bench=None, load=None, date=None):
    """The machine's record. builds: [(label, directory, a program of it)];
    bench: a variants_bench for the SIMD targets; load: load_end's dict."""
    compilers, build_info = {}, {}
    for label, directory, program in builds:
        name, version = compiler_of(directory)
        if name:
            compilers[name] = version
        build_info[label] = {"directory": os.path.abspath(directory), "compiler": version,
                             "openmp_runtime": openmp_runtime_of(program) if program else None}
    targets = simd_targets(bench)
    runtimes = [b["openmp_runtime"] for b in build_info.values() if b["openmp_runtime"]]
    return {
        "cpu_model": cpu_model(),
        "isa": platform.machine(),
        "simd_target": targets.get("simd_target"),
        "simd_target_sweep": targets.get("simd_target_sweep"),
        "simd_target_search": targets.get("simd_target_search"),
        "cores": len(usable_cpus()),
        "caches": caches(),
        "memory_bytes": memory_bytes(),
        "kernel": f"{platform.system()} {platform.release()}",
        "compilers": compilers,
        "openmp_runtime": "; ".join(dict.fromkeys(runtimes)) or None,
        "builds": build_info,
        "mpi_library": mpi_library(),
        "commit": commit(),
        "date": date or datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "load": load or {"loadavg_start": loadavg(), "loadavg_end": None, "busy_fraction_other": None},
    }


def write(path, record):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(record, f, indent=2, sort_keys=False)
        f.write("\n")


def read(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)
