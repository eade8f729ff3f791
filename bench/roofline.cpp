#include "roofline.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "filter/filter_tiled_hooks.h"

namespace roofline {

namespace {

// Runs of each roof measurement; the roof is the best of them, since a roof
// is what the machine can do, and a run slowed by a neighbour says less.
constexpr int best_of = 5;
constexpr int best_of_quick = 2;

// Rounds over a thread's buffer per compute-roof run: 16 M cells, some
// milliseconds on one core, long against the start barrier and the clock.
constexpr std::int64_t rule_rounds = 8192;
constexpr std::int64_t rule_rounds_quick = 128;

// Uniform 32-bit sums: half of them have the sign bit set, as a sum that
// wrapped past 2^31 - 1 does once the squares grow. The vector rule has no
// branch, so its time does not depend on the mix, but its result does.
std::vector<std::uint32_t> sample_sums(std::size_t count, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::vector<std::uint32_t> sums(count);
  for (auto& s : sums) s = static_cast<std::uint32_t>(engine());
  return sums;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

std::vector<std::uint32_t> table_sides(bool quick) {
  if (quick) return {120, 250};
  return {250, 500, 1000, 2000, 3000, 6000, 12000};
}

double time_rule(int threads, std::int64_t rounds, int* team) {
  std::vector<double> seconds(static_cast<std::size_t>(std::max(threads, 1)), 0.0);
  int size = 0;
#pragma omp parallel num_threads(threads)
  {
    // Each thread's own buffers, first touched by it, in its own cache.
    const auto me = static_cast<std::size_t>(omp_get_thread_num());
    const std::vector<std::uint32_t> sums = sample_sums(rule_cells, static_cast<std::uint32_t>(me));
    std::vector<std::uint32_t> roots(rule_cells);
    reff_advanced_rule(sums.data(), roots.data(), rule_cells);
    if (me == 0) size = omp_get_num_threads();
#pragma omp barrier
    const auto t0 = std::chrono::steady_clock::now();
    for (std::int64_t r = 0; r < rounds; ++r) reff_advanced_rule(sums.data(), roots.data(), rule_cells);
    seconds[me] = seconds_since(t0);
  }
  if (team) *team = size;
  double sum = 0.0;
  for (int t = 0; t < size; ++t) sum += seconds[static_cast<std::size_t>(t)];
  return size > 0 ? sum / size : 0.0;
}

double time_stream(data_table& table, int threads, std::int64_t sweeps) {
  std::uint32_t* const v = table.values.data();
  const auto cells = static_cast<std::int64_t>(table.values.size());
  const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(threads)
  for (std::int64_t s = 0; s < sweeps; ++s) {
    // A static schedule gives every thread the same block each sweep, so
    // no sweep touches a cell another thread wrote in the sweep before and
    // no barrier is needed between them.
#pragma omp for schedule(static) nowait
    for (std::int64_t k = 0; k < cells; ++k) v[k] += 1u;  // wraps modulo 2^32; only the traffic counts
  }
  return seconds_since(t0);
}

std::int64_t stream_sweeps(std::uint32_t n, bool quick) {
  const std::int64_t target = quick ? (std::int64_t{1} << 20) : (std::int64_t{64} << 20);
  const std::int64_t cells = std::max<std::int64_t>(std::int64_t{n} * n, 1);
  return std::max<std::int64_t>(target / cells, 1);
}

namespace {

// The best rate of the rule alone on `threads` over `repeats` timings.
double measure_compute_roof(int threads, std::int64_t rounds, int repeats) {
  double best = 0.0;
  for (int k = 0; k < repeats; ++k) {
    int team = 0;
    const double s = time_rule(threads, rounds, &team);
    best = std::max(best, static_cast<double>(team) * static_cast<double>(rounds * rule_cells) / s);
  }
  return best;
}

}  // namespace

double compute_roof(roofs& r, int threads) {
  const auto found = r.compute.find(threads);
  if (found != r.compute.end()) return found->second;
  const double best = r.quick ? measure_compute_roof(threads, rule_rounds_quick, best_of_quick)
                              : measure_compute_roof(threads, rule_rounds, best_of);
  r.compute.emplace(threads, best);
  return best;
}

double compute_roof_again(roofs& r, int threads) {
  const double again = std::max(compute_roof(r, threads), measure_compute_roof(threads, rule_rounds, best_of));
  r.compute[threads] = again;
  return again;
}

double memory_roof(roofs& r, std::uint32_t n, int threads) {
  const auto key = std::make_pair(n, threads);
  const auto found = r.memory.find(key);
  if (found != r.memory.end()) return found->second;
  data_table table;
  allocate_table(table, n);  // the sweeps' allocation, huge-page hint included; zeroed, so already faulted in
  const std::int64_t sweeps = stream_sweeps(n, r.quick);
  const double cells = static_cast<double>(std::int64_t{n} * n * sweeps);
  time_stream(table, threads, 1);  // the team's start and the first pass over the pages
  double best = 0.0;
  for (int k = 0; k < (r.quick ? best_of_quick : best_of); ++k)
    best = std::max(best, cells / time_stream(table, threads, sweeps));
  r.memory.emplace(key, best);
  return best;
}

}  // namespace roofline
