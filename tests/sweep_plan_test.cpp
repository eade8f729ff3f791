// The tiled sweep's plan and wave order on their own, for every shape they
// meet: each item exactly once, each after the items it waits on, strips
// that cover the rows, and a counter ring no worker can lap.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filter/filter_tiled_band.h"
#include "filter/sweep_plan.h"

namespace {

using filter_tiled::plan_sweep;
using filter_tiled::sweep_plan;

struct plan_case {
  std::int32_t n;
  std::int32_t rows;
  std::int32_t lane_count;
};

// One-row and one-strip tables, rows around a strip's height (8 L) and its
// multiples, odd sizes, a band thinner than the table, and every lane count
// the targets have.
std::vector<plan_case> plan_cases() {
  std::vector<plan_case> cases;
  for (const std::int32_t L : {1, 4, 8, 16, 64})
    for (const std::int32_t rows : {1, 2, 7, 8 * L - 1, 8 * L, 8 * L + 1, 24 * L + 5, 1000})
      for (const std::int32_t n : {rows, rows + 37}) cases.push_back({n, rows, L});
  return cases;
}

std::string label(const plan_case& c, std::int32_t threads, std::uint32_t passes, std::int64_t weight) {
  return "n " + std::to_string(c.n) + " rows " + std::to_string(c.rows) + " L " + std::to_string(c.lane_count) +
         " threads " + std::to_string(threads) + " passes " + std::to_string(passes) + " weight " +
         std::to_string(weight);
}

// The items in wave order: order[p][I] is the ticket of (p, I), -1 if never.
std::vector<std::vector<std::int64_t>> tickets_of(const sweep_plan& plan, std::int64_t& out_of_range) {
  std::vector<std::vector<std::int64_t>> order(static_cast<std::size_t>(plan.passes),
                                               std::vector<std::int64_t>(static_cast<std::size_t>(plan.strips), -1));
  filter_tiled::work_item item;
  std::int64_t previous_wave = 0;
  out_of_range = 0;
  for (std::int64_t ticket = 0; ticket < plan.items; ++ticket) {
    while (item.ticket < ticket) filter_tiled::next_item(plan, item);
    const std::int32_t strip = filter_tiled::strip_of(plan, item);
    // Waves never go back, and a wave holds only items of that wave.
    if (item.pass < 0 || item.pass >= plan.passes || strip < 0 || strip >= plan.strips || item.wave < previous_wave ||
        item.wave >= plan.waves) {
      ++out_of_range;
      continue;
    }
    previous_wave = item.wave;
    std::int64_t& slot = order[static_cast<std::size_t>(item.pass)][static_cast<std::size_t>(strip)];
    if (slot >= 0) ++out_of_range;  // a second time
    slot = ticket;
  }
  return order;
}

TEST(sweep_plan, every_item_once_and_after_the_items_it_waits_on) {
  for (const plan_case& c : plan_cases())
    for (const std::int32_t threads : {1, 3, 200})
      for (const std::uint32_t passes : {1u, 2u, 5u})
        for (const std::int64_t weight : {2, 3, 7}) {
          SCOPED_TRACE(label(c, threads, passes, weight));
          const sweep_plan plan = plan_sweep(c.n, c.lane_count, threads, passes, c.rows, weight);
          ASSERT_EQ(plan.items, static_cast<std::int64_t>(passes) * plan.strips);
          std::int64_t bad = 0;
          const auto order = tickets_of(plan, bad);
          ASSERT_EQ(bad, 0) << "an item out of range, out of wave order or taken twice";
          for (std::int64_t p = 0; p < plan.passes; ++p)
            for (std::int32_t s = 0; s < plan.strips; ++s) {
              const auto at = [&](std::int64_t pp, std::int32_t ss) {
                return order[static_cast<std::size_t>(pp)][static_cast<std::size_t>(ss)];
              };
              const std::int64_t mine = at(p, s);
              ASSERT_GE(mine, 0) << "item (" << p << ", " << s << ") never taken";
              // The strip above in this pass, the strip below and this one
              // in the pass before: all earlier.
              if (s > 0) {
                EXPECT_LT(at(p, s - 1), mine);
              }
              if (p > 0 && s + 1 < plan.strips) {
                EXPECT_LT(at(p - 1, s + 1), mine);
              }
              if (p > 0) {
                EXPECT_LT(at(p - 1, s), mine);
              }
            }
        }
}

TEST(sweep_plan, strips_cover_the_rows_and_the_stride_exceeds_every_strip) {
  for (const plan_case& c : plan_cases()) {
    SCOPED_TRACE(label(c, 1, 1, 2));
    const sweep_plan plan = plan_sweep(c.n, c.lane_count, 1, 1, c.rows);
    EXPECT_EQ(plan.strip_rows, filter_tiled::strip_vectors * c.lane_count);
    std::int32_t covered = 0;
    for (std::int32_t s = 0; s < plan.strips; ++s) {
      const std::int32_t rows = filter_tiled::strip_rows_of(plan, s);
      EXPECT_GT(rows, 0);
      EXPECT_LE(rows, plan.strip_rows);
      // Only the last strip is short.
      if (s + 1 < plan.strips) {
        EXPECT_EQ(rows, plan.strip_rows);
      }
      EXPECT_LT(filter_tiled::strip_blocks(c.n, rows, c.lane_count), plan.stride);
      covered += rows;
    }
    EXPECT_EQ(covered, c.rows);
    // The last row of a full strip ends at step n - 1 + H - 1.
    EXPECT_EQ(filter_tiled::strip_blocks(c.n, plan.strip_rows, c.lane_count),
              (c.n + plan.strip_rows - 2 + c.lane_count) / c.lane_count);
  }
}

TEST(sweep_plan, workers_and_weights_as_asked) {
  // More threads than strips, none at all, and weights below the least
  // that keeps the order safe.
  const struct {
    std::int32_t threads;
    std::int64_t weight;
    std::int32_t want_threads;
    std::int64_t want_weight;
  } cases[] = {{0, 2, 1, 2}, {-3, 1, 1, 2}, {1, 0, 1, 2}, {64, 3, 64, 3}, {7, 40, 7, 40}};
  for (const auto& c : cases) {
    const sweep_plan plan = plan_sweep(100, 4, c.threads, 6, 100, c.weight);
    EXPECT_EQ(plan.threads, c.want_threads) << c.threads;
    EXPECT_EQ(plan.ring, plan.threads) << "the ring must hold a slot per worker";
    EXPECT_EQ(plan.pass_weight, c.want_weight) << c.weight;
    EXPECT_EQ(plan.waves, plan.strips + plan.pass_weight * 5);
  }
}

TEST(band_order, linked_bands_keep_about_one_item_per_thread_in_a_wave) {
  const struct {
    std::int32_t strips, threads;
    std::int64_t weight;
  } cases[] = {{1, 1, 2}, {2, 1, 2}, {3, 1, 3}, {10, 1, 10}, {10, 3, 4}, {10, 5, 2}, {10, 64, 2}, {7, 0, 7}};
  for (const auto& c : cases)
    EXPECT_EQ(linked_band_order(c.strips, c.threads).pass_weight, c.weight) << c.strips << " " << c.threads;
}

}  // namespace
