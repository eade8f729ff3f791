// Each SIMD target compiled into the build, by name: the fast kernels forced
// onto it equal the serial references, or the test says it is skipped and
// why (a target this CPU cannot run, such as AVX-512 or a fixed-width SVE).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "common/simd_dispatch.h"
#include "filter/filter_reference.h"
#include "filter/filter_tiled.h"
#include "levenshtein/levenshtein_bit_parallel.h"
#include "levenshtein/levenshtein_reference.h"
#include "test_support.h"

namespace common {
// Test names and failures show the target by name.
void PrintTo(const simd_target& target, std::ostream* os) { *os << target.name; }
}  // namespace common

namespace {

using test_support::forced_target;
using test_support::random_set;
using test_support::random_table;
using test_support::run_search;
using test_support::swept;
using test_support::table_values;

bool cpu_runs(const common::simd_target& target) {
  for (const common::simd_target& t : common::simd_targets())
    if (t.bits == target.bits) return true;
  return false;
}

class compiled_target : public ::testing::TestWithParam<common::simd_target> {
 protected:
  void SetUp() override {
    if (!cpu_runs(GetParam()))
      GTEST_SKIP() << GetParam().name << " is compiled into this build, but this CPU cannot run it";
    std::printf("[ target   ] %s\n", GetParam().name.c_str());
  }
};

TEST_P(compiled_target, the_kernels_report_it_when_forced) {
  const forced_target forced(GetParam().bits);
  EXPECT_EQ(std::string(refl_bit_parallel_target()), GetParam().name);
  EXPECT_EQ(std::string(reff_advanced_target()), GetParam().name);
}

// Many short strings make several groups at every group width (up to 192
// lanes: six 2,048-bit vectors), ending full, one over and one short; the
// long ones cross the 64-row blocks.
TEST_P(compiled_target, bit_parallel_search_equals_sequential) {
  const std::vector<string_set> sets{random_set(11, 385, 8, 3), random_set(12, 193, 5, 26),
                                     random_set(13, 36, 200, 256), {"", "A"}, {}};
  for (const string_set& set : sets) {
    const auto expected = run_search(refl_sequential, set);
    const forced_target forced(GetParam().bits);
    for (const int threads : {1, 3}) {
      const test_support::thread_count_guard team(threads);
      EXPECT_EQ(run_search(refl_bit_parallel, set), expected) << set.size() << " strings, " << threads << " threads";
    }
  }
}

// Sides around a strip of eight vectors at 4, 8, 16 and 64 lanes (32, 64,
// 128 and 512 rows) and odd ones, through the wrap of the sums.
TEST_P(compiled_target, tiled_sweep_equals_sequential) {
  for (const std::uint32_t n : {1u, 5u, 31u, 33u, 65u, 129u, 200u})
    for (const table_values kind : {table_values::fresh, table_values::wrapping}) {
      const data_table start = random_table(n, 70 + n, kind);
      const std::uint32_t passes = kind == table_values::fresh ? 12 : 2;
      const data_table expected = swept(start, reff_sequential, passes, 1);
      const forced_target forced(GetParam().bits);
      for (const int threads : {1, 3})
        EXPECT_EQ(swept(start, reff_advanced, passes, threads).values, expected.values)
            << "n " << n << ", " << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(simd, compiled_target, ::testing::ValuesIn(common::compiled_simd_targets()),
                         [](const ::testing::TestParamInfo<common::simd_target>& info) { return info.param.name; });

}  // namespace
