// The bound of the fast sweep's schedule, against schedules worked out by
// hand on tables small enough to follow block by block (vectors of one
// lane: strips of 8 rows, n + rows - 1 blocks an item), and its limits on
// larger ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filter/sweep_bound.h"

namespace {

struct hand_case {
  const char* what;
  std::int32_t n;
  std::int32_t threads;
  std::uint32_t passes;
  double item_seconds;
  double seconds;  // worked out by hand, in blocks of one second
  double serial_seconds;
};

// n = 3: one strip of 5 blocks, published after blocks 4 and 5. Pass 1's
// block b waits until pass 0 has published b + 2: blocks 0-2 start at 4,
// block 3 at 8 (after pass 0's last, 5, and its own block 2), so 9.
// n = 9: strips of 16 and 9 blocks (25 a pass, so 12.5 s an item); strip 1's
// block b waits on strip 0's b + 8, published at 8, 12, 16: 8 + 1, then
// blocks 1-4 from 12, 5-8 from 16, so 20. Two passes: pass 1 over strip 0
// also waits on strip 1's pass 0 from its block 7 (strip 1 published 4 at
// 15, 8 at 19, 9 at 20), ending at 24; strip 1's pass 1 waits on it and
// ends at 28. On two workers pass 1 over strip 0 takes the first worker
// free, at 16, ends at 32, and strip 1's pass 1 ends at 36.
const std::vector<hand_case> hand_cases{
    {"one worker: one item after another", 20, 1, 3, 7.0, 63.0, 63.0},
    {"one strip, two passes", 3, 2, 2, 5.0, 9.0, 10.0},
    {"one strip, two passes, one worker", 3, 1, 2, 5.0, 10.0, 10.0},
    {"two strips, one pass", 9, 2, 1, 12.5, 20.0, 25.0},
    {"two strips, two passes, a worker per item", 9, 4, 2, 12.5, 28.0, 50.0},
    {"two strips, two passes, more workers than items", 9, 9, 2, 12.5, 28.0, 50.0},
    {"two strips, two passes, two workers", 9, 2, 2, 12.5, 36.0, 50.0},
};

TEST(sweep_bound, equals_schedules_worked_out_by_hand) {
  for (const hand_case& c : hand_cases) {
    SCOPED_TRACE(c.what);
    const sweep_bound b = reff_advanced_bound(c.n, 1, c.threads, c.passes, c.item_seconds);
    // Block times are shares of an item's: sums of them round.
    EXPECT_NEAR(b.seconds, c.seconds, 1e-12 * c.seconds);
    EXPECT_NEAR(b.serial_seconds, c.serial_seconds, 1e-12 * c.serial_seconds);
    EXPECT_EQ(b.items, static_cast<std::int64_t>(c.passes) * ((c.n + 7) / 8));
  }
}

TEST(sweep_bound, nothing_to_sweep_takes_no_time) {
  for (const auto& [n, passes] : std::vector<std::pair<std::int32_t, std::uint32_t>>{{0, 10}, {100, 0}}) {
    const sweep_bound b = reff_advanced_bound(n, 8, 4, passes, 1.0);
    EXPECT_EQ(b.seconds, 0.0);
    EXPECT_EQ(b.items, 0);
  }
}

// Between the work spread evenly over the workers and the work done by one;
// the program's call (ten passes) at n = 3000 with AVX-512 vectors (24
// strips) and AVX2 ones (47), at every worker count up to more than there
// are strips, and one more worker never makes the call slower by more than
// an item (a list schedule may lose a little where a worker takes an item
// early and waits in it).
TEST(sweep_bound, lies_between_even_shares_and_one_worker) {
  for (const std::int32_t lanes : {8, 16}) {
    double before = 0.0;
    for (std::int32_t threads = 1; threads <= 64; ++threads) {
      SCOPED_TRACE("lanes " + std::to_string(lanes) + " threads " + std::to_string(threads));
      const sweep_bound b = reff_advanced_bound(3000, lanes, threads, 10, 1.0);
      EXPECT_EQ(b.items, 10 * ((3000 + 8 * lanes - 1) / (8 * lanes)));
      EXPECT_NEAR(b.serial_seconds, static_cast<double>(b.items), 1e-9 * b.items);
      const double slack = 1e-9 * b.serial_seconds;
      EXPECT_GE(b.seconds, b.serial_seconds / threads - slack);
      EXPECT_LE(b.seconds, b.serial_seconds + slack);
      if (threads == 1) {
        EXPECT_NEAR(b.seconds, b.serial_seconds, slack);
      } else {
        EXPECT_LE(b.seconds, before + 1.0);
      }
      before = b.seconds;
    }
  }
}

// With a worker per item the call takes its critical path, which the
// pipeline sets: pass after pass two blocks behind, strip after strip a
// strip's height behind. Both grow with the table; the ten passes over 24
// strips take far less than their 240 items one after another.
TEST(sweep_bound, enough_workers_leave_the_pipeline_alone) {
  const sweep_bound wide = reff_advanced_bound(3000, 16, 240, 10, 1.0);
  const sweep_bound wider = reff_advanced_bound(3000, 16, 1000, 10, 1.0);
  EXPECT_DOUBLE_EQ(wide.seconds, wider.seconds);
  EXPECT_LT(wide.seconds, 4.0);
  EXPECT_GT(wide.seconds, 1.0);
}

// Two strips of 9 columns on two teams of one worker, one pass: strip 1's
// block b reads the row above up to column b; strip 0's last row does
// column j in its block j + 7, ending at j + 8. Chunks of one column: block
// b starts at b + 8, so 17. Chunks of four columns arrive at 11 (columns
// 0-3), 15 (4-7) and 16 (8): blocks 0-3 end at 12 ... 15, blocks 4-7 at
// 16 ... 19, block 8 at 20; with 0.5 s of latency each chunk half a second
// later: 20.5.
TEST(sweep_bound, dealt_strips_wait_for_whole_chunks_of_rows) {
  struct dealt {
    std::int32_t chunk_columns;
    double latency;
    double seconds;
  };
  for (const dealt& c : {dealt{1, 0.0, 17.0}, dealt{4, 0.0, 20.0}, dealt{4, 0.5, 20.5}}) {
    SCOPED_TRACE("chunks of " + std::to_string(c.chunk_columns) + " latency " + std::to_string(c.latency));
    const sweep_bound b = reff_advanced_deal_bound(9, 1, 2, 1, 1, 1, 12.5, c.chunk_columns, c.latency);
    EXPECT_NEAR(b.seconds, c.seconds, 1e-12 * c.seconds);
    EXPECT_NEAR(b.serial_seconds, 25.0, 1e-12);
  }
}

// Segments as tall as the table leave everything on the first team; one
// team is the one-process schedule whatever the chunks; more teams
// than strips leave some idle; the deal never beats one team of all their
// workers by more than rounding (its teams cannot take each other's
// items), and with chunks of a strip's lag it comes within a few per cent
// at n = 3000 for teams of several workers.
TEST(sweep_bound, the_deal_against_one_team) {
  for (const std::int32_t threads : {1, 4, 15}) {
    const sweep_bound one = reff_advanced_bound(3000, 16, threads, 10, 1.0);
    for (const std::int32_t chunk : {1, 256, 4096})
      EXPECT_DOUBLE_EQ(reff_advanced_deal_bound(3000, 16, 1, threads, 1, 10, 1.0, chunk, 0.3).seconds, one.seconds);
    EXPECT_DOUBLE_EQ(reff_advanced_deal_bound(3000, 16, 4, threads, 24, 10, 1.0, 256, 0.3).seconds, one.seconds);
  }
  for (const auto& [ranks, threads] : std::vector<std::pair<std::int32_t, std::int32_t>>{{3, 5}, {5, 3}, {15, 1}, {30, 1}}) {
    SCOPED_TRACE(std::to_string(ranks) + " x " + std::to_string(threads));
    const double one = reff_advanced_bound(3000, 16, ranks * threads, 10, 1.0).seconds;
    const double dealt = reff_advanced_deal_bound(3000, 16, ranks, threads, 1, 10, 1.0, 256, 0.0).seconds;
    EXPECT_GE(dealt, one * (1 - 1e-12));
    if (threads > 1) {
      EXPECT_LT(dealt, 1.15 * one);
    }
  }
}

}  // namespace

// Items of several passes: one worker does every block one after another
// whatever the passes an item; more workers lie between even shares and
// that; at n = 3000 on 15 workers two passes an item lose little against
// one, while eight leave workers idle at the start and the end (the
// critical path grows with the item; item_passes_for).
TEST(sweep_bound, items_of_several_passes) {
  const double serial = reff_advanced_bound(3000, 16, 1, 10, 1.0).serial_seconds;
  for (std::int32_t k = 1; k <= 8; ++k) {
    SCOPED_TRACE("k " + std::to_string(k));
    const sweep_bound one = reff_advanced_bound(3000, 16, 1, 10, 1.0, k);
    // Pass j > 0's strips lie j rows higher, a few more blocks a pass.
    EXPECT_NEAR(one.serial_seconds, serial, 0.01 * serial);
    EXPECT_NEAR(one.seconds, one.serial_seconds, 1e-9 * one.serial_seconds);
    EXPECT_EQ(one.items, (10 + k - 1) / k * ((3000 + k - 1 + 127) / 128));
    for (const std::int32_t threads : {2, 7, 15, 64}) {
      const sweep_bound b = reff_advanced_bound(3000, 16, threads, 10, 1.0, k);
      EXPECT_GE(b.seconds, b.serial_seconds / threads * (1 - 1e-9));
      EXPECT_LT(b.seconds, b.serial_seconds);
    }
  }
  const auto speedup = [](std::int32_t k) {
    const sweep_bound b = reff_advanced_bound(3000, 16, 15, 10, 1.0, k);
    return b.serial_seconds / b.seconds;
  };
  EXPECT_GT(speedup(2), 0.95 * speedup(1));
  EXPECT_LT(speedup(8), 0.85 * speedup(1));
}
