// The search's split over ranks: the row ranges tile the triangle with equal
// cost in the kernel's model, the row-range search over any split equals the serial search
// at every thread count, and sets past 65,536 strings get exact 64-bit
// pair indices.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "distributed/levenshtein_shares.h"
#include "levenshtein/levenshtein_bit_parallel.h"
#include "levenshtein/levenshtein_reference.h"
#include "levenshtein/strings.h"
#include "test_support.h"

namespace {

using distributed::node_rows;
using distributed::rank_rows;
using distributed::row_range;

TEST(levenshtein_shares, row_costs_follow_the_kernels_model) {
  // Row s of the search's order (word count descending, then length) costs
  // (its length + 8) times the words of every later string, at least one each.
  struct case_ {
    const char* name;
    string_set set;
    std::vector<std::uint64_t> expected;
  };
  const std::vector<case_> cases{
      {"empty", {}, {0}},
      {"one string", {"ABC"}, {0, 0}},
      {"two short", {"ABC", "AB"}, {0, 10, 10}},
      {"empty strings", {"", "", ""}, {0, 16, 24, 24}},
      // Sorted to 130, 70, 10 letters: (130 + 8) * (2 + 1), then (70 + 8) * 1.
      {"three word counts", {std::string(10, 'B'), std::string(130, 'A'), std::string(70, 'C')}, {0, 414, 492, 492}},
  };
  for (const case_& c : cases) EXPECT_EQ(refl_bit_parallel_row_costs(c.set), c.expected) << c.name;
}

// A set's rows as the search prices them, and rows of a synthetic model.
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
    tables.push_back({"generated " + std::to_string(n), refl_bit_parallel_row_costs(set)});
  }
  tables.push_back({"random lengths", refl_bit_parallel_row_costs(test_support::random_set(9, 300, 400, 26))});
  // A million rows, one far dearer than the rest, and costs past 2^32.
  std::vector<std::uint64_t> before{0};
  for (std::uint64_t r = 0; r < 1'000'000; ++r) before.push_back(before.back() + (r == 17 ? 1'000'000'000 : 5'000 + r % 7));
  tables.push_back({"synthetic", before});
  return tables;
}

TEST(levenshtein_shares, ranks_tile_the_rows_with_equal_cost_give_or_take_one_row) {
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
        const row_range rows = rank_rows(t.before, k, ranks);
        // Each row exactly once: every range starts where the last ended.
        ASSERT_EQ(rows.begin, next) << "rank " << k;
        ASSERT_LE(rows.begin, rows.end) << "rank " << k;
        next = rows.end;
        // Ideal share from exact 128-bit products, independent of the split's arithmetic.
        const auto ideal = [&](int j) {
          return static_cast<std::uint64_t>(static_cast<unsigned __int128>(total) * static_cast<unsigned>(j) /
                                            static_cast<unsigned>(ranks));
        };
        const std::uint64_t cost = t.before[rows.end] - t.before[rows.begin];
        const std::uint64_t share = ideal(k + 1) - ideal(k);
        EXPECT_LE(cost, share + dearest) << "rank " << k;
        EXPECT_GE(cost + dearest, share) << "rank " << k;
      }
      EXPECT_EQ(next, n);
    }
  }
}

TEST(levenshtein_shares, more_ranks_than_rows_leave_the_rest_empty) {
  struct case_ {
    std::uint32_t n;
    int ranks;
  };
  for (const case_ c : {case_{0, 1}, case_{0, 3}, case_{1, 4}, case_{2, 2}, case_{2, 7}, case_{3, 16}}) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << ", ranks " << c.ranks);
    std::srand(1);
    string_set set;
    generate_strings(set, c.n);
    const std::vector<std::uint64_t> before = refl_bit_parallel_row_costs(set);
    std::vector<int> owners(c.n, 0);
    int busy = 0;
    for (int k = 0; k < c.ranks; ++k) {
      const row_range rows = rank_rows(before, k, c.ranks);
      ASSERT_LE(rows.begin, rows.end);
      ASSERT_LE(rows.end, c.n);
      for (std::uint32_t r = rows.begin; r < rows.end; ++r) ++owners[r];
      busy += rows.begin < rows.end;
    }
    EXPECT_EQ(std::count(owners.begin(), owners.end(), 1), static_cast<std::ptrdiff_t>(c.n));
    EXPECT_LE(busy, static_cast<int>(c.n));
  }
}

// The program's set: ten 150-letter strings first, whose rows cost 158 units
// a pair against 58. An equal count of pairs would give rank 0 a fifth of
// them; by cost it gets more than a row fewer, and the dearest share is
// within a row's cost of the cheapest.
TEST(levenshtein_shares, the_long_strings_rows_weigh_more_than_their_pairs) {
  constexpr std::uint32_t n = 2000;
  std::srand(0);
  string_set set;
  generate_strings(set, n);
  const std::vector<std::uint64_t> before = refl_bit_parallel_row_costs(set);
  const auto pairs_before = [&](std::uint64_t r) { return r * (n - 1) - r * (r - 1) / 2; };
  constexpr int ranks = 5;
  const row_range first = rank_rows(before, 0, ranks);
  EXPECT_LT(pairs_before(first.end) + (n - 1), pairs_before(n) / ranks);
  std::uint64_t least = ~std::uint64_t{0};
  std::uint64_t most = 0;
  for (int k = 0; k < ranks; ++k) {
    const row_range rows = rank_rows(before, k, ranks);
    least = std::min(least, before[rows.end] - before[rows.begin]);
    most = std::max(most, before[rows.end] - before[rows.begin]);
  }
  // Row 0 is the dearest: (150 + 8) per word of the later strings, nine of
  // three words and 1,990 of one.
  EXPECT_EQ(before[1], std::uint64_t{158} * (n - 1) + 2 * 158 * 9);
  EXPECT_LE(most - least, 2 * before[1] + 1);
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
    const row_search_result r = refl_bit_parallel_merged(c.a, c.b);
    EXPECT_EQ(r.total, c.expected.total);
    EXPECT_EQ(r.max_distance, c.expected.max_distance);
    EXPECT_EQ(r.max_index, c.expected.max_index);
  }
}

// Every rank's rows searched one after another and merged, as the ranks do.
row_search_result split_search(const string_set& set, int ranks) {
  row_search_result all{0, 0, 0};
  const std::vector<std::uint64_t> before = refl_bit_parallel_row_costs(set);
  for (int k = 0; k < ranks; ++k) {
    const row_range rows = rank_rows(before, k, ranks);
    all = refl_bit_parallel_merged(all, refl_bit_parallel_rows(set, rows.begin, rows.end));
  }
  return all;
}

struct named_set {
  std::string name;
  string_set set;
};

// The program's sets of the given sizes, each seeded by its size plus salt.
std::vector<named_set> generated_sets(std::initializer_list<std::uint32_t> sizes, unsigned salt) {
  std::vector<named_set> sets;
  for (const std::uint32_t n : sizes) {
    std::srand(n + salt);
    string_set set;
    generate_strings(set, n);
    sets.push_back({"generated " + std::to_string(n), set});
  }
  return sets;
}

TEST(levenshtein_shares, any_split_equals_the_serial_search_at_every_thread_count) {
  std::vector<named_set> sets = generated_sets({0, 1, 2, 3, 37, 130}, 11);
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

// Ranks of one node as threads here, each with its own OpenMP team, taking
// the chunks of one search from one counter: their parts merge to the whole
// search of the rows, whatever the teams' sizes, whether they run at once or
// one after another (the first then takes every chunk, the rest none).
row_search_result teams_search(const string_set& set, row_range rows, const std::vector<int>& teams,
                               bool at_once) {
  std::uint64_t next = 0;
  int all = 0;
  for (const int t : teams) all += t;
  const shared_chunks chunks{&next, static_cast<std::uint32_t>(all)};
  std::vector<row_search_result> parts(teams.size());
  const auto team = [&](std::size_t k) {
    omp_set_num_threads(teams[k]);
    parts[k] = refl_bit_parallel_rows(set, rows.begin, rows.end, &chunks);
  };
  if (at_once) {
    std::vector<std::thread> running;
    for (std::size_t k = 0; k < teams.size(); ++k) running.emplace_back(team, k);
    for (std::thread& t : running) t.join();
  } else {
    for (std::size_t k = 0; k < teams.size(); ++k) std::thread(team, k).join();
  }
  row_search_result merged{0, 0, 0};
  for (const row_search_result& r : parts) merged = refl_bit_parallel_merged(merged, r);
  return merged;
}

TEST(levenshtein_shares, teams_sharing_the_chunks_find_what_one_search_finds) {
  std::vector<named_set> sets = generated_sets({0, 1, 5, 130, 400}, 17);
  sets.push_back({"random 26 letters", test_support::random_set(6, 70, 200, 26)});
  const std::vector<std::vector<int>> team_sizes{{1}, {2, 1}, {1, 3, 2}, {1, 1, 1, 1, 1}};
  for (const named_set& s : sets) {
    const std::vector<std::uint64_t> before = refl_bit_parallel_row_costs(s.set);
    const auto n = static_cast<std::uint32_t>(s.set.size());
    // The whole set, and the middle node's rows of three nodes of two ranks.
    for (const row_range rows : {row_range{0, n}, node_rows(before, 2, 2, 6)}) {
      const row_search_result expected = refl_bit_parallel_rows(s.set, rows.begin, rows.end);
      for (const std::vector<int>& teams : team_sizes)
        for (const bool at_once : {true, false}) {
          SCOPED_TRACE(::testing::Message() << s.name << ", rows " << rows.begin << " ... " << rows.end << ", "
                                            << teams.size() << " teams" << (at_once ? " at once" : " in turn"));
          const row_search_result r = teams_search(s.set, rows, teams, at_once);
          EXPECT_EQ(r.total, expected.total);
          EXPECT_EQ(r.max_distance, expected.max_distance);
          EXPECT_EQ(r.max_index, expected.max_index);
        }
    }
  }
}

// Nodes of any sizes, their ranks in consecutive places: each node's rows
// are its ranks' rows together, and the nodes tile every row once.
TEST(levenshtein_shares, node_rows_are_their_ranks_rows_together) {
  const std::vector<std::vector<int>> layouts{{1}, {4}, {1, 1}, {3, 2}, {2, 5, 1}, {1, 1, 7, 1, 3}};
  for (const cost_table& t : cost_tables()) {
    const auto n = static_cast<std::uint32_t>(t.before.size() - 1);
    for (const std::vector<int>& nodes : layouts) {
      SCOPED_TRACE(::testing::Message() << t.name << ", " << nodes.size() << " nodes");
      int ranks = 0;
      for (const int c : nodes) ranks += c;
      std::uint32_t next = 0;
      int first = 0;
      for (const int count : nodes) {
        const row_range rows = node_rows(t.before, first, count, ranks);
        EXPECT_EQ(rows.begin, next);
        EXPECT_EQ(rows.begin, rank_rows(t.before, first, ranks).begin);
        EXPECT_EQ(rows.end, rank_rows(t.before, first + count - 1, ranks).end);
        next = rows.end;
        first += count;
      }
      EXPECT_EQ(next, n);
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
        expected = refl_bit_parallel_merged(expected, {dist, dist, dist > 0 ? std::uint64_t{i} * n + j : 0});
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
        expected = refl_bit_parallel_merged(expected, {dist, dist, dist > 0 ? std::uint64_t{i} * n + j : 0});
      }
    const row_search_result r = refl_bit_parallel_rows(set, rows.begin, rows.end);
    EXPECT_EQ(r.total, expected.total);
    EXPECT_EQ(r.max_distance, expected.max_distance);
    EXPECT_EQ(r.max_index, expected.max_index);
  }
}

// The vote that lets ranks agree on the search's memory: asked once per
// call, before any thread searches, with the allocation's outcome; its
// answer decides whether the call searches or throws without searching.
TEST(levenshtein_shares, the_allocation_vote_decides_before_the_search) {
  std::srand(9);
  string_set set;
  generate_strings(set, 300);
  const row_search_result expected = refl_bit_parallel_rows(set, 20, 200);
  struct ballot {
    int asked = 0;
    bool allocated = false;
    bool answer = true;
    std::uint64_t chunks_taken_before = 0;
    const std::uint64_t* counter = nullptr;
  };
  const auto agree = [](void* context, bool allocated) {
    auto* b = static_cast<ballot*>(context);
    ++b->asked;
    b->allocated = allocated;
    if (b->counter != nullptr) b->chunks_taken_before = *b->counter;
    return b->answer;
  };
  for (const bool answer : {true, false}) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "answer " << answer << ", shared " << shared);
      std::uint64_t next = 0;
      const shared_chunks chunks{&next, static_cast<std::uint32_t>(omp_get_max_threads())};
      ballot b;
      b.answer = answer;
      b.counter = shared ? &next : nullptr;
      const allocation_vote vote{agree, &b};
      if (answer) {
        const row_search_result r = refl_bit_parallel_rows(set, 20, 200, shared ? &chunks : nullptr, &vote);
        EXPECT_EQ(r.total, expected.total);
        EXPECT_EQ(r.max_distance, expected.max_distance);
        EXPECT_EQ(r.max_index, expected.max_index);
      } else {
        EXPECT_THROW(refl_bit_parallel_rows(set, 20, 200, shared ? &chunks : nullptr, &vote), std::bad_alloc);
        // No chunk was taken: the search never started.
        EXPECT_EQ(next, 0u);
      }
      EXPECT_EQ(b.asked, 1);
      EXPECT_TRUE(b.allocated);
      EXPECT_EQ(b.chunks_taken_before, 0u);
    }
  }
}

}  // namespace
