// Each SIMD target compiled into the build, by name: the fast kernels forced
// onto it equal the serial references, or the test says it is skipped and
// why (a target this CPU cannot run, such as AVX-512 or a fixed-width SVE).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// ---- Which target each kernel takes without a target forced.

// Sets an environment variable for one scope (unset: nullopt), restoring it.
class environment_guard {
 public:
  environment_guard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  ~environment_guard() { set(saved_); }
  environment_guard(const environment_guard&) = delete;
  environment_guard& operator=(const environment_guard&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      setenv(name_, value->c_str(), 1);
    else
      unsetenv(name_);
    // The kernels keep their choice until told to choose again.
    common::force_simd_target(0);
  }
  const char* name_;
  std::optional<std::string> saved_;
};

std::string sweep_target() { return reff_advanced_target(); }
std::string search_target() { return refl_bit_parallel_target(); }

// The rule's table: (kernel, SVE bits) -> whether the SVE form is kept.
TEST(kernel_dispatch, keeps_sve_forms_only_where_estimated_faster_than_neon) {
  using common::simd_kernel;
  struct rule_case {
    simd_kernel kernel;
    std::int32_t bits;
    bool sve;
  };
  const rule_case cases[] = {
      {simd_kernel::sweep, 128, false},  {simd_kernel::search, 128, false}, {simd_kernel::sweep, 256, false},
      {simd_kernel::search, 256, false}, {simd_kernel::sweep, 384, false},  {simd_kernel::search, 384, true},
      {simd_kernel::sweep, 512, false},  {simd_kernel::search, 512, true},  {simd_kernel::sweep, 1024, true},
      {simd_kernel::search, 1024, true}, {simd_kernel::sweep, 2048, true},  {simd_kernel::search, 2048, true},
  };
  for (const rule_case& c : cases)
    EXPECT_EQ(common::sve_form_chosen(c.kernel, c.bits), c.sve)
        << (c.kernel == simd_kernel::sweep ? "sweep" : "search") << " at " << c.bits << " bits";
}

// On this CPU, as the suite runs it: under qemu at an SVE length
// (WB_TEST_SVE_BITS), the targets the rule gives there; elsewhere the best.
TEST(kernel_dispatch, each_kernel_takes_the_rules_target_on_this_cpu) {
  const environment_guard unset(common::simd_target_variable, std::nullopt);
  const auto targets = common::simd_targets();
  ASSERT_FALSE(targets.empty());
  struct expected_targets {
    std::int32_t bits;
    const char* sweep;
    const char* search;
  };
  // qemu's CPU has SVE2 at every length; SVE2_128 and SVE_256 are its best
  // at 128 and 256 bits.
  const expected_targets table[] = {{128, "NEON", "NEON"},
                                    {256, "NEON", "NEON"},
                                    {384, "NEON", "SVE2"},
                                    {512, "NEON", "SVE2"},
                                    {2048, "SVE2", "SVE2"}};
  const char* bits = std::getenv("WB_TEST_SVE_BITS");
  if (bits == nullptr) {
    if (targets.front().name.rfind("SVE", 0) == 0)
      GTEST_SKIP() << "an SVE CPU of a length not given: set WB_TEST_SVE_BITS to its vector bits";
    EXPECT_EQ(sweep_target(), targets.front().name);
    EXPECT_EQ(search_target(), targets.front().name);
    return;
  }
  for (const expected_targets& e : table) {
    if (std::atoi(bits) != e.bits) continue;
    EXPECT_EQ(sweep_target(), e.sweep) << bits << " bits";
    EXPECT_EQ(search_target(), e.search) << bits << " bits";
    return;
  }
  FAIL() << "no expected targets for " << bits << " bits";
}

// WB_SIMD_TARGET names any target the CPU runs, for both kernels, whatever
// the rule says; what the kernels compute stays the same.
TEST(kernel_dispatch, the_variable_picks_any_supported_target_for_both_kernels) {
  const data_table start = random_table(75, 3, table_values::fresh);
  const data_table expected_table = swept(start, reff_sequential, 3, 1);
  const string_set set = random_set(5, 40, 30, 4);
  const auto expected_search = run_search(refl_sequential, set);
  for (const common::simd_target& t : common::simd_targets()) {
    const environment_guard chosen(common::simd_target_variable, t.name);
    EXPECT_EQ(sweep_target(), t.name);
    EXPECT_EQ(search_target(), t.name);
    EXPECT_EQ(common::requested_simd_target(), t.name);
    EXPECT_EQ(swept(start, reff_advanced, 3, 2).values, expected_table.values) << t.name;
    EXPECT_EQ(run_search(refl_bit_parallel, set), expected_search) << t.name;
  }
}

// A name the CPU cannot run now (unknown, empty, compiled but unsupported,
// or not the target forced) leaves each kernel where it would be.
TEST(kernel_dispatch, names_the_cpu_cannot_run_change_nothing) {
  std::string sweep_default;
  std::string search_default;
  {
    const environment_guard unset(common::simd_target_variable, std::nullopt);
    sweep_default = sweep_target();
    search_default = search_target();
    EXPECT_EQ(common::requested_simd_target(), "");
  }
  std::vector<std::string> names{"", "NOPE", "neon"};
  for (const common::simd_target& t : common::compiled_simd_targets())
    if (!cpu_runs(t)) names.push_back(t.name);
  for (const std::string& name : names) {
    const environment_guard chosen(common::simd_target_variable, name);
    EXPECT_EQ(sweep_target(), sweep_default) << "'" << name << "'";
    EXPECT_EQ(search_target(), search_default) << "'" << name << "'";
  }
  // A test's forced target outranks the variable.
  const auto targets = common::simd_targets();
  const environment_guard chosen(common::simd_target_variable, targets.front().name);
  const forced_target forced(targets.back().bits);
  EXPECT_EQ(sweep_target(), targets.back().name);
  EXPECT_EQ(search_target(), targets.back().name);
}

// A name that is not taken says so, once, with what runs instead and what
// the CPU could take; a name that is taken, or none, says nothing.
TEST(kernel_dispatch, warns_about_a_name_it_does_not_take) {
  const auto targets = common::simd_targets();
  ASSERT_FALSE(targets.empty());
  std::string sweep_default;
  std::string search_default;
  {
    const environment_guard unset(common::simd_target_variable, std::nullopt);
    EXPECT_EQ(common::simd_target_warning(), "");
    sweep_default = sweep_target();
    search_default = search_target();
  }
  std::string takes;
  for (const common::simd_target& t : targets) takes += (takes.empty() ? "" : ", ") + t.name;
  const std::string running =
      sweep_default == search_default ? sweep_default : sweep_default + " (sweep), " + search_default + " (search)";
  std::string lower = targets.front().name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct warning_case {
    std::string name;
    std::string why;  // "" for no warning
  };
  std::vector<warning_case> cases{{"", ""}, {"BOGUS", "no such target"}, {"AVX2 ", "no such target"}};
  if (lower != targets.front().name) cases.push_back({lower, "no such target"});
  for (const common::simd_target& t : targets) cases.push_back({t.name, ""});
  for (const common::simd_target& t : common::compiled_simd_targets())
    if (!cpu_runs(t)) cases.push_back({t.name, "not supported by this CPU"});
  // The other architecture's names are no targets of this build.
  for (const char* foreign : {"AVX2", "SVE2", "NEON"}) {
    bool compiled = false;
    for (const common::simd_target& t : common::compiled_simd_targets()) compiled = compiled || t.name == foreign;
    if (!compiled) cases.push_back({foreign, "no such target"});
  }
  for (const warning_case& c : cases) {
    const environment_guard chosen(common::simd_target_variable, c.name);
    const std::string expected =
        c.why.empty() ? ""
                      : "WB_SIMD_TARGET=" + c.name + ": " + c.why + "; running " + running + "; this CPU takes " + takes;
    EXPECT_EQ(common::simd_target_warning(), expected) << "'" << c.name << "'";
  }
}

INSTANTIATE_TEST_SUITE_P(simd, compiled_target, ::testing::ValuesIn(common::compiled_simd_targets()),
                         [](const ::testing::TestParamInfo<common::simd_target>& info) { return info.param.name; });

}  // namespace
