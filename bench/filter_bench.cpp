// The grid benchmark's kernels: every sweep variant on the program's table
// and a smaller one, one batch of ten passes per iteration, at each thread
// count, checked against the serial sweep first; the tiled OpenMP idioms
// over a range of tile sizes; the same sweeps over table sides from 250 to
// 12,000 at one thread and all cores (reff_size). Every sweep reports its
// share of the roofs (roofline.h). What the OpenMP mechanisms cost alone is
// in filter_openmp_bench.cpp.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "filter/data_table.h"
#include "filter/filter_openmp.h"
#include "filter/filter_reference.h"
#include "filter/filter_tiled.h"
#include "filter/filter_tiled_hooks.h"
#include "filter/filter_tiled_profile.h"
#include "filter/sweep_bound.h"
#include "roofline.h"

namespace {

using sweep = std::function<void(data_table&, std::uint32_t)>;
using sweep_fn = void (*)(data_table&, std::uint32_t);

// The program's batch: ten passes between two readings of the clock.
constexpr std::uint32_t passes = 10;

// One table and the serial sweep's results on it, all computed on first use:
// at n = 3000 they cost about a second, at n = 12,000 several, wasted when a
// filter selects none of the workload's benchmarks. The table is the
// program's (seed 0) after `after` passes: 0 is its first batch, 20 one of
// the batches after the sums of squares have begun to wrap.
struct reference {
  data_table table;  // the start after as many serial passes as its key says
  std::int64_t checksum = 0;
};

struct workload {
  std::uint32_t n = 0;
  std::uint32_t after = 0;
  std::optional<data_table> start;
  std::map<std::uint32_t, reference> references;  // by pass count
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

// The serial sweep's table after p passes from the start. Passes compose, so
// it continues from the result with the most passes below p, if there is one.
const reference& reference_of(workload& w, std::uint32_t p) {
  const auto found = w.references.find(p);
  if (found != w.references.end()) return found->second;
  const auto above = w.references.upper_bound(p);
  reference r;
  std::uint32_t done = 0;
  if (above == w.references.begin()) {
    r.table = start_of(w);
  } else {
    r.table = std::prev(above)->second.table;
    done = std::prev(above)->first;
  }
  reff_sequential(r.table, p - done);
  r.checksum = generate_checksum(r.table.values);
  return w.references.emplace(p, std::move(r)).first->second;
}

// Registers fn on w at the given thread count (0: a serial variant, run
// with the default team), p passes per iteration; the caller names the
// arguments. Every iteration sweeps a fresh copy of the workload's table;
// the copy is made outside the timed region, so the time is the sweep's
// wall time alone. The result is checked once, on the same pass count,
// before any time is taken.
// `report`, when given, adds counters of its own after the timed loop.
benchmark::internal::Benchmark* register_sweep(const std::string& name, sweep fn,
                                               const std::shared_ptr<workload>& w, int threads,
                                               std::uint32_t p,
                                               const std::shared_ptr<roofline::roofs>& roofs,
                                               std::function<void(benchmark::State&)> report = {}) {
  const auto n = static_cast<std::int64_t>(w->n);
  auto verified = std::make_shared<bool>(false);
  const bool vector_rule = name.find("reff_advanced") != std::string::npos || name == "reff_grouped";
  auto* b = benchmark::RegisterBenchmark(name.c_str(), [fn, w, threads, p, roofs, verified, n, vector_rule,
                                                        report](benchmark::State& state) {
    if (threads > 0) omp_set_num_threads(threads);
    const data_table& start = start_of(*w);
    if (!*verified) {
      const reference& want = reference_of(*w, p);
      data_table got = start;
      fn(got, p);
      if (!bench_support::check(state, got.values == want.table.values, "table")) return;
      if (!bench_support::check(state, generate_checksum(got.values) == want.checksum, "checksum")) return;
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
      fn(table, p);
      const auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(table.values.data());
      const double s = std::chrono::duration<double>(t1 - t0).count();
      state.SetIterationTime(s);
      seconds += s;
    }
    const std::int64_t cells = n * n * p * static_cast<std::int64_t>(state.iterations());
    state.SetItemsProcessed(cells);  // cells updated
    state.counters["ns_per_cell"] = seconds * 1e9 / static_cast<double>(cells);
    state.counters["ms_per_pass"] =
        seconds * 1e3 / static_cast<double>(p * static_cast<std::int64_t>(state.iterations()));
    // Against the roofs at the same thread count, measured after the timed
    // loop: the share of what the cores could compute, and passes done per
    // time the table could stream through memory once (above 1: passes are
    // served from cache).
    const int team = threads > 0 ? threads : 1;
    const double rate = static_cast<double>(cells) / seconds;
    double share = rate / roofline::compute_roof(*roofs, team);
    // The fast sweep computes the roof's own vector rule and more besides: a
    // share above 1 means the roof itself is wrong, and every share with it,
    // unless a full measurement of the roof now puts it back below 1. (The
    // other sweeps' scalar rule may beat the vector one where vectors are
    // emulated, as under qemu.)
    if (vector_rule && share > 1.0) share = rate / roofline::compute_roof_again(*roofs, team);
    state.counters["compute_roof_share"] = share;
    state.counters["passes_per_trip"] = rate / roofline::memory_roof(*roofs, w->n, team);
    if (vector_rule && share > 1.0)
      state.SkipWithError(("compute_roof_share " + std::to_string(share) +
                           " is above 1: the compute roof measures less than the sweep does")
                              .c_str());
    if (report) report(state);
  });
  // Manual time is the wall time of the sweep alone (steady clock), so it is
  // real time, not CPU time, with the untimed copy left out.
  b->UseManualTime()->Unit(benchmark::kMillisecond);
  return b;
}

// The table of side n after `after` serial passes, one per (n, after) for
// the whole run, so families that share it compute it and its reference once.
using workloads = std::map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<workload>>;

std::shared_ptr<workload> workload_of(workloads& all, std::uint32_t n, std::uint32_t after) {
  auto& w = all[{n, after}];
  if (!w) {
    w = std::make_shared<workload>();
    w->n = n;
    w->after = after;
  }
  return w;
}

// filtering forwards to reff_basic, so reff_basic stands for both.
const std::vector<std::pair<const char*, sweep_fn>> parallel_sweeps{{"reff_basic", reff_basic},
                                                                 {"reff_advanced", reff_advanced}};

void register_sweeps(const bench_support::options& opts, workloads& all,
                     const std::shared_ptr<roofline::roofs>& roofs) {
  // The program's default side, and one with a ninth of the cells, where the
  // table fits in the last-level cache and the 1,000 one-thread diagonals
  // weigh more. A quick run still forks: 600 is above the one-thread limit.
  const std::vector<std::uint32_t> sizes =
      opts.quick ? std::vector<std::uint32_t>{600} : std::vector<std::uint32_t>{1000, 3000};
  for (const std::uint32_t n : sizes)
    for (const std::uint32_t after : {0u, 20u}) {
      const auto w = workload_of(all, n, after);
      const std::int64_t n64 = n;
      const std::int64_t after64 = after;
      register_sweep("reff_sequential", reff_sequential, w, 0, passes, roofs)
          ->ArgNames({"n", "after"})
          ->Args({n64, after64});
      for (const auto& [name, fn] : parallel_sweeps)
        for (const int t : bench_support::thread_counts(opts))
          register_sweep(name, fn, w, t, passes, roofs)->ArgNames({"n", "after", "threads"})->Args({n64, after64, t});
      // Twice as many threads as cores: the fast sweep hands its items to
      // whichever thread is running, so a thread without a core should cost
      // little; compare with its run at the core count.
      if (!opts.quick) {
        const int doubled = 2 * bench_support::thread_counts(opts).back();
        register_sweep("reff_advanced", reff_advanced, w, doubled, passes, roofs)
            ->ArgNames({"n", "after", "threads"})
            ->Args({n64, after64, doubled});
      }
    }
}

// Where the fast sweep's time goes, as shares of its threads' wall time:
// computing inside items (work_share), waiting inside them on the items
// they depend on (wait_share: pipeline fill, a slow neighbour), before a
// thread's first item (fork_share) and after its last (join_share: the
// drain and the join); the rest is taking items and yielding between
// them. wait_us_per_item and work_us_per_item are per pass over one strip:
// against one thread's, the second shows what sharing the caches and the
// memory with the others costs the computing itself. The first
// call, the check against the serial sweep, counts in as well.
// And what the item graph allows (filter/sweep_bound.h): bound_ms, a call's
// time under the wave-order schedule with items of the measured work time
// and nothing else costing; bound_share, that over the measured call time
// (1: the schedule's own limit); bound_speedup, one worker's time over it,
// what the schedule alone would gain from one thread to this many.
void register_profile(const bench_support::options& opts, workloads& all,
                      const std::shared_ptr<roofline::roofs>& roofs) {
  const std::vector<std::uint32_t> sizes =
      opts.quick ? std::vector<std::uint32_t>{600} : std::vector<std::uint32_t>{1000, 3000};
  std::vector<int> teams = bench_support::thread_counts(opts);
  if (!opts.quick) teams.push_back(2 * teams.back());
  struct totals {
    reff_advanced_profile sum;  // wall_seconds: thread-seconds
    double call_seconds = 0.0;
    std::int64_t calls = 0;
  };
  for (const std::uint32_t n : sizes)
    for (const int t : teams) {
      auto total = std::make_shared<totals>();
      const auto profiled = [total](data_table& table, std::uint32_t p) {
        reff_advanced_profile one;
        reff_advanced_profiled(table, p, one);
        reff_advanced_profile& sum = total->sum;
        sum.wall_seconds += one.wall_seconds * one.threads;
        sum.items += one.items;
        sum.work_seconds += one.work_seconds;
        sum.wait_seconds += one.wait_seconds;
        sum.start_seconds += one.start_seconds;
        sum.end_seconds += one.end_seconds;
        sum.lanes = one.lanes;
        sum.item_passes = one.item_passes;
        total->call_seconds += one.wall_seconds;
        ++total->calls;
      };
      const auto report = [total, n, t](benchmark::State& state) {
        const reff_advanced_profile& sum = total->sum;
        const double thread_seconds = std::max(sum.wall_seconds, 1e-12);
        state.counters["work_share"] = sum.work_seconds / thread_seconds;
        state.counters["wait_share"] = sum.wait_seconds / thread_seconds;
        state.counters["fork_share"] = sum.start_seconds / thread_seconds;
        state.counters["join_share"] = sum.end_seconds / thread_seconds;
        const auto items = static_cast<double>(std::max<std::int64_t>(sum.items, 1));
        state.counters["wait_us_per_item"] = sum.wait_seconds * 1e6 / items;
        state.counters["work_us_per_item"] = sum.work_seconds * 1e6 / items;
        const double call_seconds = total->call_seconds / static_cast<double>(std::max<std::int64_t>(total->calls, 1));
        const sweep_bound bound = reff_advanced_bound(static_cast<std::int32_t>(n), sum.lanes, t, passes,
                                                      sum.work_seconds / items, sum.item_passes);
        state.counters["item_passes"] = sum.item_passes;
        state.counters["bound_ms"] = bound.seconds * 1e3;
        state.counters["bound_share"] = bound.seconds / std::max(call_seconds, 1e-12);
        state.counters["bound_speedup"] = bound.serial_seconds / std::max(bound.seconds, 1e-12);
        *total = {};
      };
      register_sweep("reff_advanced_profile", profiled, workload_of(all, n, 0), t, passes, roofs, report)
          ->ArgNames({"n", "after", "threads"})
          ->Args({n, 0, t});
    }
}

// The fast sweep with items of a chosen number of passes, at one thread and
// all cores: reff_grouped/n:N/item_passes:K/threads:T, beside reff_advanced's
// own choice (item_passes_for, shown by reff_advanced_profile's
// item_passes), at n = 3000 and 12,000 (in quick mode 600).
void register_grouped(const bench_support::options& opts, workloads& all,
                      const std::shared_ptr<roofline::roofs>& roofs) {
  const std::vector<std::uint32_t> sizes =
      opts.quick ? std::vector<std::uint32_t>{600} : std::vector<std::uint32_t>{3000, 12000};
  std::vector<int> teams{1};
  if (const int cores = bench_support::thread_counts(opts).back(); cores > 1) teams.push_back(cores);
  for (const std::uint32_t n : sizes)
    for (const std::int32_t k : {1, 2, 3, 5, 8})
      for (const int t : teams)
        register_sweep(
            "reff_grouped", [k](data_table& table, std::uint32_t p) { reff_advanced_grouped(table, p, k); },
            workload_of(all, n, 0), t, passes, roofs)
            ->ArgNames({"n", "item_passes", "threads"})
            ->Args({n, k, t});
}

// Passes per iteration of the size sweep: the program's ten, but two for
// reff_sequential and reff_basic above 64 M cells (n = 12,000: ten passes
// take seconds at one thread). Those two run their passes one whole
// sweep after another, so their rate does not depend on the count;
// reff_advanced runs passes at once and keeps ten. Every sweep is checked
// against reff_sequential at its own pass count, at every size: at 12,000
// the ten-pass reference continues the two-pass one, once.
std::uint32_t size_sweep_passes(std::uint32_t n, bool passes_at_once) {
  return passes_at_once || std::int64_t{n} * n <= (std::int64_t{64} << 20) ? passes : 2;
}

// The size sweep: reff_size/<sweep>/n:N/passes:P/threads:T, at one thread
// and all cores (reff_sequential at one), on the program's first batch
// (after 0: no serial passes before it, which at 12,000 would take seconds;
// the rules have no branch on the values, so the first batch costs about what
// later ones do, after:20 at n = 3000 shows it for both serial and fast).
void register_size_sweep(const bench_support::options& opts, workloads& all,
                         const std::shared_ptr<roofline::roofs>& roofs) {
  std::vector<int> teams{1};
  if (const int cores = bench_support::thread_counts(opts).back(); cores > 1) teams.push_back(cores);
  for (const std::uint32_t n : roofline::table_sides(opts.quick)) {
    const auto w = workload_of(all, n, 0);
    const std::int64_t n64 = n;
    const std::uint32_t serial_passes = size_sweep_passes(n, false);
    register_sweep("reff_size/reff_sequential", reff_sequential, w, 1, serial_passes, roofs)
        ->ArgNames({"n", "passes", "threads"})
        ->Args({n64, serial_passes, 1});
    for (const auto& [name, fn] : parallel_sweeps) {
      const std::uint32_t p = size_sweep_passes(n, fn == reff_advanced);
      for (const int t : teams)
        register_sweep(std::string("reff_size/") + name, fn, w, t, p, roofs)
            ->ArgNames({"n", "passes", "threads"})
            ->Args({n64, p, t});
    }
  }
}

// The tiled OpenMP idioms: at their default tiles at each thread count, on
// the two sides; and how their time varies with the tile at n = 3,000, at one
// thread and all cores, from tiles so small that the mechanism's cost per
// tile shows to bands so tall that fewer tiles than threads are ready at a time.
void register_tiled_sweeps(const bench_support::options& opts, workloads& all,
                           const std::shared_ptr<roofline::roofs>& roofs) {
  using tiled_fn = void (*)(data_table&, std::uint32_t, std::uint32_t, std::uint32_t);
  struct idiom {
    const char* name;
    sweep_fn fn;
    tiled_fn tiled;
  };
  const idiom idioms[] = {{"reff_doacross", reff_doacross, reff_doacross}, {"reff_tasks", reff_tasks, reff_tasks}};
  const std::vector<std::uint32_t> sizes =
      opts.quick ? std::vector<std::uint32_t>{300} : std::vector<std::uint32_t>{1000, 3000};
  for (const std::uint32_t n : sizes) {
    const auto w = workload_of(all, n, 0);
    const std::int64_t n64 = n;
    for (const idiom& i : idioms)
      for (const int t : bench_support::thread_counts(opts))
        register_sweep(i.name, i.fn, w, t, passes, roofs)->ArgNames({"n", "after", "threads"})->Args({n64, 0, t});
  }
  struct tile {
    std::uint32_t h, w;
  };
  // From 16 x 64: at 1,024 cells a task's cost already takes most of the
  // time, and smaller tiles would measure only the mechanism, as
  // omp_doacross_tile and omp_task_5deps do alone, at seconds a pass.
  const std::vector<tile> tiles =
      opts.quick ? std::vector<tile>{{16, 64}, {300, 300}}
                 : std::vector<tile>{{16, 64},  {32, 128},  {64, 64},   {64, 256},   {128, 128},
                                     {125, 500}, {250, 250}, {250, 1000}, {250, 3000}, {16, 3000}};
  const std::uint32_t n = opts.quick ? 300 : 3000;
  const auto w = workload_of(all, n, 0);
  std::vector<int> teams{1};
  if (const int cores = bench_support::thread_counts(opts).back(); cores > 1) teams.push_back(cores);
  for (const idiom& i : idioms)
    for (const tile& x : tiles)
      for (const int t : teams) {
        const tiled_fn fn = i.tiled;
        register_sweep(
            i.name, [fn, x](data_table& table, std::uint32_t p) { fn(table, p, x.h, x.w); }, w, t, passes, roofs)
            ->ArgNames({"n", "after", "tile_h", "tile_w", "threads"})
            ->Args({n, 0, x.h, x.w, t});
      }
}

void register_all(const bench_support::options& opts) {
  auto roofs = std::make_shared<roofline::roofs>();
  roofs->quick = opts.quick;
  workloads all;
  register_sweeps(opts, all, roofs);
  register_profile(opts, all, roofs);
  register_tiled_sweeps(opts, all, roofs);
  register_grouped(opts, all, roofs);
  register_size_sweep(opts, all, roofs);
}

[[maybe_unused]] const int registered = bench_support::add_registration(register_all);

}  // namespace
