// The grid sweep by OpenMP's ordering idioms: reff_doacross and reff_tasks at
// their default tiles at each thread count, how their time varies with the
// tile at n = 3,000, and what each mechanism costs per tile with nothing to
// do: a doacross wait and signal, a task with five dependences.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "filter/data_table.h"
#include "filter/filter_openmp.h"
#include "filter/filter_reference.h"

namespace {

using sweep = std::function<void(data_table&, std::uint32_t)>;

// The program's batch: ten passes between two readings of the clock.
constexpr std::uint32_t passes = 10;

// The program's table (seed 0) and the serial sweep's result on it, made on
// first use: at n = 3,000 they cost about a second, wasted when a filter
// selects none of the workload's benchmarks.
struct workload {
  std::uint32_t n = 0;
  std::optional<data_table> start;
  std::optional<data_table> reference;
};

const data_table& start_of(workload& w) {
  if (!w.start) {
    w.start.emplace();
    std::srand(0);
    allocate_table(*w.start, w.n);
    generate_data(*w.start);
  }
  return *w.start;
}

const data_table& reference_of(workload& w) {
  if (!w.reference) {
    w.reference = start_of(w);
    reff_sequential(*w.reference, passes);
  }
  return *w.reference;
}

// Registers fn on w at the given thread count, with extra (name, value)
// arguments before the thread count. Every iteration sweeps a fresh copy of
// the table, made outside the timed region; the first run is checked
// against the serial sweep.
void register_sweep(const char* name, sweep fn, const std::shared_ptr<workload>& w,
                    const std::vector<std::pair<std::string, std::int64_t>>& extra, int threads) {
  const auto n = static_cast<std::int64_t>(w->n);
  auto verified = std::make_shared<bool>(false);
  auto* b = benchmark::RegisterBenchmark(name, [fn, w, threads, verified, n](benchmark::State& state) {
    omp_set_num_threads(threads);
    const data_table& start = start_of(*w);
    if (!*verified) {
      data_table got = start;
      fn(got, passes);
      if (!bench_support::check(state, got.values == reference_of(*w).values, "table")) return;
      *verified = true;
    }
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
    state.SetItemsProcessed(cells);
    state.counters["ns_per_cell"] = seconds * 1e9 / static_cast<double>(cells);
    state.counters["ms_per_pass"] =
        seconds * 1e3 / static_cast<double>(passes * static_cast<std::int64_t>(state.iterations()));
  });
  std::vector<std::string> names{"n", "after"};
  std::vector<std::int64_t> args{n, 0};
  for (const auto& [arg_name, value] : extra) {
    names.push_back(arg_name);
    args.push_back(value);
  }
  names.push_back("threads");
  args.push_back(threads);
  b->ArgNames(names)->Args(args)->UseManualTime()->Unit(benchmark::kMillisecond);
}

using tiled = void (*)(data_table&, std::uint32_t, std::uint32_t, std::uint32_t);
using plain = void (*)(data_table&, std::uint32_t);
struct idiom {
  const char* name;
  plain fn;
  tiled tiled_fn;
};
const idiom idioms[] = {{"reff_doacross", reff_doacross, reff_doacross}, {"reff_tasks", reff_tasks, reff_tasks}};

void register_sweeps(const bench_support::options& opts) {
  const std::vector<std::uint32_t> sizes =
      opts.quick ? std::vector<std::uint32_t>{300} : std::vector<std::uint32_t>{1000, 3000};
  for (const std::uint32_t n : sizes) {
    auto w = std::make_shared<workload>();
    w->n = n;
    for (const idiom& i : idioms)
      for (const int t : bench_support::thread_counts(opts)) register_sweep(i.name, i.fn, w, {}, t);
  }

  // From tiles so small that the mechanism's cost per tile shows, to bands
  // so tall that fewer tiles than threads are ready at a time.
  struct tile {
    std::uint32_t h, w;
  };
  const std::vector<tile> tiles =
      opts.quick ? std::vector<tile>{{16, 64}, {300, 300}}
                 : std::vector<tile>{{16, 64},   {32, 128},   {64, 64},    {64, 256},    {128, 128},
                                     {125, 500}, {250, 250},  {250, 1000}, {250, 3000},  {16, 3000}};
  auto w = std::make_shared<workload>();
  w->n = opts.quick ? 300 : 3000;
  std::vector<int> threads{1};
  if (const int cores = bench_support::thread_counts(opts).back(); cores > 1) threads.push_back(cores);
  for (const idiom& i : idioms)
    for (const tile& x : tiles)
      for (const int t : threads) {
        const tiled fn = i.tiled_fn;
        register_sweep(
            i.name, [fn, x](data_table& table, std::uint32_t p) { fn(table, p, x.h, x.w); }, w,
            {{"tile_h", x.h}, {"tile_w", x.w}}, t);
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
  register_mechanism_costs(opts);
  register_sweeps(opts);
}

[[maybe_unused]] const int registered = bench_support::add_registration(register_all);

}  // namespace
