/*
 * Replays the sweep's schedule on a simulated clock instead of running it. Both functions build a
 * plan, turn the mean item time into a time per block, then walk the items in wave order. Each
 * item goes to the worker that is free first, and its steps start once the end times they depend
 * on have passed. Those end times sit in one table that later items read back, so the walk must
 * keep wave order: an item's neighbours lie in earlier waves and are already filled in.
 */
#include "filter/sweep_bound.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <queue>
#include <vector>

#include "filter/sweep_edges.h"
#include "filter/sweep_plan.h"

namespace {

// The tiled sweep's geometry, waves and waits (sweep_plan.h, sweep_edges.h).
using filter_tiled::block_reach;
using filter_tiled::block_waits;
using filter_tiled::chunk_blocks;
using filter_tiled::first_pass_of_wave;
using filter_tiled::group_waits;
using filter_tiled::item_steps;
using filter_tiled::steps_needed;
using filter_tiled::passes_of_group;
using filter_tiled::strip_of_pass;
using filter_tiled::waits_of_group;
using filter_tiled::item_waits;
using filter_tiled::last_pass_of_wave;
using filter_tiled::plan_sweep;
using filter_tiled::reach_of;
using filter_tiled::strip_blocks;
using filter_tiled::strip_rows_of;
using filter_tiled::sweep_plan;
using filter_tiled::waits_of_block;
using filter_tiled::waits_of_item;

}  // namespace

// Handles items of several passes by simulating steps, where a step costs as many blocks as the
// item's passes have in it. The worker stays taken while its item waits, so waiting counts as lost
// time just as it would for a spinning thread.
sweep_bound reff_advanced_bound(std::int32_t n, std::int32_t lanes, std::int32_t threads, std::uint32_t passes,
                                double item_seconds, std::int32_t item_passes) {
  sweep_bound bound;
  // An empty call keeps the zero bound; zero lanes would also divide by zero in the plan.
  if (n <= 0 || passes == 0 || lanes <= 0) return bound;
  const sweep_plan plan = plan_sweep(n, lanes, threads, passes, n, filter_tiled::wave_pass_weight, item_passes);
  // A block's time from the items of one pass each (plan_sweep's strips of
  // a single pass), as item_seconds is measured.
  const sweep_plan single = plan_sweep(n, lanes, threads, 1, n);
  // The last strip may be shorter and is counted apart. With n = 3000 and 8 lanes there are 47
  // strips: 46 of 383 blocks and one of 382, so 18,000 blocks.
  const std::int64_t pass_blocks =
      static_cast<std::int64_t>(single.strips - 1) * strip_blocks(n, single.strip_rows, lanes) +
      strip_blocks(n, strip_rows_of(single, single.strips - 1), lanes);
  const double block_seconds = item_seconds * single.strips / static_cast<double>(pass_blocks);
  const auto strips = static_cast<std::size_t>(plan.strips);
  const auto stride = static_cast<std::size_t>(plan.stride);
  // End time of every step of every item, by (group, strip).
  std::vector<double> end(static_cast<std::size_t>(plan.items) * stride, 0.0);
  // The stride exceeds the steps of the longest item, so items never overlap here; a shorter one
  // leaves its tail at 0.
  const auto ends_of = [&](std::int64_t g, std::int32_t strip) {
    return end.data() + (static_cast<std::size_t>(g) * strips + static_cast<std::size_t>(strip)) * stride;
  };
  // When item (g, strip)'s published progress first reaches `need` steps.
  const auto published = [&](std::int64_t g, std::int32_t strip, std::int32_t need, std::int32_t steps) {
    // Nothing to wait for: early steps ask for no steps of the strip below, and a strip without
    // rows in its group has none. This also keeps at - 1 from going below 0.
    if (steps == 0 || need <= 0) return 0.0;
    // Progress shows only at the end of a chunk or of the item. Needing 5 steps means waiting for
    // the 8th, or for the 6th if the item has just 6.
    const std::int32_t at = std::min((need + chunk_blocks - 1) / chunk_blocks * chunk_blocks, steps);
    return ends_of(g, strip)[at - 1];
  };
  // A min-heap of the times at which workers become free.
  std::priority_queue<double, std::vector<double>, std::greater<>> free_at;
  for (std::int32_t t = 0; t < plan.threads; ++t) free_at.push(0.0);
  double blocks_done = 0.0;
  for (std::int64_t w = 0; w < plan.waves; ++w) {
    for (std::int64_t g = first_pass_of_wave(plan, w); g <= last_pass_of_wave(plan, w); ++g) {
      // The wave's pass range keeps this between 0 and strips - 1.
      const auto strip = static_cast<std::int32_t>(w - plan.pass_weight * g);
      const group_waits waits = waits_of_group(plan, lanes, g, strip);
      const std::int32_t steps = item_steps(plan, lanes, g, strip);
      const std::int32_t k = passes_of_group(plan, g);
      std::int32_t blocks[filter_tiled::max_item_passes] = {};
      for (std::int32_t j = 0; j < k; ++j) {
        const filter_tiled::pass_strip s = strip_of_pass(plan, j, strip);
        // The test on rows matters because strip_blocks gives a positive count even for 0 rows.
        blocks[j] = s.rows > 0 ? strip_blocks(n, s.rows, lanes) : 0;
      }
      double t = free_at.top();
      free_at.pop();
      double* mine = ends_of(g, strip);
      for (std::int32_t step = 0; step < steps; ++step) {
        if (waits.above)
          t = std::max(t, published(g, strip - 1, std::min(step + waits.above_lead, waits.above_steps), waits.above_steps));
        if (waits.below)
          t = std::max(t, published(g - 1, strip + 1,
                                    steps_needed(step, waits.below_lead, waits.below_first, waits.below_steps),
                                    waits.below_steps));
        if (waits.self)
          t = std::max(t, published(g - 1, strip, steps_needed(step, waits.self_lead, waits.self_first, waits.self_steps),
                                    waits.self_steps));
        // Pass j does block step - j, so with three passes of equal length step 0 holds one block,
        // step 1 two, and step 2 onwards three, until the passes run out one by one.
        std::int32_t in_step = 0;
        for (std::int32_t j = 0; j < k; ++j) in_step += step - j >= 0 && step - j < blocks[j] ? 1 : 0;
        t += block_seconds * in_step;
        blocks_done += in_step;
        mine[step] = t;
      }
      free_at.push(t);
      bound.seconds = std::max(bound.seconds, t);
    }
  }
  bound.items = plan.items;
  bound.serial_seconds = block_seconds * blocks_done;
  return bound;
}

// Items here are of one pass, so steps and blocks coincide. Each team has its own workers, and an
// idle one can't take another team's strip.
sweep_bound reff_advanced_deal_bound(std::int32_t n, std::int32_t lanes, std::int32_t ranks, std::int32_t threads,
                                     std::int32_t strips_per_segment, std::uint32_t passes, double item_seconds,
                                     std::int32_t chunk_columns, double latency_seconds) {
  sweep_bound bound;
  if (n <= 0 || passes == 0 || lanes <= 0) return bound;
  ranks = std::max(1, ranks);
  chunk_columns = std::max(1, chunk_columns);
  // The kernel's own strips, waves and waits (sweep_plan.h).
  const sweep_plan plan = plan_sweep(n, lanes, threads, passes, n);
  const std::int32_t H = plan.strip_rows;
  const std::int32_t strips = plan.strips;
  const std::int32_t full_blocks = strip_blocks(n, H, lanes);
  const std::int32_t last_blocks = strip_blocks(n, strip_rows_of(plan, strips - 1), lanes);
  const auto blocks_of = [&](std::int32_t strip) { return strip + 1 == strips ? last_blocks : full_blocks; };
  strips_per_segment = std::max(1, strips_per_segment);
  // With 2 strips per segment and 3 ranks, strips 0 and 1 go to rank 0, 2 and 3 to rank 1, 4 and 5
  // to rank 2, and 6 and 7 to rank 0 again.
  const auto rank_of = [&](std::int32_t strip) { return strip / strips_per_segment % ranks; };
  const std::int64_t items = plan.items;
  // Blocks of one pass; item_seconds is the mean over the call's items.
  const std::int64_t pass_blocks = static_cast<std::int64_t>(strips - 1) * full_blocks + last_blocks;
  const double block_seconds = item_seconds * strips / static_cast<double>(pass_blocks);
  // The last strip never has more blocks than a full one, so this size fits both.
  const auto un = static_cast<std::size_t>(full_blocks);
  // End time of every block of every item, by (pass, strip).
  std::vector<double> end(static_cast<std::size_t>(items) * un, 0.0);
  const auto ends_of = [&](std::int64_t p, std::int32_t strip) {
    return end.data() + (static_cast<std::size_t>(p) * static_cast<std::size_t>(strips) + static_cast<std::size_t>(strip)) * un;
  };
  // When item (p, strip)'s published progress first reaches `need` blocks.
  const auto published = [&](std::int64_t p, std::int32_t strip, std::int32_t need) {
    const std::int32_t blocks = blocks_of(strip);
    // Unlike in the function above there is no guard for need <= 0, so callers must ask for at
    // least one block.
    const std::int32_t at = std::min((need + chunk_blocks - 1) / chunk_blocks * chunk_blocks, blocks);
    return ends_of(p, strip)[at - 1];
  };
  // When the first `columns` cells of a strip's row, the one whose column j
  // its block (j + offset) / L finishes, have arrived on another team.
  const auto arrived = [&](std::int64_t p, std::int32_t strip, std::int32_t columns, std::int32_t offset) {
    // A chunk is usable only when whole, so the columns round up to its end. With 8 lanes, offset
    // 63 and chunks of 256, needing 8 columns waits for column 255, which block (255 + 63) / 8 =
    // 39 finishes.
    const std::int32_t chunk_end = std::min(n, (columns + chunk_columns - 1) / chunk_columns * chunk_columns);
    const std::int32_t block = std::min(blocks_of(strip) - 1, (chunk_end - 1 + offset) / lanes);
    return ends_of(p, strip)[block] + latency_seconds;
  };
  // Free times of each team's workers; the earliest free one takes the
  // team's next item.
  std::vector<std::priority_queue<double, std::vector<double>, std::greater<>>> free_at(static_cast<std::size_t>(ranks));
  for (auto& team : free_at)
    for (std::int32_t t = 0; t < plan.threads; ++t) team.push(0.0);
  for (std::int64_t w = 0; w < plan.waves; ++w) {
    for (std::int64_t p = first_pass_of_wave(plan, w); p <= last_pass_of_wave(plan, w); ++p) {
      const auto strip = static_cast<std::int32_t>(w - plan.pass_weight * p);
      const std::int32_t rows = strip_rows_of(plan, strip);
      const item_waits waits = waits_of_item(plan, lanes, p, strip);
      auto& team = free_at[static_cast<std::size_t>(rank_of(strip))];
      double t = team.top();
      team.pop();
      double* mine = ends_of(p, strip);
      // A neighbour on another team: its rows come in chunks, as far as the
      // links ask for them (sweep_edges.h), instead of through its counter.
      const bool above_remote = waits.above && rank_of(strip - 1) != rank_of(strip);
      const bool below_remote = strip + 1 < strips && rank_of(strip + 1) != rank_of(strip);
      for (std::int32_t b = 0; b < waits.self_blocks; ++b) {
        const block_waits need = waits_of_block(waits, b);
        const block_reach reach = reach_of(p, 0, strip == 0, strip + 1 == strips, n, rows, lanes, b);
        if (waits.above) {
          // The strip above's last row does column j at step j + H - 1.
          t = std::max(
              t, above_remote ? arrived(p, strip - 1, reach.top_columns, H - 1) : published(p, strip - 1, need.above));
        }
        if (waits.below) {
          if (below_remote) {
            // The bottom row reaches the row below late: with 8 lanes and 64 rows, blocks 0 to 6
            // read nothing of it and block 7 one column. Without the test those early blocks would
            // wait for a first chunk they don't need.
            if (reach.bottom_columns > 0) t = std::max(t, arrived(p - 1, strip + 1, reach.bottom_columns, 0));
          } else if (need.below > 0) {
            t = std::max(t, published(p - 1, strip + 1, need.below));
          }
        }
        // The same strip belongs to the same team in every pass, so this wait goes through the
        // counter and has no latency.
        if (waits.self) t = std::max(t, published(p - 1, strip, need.self));
        t += block_seconds;
        mine[b] = t;
      }
      team.push(t);
      bound.seconds = std::max(bound.seconds, t);
    }
  }
  bound.items = items;
  // Every pass has the same blocks here, so a product replaces the running count that items of
  // several passes need.
  bound.serial_seconds = block_seconds * static_cast<double>(pass_blocks) * passes;
  return bound;
}
