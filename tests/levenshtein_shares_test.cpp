// The search's split over ranks: the row ranges tile the triangle with equal
// pair counts, the row-range search over any split equals the serial search
// at every thread count, and sets past 65,536 strings get exact 64-bit
// pair indices.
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

using distributed::merged;
using distributed::pairs_before_row;
using distributed::rank_rows;
using distributed::row_range;

TEST(levenshtein_shares, pairs_before_row_counts_the_rows_above) {
  for (const std::uint32_t n : {0u, 1u, 2u, 3u, 17u, 65537u, 10'000'000u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(pairs_before_row(n, 0), 0u);
    // The whole triangle, and the step from each sampled row to the next.
    EXPECT_EQ(pairs_before_row(n, n), std::uint64_t{n} * (n > 0 ? n - 1 : 0) / 2);
    for (const std::uint32_t r : {0u, 1u, n / 3, n / 2, n > 1 ? n - 2 : 0, n > 0 ? n - 1 : 0}) {
      if (r >= n) continue;
      EXPECT_EQ(pairs_before_row(n, r + 1) - pairs_before_row(n, r), std::uint64_t{n} - r - 1) << r;
    }
  }
}

TEST(levenshtein_shares, ranks_tile_the_rows_with_equal_pairs_give_or_take_one_row) {
  const std::vector<std::uint32_t> sizes{0, 1, 2, 3, 5, 64, 101, 1000, 65537, 10'000'000};
  const std::vector<int> rank_counts{1, 2, 3, 4, 7, 16, 100, 1000};
  for (const std::uint32_t n : sizes) {
    for (const int ranks : rank_counts) {
      SCOPED_TRACE(::testing::Message() << "n " << n << ", ranks " << ranks);
      const std::uint64_t total = std::uint64_t{n} * (n > 0 ? n - 1 : 0) / 2;
      std::uint32_t next = 0;
      for (int k = 0; k < ranks; ++k) {
        const row_range rows = rank_rows(n, k, ranks);
        ASSERT_EQ(rows.begin, next) << "rank " << k;
        ASSERT_LE(rows.begin, rows.end) << "rank " << k;
        next = rows.end;
        // Ideal share from exact 128-bit products, independent of the split's arithmetic.
        const auto ideal = [&](int j) {
          return static_cast<std::uint64_t>(static_cast<unsigned __int128>(total) * static_cast<unsigned>(j) /
                                            static_cast<unsigned>(ranks));
        };
        const std::uint64_t pairs = pairs_before_row(n, rows.end) - pairs_before_row(n, rows.begin);
        const std::uint64_t share = ideal(k + 1) - ideal(k);
        const std::uint64_t longest_row = n > 0 ? n - 1 : 0;
        EXPECT_LE(pairs, share + longest_row) << "rank " << k;
        EXPECT_GE(pairs + longest_row, share) << "rank " << k;
      }
      EXPECT_EQ(next, n);
    }
  }
}

TEST(levenshtein_shares, merged_sums_and_keeps_the_largest_distance_then_smallest_index) {
  struct case_ {
    row_search_result a, b, expected;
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
    const row_search_result r = merged(c.a, c.b);
    EXPECT_EQ(r.total, c.expected.total);
    EXPECT_EQ(r.max_distance, c.expected.max_distance);
    EXPECT_EQ(r.max_index, c.expected.max_index);
  }
}

// Every rank's rows searched one after another and merged, as the ranks do.
row_search_result split_search(const string_set& set, int ranks) {
  row_search_result all{0, 0, 0};
  const auto n = static_cast<std::uint32_t>(set.size());
  for (int k = 0; k < ranks; ++k) {
    const row_range rows = rank_rows(n, k, ranks);
    all = merged(all, refl_bit_parallel_rows(set, rows.begin, rows.end));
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
        const row_search_result r = split_search(s.set, ranks);
        EXPECT_EQ(r.total, expected_total);
        EXPECT_EQ(r.max_index, expected_index);
      }
    }
  }
}

// 70,000 strings of one length (so the search's order is the set's), all
// equal but two; only a few rows are searched, against a table of the three
// strings' distances from the reference.
TEST(levenshtein_shares, rows_past_65536_strings_have_exact_64_bit_indices) {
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

  const std::vector<row_range> ranges{{u, u + 1}, {u - 3, u + 40}, {60'000, 60'020}, {v - 1, n}, {n - 1, n}, {n, n}};
  for (const row_range& rows : ranges) {
    SCOPED_TRACE(::testing::Message() << "rows " << rows.begin << " ... " << rows.end);
    row_search_result expected{0, 0, 0};
    for (std::uint32_t i = rows.begin; i < rows.end; ++i)
      for (std::uint32_t j = i + 1; j < n; ++j) {
        const std::uint32_t dist = d[kind(i)][kind(j)];
        expected = merged(expected, {dist, dist, dist > 0 ? std::uint64_t{i} * n + j : 0});
      }
    const row_search_result r = refl_bit_parallel_rows(set, rows.begin, rows.end);
    EXPECT_EQ(r.total, expected.total);
    EXPECT_EQ(r.max_distance, expected.max_distance);
    EXPECT_EQ(r.max_index, expected.max_index);
  }
}

// The program's own workload past 65,536 strings: a few late rows of a
// generated set against the full-matrix distance, pair by pair.
TEST(levenshtein_shares, late_rows_of_a_generated_set_match_the_serial_distance) {
  constexpr std::uint32_t n = 70'000;
  std::srand(5);
  string_set set;
  generate_strings(set, n);
  for (const row_range rows : {row_range{65'600, 65'603}, row_range{n - 6, n}}) {
    SCOPED_TRACE(::testing::Message() << "rows " << rows.begin << " ... " << rows.end);
    row_search_result expected{0, 0, 0};
    for (std::uint32_t i = rows.begin; i < rows.end; ++i)
      for (std::uint32_t j = i + 1; j < n; ++j) {
        const std::uint32_t dist = refl_string_distance(set[i], set[j]);
        expected = merged(expected, {dist, dist, dist > 0 ? std::uint64_t{i} * n + j : 0});
      }
    const row_search_result r = refl_bit_parallel_rows(set, rows.begin, rows.end);
    EXPECT_EQ(r.total, expected.total);
    EXPECT_EQ(r.max_distance, expected.max_distance);
    EXPECT_EQ(r.max_index, expected.max_index);
  }
}

}  // namespace
