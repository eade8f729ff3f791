// What each OpenMP mechanism of the grid sweeps costs with nothing to do: the
// fork and join of a parallel region (the wavefront's, once per long
// diagonal), a doacross wait and signal per tile (reff_doacross), a task with
// five dependences (reff_tasks).
#include <omp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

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

// The mechanisms alone, on a side x side grid of tiles with an empty body, as
// omp_parallel_region measures a fork: the same directives as the kernels,
// one parallel region per iteration (its fork, a few microseconds, spread
// over thousands of tiles). ns_per_tile is wall time over tiles handled.
// Passes of the task graph per iteration: enough that later passes overlap
// earlier ones, as in reff_tasks.
constexpr std::int64_t task_passes = 4;

void register_mechanism_costs(const bench_support::options& opts) {
  const std::int64_t side = opts.quick ? 16 : 64;
  for (const int t : bench_support::thread_counts(opts)) {
    benchmark::RegisterBenchmark("omp_doacross_tile", [t, side](benchmark::State& state) {
      omp_set_num_threads(t);
      const auto s = static_cast<std::int32_t>(side);
      const auto t0 = std::chrono::steady_clock::now();
      for (auto _ : state) {
#pragma omp parallel
#pragma omp for ordered(2) schedule(static, 1)
        for (std::int32_t ti = 0; ti < s; ++ti)
          for (std::int32_t tj = 0; tj < s; ++tj) {
#pragma omp ordered depend(sink : ti - 1, tj) depend(sink : ti, tj - 1)
#pragma omp ordered depend(source)
          }
      }
      const std::chrono::duration<double, std::nano> ns = std::chrono::steady_clock::now() - t0;
      const std::int64_t tiles = side * side * static_cast<std::int64_t>(state.iterations());
      state.SetItemsProcessed(tiles);
      state.counters["ns_per_tile"] = ns.count() / static_cast<double>(tiles);
    })
        ->ArgNames({"side", "threads"})
        ->Args({side, t})
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);

    benchmark::RegisterBenchmark("omp_task_5deps", [t, side](benchmark::State& state) {
      omp_set_num_threads(t);
      const std::ptrdiff_t stride = side + 2;
      std::vector<char> flags(static_cast<std::size_t>((side + 2) * stride), 0);
      const auto t0 = std::chrono::steady_clock::now();
      for (auto _ : state) {
#pragma omp parallel
#pragma omp master
        for (std::int64_t p = 0; p < task_passes; ++p)
          for (std::int64_t ti = 0; ti < side; ++ti)
            for (std::int64_t tj = 0; tj < side; ++tj) {
              const std::ptrdiff_t k = (ti + 1) * stride + (tj + 1);
#pragma omp task depend(inout : flags.data()[k]) depend(in : flags.data()[k - stride], flags.data()[k - 1], \
                                                                 flags.data()[k + 1], flags.data()[k + stride])
              {
              }
            }
      }
      const std::chrono::duration<double, std::nano> ns = std::chrono::steady_clock::now() - t0;
      const std::int64_t tasks = task_passes * side * side * static_cast<std::int64_t>(state.iterations());
      state.SetItemsProcessed(tasks);
      state.counters["ns_per_task"] = ns.count() / static_cast<double>(tasks);
    })
        ->ArgNames({"side", "threads"})
        ->Args({side, t})
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

void register_all(const bench_support::options& opts) {
  register_fork_cost(opts);
  register_mechanism_costs(opts);
}

[[maybe_unused]] const int registered = bench_support::add_registration(register_all);

}  // namespace
