// The string benchmark's kernels: the edit distance on the workload's three
// pair shapes, and every pair search variant (the four schedules and the
// bit-parallel search) on the default set and two larger ones, at each thread
// count, checked against the serial search first; then every runtime schedule
// and taskloop grainsize on the default set and the 1,000-string one.
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "levenshtein/levenshtein_bit_parallel.h"
#include "levenshtein/levenshtein_reference.h"
#include "levenshtein/strings.h"

namespace {

using search = std::function<std::int64_t(const string_set&, std::uint32_t&)>;

struct search_result {
  std::int64_t total;
  std::uint32_t max_index;
};

// One string set with its serial result, computed on first use: the larger
// sets' references cost one and five seconds, wasted when a filter selects
// none of their benchmarks.
struct workload {
  string_set set;
  std::optional<search_result> reference;
  double cells = 0;  // matrix cells of all pairs, sum of len(i) * len(j)
};

double cells_of(const string_set& set) {
  // Sum over i < j of L_i * L_j = ((sum L)^2 - sum L^2) / 2.
  double sum = 0;
  double squares = 0;
  for (const std::string& s : set) {
    const auto l = static_cast<double>(s.size());
    sum += l;
    squares += l * l;
  }
  return (sum * sum - squares) / 2;
}

search_result run_search(const search& fn, const string_set& set) {
  search_result r{0, 0};
  r.total = fn(set, r.max_index);
  return r;
}

const search_result& reference_of(workload& w) {
  if (!w.reference) w.reference = run_search(refl_sequential, w.set);
  return *w.reference;
}

std::string random_letters(std::size_t length) {
  std::string s;
  for (std::size_t i = 0; i < length; ++i) s += get_random_character();
  return s;
}

void register_string_distance() {
  // The workload's pairs: long with long, long with short, short with short.
  const std::vector<std::pair<std::size_t, std::size_t>> shapes{{150, 150}, {150, 50}, {50, 50}};
  std::srand(0);
  for (const auto& [len1, len2] : shapes) {
    const std::string s1 = random_letters(len1);
    const std::string s2 = random_letters(len2);
    const auto cells = static_cast<std::int64_t>(len1 * len2);
    benchmark::RegisterBenchmark("refl_string_distance", [s1, s2, cells](benchmark::State& state) {
      // Wall time of this loop alone, for a plain ns-per-cell figure that the
      // console and the JSON show alike.
      const auto t0 = std::chrono::steady_clock::now();
      for (auto _ : state) benchmark::DoNotOptimize(refl_string_distance(s1, s2));
      const auto t1 = std::chrono::steady_clock::now();
      const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
      state.SetItemsProcessed(state.iterations() * cells);
      state.counters["ns_per_cell"] = ns / static_cast<double>(state.iterations() * cells);
    })
        ->ArgNames({"len1", "len2"})
        ->Args({static_cast<std::int64_t>(len1), static_cast<std::int64_t>(len2)})
        ->UseRealTime();
  }
}

// A named integer argument that comes before strings and threads.
struct leading_arg {
  const char* name;
  std::int64_t value;
};

// Registers fn on w at the given thread count (0: a serial variant, no
// thread argument). The variant's result is checked once per registration,
// before its first timed iteration.
void register_search(const std::string& name, search fn, const std::shared_ptr<workload>& w, int threads,
                     std::optional<leading_arg> lead = std::nullopt) {
  const auto strings = static_cast<std::int64_t>(w->set.size());
  auto verified = std::make_shared<bool>(false);
  auto* b = benchmark::RegisterBenchmark(name.c_str(), [fn, w, threads, verified](benchmark::State& state) {
    if (threads > 0) omp_set_num_threads(threads);
    if (!*verified) {
      const search_result& want = reference_of(*w);
      const search_result got = run_search(fn, w->set);
      if (!bench_support::check(state, got.total == want.total, "total")) return;
      if (!bench_support::check(state, got.max_index == want.max_index, "max_index")) return;
      *verified = true;
    }
    for (auto _ : state) {
      std::uint32_t max_index = 0;
      benchmark::DoNotOptimize(fn(w->set, max_index));
      benchmark::DoNotOptimize(max_index);
    }
    const auto n = static_cast<std::int64_t>(w->set.size());
    state.SetItemsProcessed(state.iterations() * (n * (n - 1) / 2));  // pairs
    state.counters["cells_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * w->cells, benchmark::Counter::kIsRate);
  });
  std::vector<std::string> names{"strings"};
  std::vector<std::int64_t> values{strings};
  if (lead) {
    names.insert(names.begin(), lead->name);
    values.insert(values.begin(), lead->value);
  }
  if (threads > 0) {
    names.push_back("threads");
    values.push_back(threads);
  }
  b->ArgNames(names)->Args(values)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void register_searches(const bench_support::options& opts) {
  // The program's default set, and ones 25 and 100 times the pairs, where the
  // ten long strings weigh less and the schedules' balance shows differently.
  const std::vector<std::uint32_t> sizes =
      opts.quick ? std::vector<std::uint32_t>{30} : std::vector<std::uint32_t>{200, 1000, 2000};
  const std::vector<std::pair<const char*, search>> parallel{{"refl_naive", refl_naive},
                                                             {"refl_basic", refl_basic},
                                                             {"refl_advanced", refl_advanced},
                                                             {"refl_bit_parallel", refl_bit_parallel}};
  for (const std::uint32_t size : sizes) {
    auto w = std::make_shared<workload>();
    std::srand(0);
    generate_strings(w->set, size);
    w->cells = cells_of(w->set);
    register_search("refl_sequential", refl_sequential, w, 0);
    for (const auto& [name, fn] : parallel)
      for (const int t : bench_support::thread_counts(opts)) register_search(name, fn, w, t);
  }
}

// refl_scheduled/dynamic,4/strings:200/threads:4: the schedule as OMP_SCHEDULE
// spells it; refl_taskloop/grainsize:4/strings:200/threads:4.
void register_schedules(const bench_support::options& opts) {
  const std::vector<std::uint32_t> sizes =
      opts.quick ? std::vector<std::uint32_t>{30} : std::vector<std::uint32_t>{200, 1000};
  const std::int32_t grainsizes[] = {1, 2, 4, 16};  // 2: refl_taskloop's default
  for (const std::uint32_t size : sizes) {
    auto w = std::make_shared<workload>();
    std::srand(0);
    generate_strings(w->set, size);
    w->cells = cells_of(w->set);
    for (const loop_schedule& schedule : refl_schedules()) {
      // The schedule is the calling thread's; set on every call, it costs
      // nanoseconds against a search of milliseconds.
      const search fn = [schedule](const string_set& set, std::uint32_t& max_index) {
        omp_set_schedule(schedule.kind, schedule.chunk);
        return refl_scheduled(set, max_index);
      };
      for (const int t : bench_support::thread_counts(opts))
        register_search(std::string("refl_scheduled/") + schedule.name, fn, w, t);
    }
    for (const std::int32_t g : grainsizes) {
      const search fn = [g](const string_set& set, std::uint32_t& max_index) {
        return refl_taskloop(set, max_index, g);
      };
      for (const int t : bench_support::thread_counts(opts))
        register_search("refl_taskloop", fn, w, t, leading_arg{"grainsize", g});
    }
  }
}

void register_all(const bench_support::options& opts) {
  register_string_distance();
  register_searches(opts);
  register_schedules(opts);
}

[[maybe_unused]] const int registered = bench_support::add_registration(register_all);

}  // namespace
