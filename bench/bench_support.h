#pragma once

// The variants benchmark's own main and its shared helpers. Each *_bench.cpp
// registers its benchmarks from a function handed to add_registration, which
// the main calls once the command line is read, so the workloads can shrink
// for a smoke run (--quick).

#include <benchmark/benchmark.h>

#include <vector>

namespace bench_support {

struct options {
  bool quick = false;  // tiny workloads and thread counts 1 and 2: a run of seconds, for CI
  // --threads=5,10: the thread counts to register instead of the machine's
  // (the last one stands for all cores), so that a script can time every
  // variant with more threads than cores (scripts/robustness.py).
  std::vector<int> threads;
};

using registration = void (*)(const options&);

// "5,10" -> {5, 10}; empty for anything but a comma-separated list of
// positive integers.
std::vector<int> thread_list(const char* text);

// Returns a dummy value so it can initialise a namespace-scope constant.
int add_registration(registration fn);

// 1, 2, 4, ... below the machine's core count, then the core count itself
// (1 and 2 in a quick run; the --threads list when one was given).
std::vector<int> thread_counts(const options& opts);

// Stops the benchmark with an error when a variant's result differs from the
// serial reference's; the program then exits non-zero. Returns ok.
bool check(benchmark::State& state, bool ok, const char* what);

}  // namespace bench_support
