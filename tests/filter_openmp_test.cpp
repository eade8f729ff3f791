// The doacross and task sweeps against the serial one: tables whose sides are
// not multiples of the tile, tiles of one cell and tiles larger than the
// table, pass counts 0, 1 and 3 and through the wrap of the sums, at every
// thread count of test_support, more threads than tiles included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "filter/data_table.h"
#include "filter/filter_openmp.h"
#include "filter/filter_reference.h"
#include "test_support.h"

namespace {

using test_support::thread_count_guard;

// Values 0 ... 99, as the program makes them.
data_table random_table(std::uint32_t n, std::uint32_t seed) {
  return test_support::random_table(n, seed, test_support::table_values::fresh);
}

using tiled_sweep = void (*)(data_table&, std::uint32_t, std::uint32_t, std::uint32_t);
using plain_sweep = void (*)(data_table&, std::uint32_t);
struct named_sweep {
  const char* name;
  tiled_sweep tiled;
  plain_sweep plain;
};
const named_sweep sweeps[] = {{"reff_doacross", reff_doacross, reff_doacross},
                              {"reff_tasks", reff_tasks, reff_tasks}};

// Both sweeps at every thread count against the serial sweep at each
// checkpoint (tile 0 x 0: the two-argument form, with its default tile).
void expect_equals_serial(const data_table& start, std::uint32_t tile_h, std::uint32_t tile_w,
                          const std::vector<std::uint32_t>& checkpoints) {
  std::vector<test_support::named_sweep> under_test;
  for (const named_sweep& s : sweeps) {
    if (tile_h == 0)
      under_test.push_back({s.name, s.plain});
    else
      under_test.push_back({s.name, [s, tile_h, tile_w](data_table& t, std::uint32_t p) { s.tiled(t, p, tile_h, tile_w); }});
  }
  test_support::expect_equals_serial_at_checkpoints(
      start, checkpoints, under_test,
      "n " + std::to_string(start.dimension) + " tile " + std::to_string(tile_h) + "x" + std::to_string(tile_w));
}

TEST(filter_openmp, equals_serial_for_every_shape_and_tile) {
  struct row {
    std::uint32_t n, tile_h, tile_w;
  };
  // Few rows of tiles: libgomp's doacross wait spins without yielding, so
  // with more threads than cores each wait for the row above can cost a time
  // slice. Every size here but the tile larger than the table leaves a
  // partial tile in both directions.
  const row cases[] = {
      {0, 16, 64}, {0, 1, 1},       {1, 1, 1},   {1, 16, 64},  {1, 0, 0},  {2, 1, 1},
      {2, 7, 5},   {2, 300, 200},   {5, 1, 1},   {37, 16, 64}, {37, 16, 5}, {37, 0, 0},
      {130, 48, 64}, {130, 300, 200}, {130, 0, 0},
  };
  for (const row& x : cases) expect_equals_serial(random_table(x.n, x.n + 1), x.tile_h, x.tile_w, {0, 1, 3});
}

TEST(filter_openmp, equals_serial_with_a_zero_tile_side) {
  struct row {
    std::uint32_t n, tile_h, tile_w;
  };
  // A zero side takes the default's: tables smaller and larger than either
  // default tile, which that side then spans or leaves partial.
  const row cases[] = {{1, 0, 0}, {37, 0, 5}, {37, 3, 0}, {300, 0, 0}, {300, 0, 7}, {300, 9, 0}};
  for (const row& x : cases) {
    const data_table start = random_table(x.n, x.n + 2);
    data_table expected = start;
    reff_sequential(expected, 3);
    for (const named_sweep& s : sweeps)
      for (const int threads : {1, 3}) {
        thread_count_guard guard(threads);
        data_table table = start;
        s.tiled(table, 3, x.tile_h, x.tile_w);
        EXPECT_EQ(table.values, expected.values)
            << s.name << " n " << x.n << " tile " << x.tile_h << "x" << x.tile_w << " at " << threads << " threads";
      }
  }
}

TEST(filter_openmp, equals_serial_through_the_wrap_of_the_sums) {
  // The rule maps a sum that wrapped past 2^31 - 1 to 0: no cell is 0 after
  // eleven passes, some are after twelve.
  const data_table start = random_table(23, 4);
  data_table serial = start;
  reff_sequential(serial, 11);
  ASSERT_EQ(std::count(serial.values.begin(), serial.values.end(), 0u), 0);
  reff_sequential(serial, 1);
  ASSERT_GT(std::count(serial.values.begin(), serial.values.end(), 0u), 0);
  expect_equals_serial(start, 8, 10, {11, 12, 15});
}

TEST(filter_openmp, reff_tasks_equals_serial_across_its_wait_for_outstanding_tasks) {
  // 130 x 130 tiles of one cell, four passes: after the 65,536th task, in
  // the fourth pass's row 114, the creator waits for all it has created.
  const data_table start = random_table(130, 9);
  data_table expected = start;
  reff_sequential(expected, 4);
  for (const int threads : {1, 2}) {
    thread_count_guard guard(threads);
    data_table table = start;
    reff_tasks(table, 4, 1, 1);
    EXPECT_EQ(table.values, expected.values) << "at " << threads << " threads";
  }
}

}  // namespace
