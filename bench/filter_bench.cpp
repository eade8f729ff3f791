// The grid benchmark's kernels: every sweep variant on the program's table
// and a smaller one, one batch of ten passes per iteration, at each thread
// count, checked against the serial sweep first; and the cost of forking one
// parallel region, which the wavefront pays once per long diagonal.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "filter/data_table.h"
#include "filter/filter_reference.h"
#include "filter/filter_tiled.h"

namespace {

using sweep = void (*)(data_table&, std::uint32_t);

// The program's batch: ten passes between two readings of the clock.
constexpr std::uint32_t passes = 10;

// One table and the serial sweep's result on it, both computed on first use:
// at n = 3000 they cost about a second, wasted when a filter selects none of
// the workload's benchmarks. The table is the program's (seed 0) after
// `after` passes: 0 is its first batch, 20 one of the batches after the sums
// of squares have begun to wrap.
struct workload {
  std::uint32_t n = 0;
  std::uint32_t after = 0;
  std::optional<data_table> start;
  std::optional<data_table> reference;
  std::int64_t reference_checksum = 0;
};

const data_table& start_of(workload& w) {
  if (!w.start) {
    w.start.emplace();
    std::srand(0);
    allocate_table(*w.start, w.n);
    generate_data(*w.start);
    reff_sequential(*w.start, w.after);
  }
  return *w.start;
}

const data_table& reference_of(workload& w) {
  if (!w.reference) {
    w.reference = start_of(w);
    reff_sequential(*w.reference, passes);
    w.reference_checksum = generate_checksum(w.reference->values);
  }
  return *w.reference;
}

// Registers fn on w at the given thread count (0: a serial variant, no
// thread argument). Every iteration sweeps a fresh copy of the workload's
// table, one batch of the program; the copy is made outside the timed
// region, so the time is the sweep's wall time alone.
void register_sweep(const char* name, sweep fn, const std::shared_ptr<workload>& w, int threads) {
  const auto n = static_cast<std::int64_t>(w->n);
  const auto after = static_cast<std::int64_t>(w->after);
  auto verified = std::make_shared<bool>(false);
  auto* b = benchmark::RegisterBenchmark(name, [fn, w, threads, verified, n](benchmark::State& state) {
    if (threads > 0) omp_set_num_threads(threads);
    const data_table& start = start_of(*w);
    if (!*verified) {
      const data_table& want = reference_of(*w);
      data_table got = start;
      fn(got, passes);
      if (!bench_support::check(state, got.values == want.values, "table")) return;
      if (!bench_support::check(state, generate_checksum(got.values) == w->reference_checksum, "checksum"))
        return;
      *verified = true;
    }
    // The program's allocation, huge-page hint included; refilled in place
    // so every iteration sweeps the same memory.
    data_table table;
    allocate_table(table, w->n);
    double seconds = 0.0;
    for (auto _ : state) {
      std::copy(start.values.begin(), start.values.end(), table.values.begin());
      const auto t0 = std::chrono::steady_clock::now();
      fn(table, passes);
      const auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(table.values.data());
      const double s = std::chrono::duration<double>(t1 - t0).count();
      state.SetIterationTime(s);
      seconds += s;
    }
    const std::int64_t cells = n * n * passes * static_cast<std::int64_t>(state.iterations());
    state.SetItemsProcessed(cells);  // cells updated
    state.counters["ns_per_cell"] = seconds * 1e9 / static_cast<double>(cells);
    state.counters["ms_per_pass"] =
        seconds * 1e3 / static_cast<double>(passes * static_cast<std::int64_t>(state.iterations()));
  });
  if (threads > 0)
    b->ArgNames({"n", "after", "threads"})->Args({n, after, threads});
  else
    b->ArgNames({"n", "after"})->Args({n, after});
  // Manual time is the wall time of the sweep alone (steady clock), so it is
  // real time, not CPU time, with the untimed copy left out.
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

void register_sweeps(const bench_support::options& opts) {
  // The program's default side, and one with a ninth of the cells, where the
  // table fits in the last-level cache and the 1,000 one-thread diagonals
  // weigh more. A quick run still forks: 600 is above the one-thread limit.
  const std::vector<std::uint32_t> sizes =
      opts.quick ? std::vector<std::uint32_t>{600} : std::vector<std::uint32_t>{1000, 3000};
  // filtering forwards to reff_basic, so reff_basic stands for both.
  const std::vector<std::pair<const char*, sweep>> parallel{{"reff_basic", reff_basic},
                                                            {"reff_advanced", reff_advanced}};
  for (const std::uint32_t n : sizes)
    for (const std::uint32_t after : {0u, 20u}) {
      auto w = std::make_shared<workload>();
      w->n = n;
      w->after = after;
      register_sweep("reff_sequential", reff_sequential, w, 0);
      for (const auto& [name, fn] : parallel)
        for (const int t : bench_support::thread_counts(opts)) register_sweep(name, fn, w, t);
    }
}

// One fork and join of a team, as the wavefront pays for every diagonal
// whose d is above the one-thread limit: an empty region at each thread
// count (at one thread, the region the short diagonals open instead).
void register_fork_cost(const bench_support::options& opts) {
  for (const int t : bench_support::thread_counts(opts)) {
    benchmark::RegisterBenchmark("omp_parallel_region", [t](benchmark::State& state) {
      omp_set_num_threads(t);
      int team = 0;
      for (auto _ : state) {
#pragma omp parallel
        {
          if (omp_get_thread_num() == 0) team = omp_get_num_threads();
        }
        benchmark::DoNotOptimize(team);
      }
      if (team != t) state.SkipWithError(("team of " + std::to_string(team) + " threads").c_str());
    })
        ->ArgNames({"threads"})
        ->Arg(t)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

void register_all(const bench_support::options& opts) {
  register_fork_cost(opts);
  register_sweeps(opts);
}

[[maybe_unused]] const int registered = bench_support::add_registration(register_all);

}  // namespace
