// The tiled sweep's plan and wave order on their own, for every shape they
// meet: each item exactly once, each after the items it waits on, strips
// that cover the rows, and a counter ring no worker can lap.
#include <gtest/gtest.h>

#include <algorithm>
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

// A team holding some of a table's strips (a rank's dealt segments) takes
// their items exactly in the order one process takes the whole table's,
// with the other strips' items left out: so every team's order is the one
// global wave order, and what a team waits on from another comes earlier
// in it.
TEST(sweep_plan, runs_take_the_whole_tables_order_restricted_to_their_strips) {
  for (const std::int32_t strips : {1, 2, 5, 24, 94})
    for (const std::int32_t every : {1, 2, 3, 7})
      for (const std::int32_t offset : {0, 1, every - 1})
        for (const std::uint32_t passes : {1u, 2u, 10u, 13u}) {
          SCOPED_TRACE("strips " + std::to_string(strips) + " every " + std::to_string(every) + " from " +
                       std::to_string(offset) + " passes " + std::to_string(passes));
          std::vector<std::int64_t> global;
          std::vector<std::int32_t> local(static_cast<std::size_t>(strips), -1);
          for (std::int32_t g = offset; g < strips; g += every) {
            local[static_cast<std::size_t>(g)] = static_cast<std::int32_t>(global.size());
            global.push_back(g);
          }
          const std::vector<filter_tiled::item_ref> order = filter_tiled::order_of_runs(global, passes);
          ASSERT_EQ(order.size(), global.size() * passes);
          const sweep_plan whole = plan_sweep(8 * strips, 1, 1, passes, 8 * strips);
          filter_tiled::work_item item;
          std::size_t next = 0;
          for (std::int64_t t = 0; t < whole.items; ++t, filter_tiled::next_item(whole, item)) {
            const std::int32_t k = local[static_cast<std::size_t>(filter_tiled::strip_of(whole, item))];
            if (k < 0) continue;
            ASSERT_LT(next, order.size());
            EXPECT_EQ(order[next].pass, item.pass);
            EXPECT_EQ(order[next].strip, k);
            ++next;
          }
          EXPECT_EQ(next, order.size());
        }
}

// Runs cut into strips: each run's rows once, in order, in whole strips
// but its last, which alone is marked its last and the first alone its
// first; each strip at its table index; every item of the call once.
TEST(sweep_plan, runs_cut_into_strips_that_cover_each_run_once) {
  // Distinct pointers for the runs; nothing is swept.
  std::vector<std::uint32_t> rows_at(8);
  for (const std::int32_t L : {1, 4, 16})
    for (const std::uint32_t passes : {1u, 3u}) {
      const std::int32_t H = filter_tiled::strip_vectors * L;
      // One row, a strip short of one row, whole strips, a strip and a row,
      // and a run of no rows between them.
      const std::vector<std::int32_t> heights{1, H - 1, H, 0, 2 * H + 1, 3 * H};
      std::vector<strip_run> runs;
      std::int64_t first_strip = 5;
      for (const std::int32_t h : heights) {
        runs.push_back({rows_at.data() + runs.size(), h, first_strip});
        first_strip += (h + H - 1) / H + 1;
      }
      SCOPED_TRACE("L " + std::to_string(L) + " passes " + std::to_string(passes));
      const filter_tiled::runs_plan r =
          filter_tiled::plan_runs(runs.data(), static_cast<std::int32_t>(runs.size()), H, passes);
      ASSERT_EQ(r.places.size(), r.global.size());
      std::size_t k = 0;
      for (std::int32_t run = 0; run < static_cast<std::int32_t>(runs.size()); ++run) {
        const strip_run& want = runs[static_cast<std::size_t>(run)];
        std::int32_t covered = 0;
        for (std::int32_t j = 0; covered < want.rows; ++j, ++k) {
          ASSERT_LT(k, r.places.size());
          const filter_tiled::strip_place& place = r.places[k];
          EXPECT_EQ(place.values, want.values);
          EXPECT_EQ(place.run, run);
          EXPECT_EQ(place.top, covered);
          EXPECT_EQ(place.run_first, j == 0);
          EXPECT_EQ(place.run_last, covered + place.rows == want.rows);
          EXPECT_EQ(place.rows, place.run_last ? want.rows - covered : H);
          EXPECT_GT(place.rows, 0);
          EXPECT_EQ(r.global[k], want.first_strip + j);
          covered += place.rows;
        }
        EXPECT_EQ(covered, want.rows) << "run " << run;
      }
      EXPECT_EQ(k, r.places.size());
      const sweep_plan plan = filter_tiled::over_runs(plan_sweep(1000, L, 3, passes, 0), r);
      EXPECT_EQ(plan.strips, static_cast<std::int32_t>(r.places.size()));
      ASSERT_EQ(plan.items, static_cast<std::int64_t>(passes) * plan.strips);
      std::vector<std::int32_t> seen(static_cast<std::size_t>(plan.items), 0);
      for (std::int64_t t = 0; t < plan.items; ++t) {
        const filter_tiled::item_ref& item = plan.order[t];
        ASSERT_TRUE(item.pass >= 0 && item.pass < passes && item.strip >= 0 && item.strip < plan.strips);
        ++seen[static_cast<std::size_t>(item.pass * plan.strips + item.strip)];
      }
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), plan.items);
    }
}

}  // namespace

// Items of k passes: pass j's strips cover the table's rows once, in order,
// each at most a strip high, the first j rows short of pass 0's; and for
// j > 0 the row below pass j's strip I is the last row of pass j - 1's strip
// I, which the same item has just done (so no item waits on the strip below
// in its own group).
TEST(sweep_plan, the_passes_of_an_item_lie_a_row_above_one_another) {
  for (const plan_case& c : plan_cases())
    for (std::int32_t k = 1; k <= filter_tiled::max_item_passes; ++k) {
      const sweep_plan plan = plan_sweep(c.n, c.lane_count, 4, 20, c.rows, filter_tiled::wave_pass_weight, k);
      SCOPED_TRACE(label(c, 4, 20, 2) + " k " + std::to_string(k));
      ASSERT_EQ(plan.item_passes, k);
      ASSERT_EQ(plan.groups, (20 + k - 1) / k);
      for (std::int32_t j = 0; j < k; ++j) {
        std::int32_t next_row = 0;
        for (std::int32_t strip = 0; strip < plan.strips; ++strip) {
          const filter_tiled::pass_strip s = filter_tiled::strip_of_pass(plan, j, strip);
          ASSERT_LE(s.rows, plan.strip_rows);
          if (s.rows == 0) continue;
          ASSERT_EQ(s.top, next_row);
          next_row = s.top + s.rows;
          if (strip == 0) {
            EXPECT_EQ(s.rows, std::min(c.rows, plan.strip_rows - j));
          }
          if (j > 0 && next_row < c.rows) {
            const filter_tiled::pass_strip before = filter_tiled::strip_of_pass(plan, j - 1, strip);
            EXPECT_EQ(before.top + before.rows - 1, next_row);
          }
        }
        EXPECT_EQ(next_row, c.rows) << "pass " << j;
      }
    }
}

// The passes an item takes: one for a single pass or an empty table; never
// more than the call's passes or max_item_passes; groups as even as the
// count allows; fewer passes an item with more threads on the same table
// (their share of the work shrinks against the critical path); one pass on
// a table of few strips; and the choices the docs give for AVX-512 strips
// and ten passes.
TEST(sweep_plan, item_passes_follow_the_work_per_thread) {
  using filter_tiled::item_passes_for;
  EXPECT_EQ(item_passes_for(3000, 16, 1, 1, 3000), 1);
  EXPECT_EQ(item_passes_for(0, 16, 1, 10, 0), 1);
  for (const std::uint32_t passes : {2u, 3u, 7u, 10u, 25u, 1000u})
    for (const std::int32_t n : {1, 100, 3000, 12000})
      for (const std::int32_t L : {1, 8, 16}) {
        std::int32_t before = filter_tiled::max_item_passes;
        for (const std::int32_t threads : {1, 2, 8, 15, 64, 1000}) {
          SCOPED_TRACE("passes " + std::to_string(passes) + " n " + std::to_string(n) + " L " + std::to_string(L) +
                       " threads " + std::to_string(threads));
          const std::int32_t k = item_passes_for(n, L, threads, passes, n);
          ASSERT_GE(k, 1);
          ASSERT_LE(k, std::min<std::int64_t>(passes, filter_tiled::max_item_passes));
          const std::int64_t groups = (passes + k - 1) / k;
          EXPECT_EQ((passes + groups - 1) / groups, k) << "uneven groups";
          EXPECT_LE(k, before);
          before = k;
        }
      }
  struct choice {
    std::int32_t n;
    std::int32_t threads;
    std::int32_t k;
  };
  for (const choice& c : {choice{1000, 1, 1}, choice{1000, 15, 1}, choice{3000, 15, 2}, choice{3000, 4, 5},
                          choice{12000, 15, 5}, choice{3000, 1, 5}})
    EXPECT_EQ(item_passes_for(c.n, 16, c.threads, 10, c.n), c.k) << "n " << c.n << " threads " << c.threads;
}
