// The tiled sweep against the serial one: every table shape around its strip
// and vector sizes, every pass count that crosses the wrap of the sums, every
// thread count and every SIMD target this machine runs.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/simd_dispatch.h"
#include "filter/filter_reference.h"
#include "filter/filter_tiled.h"
#include "filter/filter_tiled_hooks.h"
#include "test_support.h"

namespace {

using test_support::on_every_target;
using test_support::oracle_rule;
using test_support::oracle_sweep;
using test_support::random_table;
using test_support::sanitized;
using test_support::swept;
using values = test_support::table_values;

TEST(filter_tiled_reference, serial_sweep_is_the_integer_rule_written_out) {
  for (const std::uint32_t n : {1u, 2u, 5u, 17u, 40u})
    for (const values kind : {values::fresh, values::wrapping})
      for (const std::uint32_t passes : {1u, 3u, 13u}) {
        SCOPED_TRACE("n " + std::to_string(n) + " passes " + std::to_string(passes));
        const data_table start = random_table(n, 7 * n + passes, kind);
        data_table expected = start;
        oracle_sweep(expected, passes);
        EXPECT_EQ(swept(start, reff_sequential, passes, 1).values, expected.values);
      }
}

struct known_case {
  std::vector<std::uint32_t> before;
  std::vector<std::uint32_t> after_one_pass;
};

TEST(filter_tiled, known_tables_after_one_pass) {
  const std::vector<known_case> cases{
      {{7}, {4}},
      {{1, 2, 3, 4}, {2, 2, 3, 3}},
      {{46'340}, {26'754}},
      {{46'341}, {0}},
      {{50'000}, {0}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  on_every_target([&](const std::string&) {
    for (const auto& c : cases) {
      const auto n = static_cast<std::uint32_t>(std::lround(std::sqrt(c.before.size())));
      for (const int threads : test_support::thread_counts)
        EXPECT_EQ(swept(data_table{n, c.before}, reff_advanced, 1, threads).values, c.after_one_pass);
    }
  });
}

TEST(filter_tiled, no_passes_or_empty_table_change_nothing) {
  const data_table start = random_table(37, 1, values::wrapping);
  EXPECT_EQ(swept(start, reff_advanced, 0, 3).values, start.values);
  EXPECT_TRUE(swept(data_table{}, reff_advanced, 5, 3).values.empty());
}

TEST(filter_tiled_dispatch, forcing_a_target_changes_the_kernel_used) {
  const auto targets = common::simd_targets();
  ASSERT_FALSE(targets.empty());
  const std::string chosen = common::simd_target_name(common::kernel_simd_target(common::simd_kernel::sweep));
  EXPECT_EQ(std::string(reff_advanced_target()), chosen);
  on_every_target([](const std::string& name) { EXPECT_EQ(std::string(reff_advanced_target()), name); });
  EXPECT_EQ(std::string(reff_advanced_target()), chosen);
}

// Sums where the float estimate is most likely to be off: either side of every
// 3 k^2, the largest sums, and the wrapped (negative) ones.
TEST(filter_tiled_rule, vector_rule_equals_integer_rule_at_every_root_boundary) {
  std::vector<std::uint32_t> sums;
  for (std::uint32_t k = 0; k <= 26'755; ++k)
    for (const std::uint32_t delta : {0u, 1u, 2u, 3u})
      for (const std::uint32_t base : {3 * k * k, 3 * k * k - 1})
        if (base + delta <= 0x7fff'ffffu) sums.push_back(base + delta);
  for (std::uint32_t extra = 0; extra < 64; ++extra) {
    sums.push_back(0x7fff'ffffu - extra);
    sums.push_back(0x8000'0000u + extra);
    sums.push_back(0xffff'ffffu - extra);
  }
  std::mt19937 gen(5);
  for (int i = 0; i < 100'000; ++i) sums.push_back(static_cast<std::uint32_t>(gen()));
  std::vector<std::uint32_t> expected;
  for (const std::uint32_t s : sums) expected.push_back(oracle_rule(s));
  on_every_target([&](const std::string&) {
    // Odd lengths exercise the partial last vector.
    for (const std::size_t count : {sums.size(), std::size_t{1}, std::size_t{7}}) {
      std::vector<std::uint32_t> roots(count, 12'345);
      reff_advanced_rule(sums.data(), roots.data(), count);
      EXPECT_EQ(roots, std::vector<std::uint32_t>(expected.begin(), expected.begin() + count));
    }
  });
}

// Every one of the 2^32 sums on every target, in chunks spread over the
// threads; under the sanitizers, which slow it tens of times, every 251st
// chunk (a prime stride, so the samples fall at every offset from the roots'
// boundaries) and the chunks at both ends and either side of 2^31. The root
// of a sum S below 2^31 is the largest k with 3 k^2 <= S; every sum from 2^31
// reads as negative and gives 0.
TEST(filter_tiled_rule, exhaustive_vector_rule_equals_integer_rule_for_every_sum) {
  constexpr std::uint64_t chunk = std::uint64_t{1} << 16;
  constexpr std::uint64_t half = std::uint64_t{1} << 31;
  constexpr std::int64_t chunks = std::int64_t{1} << 16;  // 2^32 sums
  std::vector<std::int64_t> picked;
  for (std::int64_t c = 0; c < chunks; ++c)
    if (!sanitized || c % 251 == 0 || c == chunks - 1 || c == chunks / 2 - 1 || c == chunks / 2) picked.push_back(c);
  const auto count = static_cast<std::int64_t>(picked.size());
  on_every_target([&](const std::string& name) {
    std::uint32_t warm = 0;
    reff_advanced_rule(&warm, &warm, 1);  // settles the dispatch before the threads share it
    std::uint64_t mismatches = 0;
    std::uint64_t checked = 0;
    std::uint64_t first_bad = std::numeric_limits<std::uint64_t>::max();
    std::uint32_t largest = 0;
#pragma omp parallel reduction(+ : mismatches, checked) reduction(min : first_bad) reduction(max : largest)
    {
      std::vector<std::uint32_t> sums(chunk);
      std::vector<std::uint32_t> roots(chunk);
#pragma omp for schedule(dynamic, 64)
      for (std::int64_t q = 0; q < count; ++q) {
        const std::uint64_t first = static_cast<std::uint64_t>(picked[static_cast<std::size_t>(q)]) * chunk;
        for (std::uint64_t i = 0; i < chunk; ++i) sums[i] = static_cast<std::uint32_t>(first + i);
        reff_advanced_rule(sums.data(), roots.data(), chunk);
        // The sums of one root form a run: from 3 k^2 up to 3 (k + 1)^2, then
        // from 2^31 every sum gives 0. Each run is compared with its root in
        // one loop without a branch, which vectorises.
        std::uint64_t k = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(first / 3)));
        while (k > 0 && 3 * k * k > first) --k;
        std::uint64_t wrong = 0;
        for (std::uint64_t i = 0; i < chunk;) {
          const std::uint64_t sum = first + i;
          std::uint64_t end = first + chunk;
          std::uint32_t want = 0;
          if (sum < half) {
            while (3 * (k + 1) * (k + 1) <= sum) ++k;
            end = std::min({end, 3 * (k + 1) * (k + 1), half});
            want = static_cast<std::uint32_t>(k);
          }
          std::uint32_t run_wrong = 0;
          for (std::uint64_t j = i; j < end - first; ++j) run_wrong += roots[j] != want ? 1u : 0u;
          if (run_wrong > 0)
            first_bad = std::min(first_bad, first + static_cast<std::uint64_t>(
                                    std::find_if(roots.begin() + static_cast<std::ptrdiff_t>(i), roots.end(),
                                                 [&](std::uint32_t r) { return r != want; }) -
                                    roots.begin()));
          wrong += run_wrong;
          largest = std::max(largest, want);
          i = end - first;
        }
        mismatches += wrong;
        checked += chunk;
      }
    }
    std::printf("%s: %llu sums checked, %llu mismatches, largest root %u\n", name.c_str(),
                static_cast<unsigned long long>(checked), static_cast<unsigned long long>(mismatches), largest);
    EXPECT_EQ(checked, static_cast<std::uint64_t>(count) * chunk);
    EXPECT_EQ(mismatches, 0u) << "the first at sum " << first_bad;
    EXPECT_EQ(largest, 26'754u);
  });
}

struct sweep_case {
  std::vector<std::uint32_t> sides;
  std::vector<std::uint32_t> passes;
  std::vector<int> threads;
  values kind;
  bool every_target;
};

// Compares reff_advanced with reff_sequential on one start table per side.
void check_cases(const std::vector<sweep_case>& cases) {
  for (const auto& c : cases)
    for (const std::uint32_t n : c.sides) {
      const data_table start = random_table(n, 1000 + n, c.kind);
      for (const std::uint32_t passes : c.passes) {
        const data_table expected = swept(start, reff_sequential, passes, 1);
        auto run = [&](const std::string&) {
          for (const int threads : c.threads) {
            SCOPED_TRACE("n " + std::to_string(n) + " passes " + std::to_string(passes) + " threads " +
                         std::to_string(threads));
            EXPECT_EQ(swept(start, reff_advanced, passes, threads).values, expected.values);
          }
        };
        if (c.every_target)
          on_every_target(run);
        else
          run("default");
      }
    }
}

const std::vector<std::uint32_t> all_passes{1, 2, 11, 12, 25};
const std::vector<int>& all_threads = test_support::thread_counts;

TEST(filter_tiled, equals_serial_sweep_on_tiny_tables) {
  check_cases({{{0, 1, 2, 3, 4, 5}, all_passes, all_threads, values::fresh, true},
               {{1, 2, 3, 5}, {1, 2}, all_threads, values::wrapping, true}});
}

// Vectors of 1, 4, 8 and 16 rows (scalar, SSE4, AVX2, AVX-512) and strips of
// eight vectors, 8, 32, 64 and 128 rows: one below, equal and one above
// each, where partial vectors, thin last strips and the blocks of L steps
// meet the table's edges.
TEST(filter_tiled, equals_serial_sweep_around_vector_and_strip_sizes) {
  const std::vector<std::uint32_t> passes = sanitized ? std::vector<std::uint32_t>{1, 12} : all_passes;
  check_cases({{{7, 8, 9, 15, 16, 17, 31, 32, 33}, passes, all_threads, values::fresh, true},
               {{63, 64, 65, 127, 128, 129}, passes, all_threads, values::fresh, !sanitized},
               {{63, 64, 65, 129}, {1, 2}, all_threads, values::wrapping, true}});
}

// Enough strips for every thread count to own several, through the wrap of
// the sums in pass 12.
TEST(filter_tiled, equals_serial_sweep_on_mid_tables) {
  check_cases({{{255, 258, 300}, {11, 12, 25}, all_threads, values::fresh, false},
               {{200}, {12}, {2, 7}, values::fresh, true}});
}

// Large tables, odd and even, at every pass count and thread count; values
// that wrap at once stand in for the dozen passes a fresh table takes.
TEST(filter_tiled, equals_serial_sweep_on_large_tables) {
  if (sanitized) {
    check_cases({{{1000}, {1, 12}, {3, 16}, values::fresh, false},
                 {{1001}, {1}, {2}, values::wrapping, false},
                 {{1500}, {2}, {7}, values::fresh, false}});
    return;
  }
  check_cases({{{999, 1000}, all_passes, all_threads, values::fresh, false},
               {{1500, 1501}, all_passes, {1, 3, 16}, values::fresh, false},
               {{1001}, {1, 2}, all_threads, values::wrapping, false},
               {{1000}, {1, 12}, {2, 7}, values::fresh, true}});
}

// Items of 1 to 8 passes (0 and 9 clamp to 1 and 8): each pass of an item a
// row above the one before, so the first strip shorter and one more strip
// at the bottom; pass counts that leave the last group short, tables of one
// strip and of a few around the strip and vector sizes. The team size
// changes least often (under qemu each change of it costs memory).
TEST(filter_tiled, equals_serial_sweep_at_every_item_pass_count) {
  struct grouped_case {
    std::vector<std::uint32_t> sides;
    std::vector<std::uint32_t> passes;
    std::vector<std::int32_t> item_passes;
    std::vector<int> threads;
    bool every_target;
  };
  // Every target (emulated ones are slow: a few shapes), then every count
  // on the one the sweep dispatches to.
  const std::vector<std::int32_t> every_k{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<grouped_case> cases{{{2, 33}, {2, 9}, {0, 2, 3, 5, 8, 9}, {1, 3, 16}, true},
                                  {{1, 7, 17, 33}, {1, 3, 5, 9}, every_k, all_threads, false},
                                  {{127, 128, 129, 257}, {2, 7, 17}, {1, 2, 3, 4, 5, 8}, all_threads, false}};
  if (!sanitized) cases.push_back({{1001}, {9}, {2, 5}, all_threads, false});
  // Under emulated SVE (the suite's runs at each vector length) the rest
  // runs on the host's and NEON's runs.
  if (std::getenv("WB_TEST_SVE_BITS") != nullptr) cases.resize(1);
  for (const grouped_case& c : cases)
    for (const std::uint32_t n : c.sides) {
      const data_table start = random_table(n, 77 + n, values::fresh);
      std::vector<data_table> expected;
      for (const std::uint32_t passes : c.passes) expected.push_back(swept(start, reff_sequential, passes, 1));
      const auto run = [&](const std::string&) {
        for (const int threads : c.threads) {
          const test_support::thread_count_guard guard(threads);
          for (std::size_t i = 0; i < c.passes.size(); ++i)
            for (const std::int32_t k : c.item_passes) {
              SCOPED_TRACE("n " + std::to_string(n) + " passes " + std::to_string(c.passes[i]) + " item passes " +
                           std::to_string(k) + " threads " + std::to_string(threads));
              data_table t = start;
              reff_advanced_grouped(t, c.passes[i], k);
              EXPECT_EQ(t.values, expected[i].values);
            }
        }
      };
      if (c.every_target)
        on_every_target(run);
      else
        run("default");
    }
}

// Called from inside a parallel region with nesting off, the sweep's own team
// has one thread, fewer than omp_get_max_threads() promised when it planned.
TEST(filter_tiled, equals_serial_sweep_when_its_team_is_smaller_than_planned) {
  const data_table start = random_table(300, 3, values::fresh);
  const data_table expected = swept(start, reff_sequential, 12, 1);
  const test_support::thread_count_guard guard(4);
  const int saved_levels = omp_get_max_active_levels();
  omp_set_max_active_levels(1);
  std::vector<data_table> tables(2, start);
#pragma omp parallel for num_threads(2)
  for (int i = 0; i < 2; ++i) reff_advanced(tables[static_cast<std::size_t>(i)], 12);
  omp_set_max_active_levels(saved_levels);
  for (const auto& t : tables) EXPECT_EQ(t.values, expected.values);
}

// From inside an outer parallel region, nested and concurrent: every call
// on its own table, each equal to the serial sweep's.
TEST(filter_tiled, equals_serial_sweep_when_called_nested_and_concurrently) {
  constexpr int calls = 4;
  std::vector<data_table> starts, expected;
  for (int k = 0; k < calls; ++k) {
    starts.push_back(random_table(130 + 37 * static_cast<std::uint32_t>(k), 20 + k, values::fresh));
    expected.push_back(swept(starts.back(), reff_sequential, 12, 1));
  }
  for (const test_support::nesting& x : test_support::nestings) {
    std::vector<data_table> tables = starts;
    test_support::call_nested(x, calls, [&](int k) { reff_advanced(tables[static_cast<std::size_t>(k)], 12); });
    for (int k = 0; k < calls; ++k)
      EXPECT_EQ(tables[static_cast<std::size_t>(k)].values, expected[static_cast<std::size_t>(k)].values)
          << "call " << k << ", " << test_support::label_of(x);
  }
}

}  // namespace
