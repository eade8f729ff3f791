// The edit distance, the pair searches and the string generators.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "levenshtein/levenshtein_reference.h"
#include "levenshtein/strings.h"
#include "test_support.h"

namespace {

// Independent oracle: the textbook two-row recurrence in plain ints.
std::uint32_t oracle_distance(const std::string& a, const std::string& b) {
  // Rows run along a and the outer loop runs along b, so prev holds the distances from every
  // prefix of a to the first j - 1 letters of b. It starts as the border row 0, 1, 2, ..., the
  // cost of deleting i letters to reach an empty string.
  std::vector<int> prev(a.size() + 1), cur(a.size() + 1);
  for (std::size_t i = 0; i <= a.size(); ++i) prev[i] = static_cast<int>(i);
  for (std::size_t j = 1; j <= b.size(); ++j) {
    cur[0] = static_cast<int>(j);
    for (std::size_t i = 1; i <= a.size(); ++i)
      cur[i] = std::min({prev[i] + 1, cur[i - 1] + 1, prev[i - 1] + (a[i - 1] != b[j - 1])});
    // The swap leaves the finished row in prev, which is why the result is read from there. With
    // an empty b the loop never runs, and prev is still the border row, giving a.size().
    std::swap(prev, cur);
  }
  return static_cast<std::uint32_t>(prev[a.size()]);
}

using test_support::random_set;
using test_support::run_search;
using test_support::search_fn;
using test_support::search_result;

// Independent oracle of the search: every pair, then the explicit tie rule.
search_result oracle_search(const string_set& set) {
  const auto n = static_cast<std::uint32_t>(set.size());
  search_result r{0, 0};
  std::uint32_t best = 0;
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = i + 1; j < n; ++j) {
      const std::uint32_t d = oracle_distance(set[i], set[j]);
      r.total += d;
      // A pair is encoded as i * n + j with i < j. For {"A", "BB", "CCC"} the distances are 2, 3
      // and 3, so the total is 8. Pairs (0, 2) and (1, 2) tie at 3 with indices 2 and 5, and 2 is
      // kept.
      const std::uint32_t p = i * n + j;
      // The test d > 0 keeps the index at 0 when all strings are equal. Pairs are visited in
      // rising index order, so the first maximum already has the smallest index; the tie clause
      // states the rule without relying on that order.
      if (d > best || (d == best && d > 0 && p < r.index)) best = d, r.index = p;
    }
  return r;
}

struct named_search {
  const char* name;
  search_fn fn;
};
// The pair_search tests that loop over this table run all its entries against the same expected
// result, so a search added here is covered by them.
const named_search all_searches[] = {{"refl_sequential", refl_sequential},
                                     {"refl_naive", refl_naive},
                                     {"refl_basic", refl_basic},
                                     {"refl_advanced", refl_advanced},
                                     {"refl_scheduled", refl_scheduled},
                                     {"refl_taskloop", refl_taskloop},
                                     {"distances", distances}};

using test_support::thread_count_guard;

// Only the smaller of a and b is cut to 16 bits; c is compared whole. In the row 0x1FFFF, 0x2FFFF,
// 0x10000 the first two give 0xFFFF, which is below c; cutting c as well would give 0.
TEST(refl_trimin, table_of_cases) {
  struct row {
    std::uint32_t a, b, c, expected;
  };
  const row cases[] = {
      {5, 7, 6, 5},       {9, 8, 3, 3},         {7, 7, 7, 7},
      {65537, 65540, 5, 1},   // the smaller of a and b keeps its low 16 bits
      {65536, 70000, 9, 0},   {0x1FFFF, 0x2FFFF, 0x10000, 0xFFFF},
      {3, 2, 0xFFFFFFFF, 2},  {0, 0, 0, 0},
      {65536, 3, 9, 3},       // the smaller is taken before the reduction, not after
      {3, 65536, 9, 3},
  };
  for (const row& r : cases)
    EXPECT_EQ(refl_trimin(r.a, r.b, r.c), r.expected) << r.a << ", " << r.b << ", " << r.c;
}

TEST(refl_string_distance, table_of_cases) {
  struct row {
    const char* a;
    const char* b;
    std::uint32_t expected;
  };
  const row cases[] = {
      {"", "", 0},           {"ABC", "", 3},          {"", "AB", 2},
      {"SUNDAY", "SATURDAY", 3}, {"FLAW", "LAWN", 2},   {"AB", "BA", 2},
      {"abc", "ABC", 3},     // bytes compare as they are: case matters
      {"KITTEN", "SITTING", 3}, {"A", "A", 0},          {"A", "B", 1},
      {"ABCDEF", "ABCDEF", 0}, {"AAAA", "A", 3},
  };
  for (const row& r : cases) {
    EXPECT_EQ(refl_string_distance(r.a, r.b), r.expected) << r.a << " / " << r.b;
    // Edit distance is symmetric, so swapping the arguments must not change the result even though
    // the two strings can play different roles in the computation.
    EXPECT_EQ(refl_string_distance(r.b, r.a), r.expected) << r.b << " / " << r.a << " (swapped)";
  }
}

TEST(refl_string_distance, agrees_with_oracle_on_random_pairs) {
  // The fixed seed makes a failing pair come up again on the next run.
  std::mt19937 gen(2024);
  // Both ends are inclusive, so empty strings can be drawn. At 200 letters at most, distances stay
  // far below 65,536, and the oracle's ints and 16-bit cells must agree exactly.
  std::uniform_int_distribution<std::size_t> length(0, 200);
  std::uniform_int_distribution<int> byte(0, 255);
  // Small alphabets give many matching letters and so many competing paths. With 256, letters
  // cover all byte values, including zero and those that are negative in a signed char.
  for (int alphabet : {2, 4, 26, 256}) {
    std::uniform_int_distribution<int> symbol(0, alphabet - 1);
    for (int k = 0; k < 150; ++k) {
      std::string a(length(gen), ' '), b(length(gen), ' ');
      for (char& c : a) c = static_cast<char>(alphabet == 256 ? byte(gen) : 'A' + symbol(gen));
      for (char& c : b) c = static_cast<char>(alphabet == 256 ? byte(gen) : 'A' + symbol(gen));
      ASSERT_EQ(refl_string_distance(a, b), oracle_distance(a, b)) << "alphabet " << alphabet;
    }
  }
}

TEST(refl_string_distance, long_strings_keep_sixteen_bit_cells) {
  // 65,535 cells' worth still fits; one more letter wraps the border cell to 0.
  EXPECT_EQ(refl_string_distance(std::string(65535, 'A'), ""), 65535u);
  EXPECT_EQ(refl_string_distance(std::string(65536, 'A'), ""), 0u);
  EXPECT_EQ(refl_string_distance("", std::string(65537, 'A')), 1u);
  // A long and a short string: exact below 65,535, wrapped modulo 65,536 above.
  EXPECT_EQ(refl_string_distance(std::string(65534, 'A'), "B"), 65534u);
  // The longest string whose distances still fit: 65,535 substitutions and deletions.
  EXPECT_EQ(refl_string_distance(std::string(65535, 'A'), "B"), 65535u);
  EXPECT_EQ(refl_string_distance("B", std::string(65535, 'A')), 65535u);
  // One letter matches, so the true distance is 69,999, which wraps to 69,999 - 65,536 = 4,463.
  EXPECT_EQ(refl_string_distance(std::string(70000, 'A'), "A"), (70000u - 1) & 0xFFFFu);
}

TEST(pair_search, small_sets) {
  struct row {
    string_set set;
    search_result expected;
  };
  const row cases[] = {
      {{"AB", "AB", "BA", "A"}, {7, 2}},  // (0, 2) and (1, 2) tie at 2: index 2 wins over 6
      {{"A", "BB", "CCC"}, {8, 2}},
      {{}, {0, 0}},
      {{"ABC"}, {0, 0}},
      {{"SAME", "SAME", "SAME"}, {0, 0}},
      {{"", ""}, {0, 0}},
      {{"", "ABCDE", "ABCDE", ""}, {20, 1}},
  };
  for (const row& r : cases) {
    // The oracle is held to the hand-worked results first, because later tests take their expected
    // values from it.
    ASSERT_EQ(oracle_search(r.set), r.expected);
    for (int threads : test_support::thread_counts) {
      thread_count_guard guard(threads);
      for (const named_search& s : all_searches)
        EXPECT_EQ(run_search(s.fn, r.set), r.expected) << s.name << " at " << threads << " threads";
    }
  }
}

TEST(pair_search, all_variants_agree_at_every_thread_count) {
  std::vector<string_set> sets;
  sets.push_back(random_set(1, 5, 8, 2));     // fewer strings than most thread counts
  sets.push_back(random_set(2, 97, 12, 2));   // many ties among equal distances
  sets.push_back(random_set(3, 160, 30, 26));
  sets.push_back(random_set(4, 61, 40, 3));
  string_set basic;
  // generate_strings_basic draws from rand(), so seeding here fixes the set.
  std::srand(11);
  generate_strings_basic(basic, 150);
  sets.push_back(basic);
  for (const string_set& set : sets) {
    const search_result expected = oracle_search(set);
    // The serial search is checked against the oracle before the variants. Tests further down use
    // it alone as their reference.
    ASSERT_EQ(run_search(refl_sequential, set), expected) << set.size() << " strings";
    for (int threads : test_support::thread_counts) {
      thread_count_guard guard(threads);
      for (const named_search& s : all_searches)
        EXPECT_EQ(run_search(s.fn, set), expected)
            << s.name << " at " << threads << " threads on " << set.size() << " strings";
    }
  }
}

TEST(pair_search, benchmark_workload_agrees_with_serial) {
  // The program's own shape: ten long strings first, then short ones.
  string_set set;
  std::srand(0);
  // Forty strings are ten of 150 letters and thirty of 50. A long pair has 22,500 cells against
  // 2,500 for a short one, so the work per pair is very uneven across the threads.
  generate_strings(set, 40);
  const search_result expected = oracle_search(set);
  for (int threads : {1, 3, 16}) {
    thread_count_guard guard(threads);
    for (const named_search& s : all_searches)
      EXPECT_EQ(run_search(s.fn, set), expected) << s.name << " at " << threads << " threads";
  }
}

// Sets of 0, 1, 2, 3, 17 and 41 strings: sizes that no chunk or grainsize
// divides, with equal strings and tied distances.
std::vector<string_set> odd_sized_sets() {
  std::vector<string_set> sets{{}, {"ABC"}, {"AB", "AB"}, {"AB", "BA", "AB"}};
  sets.push_back(random_set(5, 17, 6, 2));
  string_set many = random_set(6, 38, 20, 3);
  // The copies land at 38, 39 and 40. Strings 3, 38 and 40 are then equal, as are 30 and 39, so
  // their pairs have distance 0, and any other string is equally far from all copies of one, which
  // produces ties.
  many.push_back(many[3]);
  many.push_back(many[30]);
  many.push_back(many[3]);
  sets.push_back(many);
  return sets;
}

TEST(pair_search, every_runtime_schedule_agrees_with_serial) {
  const std::vector<string_set> sets = odd_sized_sets();
  for (const string_set& set : sets) {
    const search_result expected = run_search(refl_sequential, set);
    for (const loop_schedule& schedule : refl_schedules()) {
      // The schedule is set outside the thread loop and stays in force for all thread counts; it
      // is a run-time setting, not an argument of refl_scheduled.
      test_support::schedule_guard guard(schedule.kind, schedule.chunk);
      for (int threads : test_support::thread_counts) {
        thread_count_guard threads_guard(threads);
        EXPECT_EQ(run_search(refl_scheduled, set), expected)
            << schedule.name << " at " << threads << " threads on " << set.size() << " strings";
      }
    }
  }
}

TEST(pair_search, taskloop_agrees_with_serial_at_every_grainsize) {
  // 0 counts as 1; 64 exceeds every set, one task for all rows.
  const std::int32_t grainsizes[] = {0, 1, 2, 4, 16, 64, refl_taskloop_grainsize};
  const std::vector<string_set> sets = odd_sized_sets();
  for (const string_set& set : sets) {
    const search_result expected = run_search(refl_sequential, set);
    for (int threads : test_support::thread_counts) {
      thread_count_guard guard(threads);
      for (const std::int32_t g : grainsizes) {
        // A start value other than 0 shows that the search writes the index itself, even for sets
        // of 0 or 1 strings, where the expected index is 0.
        std::uint32_t index = 12345;
        const std::int64_t total = refl_taskloop(set, index, g);
        EXPECT_EQ((search_result{total, index}), expected)
            << "grainsize " << g << " at " << threads << " threads on " << set.size() << " strings";
      }
    }
  }
}

TEST(schedule_guard, restores_the_runtime_schedule) {
  omp_sched_t before_kind;
  int before_chunk = 0;
  omp_get_schedule(&before_kind, &before_chunk);
  for (const loop_schedule& schedule : refl_schedules()) {
    {
      test_support::schedule_guard guard(schedule.kind, schedule.chunk);
      omp_sched_t kind;
      int chunk = 0;
      omp_get_schedule(&kind, &chunk);
      EXPECT_EQ(kind, schedule.kind) << schedule.name;
      // OpenMP replaces a chunk below 1 with a default and gives the chunk no meaning under auto,
      // so the value read back is comparable only in the remaining cases.
      if (schedule.chunk > 0 && schedule.kind != omp_sched_auto) {
        EXPECT_EQ(chunk, schedule.chunk) << schedule.name;
      }
    }
    // Read after the inner block has ended and the guard is destroyed. Checking inside the loop
    // names the schedule that was left behind.
    omp_sched_t kind;
    int chunk = 0;
    omp_get_schedule(&kind, &chunk);
    EXPECT_EQ(kind, before_kind) << "after " << schedule.name;
    EXPECT_EQ(chunk, before_chunk) << "after " << schedule.name;
  }
}

// The C library generator's sequence from one seed, independent of the code under test.
std::vector<int> rand_sequence(unsigned seed, std::size_t count) {
  // This moves the global generator on by count draws, so callers must seed again before running
  // the code under test.
  std::srand(seed);
  std::vector<int> v(count);
  for (int& x : v) x = std::rand();
  return v;
}

TEST(generate_strings, follows_the_rand_sequence) {
  const unsigned seed = 77;
  // Ten strings of 150 letters and two of 50 take 1,600 draws; the extra value is what the next
  // rand() call must return.
  const std::vector<int> seq = rand_sequence(seed, 1601);
  string_set set;
  std::srand(seed);
  generate_strings(set, 12);
  // This must come before any other rand() call: a generator that drew one time too many or too
  // few would return a neighbouring value of the sequence.
  EXPECT_EQ(std::rand(), seq[1600]) << "exactly 1,600 rand() calls for 12 strings";
  ASSERT_EQ(set.size(), 12u);
  std::size_t k = 0;
  for (std::size_t i = 0; i < set.size(); ++i) {
    ASSERT_EQ(set[i].size(), i < 10 ? 150u : 50u);
    for (char c : set[i]) ASSERT_EQ(c, static_cast<char>('A' + seq[k++] % 26));
  }
}

TEST(generate_strings, count_zero_changes_nothing_and_draws_nothing) {
  const std::vector<int> seq = rand_sequence(5, 1);
  string_set set{"KEEP"};
  std::srand(5);
  generate_strings(set, 0);
  generate_strings_basic(set, 0);
  EXPECT_EQ(set, string_set{"KEEP"});
  // The first value of the seed is still to come, so neither generator drew anything.
  EXPECT_EQ(std::rand(), seq[0]);
}

TEST(generate_strings, appends_and_each_call_starts_long) {
  string_set set{"X", "Y"};
  std::srand(9);
  generate_strings(set, 11);
  generate_strings(set, 3);
  ASSERT_EQ(set.size(), 2u + 11 + 3);
  EXPECT_EQ(set[0], "X");
  EXPECT_EQ(set[1], "Y");
  // Long strings are counted from the start of the call, not of the set: the first call fills 2 to
  // 12, with 2 to 11 long, and the second starts long again at 13.
  EXPECT_EQ(set[11].size(), 150u);
  EXPECT_EQ(set[12].size(), 50u);
  for (std::size_t i = 13; i < 16; ++i) EXPECT_EQ(set[i].size(), 150u) << i;

  string_set again;
  std::srand(9);
  generate_strings(again, 11);
  EXPECT_EQ(string_set(set.begin() + 2, set.begin() + 13), again) << "same seed, same set";
}

TEST(generate_strings_basic, one_draw_for_length_then_one_per_letter) {
  const unsigned seed = 3;
  // A string takes one draw for its length and at most 24 for its letters, so 400 strings use at
  // most 10,000 values and k stays in range.
  const std::vector<int> seq = rand_sequence(seed, 20000);
  string_set set{"FIRST"};
  std::srand(seed);
  generate_strings_basic(set, 400);
  ASSERT_EQ(set.size(), 401u);
  std::size_t k = 0;
  bool saw_empty = false;
  for (std::size_t i = 1; i < set.size(); ++i) {
    const auto length = static_cast<std::size_t>(seq[k++] % 25);
    ASSERT_EQ(set[i].size(), length) << "string " << i;
    saw_empty |= length == 0;
    for (char c : set[i]) {
      ASSERT_GE(c, 'A');
      ASSERT_LE(c, 'Z');
      ASSERT_EQ(c, static_cast<char>('A' + seq[k++] % 26));
    }
  }
  EXPECT_TRUE(saw_empty) << "400 draws of 0 ... 24 include an empty string";
  // After the loop k is the number of draws accounted for, so a match here means that the
  // generator made no others.
  EXPECT_EQ(std::rand(), seq[k]);
}

}  // namespace
