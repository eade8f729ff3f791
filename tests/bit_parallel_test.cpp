// The bit-parallel distance and search against the full-matrix reference, on
// every SIMD target this machine runs and at several thread counts.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/simd_dispatch.h"
#include "levenshtein/levenshtein_bit_parallel.h"
#include "levenshtein/levenshtein_reference.h"
#include "levenshtein/strings.h"
#include "test_support.h"

namespace {

using test_support::forced_target;
using test_support::random_set;
using test_support::random_string;
using test_support::run_search;
using test_support::search_result;
using test_support::target_name;
using test_support::targets_and_default;

std::string all_bytes() {
  std::string s(256, ' ');
  for (int c = 0; c < 256; ++c) s[static_cast<std::size_t>(c)] = static_cast<char>(c);
  return s;
}

TEST(bit_parallel_dispatch, forcing_a_target_changes_the_kernels_target) {
  const std::vector<common::simd_target> targets = common::simd_targets();
  ASSERT_FALSE(targets.empty());
  for (const common::simd_target& t : targets) {
    const forced_target forced(t.bits);
    EXPECT_EQ(std::string(refl_bit_parallel_target()), t.name);
  }
  EXPECT_EQ(std::string(refl_bit_parallel_target()),
            common::simd_target_name(common::kernel_simd_target(common::simd_kernel::search)));
}

// Strings whose lengths sit on and around the 64-bit word boundaries.
std::vector<std::string> boundary_strings() {
  std::mt19937 gen(7);
  std::vector<std::string> out;
  for (const std::size_t length : {63, 64, 65, 127, 128, 129, 300}) {
    out.push_back(random_string(gen, length, 4));
    out.push_back(random_string(gen, length, 256));
  }
  // Shared prefixes and suffixes keep distances well below the lengths.
  out.push_back(out[2].substr(0, 64) + "XY" + out[2].substr(1));
  out.push_back(std::string(129, 'A'));
  out.push_back(std::string(64, 'A') + 'B' + std::string(64, 'A'));
  return out;
}

struct distance_case {
  std::string a;
  std::string b;
};

std::vector<distance_case> distance_table() {
  const std::string bytes = all_bytes();
  std::mt19937 gen(11);
  // The longest strings the 16-bit reference is still exact for, and patterns
  // of many words over texts of many tiles.
  const std::string longest = random_string(gen, 65534, 4);
  const std::string long_a = random_string(gen, 3000, 4);
  std::string long_b = long_a;
  for (std::size_t p = 0; p < long_b.size(); p += 37) long_b[p] = 'Z';
  std::vector<distance_case> cases = {
      {"", ""},
      {"", "ABC"},
      {"ABC", ""},
      {"ABC", "ABC"},
      {"A", "A"},
      {"A", "B"},
      {"A", ""},
      {"", "B"},
      {"SUNDAY", "SATURDAY"},
      {"FLAW", "LAWN"},
      {"LAWN", "FLAW"},
      {"AB", "BA"},
      {bytes, bytes},
      {bytes, std::string(bytes.rbegin(), bytes.rend())},
      {bytes, bytes.substr(1) + bytes.substr(0, 1)},
      {bytes.substr(0, 130), bytes.substr(126)},
      {std::string(1, '\0'), std::string(1, '\xff')},
      {std::string(300, '\0'), std::string(299, '\0')},
      {longest, ""},
      {longest, longest.substr(30000, 200)},
      {longest.substr(1000, 150), longest},
      {long_a, long_b},
      {long_a.substr(0, 1000), long_b.substr(500)},
  };
  const std::vector<std::string> edges = boundary_strings();
  for (const std::string& a : edges)
    for (const std::string& b : edges) cases.push_back({a, b});
  for (const std::string& a : edges) cases.push_back({a, ""});
  return cases;
}

TEST(bit_parallel_distance, table_agrees_with_full_matrix_on_every_target) {
  const std::vector<distance_case> cases = distance_table();
  std::vector<std::uint32_t> expected;
  for (const distance_case& c : cases) expected.push_back(refl_string_distance(c.a, c.b));
  for (const std::int64_t bits : targets_and_default()) {
    const forced_target forced(bits);
    for (std::size_t k = 0; k < cases.size(); ++k)
      ASSERT_EQ(refl_bit_parallel_distance(cases[k].a, cases[k].b), expected[k])
          << target_name(bits) << ": case " << k << ", lengths " << cases[k].a.size() << " and "
          << cases[k].b.size();
  }
}

TEST(bit_parallel_distance, random_pairs_agree_with_full_matrix_on_every_target) {
  struct pair_case {
    std::string a, b;
    std::uint32_t expected;
  };
  std::mt19937 gen(2024);
  std::uniform_int_distribution<std::size_t> length(0, 300);
  std::vector<pair_case> pairs;
  for (const int alphabet : {2, 4, 26, 256})
    for (int k = 0; k < 750; ++k) {
      std::string a = random_string(gen, length(gen), alphabet);
      std::string b = random_string(gen, length(gen), alphabet);
      const std::uint32_t d = refl_string_distance(a, b);
      pairs.push_back({std::move(a), std::move(b), d});
    }
  for (const std::int64_t bits : targets_and_default()) {
    const forced_target forced(bits);
    for (const pair_case& p : pairs)
      ASSERT_EQ(refl_bit_parallel_distance(p.a, p.b), p.expected)
          << target_name(bits) << ": lengths " << p.a.size() << " and " << p.b.size();
  }
}

// Past the 16-bit range, where the full matrix no longer is a reference: facts
// that follow from the definition. A prefix is its length difference away; two
// strings without a common byte are the longer one's length apart.
TEST(bit_parallel_distance, exact_beyond_sixteen_bits_on_every_target) {
  struct fact {
    std::string a, b;
    std::uint32_t expected;
  };
  std::mt19937 gen(5);
  const std::string text = random_string(gen, 70000, 4);
  const std::vector<fact> facts = {
      {std::string(70000, 'A'), "", 70000},
      {"", std::string(70000, 'Z'), 70000},
      {text, text.substr(0, 100), 69900},
      {text.substr(0, 130), text, 69870},
      {std::string(70000, 'A'), std::string(10, 'B'), 70000},
  };
  for (const std::int64_t bits : targets_and_default()) {
    const forced_target forced(bits);
    for (const fact& f : facts)
      EXPECT_EQ(refl_bit_parallel_distance(f.a, f.b), f.expected)
          << target_name(bits) << ": lengths " << f.a.size() << " and " << f.b.size();
  }
}

struct search_case {
  std::string name;
  string_set set;
};

// The search on every target and thread count against refl_sequential. The
// team size changes least often: a new size costs the runtime far more than a
// small search.
void expect_equals_sequential(const std::vector<search_case>& cases) {
  std::vector<search_result> expected;
  for (const search_case& c : cases) expected.push_back(run_search(refl_sequential, c.set));
  for (const int threads : test_support::thread_counts) {
    const test_support::thread_count_guard team(threads);
    for (const std::int64_t bits : targets_and_default()) {
      const forced_target forced(bits);
      for (std::size_t k = 0; k < cases.size(); ++k)
        EXPECT_EQ(run_search(refl_bit_parallel, cases[k].set), expected[k])
            << cases[k].name << ", " << target_name(bits) << ", " << threads << " threads";
    }
  }
}

TEST(bit_parallel_search, equals_sequential_on_the_default_set) {
  std::srand(0);
  string_set set;
  generate_strings(set, 200);
  expect_equals_sequential({{"default set", set}});
}

TEST(bit_parallel_search, equals_sequential_on_edge_and_random_sets) {
  std::vector<search_case> cases = {
      {"empty", {}},
      {"one string", {"ABC"}},
      {"one empty string", {""}},
      {"two empty strings", {"", ""}},
      {"equal strings", string_set(40, "SAME")},
      {"all empty", string_set(20, "")},
      {"ties", {"AB", "AB", "BA", "A"}},
      {"three", {"A", "BB", "CCC"}},
      // Two letters and short lengths: few distinct distances, many ties.
      {"many ties", random_set(3, 90, 6, 2)},
      {"all distances equal", string_set(30, "X")},
      {"mixed lengths", random_set(4, 70, 300, 26)},
      {"mixed lengths, all bytes", random_set(5, 45, 200, 256)},
      {"short random lengths", random_set(6, 61, 24, 26)},
  };
  // Ties across many groups and threads: a few distinct strings repeated.
  string_set repeated;
  for (int k = 0; k < 150; ++k) repeated.push_back(k % 3 == 0 ? "ABCDE" : k % 3 == 1 ? "VWXYZ" : "ABXYZ");
  cases.push_back({"repeated strings", repeated});
  std::srand(1);
  string_set basic;
  generate_strings_basic(basic, 120);
  cases.push_back({"generate_strings_basic", basic});
  expect_equals_sequential(cases);
}

// Every set size up to a few vector groups on every target, so that groups end
// full, one short, one over, and with a single pattern.
TEST(bit_parallel_search, equals_sequential_at_every_small_size) {
  std::vector<search_case> cases;
  for (std::uint32_t n = 2; n <= 50; ++n)
    cases.push_back({std::to_string(n) + " strings", random_set(100 + n, n, 70, 3)});
  expect_equals_sequential(cases);
}

// From inside an outer parallel region, nested and concurrent: every call
// on its own set, each equal to refl_sequential's.
TEST(bit_parallel_search, equals_sequential_when_called_nested_and_concurrently) {
  constexpr int calls = 4;
  std::vector<string_set> sets;
  std::vector<search_result> expected;
  for (int k = 0; k < calls; ++k) {
    sets.push_back(random_set(300 + static_cast<std::uint32_t>(k), 60 + 17 * static_cast<std::size_t>(k), 150, 4));
    expected.push_back(run_search(refl_sequential, sets.back()));
  }
  for (const test_support::nesting& x : test_support::nestings) {
    std::vector<search_result> got(calls);
    test_support::call_nested(x, calls, [&](int k) {
      got[static_cast<std::size_t>(k)] = run_search(refl_bit_parallel, sets[static_cast<std::size_t>(k)]);
    });
    for (int k = 0; k < calls; ++k)
      EXPECT_EQ(got[static_cast<std::size_t>(k)], expected[static_cast<std::size_t>(k)])
          << "call " << k << ", " << test_support::label_of(x);
  }
}

// The largest set whose pair indices fit in 32 bits: 65,536 equal strings but
// the last two, which are the most distant pair, at index 2^32 - 65,537. The
// total and the index follow from three distances: every pair of equal strings
// is 0 apart, each of the 65,534 equal strings is d(a, b) from the one and
// d(a, c) from the other.
TEST(bit_parallel_search, largest_set_finds_the_pair_near_index_two_to_the_32) {
  // 2^31 pairs: seconds of one core's work, many times that under ASan.
  if (test_support::sanitized) GTEST_SKIP() << "2^31 pairs take minutes under the sanitizers";
  const std::string a = "XX", b = "XXBB", c = "BBXX";
  const std::uint32_t ab = refl_string_distance(a, b), ac = refl_string_distance(a, c), bc = refl_string_distance(b, c);
  ASSERT_GT(bc, std::max(ab, ac));
  constexpr std::uint32_t n = 65'536;
  string_set set(n, a);
  set[n - 2] = b;
  set[n - 1] = c;
  const search_result expected{std::int64_t{n - 2} * (ab + ac) + bc, (n - 2) * n + (n - 1)};
  ASSERT_EQ(expected.index, 4'294'901'759u);
  // Once, on the default team.
  EXPECT_EQ(run_search(refl_bit_parallel, set), expected) << omp_get_max_threads() << " threads";
}

}  // namespace
