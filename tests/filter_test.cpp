// The grid filter's kernels: the cell rule, the checksum, the generator, the
// serial sweep against the rule written out, and the wavefront against the
// serial sweep on tables large enough that its teams fork in both halves.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "filter/data_table.h"
#include "filter/filter_reference.h"
#include "test_support.h"

namespace {

using test_support::oracle_cell;
using test_support::oracle_sweep;
using test_support::random_table;
using values = test_support::table_values;

// ---- Independent oracle of the checksum: plain integer code sharing nothing with the kernel.

// The checksum as defined: 64-bit terms reduced modulo 2^32, one double, index order.
std::int64_t oracle_checksum(const std::vector<std::uint32_t>& values) {
  double acc = 0.0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const std::uint64_t term = (std::uint64_t{values[k]} * (k % (std::uint64_t{1} << 32)) * 31 + 17) %
                               (std::uint64_t{1} << 32);
    acc += static_cast<double>(term);
  }
  return static_cast<std::int64_t>(acc);
}

// ---- Workloads.

data_table square_table(std::vector<std::uint32_t> cells) {
  std::uint32_t n = 0;
  while (n * n < cells.size()) ++n;
  return {n, std::move(cells)};
}

using sweep_fn = void (*)(data_table&, std::uint32_t);
struct named_sweep {
  const char* name;
  sweep_fn fn;
};
const named_sweep all_sweeps[] = {
    {"reff_sequential", reff_sequential}, {"reff_basic", reff_basic}, {"filtering", filtering}};
const named_sweep wavefront_sweeps[] = {{"reff_basic", reff_basic}, {"filtering", filtering}};

using test_support::thread_count_guard;

// ---- The cell rule.

TEST(filter_update_cell, known_cells) {
  struct row {
    std::vector<std::uint32_t> before;
    std::int32_t r, c;
    std::uint32_t after;  // the new value of (r, c); every other cell stays
  };
  const row cases[] = {
      {{7}, 0, 0, 4},          // 49 / 3 = 16: the divisor is 3 with no neighbours
      {{99}, 0, 0, 57},
      {{3}, 0, 0, 1},
      {{1}, 0, 0, 0},
      {{0}, 0, 0, 0},
      {{46'340}, 0, 0, 26'754},  // the square just fits in a signed 32-bit sum
      {{46'341}, 0, 0, 0},       // the square reads negative
      {{50'000}, 0, 0, 0},
      {{65'536}, 0, 0, 0},       // the square wraps to exactly 0
      {{1, 2, 3, 4}, 0, 0, 2},   // right and down only: 14 / 3
      {{1, 2, 3, 4}, 1, 1, 3},   // up and left only: 29 / 3
      {{1, 2, 3, 4}, 0, 1, 2},   // left and down: 24 / 3
      {{10, 10, 10, 10, 10, 10, 10, 10, 10}, 0, 0, 10},  // corner: 300 / 3
      {{10, 10, 10, 10, 10, 10, 10, 10, 10}, 0, 1, 11},  // edge: 400 / 3
      {{10, 10, 10, 10, 10, 10, 10, 10, 10}, 2, 1, 11},
      {{10, 10, 10, 10, 10, 10, 10, 10, 10}, 1, 1, 12},  // interior: 500 / 3
      // Sums of exactly 2^31 - 1 and 2^31 + 10.
      {{0, 295, 0, 31, 46'340, 6, 0, 5, 0}, 1, 1, 26'754},
      {{0, 295, 0, 31, 46'340, 6, 0, 6, 0}, 1, 1, 0},
      // Three squares of 37,838 wrap past 2^32 to 175,436, positive again.
      {{37'838, 37'838, 37'838, 0}, 0, 0, 241},
  };
  for (const row& x : cases) {
    data_table table = square_table(x.before);
    std::vector<std::uint32_t> expected = x.before;
    expected[static_cast<std::size_t>(x.r) * table.dimension + x.c] = x.after;
    ASSERT_EQ(oracle_cell(x.before, table.dimension, x.r, x.c), x.after) << "oracle, cell " << x.r << "," << x.c;
    update_cell(table, x.r, x.c);
    EXPECT_EQ(table.values, expected) << "n " << table.dimension << ", cell " << x.r << "," << x.c;
  }
}

TEST(filter_update_cell, every_position_agrees_with_the_rule) {
  // Corners, edges and interior of several shapes, on values that wrap.
  for (const std::uint32_t n : {1u, 2u, 3u, 6u})
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
      const data_table start = random_table(n, 100 * n + seed, seed % 2 ? values::wrapping : values::fresh);
      for (std::uint32_t r = 0; r < n; ++r)
        for (std::uint32_t c = 0; c < n; ++c) {
          data_table table = start;
          std::vector<std::uint32_t> expected = start.values;
          expected[r * n + c] = oracle_cell(start.values, n, r, c);
          update_cell(table, static_cast<std::int32_t>(r), static_cast<std::int32_t>(c));
          ASSERT_EQ(table.values, expected) << "n " << n << " seed " << seed << " cell " << r << "," << c;
        }
    }
}

// ---- The sweeps on known tables.

TEST(filter_sweeps, known_tables_after_one_pass) {
  struct row {
    std::vector<std::uint32_t> before, after;
  };
  const row cases[] = {
      {{7}, {4}},
      {{46'340}, {26'754}},
      {{46'341}, {0}},
      {{50'000}, {0}},
      {{1, 2, 3, 4}, {2, 2, 3, 3}},
      // In place: every cell sees its up and left neighbours already updated.
      {{10, 10, 10, 10, 10, 10, 10, 10, 10}, {10, 11, 10, 11, 13, 12, 10, 12, 11}},
      {std::vector<std::uint32_t>(9, 0), std::vector<std::uint32_t>(9, 0)},
  };
  for (const row& x : cases)
    for (const int threads : test_support::thread_counts) {
      thread_count_guard guard(threads);
      for (const named_sweep& s : all_sweeps) {
        data_table table = square_table(x.before);
        s.fn(table, 1);
        EXPECT_EQ(table.values, x.after) << s.name << " at " << threads << " threads, n " << table.dimension;
      }
    }
}

TEST(filter_sweeps, one_cell_reaches_zero_within_eight_passes) {
  const std::uint32_t trail[] = {99, 57, 32, 18, 10, 5, 2, 1, 0, 0};
  for (const named_sweep& s : all_sweeps)
    for (std::uint32_t passes = 0; passes < std::size(trail); ++passes) {
      data_table table{1, {99}};
      s.fn(table, passes);
      EXPECT_EQ(table.values[0], trail[passes]) << s.name << " after " << passes << " passes";
    }
}

TEST(filter_sweeps, zero_passes_and_empty_tables_change_nothing) {
  for (const int threads : {1, 3, 16}) {
    thread_count_guard guard(threads);
    for (const named_sweep& s : all_sweeps) {
      data_table empty;
      s.fn(empty, 25);
      EXPECT_EQ(empty.dimension, 0u) << s.name;
      EXPECT_TRUE(empty.values.empty()) << s.name;
      for (const std::uint32_t n : {1u, 2u, 9u, 520u}) {
        const data_table start = random_table(n, n, values::wrapping);
        data_table table = start;
        s.fn(table, 0);
        EXPECT_EQ(table.values, start.values) << s.name << " n " << n << " at " << threads << " threads";
      }
    }
  }
}

TEST(filter_sweeps, all_zero_tables_stay_zero) {
  for (const std::uint32_t n : {1u, 2u, 33u, 520u})
    for (const named_sweep& s : all_sweeps) {
      data_table table{n, std::vector<std::uint32_t>(static_cast<std::size_t>(n) * n, 0)};
      s.fn(table, 3);
      EXPECT_EQ(std::count(table.values.begin(), table.values.end(), 0u), static_cast<std::ptrdiff_t>(n) * n)
          << s.name << " n " << n;
    }
}

// ---- The serial sweep against the rule written out.

TEST(filter_reff_sequential, equals_the_row_major_rule_written_out) {
  // Sides around the serial sweep's row grouping and below it, several passes,
  // values that wrap at once and values that wrap from the twelfth pass.
  const std::uint32_t sides[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 25, 31, 33, 64, 100};
  for (const std::uint32_t n : sides)
    for (const values kind : {values::fresh, values::wrapping}) {
      const data_table start = random_table(n, 31 * n + (kind == values::wrapping), kind);
      data_table expected = start, got = start;
      std::uint32_t done = 0;
      for (const std::uint32_t passes : {1u, 2u, 13u}) {
        oracle_sweep(expected, passes - done);
        reff_sequential(got, passes - done);
        done = passes;
        ASSERT_EQ(got.values, expected.values)
            << "n " << n << (kind == values::wrapping ? " wrapping" : " fresh") << " after " << passes << " passes";
      }
    }
  // A larger table through the first wrap of its sums.
  const data_table start = random_table(257, 5, values::fresh);
  data_table expected = start, got = start;
  oracle_sweep(expected, 13);
  reff_sequential(got, 13);
  EXPECT_EQ(got.values, expected.values) << "n 257 after 13 passes";
}

// Rectangles inside and on every edge of the table, thinner and wider than
// the serial sweep's bands, against update_cell in row-major order over them.
TEST(filter_update_rectangle, equals_row_major_update_cell_over_the_rectangle) {
  struct rect {
    std::int32_t row0, rows, col0, cols;
  };
  for (const std::uint32_t n : {1u, 2u, 9u, 20u, 37u}) {
    const auto m = static_cast<std::int32_t>(n);
    std::vector<rect> rects{{0, m, 0, m}, {0, 1, 0, 1}, {m - 1, 1, m - 1, 1}, {0, m, m / 2, m - m / 2}};
    if (n >= 9)
      rects.insert(rects.end(), {{1, 8, 1, m - 2}, {2, 7, 0, 3}, {m - 9, 9, m - 5, 5}, {3, m - 3, 1, 1},
                                 {1, m - 2, 2, m - 4}, {0, 17 % m + 1, 1, 8}});
    for (const values kind : {values::fresh, values::wrapping})
      for (const rect& x : rects) {
        const data_table start = random_table(n, 13 * n + static_cast<std::uint32_t>(x.row0 + x.col0), kind);
        data_table expected = start, got = start;
        for (std::int32_t r = x.row0; r < x.row0 + x.rows; ++r)
          for (std::int32_t c = x.col0; c < x.col0 + x.cols; ++c) update_cell(expected, r, c);
        update_rectangle(got, x.row0, x.rows, x.col0, x.cols);
        ASSERT_EQ(got.values, expected.values)
            << "n " << n << " rows " << x.row0 << "+" << x.rows << " cols " << x.col0 << "+" << x.cols;
      }
  }
}

// ---- The wavefront against the serial sweep.

// Every wavefront variant at every thread count against the serial sweep.
void expect_wavefront_equals_serial(const data_table& start, const std::vector<std::uint32_t>& checkpoints,
                                    const std::string& label) {
  std::vector<test_support::named_sweep> sweeps;
  for (const named_sweep& s : wavefront_sweeps) sweeps.push_back({s.name, s.fn});
  test_support::expect_equals_serial_at_checkpoints(start, checkpoints, sweeps, label);
}

TEST(filter_wavefront, equals_serial_on_sides_that_run_on_one_thread) {
  for (const std::uint32_t n : {1u, 2u, 3u, 5u, 8u, 17u, 40u, 101u, 501u})
    expect_wavefront_equals_serial(random_table(n, 7 * n, values::fresh), {1, 12, 25},
                                   "n " + std::to_string(n));
}

TEST(filter_wavefront, equals_serial_where_teams_fork_and_sums_wrap) {
  // Above 501 per side the diagonals with d > 500 fork in both halves, here
  // 19 of them per half: long ones above, and below a run from 19 cells down
  // to one, fewer than most teams have threads. The fresh values' sums first
  // wrap in the twelfth pass; the wrapping ones' in the first.
  const data_table start = random_table(520, 11, values::fresh);
  data_table after12 = start;
  reff_sequential(after12, 12);
  ASSERT_GT(std::count(after12.values.begin() + 520, after12.values.end() - 520, 0u), 0)
      << "the sums must have wrapped by the twelfth pass, or this tests no wrap";
  expect_wavefront_equals_serial(start, {1, 12, 25}, "n 520");
  expect_wavefront_equals_serial(random_table(520, 3, values::wrapping), {1, 3}, "n 520 wrapping");
}

TEST(filter_wavefront, equals_serial_on_large_sides) {
  // Long diagonals split into blocks of hundreds of cells per thread, and in
  // the lower half hundreds of forked diagonals, the last ones shorter than
  // the team. One pass each: the passes and the wrap are covered above.
  expect_wavefront_equals_serial(random_table(1003, 1, values::fresh), {1}, "n 1003");
  expect_wavefront_equals_serial(random_table(1500, 4, values::wrapping), {1}, "n 1500 wrapping");
}

// ---- Checksum and generator.

TEST(filter_generate_checksum, known_arrays) {
  struct row {
    std::vector<std::uint32_t> values;
    std::int64_t expected;
  };
  std::vector<std::uint32_t> wrapping(9'000'000, 0);
  wrapping.back() = 99;  // its term wraps: 99 * 8,999,999 * 31 + 17 = 1,851,193,172 mod 2^32
  const row cases[] = {
      {{}, 0},
      {{7}, 17},
      {{0}, 17},
      {{1, 2, 3, 4}, 688},  // 17 + 79 + 203 + 389
      {wrapping, 17LL * 8'999'999 + 1'851'193'172},
  };
  for (const row& x : cases) {
    ASSERT_EQ(oracle_checksum(x.values), x.expected) << "oracle, " << x.values.size() << " cells";
    EXPECT_EQ(generate_checksum(x.values), x.expected) << x.values.size() << " cells";
  }
}

TEST(filter_generate_checksum, large_sums_wrap_modulo_2_pow_64) {
  struct row {
    double sum;
    std::int64_t expected;
  };
  const row cases[] = {
      {0.0, 0},
      {688.0, 688},
      {688.9, 688},                                        // truncated toward zero
      {9223372036854774784.0, 9223372036854774784LL},      // 2^63 - 1024, the last double below 2^63
      {9223372036854775808.0, INT64_MIN},                  // 2^63
      {1e19, -8446744073709551616LL},                      // 1e19 - 2^64
      {18446744073709555712.0, 4096},                      // 2^64 + 4096
      {-4096.0, -4096},
      {std::numeric_limits<double>::infinity(), 0},
  };
  for (const row& x : cases) EXPECT_EQ(checksum_from_sum(x.sum), x.expected) << x.sum;
}

TEST(filter_generate_checksum, sums_in_one_double_in_index_order) {
  // A full-size table of swept values: the exact sum exceeds 2^53, so a sum
  // in another order or another type comes out different.
  const data_table t = random_table(3000, 9, values::wrapping);
  std::vector<std::uint32_t> cells = t.values;
  for (std::uint32_t& v : cells) v %= 26'755;
  unsigned __int128 exact = 0;
  for (std::size_t k = 0; k < cells.size(); ++k)
    exact += (std::uint64_t{cells[k]} * k * 31 + 17) % (std::uint64_t{1} << 32);
  const std::int64_t want = oracle_checksum(cells);
  ASSERT_NE(static_cast<std::int64_t>(exact), want) << "the case must be one where rounding shows";
  EXPECT_EQ(generate_checksum(cells), want);
  std::reverse(cells.begin(), cells.end());
  EXPECT_EQ(generate_checksum(cells), oracle_checksum(cells));
}

// The C library generator's sequence from one seed, independent of the code under test.
std::vector<int> rand_sequence(unsigned seed, std::size_t count) {
  std::srand(seed);
  std::vector<int> v(count);
  for (int& x : v) x = std::rand();
  return v;
}

TEST(filter_generate_data, one_rand_call_per_cell_in_row_major_order) {
  for (const std::uint32_t n : {1u, 2u, 7u, 64u}) {
    const unsigned seed = 1000 + n;
    const std::size_t cells = std::size_t{n} * n;
    const std::vector<int> seq = rand_sequence(seed, cells + 1);
    data_table table{n, std::vector<std::uint32_t>(cells, 0)};
    std::srand(seed);
    generate_data(table);
    EXPECT_EQ(std::rand(), seq[cells]) << "n " << n << ": exactly n * n rand() calls";
    ASSERT_EQ(table.dimension, n);
    ASSERT_EQ(table.values.size(), cells);
    for (std::uint32_t r = 0; r < n; ++r)
      for (std::uint32_t c = 0; c < n; ++c)
        ASSERT_EQ(table.values[r * n + c], static_cast<std::uint32_t>(seq[r * n + c] % 100))
            << "n " << n << " cell " << r << "," << c;
  }
}

TEST(filter_generate_data, dimension_zero_draws_nothing) {
  const std::vector<int> seq = rand_sequence(5, 1);
  data_table table;
  std::srand(5);
  generate_data(table);
  EXPECT_TRUE(table.values.empty());
  EXPECT_EQ(std::rand(), seq[0]);
}

// Any band of any table, by either route, is that slice of generate_data's
// table: empty slices, the first and last cells, one cell, whole rows.
TEST(filter_generate_cells, equals_the_slice_of_generate_data_by_both_routes) {
  struct row {
    std::uint32_t n;
    std::uint64_t first;
    std::uint64_t count;
  };
  const row cases[] = {{1, 0, 1}, {1, 1, 0}, {5, 0, 25}, {5, 24, 1}, {37, 37 * 12, 37 * 5}, {300, 299 * 300, 300},
                       {300, 12'345, 1}};
  for (const row& r : cases) {
    for (const bool jump : {true, false}) {
      const std::uint32_t seed = 11 * r.n + static_cast<std::uint32_t>(r.first);
      data_table table{r.n, std::vector<std::uint32_t>(std::size_t{r.n} * r.n, 0)};
      std::srand(seed);
      generate_data(table);
      std::vector<std::uint32_t> band(r.count + 1, 12'345);  // one guard cell past the band
      generate_cells(band.data(), seed, r.first, r.count, jump);
      for (std::uint64_t k = 0; k < r.count; ++k)
        ASSERT_EQ(band[k], table.values[r.first + k]) << "n " << r.n << " cell " << r.first + k << " jump " << jump;
      EXPECT_EQ(band[r.count], 12'345u) << "wrote past the band";
    }
  }
}

// One term at a time, at indices past 2^32 too, where the index wraps.
TEST(filter_add_checksum_terms, index_taken_modulo_2_pow_32) {
  struct row {
    std::uint32_t value;
    std::uint64_t index;
    double term;
  };
  const row cases[] = {
      {7, 0, 17.0},
      {99, 8'999'999, 1'851'193'172.0},
      {1, (std::uint64_t{1} << 32) - 1, 4'294'967'282.0},  // -31 + 17 modulo 2^32
      {3, (std::uint64_t{1} << 32) + 5, 482.0},
      {26'754, (std::uint64_t{1} << 40) + 1, 829'391.0},  // 26,754 * 31 + 17
  };
  for (const row& r : cases) EXPECT_EQ(add_checksum_terms(0.0, &r.value, r.index, 1), r.term) << r.index;
  EXPECT_EQ(add_checksum_terms(5.0, nullptr, 3, 0), 5.0);
}

// Carried across pieces, the running sum is generate_checksum's exactly,
// where its additions round (past 2^53) and for any cut, empty pieces too.
TEST(filter_add_checksum_terms, carried_across_any_split_equals_the_whole_sum) {
  std::mt19937 gen(3);
  std::vector<std::uint32_t> cells(8'000'000);
  for (std::uint32_t& v : cells) v = gen() % 26'755;
  const std::int64_t whole = generate_checksum(cells);
  ASSERT_GT(add_checksum_terms(0.0, cells.data(), 0, cells.size()), 9'007'199'254'740'992.0) << "past 2^53";
  for (const std::size_t pieces : {1u, 2u, 3u, 7u, 64u}) {
    std::vector<std::size_t> cuts{0, cells.size()};
    for (std::size_t k = 1; k < pieces; ++k) cuts.push_back(gen() % cells.size());
    cuts.push_back(cuts.back());  // an empty piece
    std::sort(cuts.begin(), cuts.end());
    double acc = 0.0;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k)
      acc = add_checksum_terms(acc, cells.data() + cuts[k], cuts[k], cuts[k + 1] - cuts[k]);
    EXPECT_EQ(checksum_from_sum(acc), whole) << pieces << " pieces";
  }
}

// Pieces made without the running sum and chained equal the serial sum bit
// for bit past 2^53: from 0 (the sum crosses 2^53 and 2^54 inside pieces),
// from large sums whose unit is 2^10 and 2^20 (ties to even at every 1,024th
// term or so), with the binade guessed from the exact total before a piece
// as a distributed caller does, and with guesses that are wrong.
TEST(filter_checksum_piece, chained_pieces_equal_the_serial_sum) {
  std::mt19937 gen(11);
  std::vector<std::uint32_t> cells(6'000'000);
  for (std::uint32_t& v : cells) v = gen() % 26'755;
  struct row {
    double start;
    std::size_t pieces;
    int guess_offset;  // added to the guessed binade: 0 right, else wrong
  };
  const row cases[] = {
      {0.0, 1, 0},
      {0.0, 16, 0},
      {0.0, 97, 0},
      {std::ldexp(1.0, 53) - 4096.0, 8, 0},
      {std::ldexp(3.0, 61), 8, 0},          // unit 2^10
      {std::ldexp(1.0, 72) + std::ldexp(1.0, 20), 5, 0},  // unit 2^20
      {std::ldexp(1.0, 55), 8, 1},          // every guess wrong
      {std::ldexp(1.0, 55), 8, -1},
  };
  for (const row& r : cases) {
    const double serial = add_checksum_terms(r.start, cells.data(), 0, cells.size());
    ASSERT_GT(serial, std::ldexp(1.0, 53));
    std::vector<std::size_t> cuts{0, cells.size()};
    for (std::size_t k = 1; k < r.pieces; ++k) cuts.push_back(gen() % cells.size());
    std::sort(cuts.begin(), cuts.end());
    double acc = r.start;
    unsigned __int128 before = static_cast<unsigned __int128>(r.start);
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      const std::uint64_t count = cuts[k + 1] - cuts[k];
      const std::int32_t guess = checksum_binade(static_cast<double>(before));
      const checksum_piece piece =
          checksum_piece_of(cells.data() + cuts[k], cuts[k], count, guess ? guess + r.guess_offset : 0);
      acc = chain_checksum_piece(acc, piece, cells.data() + cuts[k], cuts[k], count);
      before += piece.total;
    }
    EXPECT_EQ(acc, serial) << "start " << r.start << " pieces " << r.pieces;
    EXPECT_EQ(before - static_cast<unsigned __int128>(r.start),
              static_cast<unsigned __int128>(checksum_piece_of(cells.data(), 0, cells.size(), 0).total));
  }
}

// The piece's rounding unit by unit against the double addition itself, on
// terms built to tie: the low bits of each term half the unit.
TEST(filter_checksum_piece, ties_go_to_the_even_multiple) {
  const double start = std::ldexp(1.0, 60);  // unit 2^8
  std::vector<std::uint32_t> cells(64);
  // Terms v * k * 31 + 17 with k = 0 ... 63; values chosen so that many land
  // on ...1000 0000 (128, half the unit) below their unit bits.
  for (std::uint32_t k = 0; k < cells.size(); ++k) {
    std::uint32_t v = 0;
    while (((v * k * 31u + 17u) & 255u) != 128u && v < 4096 && k > 0) ++v;
    cells[k] = v;
  }
  for (const double offset : {0.0, 256.0}) {  // even and odd m
    const double serial = add_checksum_terms(start + offset, cells.data(), 0, cells.size());
    const checksum_piece piece = checksum_piece_of(cells.data(), 0, cells.size(), 60);
    EXPECT_EQ(chain_checksum_piece(start + offset, piece, cells.data(), 0, cells.size()), serial) << offset;
    EXPECT_EQ(std::ldexp(static_cast<double>(piece.units[offset == 0.0 ? 0 : 1]), 8), serial - (start + offset));
  }
}

TEST(filter_allocate_table, makes_n_by_n_zeros) {
  for (const std::uint32_t n : {0u, 1u, 3u, 1200u}) {
    data_table table{5, {1, 2, 3}};
    allocate_table(table, n);
    EXPECT_EQ(table.dimension, n);
    ASSERT_EQ(table.values.size(), std::size_t{n} * n);
    EXPECT_EQ(std::count(table.values.begin(), table.values.end(), 0u), static_cast<std::ptrdiff_t>(n) * n);
  }
}

}  // namespace
