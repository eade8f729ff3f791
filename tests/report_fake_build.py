"""A build tree of stand-in programs for the report's tests: levenshtein,
filter and variants_bench that print what the real ones print, at once, so
the report's whole road runs in seconds. Environment switches make them
misbehave the ways the report must catch:

  FAKE_WRONG=filter       filter's checksum changes with the thread count
  FAKE_WRONG=levenshtein  so does levenshtein's distance, from 4 threads
  FAKE_WRONG=bench        the benchmark reports a variant that differs from its reference
  FAKE_SLOW=SECONDS       every program run sleeps this long first
"""

import os
import stat
import sys

PROGRAM = r'''
import os, sys, time
time.sleep(float(os.environ.get("FAKE_SLOW", "0")))
threads = int(os.environ.get("OMP_NUM_THREADS", "1"))
wrong = os.environ.get("FAKE_WRONG", "")
size = int(sys.argv[2])
if NAME == "filter":
    for k in range(10):
        checksum = 1000 + 7 * k + size + (threads if wrong == "filter" and threads > 1 else 0)
        print(f"Checksum {checksum} computed in {40.0 / threads + k * 0.01:.6g}ms", flush=True)
else:
    for k in range(5):
        distance = 1075847 + (1 if wrong == "levenshtein" and threads >= 4 else 0)
        print(f"Solution of {k + 1}. instance generated in {20.0 / threads:.6g}ms")
        print(f"   Distance:     {distance}")
        print(f"   Max distance idx:     406", flush=True)
'''

BENCH = r'''
import json, os, re, sys
args = dict(a.split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
cores = len(os.sched_getaffinity(0))
if "--threads" in args:
    teams = [int(t) for t in args["--threads"].split(",")]
else:
    teams, t = [], 1
    while t < cores:
        teams.append(t)
        t *= 2
    teams.append(cores)
names = ["refl_sequential/strings:1000", "refl_sequential/strings:200", "reff_sequential/n:3000/after:20"]
for t in teams + [2 * teams[-1]]:
    names += [f"roof_compute/threads:{t}", f"roof_memory/n:3000/threads:{t}", f"roof_memory/n:12000/threads:{t}",
              f"refl_bit_parallel/strings:1000/threads:{t}", f"refl_bit_parallel/strings:2000/threads:{t}",
              f"reff_advanced/n:3000/after:20/threads:{t}", f"refl_naive/strings:200/threads:{t}",
              f"refl_scheduled/dynamic,4/strings:200/threads:{t}", f"reff_basic/n:3000/after:20/threads:{t}"]
for n in (250, 1000, 3000, 12000):
    for sweep in ("reff_sequential", "reff_advanced"):
        for t in ([1] if sweep == "reff_sequential" else [1, teams[-1]]):
            names.append(f"reff_size/{sweep}/n:{n}/passes:10/threads:{t}")
pattern = re.compile(args.get("--benchmark_filter", "."))
runs = []
for name in names:
    if not pattern.search(name + "/real_time"):
        continue
    m = re.search(r"threads:(\d+)", name)
    t = int(m.group(1)) if m else 1
    run = {"name": name + "/real_time", "run_name": name + "/real_time", "run_type": "iteration",
           "iterations": 3, "real_time": 100.0 / t, "cpu_time": 100.0, "time_unit": "ms",
           "items_per_second": 1e9 * t, "bytes_per_second": 8e9 * t}
    if name.startswith("reff_"):
        run.update(compute_roof_share=0.3, passes_per_trip=0.8)
    if os.environ.get("FAKE_WRONG") == "bench" and name.startswith("reff_advanced/"):
        run = {"name": name + "/real_time", "run_name": name + "/real_time", "run_type": "iteration",
               "error_occurred": True, "error_message": "result differs from the serial reference: table"}
    runs.append(run)
context = {"simd_target": "FAKE", "simd_target_sweep": "FAKE", "simd_target_search": "FAKE"}
doc = {"context": context, "benchmarks": runs}
if "--benchmark_out" in args:
    with open(args["--benchmark_out"], "w") as f:
        json.dump(doc, f, indent=2)
if args.get("--benchmark_format") == "json":
    print(json.dumps(doc))
sys.exit(1 if any(r.get("error_occurred") for r in runs) else 0)
'''


def write_program(path, body):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(f"#!{sys.executable}\n{body}")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def make(root):
    """A fake build tree in root; returns root."""
    for name in ("levenshtein", "filter"):
        write_program(os.path.join(root, name, name), f"NAME = {name!r}\n" + PROGRAM)
    write_program(os.path.join(root, "bench", "variants_bench"), BENCH)
    with open(os.path.join(root, "CMakeCache.txt"), "w") as f:
        f.write("CMAKE_CXX_COMPILER:FILEPATH=/bin/false\n")
    return root
