"""Where the programs come from and what they run on: the builds (a build
tree, an install prefix or paths), their compiler and OpenMP runtime, and
the machine's CPU, cores and OpenMP environment, for the CSV and the plots."""

import datetime
import os
import platform
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field

from wb.core import build_directory, distinct_labels, program_in, usable_cores

from .errors import SweepError


def available_cores():
    return usable_cores()


@dataclass
class build:
    label: str
    paths: dict  # program -> path
    directory: str = ""
    context: dict = field(default_factory=dict)


def program_nearby(program):
    """Beside this script (an installed bin/), then on the PATH."""
    here = os.path.dirname(os.path.realpath(sys.argv[0] or __file__))
    beside = os.path.join(here, program)
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    return shutil.which(program)


def resolve_builds(args, programs):
    builds = []
    for given in args.build:
        label, directory = build_directory(given)
        paths = {}
        for p in programs:
            path = program_in(directory, p)
            if not path:
                raise SweepError(f"--build {given}: no {p} program in {directory} "
                                 f"(looked in {p}/, bin/ and the directory itself)")
            paths[p] = path
        builds.append(build(label, paths, directory))
    explicit = {p: getattr(args, p) for p in programs if getattr(args, p)}
    if builds and explicit:
        raise SweepError("give the programs either by --build or by --levenshtein/--filter, not both")
    if not builds:
        paths = {}
        for p in programs:
            path = explicit.get(p) or program_nearby(p)
            if not path:
                raise SweepError(f"cannot find the {p} program beside this script or on the PATH; "
                                 f"give --build DIR (e.g. --build build/release) or --{p} PATH")
            paths[p] = path
        builds.append(build(args.label or "default", paths))
    distinct_labels([b.label for b in builds])
    for b in builds:
        b.context = build_context(b)
    return builds


def run_quiet(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return ""


def read_cmake_cache(directory):
    cache = {}
    try:
        with open(os.path.join(directory, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.match(r"^([A-Za-z_][A-Za-z0-9_]*):[A-Z]+=(.*)$", line.rstrip("\n"))
                if m:
                    cache[m.group(1)] = m.group(2)
    except OSError:
        pass
    return cache


def compiler_from_cache(directory, cache):
    compiler = cache.get("CMAKE_CXX_COMPILER")
    if not compiler:
        return None
    version = cache.get("CMAKE_CXX_COMPILER_VERSION")
    if not version:
        files = os.path.join(directory, "CMakeFiles")
        try:
            for sub in sorted(os.listdir(files)):
                path = os.path.join(files, sub, "CMakeCXXCompiler.cmake")
                if os.path.isfile(path):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        m = re.search(r'set\(CMAKE_CXX_COMPILER_VERSION "([^"]+)"\)', f.read())
                    if m:
                        version = m.group(1)
        except OSError:
            pass
    if not version:
        first = run_quiet([compiler, "--version"]).splitlines()
        version = first[0] if first else "version unknown"
    return f"{os.path.basename(compiler)} {version}"


def compiler_from_binary(path):
    """The compiler named in the ELF .comment section (clang before GCC: clang
    objects sit beside GCC's start-up files)."""
    lines = run_quiet(["readelf", "-p", ".comment", path]).splitlines()
    names = [re.sub(r"^\s*\[\s*\w+\]\s*", "", line) for line in lines if "]" in line]
    for name in names:
        if "clang" in name:
            return name
    return names[0] if names else "unknown"


def package_version(path):
    owner = run_quiet(["dpkg", "-S", path]).split(":")
    if len(owner) < 2 or not owner[0]:
        return ""
    package = owner[0] + ":" + owner[1] if owner[1] and not owner[1].startswith(" ") else owner[0]
    version = run_quiet(["dpkg-query", "-W", "-f=${Version}", package]).strip()
    return f"{owner[0]} {version}".strip()


def openmp_runtime(path):
    """The OpenMP library the program loads, with its package version when known."""
    for line in run_quiet(["ldd", path]).splitlines():
        m = re.match(r"\s*(lib(?:gomp|omp|iomp5)\.so[.\d]*)\s*=>\s*(\S+)", line)
        if m:
            real = os.path.realpath(m.group(2))
            version = package_version(real)
            return f"{m.group(1)} ({real}{', ' + version if version else ''})"
    return "none linked dynamically"


def build_context(b):
    any_program = next(iter(b.paths.values()))
    cache = read_cmake_cache(b.directory) if b.directory else {}
    context = {
        "compiler": compiler_from_cache(b.directory, cache) or compiler_from_binary(any_program),
        "openmp": openmp_runtime(any_program),
    }
    libraries = [v for k, v in sorted(cache.items()) if re.match(r"OpenMP_\w+_LIBRARY$", k)]
    if libraries:
        context["openmp_libraries"] = ";".join(libraries)
    if cache.get("CMAKE_BUILD_TYPE"):
        context["build_type"] = cache["CMAKE_BUILD_TYPE"]
    return context


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.lower().startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def machine_context():
    openmp_env = {k: v for k, v in sorted(os.environ.items())
                  if k.startswith(("OMP_", "GOMP_", "KMP_")) and k != "OMP_NUM_THREADS"}
    return {
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "host": platform.node(),
        "cpu": cpu_model(),
        "cores": f"{available_cores()} available to this process, {os.cpu_count()} online",
        "kernel": platform.release(),
        "openmp_environment": " ".join(f"{k}={v}" for k, v in openmp_env.items()) or "none set",
    }


