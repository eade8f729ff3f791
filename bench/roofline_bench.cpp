// The grid sweep's two roofs as benchmarks of their own, at each thread
// count: the vector rule on in-cache sums (roof_compute) and a read+write
// sweep over an array of each table size (roof_memory). The sweeps report
// their share of both (filter_bench.cpp); these show the roofs themselves.
#include <omp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench_support.h"
#include "filter/data_table.h"
#include "roofline.h"

namespace {

// Rounds over each thread's buffer per iteration: 2 M cells a thread, well
// under a millisecond on one core, so the library picks the iteration count.
constexpr std::int64_t rule_rounds = 1024;

void register_compute_roof(const bench_support::options& opts, const std::shared_ptr<roofline::roofs>& roofs) {
  for (const int t : bench_support::thread_counts(opts)) {
    benchmark::RegisterBenchmark("roof_compute", [t, roofs](benchmark::State& state) {
      int team = 0;
      double seconds = 0.0;
      for (auto _ : state) {
        const double s = roofline::time_rule(t, rule_rounds, &team);
        state.SetIterationTime(s);
        seconds += s;
      }
      if (team != t) {
        state.SkipWithError(("team of " + std::to_string(team) + " threads").c_str());
        return;
      }
      const auto cells = static_cast<std::int64_t>(state.iterations()) * t * rule_rounds *
                         static_cast<std::int64_t>(roofline::rule_cells);
      state.SetItemsProcessed(cells);  // cells whose rule was applied
      const double rate = static_cast<double>(cells) / seconds;
      state.counters["per_thread"] = rate / t;
      // Measured at t threads against the one-core roof times t: below 1
      // when the cores slow each other (clock, shared power).
      state.counters["of_one_core_x_threads"] = rate / (t * roofline::compute_roof(*roofs, 1));
    })
        ->ArgNames({"threads"})
        ->Arg(t)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

void register_memory_roof(const bench_support::options& opts) {
  for (const std::uint32_t n : roofline::table_sides(opts.quick))
    for (const int t : bench_support::thread_counts(opts)) {
      const bool quick = opts.quick;
      benchmark::RegisterBenchmark("roof_memory", [n, t, quick](benchmark::State& state) {
        data_table table;
        allocate_table(table, n);
        const std::int64_t sweeps = roofline::stream_sweeps(n, quick);
        roofline::time_stream(table, t, 1);  // the team's start and the first pass over the pages
        for (auto _ : state) state.SetIterationTime(roofline::time_stream(table, t, sweeps));
        benchmark::DoNotOptimize(table.values.data());
        const std::int64_t cells = std::int64_t{n} * n * sweeps * static_cast<std::int64_t>(state.iterations());
        state.SetItemsProcessed(cells);  // cells read and written once each
        state.SetBytesProcessed(cells * roofline::bytes_per_cell);
      })
          ->ArgNames({"n", "threads"})
          ->Args({n, t})
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
}

void register_all(const bench_support::options& opts) {
  auto roofs = std::make_shared<roofline::roofs>();
  roofs->quick = opts.quick;
  register_compute_roof(opts, roofs);
  register_memory_roof(opts);
}

[[maybe_unused]] const int registered = bench_support::add_registration(register_all);

}  // namespace
