// The search's split over ranks: the column ranges tile the triangle with
// equal cost in the kernel's model, the column-range search over any split
// equals the serial search at every thread count, and sets past 65,536
// strings get exact 64-bit pair indices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "distributed/levenshtein_shares.h"
#include "levenshtein/levenshtein_bit_parallel.h"
#include "levenshtein/levenshtein_reference.h"
#include "levenshtein/strings.h"
#include "test_support.h"

namespace {

using distributed::rank_columns;
using distributed::column_range;

TEST(levenshtein_shares, column_costs_follow_the_kernels_model) {
  // Column q of the search's order (word count descending, then length)
  // costs its words (at least one) times the length + 8 of every earlier string.
  struct case_ {
    const char* name;
    string_set set;
    std::vector<std::uint64_t> expected;
  };
  const std::vector<case_> cases{
      {"empty", {}, {0}},
      {"one string", {"ABC"}, {0, 0}},
      // Sorted to AB, ABC: the second column is ABC against AB.
      {"two short", {"ABC", "AB"}, {0, 0, 10}},
      {"empty strings", {"", "", ""}, {0, 0, 8, 24}},
      // Sorted to 130, 70, 10 letters: 2 * (130 + 8), then 1 * (130 + 8 + 70 + 8).
      {"three word counts", {std::string(10, 'B'), std::string(130, 'A'), std::string(70, 'C')}, {0, 0, 276, 492}},
  };
  for (const case_& c : cases) EXPECT_EQ(refl_bit_parallel_column_costs(c.set), c.expected) << c.name;
}

// A set's columns as the search prices them, and columns of a synthetic model.
struct cost_table {
  std::string name;
  std::vector<std::uint64_t> before;
};

std::vector<cost_table> cost_tables() {
  std::vector<cost_table> tables;
  for (const std::uint32_t n : {0u, 1u, 2u, 3u, 5u, 64u, 101u, 2000u}) {
    std::srand(n + 3);
    string_set set;
    generate_strings(set, n);
    tables.push_back({"generated " + std::to_string(n), refl_bit_parallel_column_costs(set)});
  }
  tables.push_back({"random lengths", refl_bit_parallel_column_costs(test_support::random_set(9, 300, 400, 26))});
  // A million columns, one far dearer than the rest, and costs past 2^32.
  std::vector<std::uint64_t> before{0};
  for (std::uint64_t r = 0; r < 1'000'000; ++r) before.push_back(before.back() + (r == 17 ? 1'000'000'000 : 5'000 + r % 7));
  tables.push_back({"synthetic", before});
  return tables;
}

TEST(levenshtein_shares, ranks_tile_the_columns_with_equal_cost_give_or_take_one_column) {
  const std::vector<int> rank_counts{1, 2, 3, 4, 5, 7, 15, 16, 100, 1000};
  for (const cost_table& t : cost_tables()) {
    const auto n = static_cast<std::uint32_t>(t.before.size() - 1);
    const std::uint64_t total = t.before.back();
    std::uint64_t dearest = 0;
    for (std::uint32_t r = 0; r < n; ++r) dearest = std::max(dearest, t.before[r + 1] - t.before[r]);
    for (const int ranks : rank_counts) {
      SCOPED_TRACE(::testing::Message() << t.name << ", ranks " << ranks);
      std::uint32_t next = 0;
      for (int k = 0; k < ranks; ++k) {
        const column_range columns = rank_columns(t.before, k, ranks);
        // Each column exactly once: every range starts where the last ended.
        ASSERT_EQ(columns.begin, next) << "rank " << k;
        ASSERT_LE(columns.begin, columns.end) << "rank " << k;
        next = columns.end;
        // Ideal share from exact 128-bit products, independent of the split's arithmetic.
        const auto ideal = [&](int j) {
          return static_cast<std::uint64_t>(static_cast<unsigned __int128>(total) * static_cast<unsigned>(j) /
                                            static_cast<unsigned>(ranks));
        };
        const std::uint64_t cost = t.before[columns.end] - t.before[columns.begin];
        const std::uint64_t share = ideal(k + 1) - ideal(k);
        EXPECT_LE(cost, share + dearest) << "rank " << k;
        EXPECT_GE(cost + dearest, share) << "rank " << k;
      }
      EXPECT_EQ(next, n);
    }
  }
}

TEST(levenshtein_shares, more_ranks_than_columns_leave_the_rest_empty) {
  struct case_ {
    std::uint32_t n;
    int ranks;
  };
  for (const case_ c : {case_{0, 1}, case_{0, 3}, case_{1, 4}, case_{2, 2}, case_{2, 7}, case_{3, 16}}) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << ", ranks " << c.ranks);
    std::srand(1);
    string_set set;
    generate_strings(set, c.n);
    const std::vector<std::uint64_t> before = refl_bit_parallel_column_costs(set);
    std::vector<int> owners(c.n, 0);
    int busy = 0;
    for (int k = 0; k < c.ranks; ++k) {
      const column_range columns = rank_columns(before, k, c.ranks);
      ASSERT_LE(columns.begin, columns.end);
      ASSERT_LE(columns.end, c.n);
      for (std::uint32_t q = columns.begin; q < columns.end; ++q) ++owners[q];
      busy += columns.begin < columns.end;
    }
    EXPECT_EQ(std::count(owners.begin(), owners.end(), 1), static_cast<std::ptrdiff_t>(c.n));
    EXPECT_LE(busy, static_cast<int>(c.n));
  }
}

// The program's set: ten 150-letter strings first, which every later column
// meets as texts at 158 units a pair against 58. An equal count of pairs
// would give rank 0 a fifth of them; by cost it gets more than a column
// fewer, and the dearest share is within a column's cost of the cheapest.
TEST(levenshtein_shares, the_long_strings_weigh_more_than_their_pairs) {
  constexpr std::uint32_t n = 2000;
  std::srand(0);
  string_set set;
  generate_strings(set, n);
  const std::vector<std::uint64_t> before = refl_bit_parallel_column_costs(set);
  // Column q has q pairs.
  const auto pairs_before = [](std::uint64_t q) { return q * (q - (q > 0 ? 1 : 0)) / 2; };
  constexpr int ranks = 5;
  const column_range first = rank_columns(before, 0, ranks);
  EXPECT_LT(pairs_before(first.end) + first.end, pairs_before(n) / ranks);
  std::uint64_t least = ~std::uint64_t{0};
  std::uint64_t most = 0;
  std::uint64_t dearest = 0;
  for (std::uint32_t q = 0; q < n; ++q) dearest = std::max(dearest, before[q + 1] - before[q]);
  for (int k = 0; k < ranks; ++k) {
    const column_range columns = rank_columns(before, k, ranks);
    least = std::min(least, before[columns.end] - before[columns.begin]);
    most = std::max(most, before[columns.end] - before[columns.begin]);
  }
  // The long strings against each other: column q < 10 costs 3 words times
  // (150 + 8) per earlier string; column 10, the first short one, 158 for each.
  EXPECT_EQ(before[10], std::uint64_t{3} * 158 * 45);
  EXPECT_EQ(before[11] - before[10], std::uint64_t{158} * 10);
  EXPECT_LE(most - least, 2 * dearest + 1);
}

TEST(levenshtein_shares, merged_sums_and_keeps_the_largest_distance_then_smallest_index) {
  struct case_ {
    pair_search_result a, b, expected;
  };
  const std::vector<case_> cases{
      {{5, 3, 70}, {7, 4, 90}, {12, 4, 90}},
      {{5, 4, 70}, {7, 3, 20}, {12, 4, 70}},
      {{5, 4, 70}, {7, 4, 20}, {12, 4, 20}},
      {{5, 4, 20}, {7, 4, 70}, {12, 4, 20}},
      // An empty share (0, 0, 0) changes nothing.
      {{0, 0, 0}, {9, 2, 5'000'000'000}, {9, 2, 5'000'000'000}},
      {{9, 2, 5'000'000'000}, {0, 0, 0}, {9, 2, 5'000'000'000}},
      {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
      {{1, 1, 4'294'967'296}, {1, 1, 4'294'967'295}, {2, 1, 4'294'967'295}},
  };
  for (const case_& c : cases) {
    const pair_search_result r = refl_bit_parallel_merged(c.a, c.b);
    EXPECT_EQ(r.total, c.expected.total);
    EXPECT_EQ(r.max_distance, c.expected.max_distance);
    EXPECT_EQ(r.max_index, c.expected.max_index);
  }
}

// Every rank's columns searched one after another and merged, as the ranks do.
pair_search_result split_search(const string_set& set, int ranks) {
  pair_search_result all{0, 0, 0};
  const std::vector<std::uint64_t> before = refl_bit_parallel_column_costs(set);
  for (int k = 0; k < ranks; ++k) {
    const column_range columns = rank_columns(before, k, ranks);
    all = refl_bit_parallel_merged(all, refl_bit_parallel_columns(set, columns.begin, columns.end));
  }
  return all;
}

TEST(levenshtein_shares, any_split_equals_the_serial_search_at_every_thread_count) {
  struct named_set {
    std::string name;
    string_set set;
  };
  std::vector<named_set> sets;
  for (const std::uint32_t n : {0u, 1u, 2u, 3u, 37u, 130u}) {
    std::srand(n + 11);
    string_set set;
    generate_strings(set, n);
    sets.push_back({"generated " + std::to_string(n), set});
  }
  // Lengths across word boundaries, so the search's order is not the set's,
  // and two-letter alphabets, so the maximum is tied between many pairs.
  sets.push_back({"random 2 letters", test_support::random_set(3, 90, 140, 2)});
  sets.push_back({"random 26 letters", test_support::random_set(4, 61, 200, 26)});
  sets.push_back({"equal strings", string_set(40, "ABAB")});
  for (const named_set& s : sets) {
    std::uint32_t expected_index = 1;
    const std::int64_t expected_total = refl_sequential(s.set, expected_index);
    for (const int threads : {1, 2, 3}) {
      const test_support::thread_count_guard guard(threads);
      for (const int ranks : {1, 2, 3, 4, 7, 200}) {
        SCOPED_TRACE(::testing::Message() << s.name << ", " << threads << " threads, " << ranks << " ranks");
        const pair_search_result r = split_search(s.set, ranks);
        EXPECT_EQ(r.total, expected_total);
        EXPECT_EQ(r.max_index, expected_index);
      }
    }
  }
}

// Column ranges that start and end inside groups, one column or many, each
// against the pairs counted one by one: every lane outside the range must
// stay out of the findings, at any group width.
TEST(levenshtein_shares, column_ranges_inside_groups_count_their_own_pairs_only) {
  const string_set set = test_support::random_set(7, 150, 190, 4);
  const auto n = static_cast<std::uint32_t>(set.size());
  // The search's order of this set, by the documented rule.
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  const auto words = [&](std::uint32_t i) { return (set[i].size() + 63) / 64; };
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (words(a) != words(b)) return words(a) > words(b);
    return set[a].size() < set[b].size();
  });
  const std::vector<column_range> ranges{{0, 1}, {0, 2}, {1, 2}, {3, 4}, {5, 13}, {7, 8}, {9, 41}, {17, 18},
                                         {40, 117}, {n - 2, n}, {n - 1, n}, {n, n}, {60, 60}};
  for (const column_range& columns : ranges) {
    pair_search_result expected{0, 0, 0};
    for (std::uint32_t q = columns.begin; q < columns.end; ++q)
      for (std::uint32_t s = 0; s < q; ++s) {
        const std::uint32_t a = std::min(order[s], order[q]);
        const std::uint32_t b = std::max(order[s], order[q]);
        const std::uint32_t dist = refl_string_distance(set[a], set[b]);
        expected = refl_bit_parallel_merged(expected, {dist, dist, dist > 0 ? std::uint64_t{a} * n + b : 0});
      }
    for (const int threads : {1, 3}) {
      const test_support::thread_count_guard guard(threads);
      SCOPED_TRACE(::testing::Message() << "columns " << columns.begin << " ... " << columns.end << ", " << threads
                                        << " threads");
      const pair_search_result r = refl_bit_parallel_columns(set, columns.begin, columns.end);
      EXPECT_EQ(r.total, expected.total);
      EXPECT_EQ(r.max_distance, expected.max_distance);
      EXPECT_EQ(r.max_index, expected.max_index);
    }
  }
}

// 70,000 strings of one length (so the search's order is the set's), all
// equal but two; only a few columns are searched, against a table of the
// three strings' distances from the reference.
TEST(levenshtein_shares, columns_past_65536_strings_have_exact_64_bit_indices) {
  constexpr std::uint32_t n = 70'000;
  constexpr std::uint32_t u = 65'537;
  constexpr std::uint32_t v = 69'998;
  const std::string kinds[3] = {std::string(20, 'A'), std::string(10, 'B') + std::string(10, 'A'),
                                std::string(10, 'A') + std::string(10, 'C')};
  string_set set(n, kinds[0]);
  set[u] = kinds[1];
  set[v] = kinds[2];
  const auto kind = [&](std::uint32_t i) { return i == u ? 1 : i == v ? 2 : 0; };
  std::uint32_t d[3][3];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) d[a][b] = refl_string_distance(kinds[a], kinds[b]);
  // The fixture's point: the most distant pair is the two specials, whose index passes 2^32.
  ASSERT_GT(d[1][2], std::max(d[0][1], d[0][2]));
  ASSERT_GT(std::uint64_t{u} * n + v, std::uint64_t{1} << 32);

  const std::vector<column_range> ranges{{v, v + 1}, {v - 3, n}, {u, u + 1}, {u - 3, u + 40}, {60'000, 60'020},
                                         {n - 1, n}, {n, n}};
  for (const column_range& columns : ranges) {
    SCOPED_TRACE(::testing::Message() << "columns " << columns.begin << " ... " << columns.end);
    pair_search_result expected{0, 0, 0};
    for (std::uint32_t j = columns.begin; j < columns.end; ++j)
      for (std::uint32_t i = 0; i < j; ++i) {
        const std::uint32_t dist = d[kind(i)][kind(j)];
        expected = refl_bit_parallel_merged(expected, {dist, dist, dist > 0 ? std::uint64_t{i} * n + j : 0});
      }
    const pair_search_result r = refl_bit_parallel_columns(set, columns.begin, columns.end);
    EXPECT_EQ(r.total, expected.total);
    EXPECT_EQ(r.max_distance, expected.max_distance);
    EXPECT_EQ(r.max_index, expected.max_index);
  }
}

// The program's own workload past 65,536 strings: the last column of a
// generated set, whose pairs' indices pass 2^32, against the full-matrix
// distance, pair by pair.
TEST(levenshtein_shares, the_last_column_of_a_generated_set_matches_the_serial_distance) {
  constexpr std::uint32_t n = 70'000;
  std::srand(5);
  string_set set;
  generate_strings(set, n);
  pair_search_result expected{0, 0, 0};
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    const std::uint32_t dist = refl_string_distance(set[i], set[n - 1]);
    expected = refl_bit_parallel_merged(expected, {dist, dist, dist > 0 ? std::uint64_t{i} * n + n - 1 : 0});
  }
  const pair_search_result r = refl_bit_parallel_columns(set, n - 1, n);
  EXPECT_EQ(r.total, expected.total);
  EXPECT_EQ(r.max_distance, expected.max_distance);
  EXPECT_EQ(r.max_index, expected.max_index);
}

}  // namespace
