// The tiled sweep's items and its exports: compiled once per SIMD target by
// Highway's foreach_target (the -inl.h headers hold the per-target vector
// code); the threads and the parallel region, with no vector code, are
// compiled once (sweep_scheduler.cpp), and take each target's items through
// its sweep_kernel.
//
// Why it gives reff_sequential's table: within a pass a cell needs the new
// values of its up and left neighbours and the old values of its down and
// right ones, and pass p + 1 may touch a cell once pass p has finished it and
// both of those. The table is swept in place, in strips of V vectors' height
// (V L rows for vectors of L lanes). Inside a strip, row i does column j - i
// at step j, so the cells of one step are independent: a vector holds L of
// them, and its neighbours are lanes of the vectors before and after it one
// step before (up, left: new) or after (down, right: old). Steps go in blocks
// of L (sweep_block-inl.h).
//
// The work is one item per group g of k passes and strip I: the group's
// passes over the strip, block by block, each pass a row above the one
// before and a block behind it, so that only the first pass brings the
// strip's rows from another core or from memory (k = 1 over runs; over a
// table item_passes_for chooses it). Items go to the threads one at a time,
// as each asks, in wave order (sweep_plan.h), so that a thread that gets
// less of its core simply takes fewer items, and no thread owns rows that
// the others wait for all the way. An item publishes its progress after
// every few steps and waits, before a step, on three others only: the
// strip above in the same group, the strip below in the group before, and
// its own strip in the group before.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "filter/filter_tiled.h"
#include "filter/filter_tiled_band.h"
#include "filter/filter_tiled_hooks.h"
#include "filter/filter_tiled_profile.h"
#include "filter/sweep_edges.h"
#include "filter/sweep_plan.h"
#include "filter/sweep_progress.h"
#include "filter/sweep_scheduler.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filter/filter_tiled.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "filter/sweep_block-inl.h"
#include "filter/sweep_rule-inl.h"

HWY_BEFORE_NAMESPACE();
namespace filter_tiled {
namespace HWY_NAMESPACE {

// Item (p, I): pass p over strip I, block by block, each after the blocks
// of the strips around it that it waits for (waits_of_item, sweep_plan.h).
// The swept rows' first and last strips also fetch the rows around them and
// hand theirs over through `edges` (nothing for the whole table), before
// they publish their progress. Returns the time it waited when timed, else
// 0. block_lanes: see block_lane_count.
template <std::int32_t block_lanes, bool timed, class edges_t>
clock::duration sweep_item_of(std::uint32_t* values_or_null, const sweep_plan& plan, progress_counter* progress,
                              std::uint32_t* HWY_RESTRICT carry, std::int64_t p, std::int32_t index,
                              const edges_t& edges) {
  const std::int32_t L = block_lane_count<block_lanes>();
  const std::int32_t n = plan.n;
  const std::int32_t H = plan.strip_rows;
  // The strip's rows, and whether the strips next to it in the table are
  // this call's (waited on through counters) or lie across its runs' edges.
  const strip_place place = place_of(plan, values_or_null, index);
  std::uint32_t* const values = place.values;
  const std::int32_t top = place.top;
  const std::int32_t rows = place.rows;
  const std::int32_t blocks = strip_blocks(n, rows, L);
  const std::int64_t base = p * plan.stride;
  const std::int64_t before = base - plan.stride;
  const item_waits waits = waits_of_item(plan, L, p, index);
  const progress_counter* above = waits.above ? &counter_of(plan, progress, p, index - 1) : nullptr;
  const progress_counter* below = waits.below ? &counter_of(plan, progress, p - 1, index + 1) : nullptr;
  const progress_counter* self = waits.self ? &counter_of(plan, progress, p - 1, index) : nullptr;
  progress_counter& mine = counter_of(plan, progress, p, index);
  const auto un = static_cast<std::size_t>(n);
  const std::uint32_t* above_row = !place.run_first ? values + static_cast<std::size_t>(top - 1) * un : nullptr;
  const std::uint32_t* below_row = !place.run_last ? values + static_cast<std::size_t>(top + H) * un : nullptr;
  const bool first = place.run_first;
  const bool last = place.run_last;
  clock::duration waited{};
  for (std::int32_t b = 0; b < blocks; ++b) {
    const block_reach reach = reach_of(p, place.run, first, last, n, rows, L, b);
    fetch_rows(edges, reach, above_row, below_row);
    if (above) waited += wait_for<timed>(*above, base + waits_of_block(waits, b).above);
    if (below) {
      const std::int32_t need = waits_of_block(waits, b).below;
      if (need > 0) waited += wait_for<timed>(*below, before + need);
    }
    if (self) waited += wait_for<timed>(*self, before + waits_of_block(waits, b).self);
    if (rows == H && b * L >= H - 1 && b * L + L + 1 <= n)
      sweep_block_of_strip<false, block_lanes>(values, n, top, rows, above_row, below_row, carry, carry + carry_cells, b);
    else
      sweep_block_of_strip<true, block_lanes>(values, n, top, rows, above_row, below_row, carry, carry + carry_cells, b);
    hand_over_rows(edges, reach, values + static_cast<std::size_t>(top) * un,
                   values + static_cast<std::size_t>(top + rows - 1) * un);
    if ((b + 1) % chunk_blocks == 0 || b + 1 == blocks) mine.value.store(base + b + 1, std::memory_order_release);
  }
  return waited;
}

// Item (g, I) of a whole table: the group's passes over their strips I
// (strip_of_pass), pass j's block b at step b + j, each step after the
// steps of the items around it that it waits for (waits_of_group). The
// passes after the first find their strip's rows in this core's cache,
// written by the pass before a step earlier. Returns the time it waited
// when timed, else 0.
template <std::int32_t block_lanes, bool timed>
clock::duration sweep_group_of(std::uint32_t* values, const sweep_plan& plan, progress_counter* progress,
                               [[maybe_unused]] std::uint32_t* HWY_RESTRICT scratch, std::int64_t g, std::int32_t index) {
  const std::int32_t L = block_lane_count<block_lanes>();
  const std::int32_t n = plan.n;
  const std::int32_t H = plan.strip_rows;
  const std::int32_t k = passes_of_group(plan, g);
  const auto un = static_cast<std::size_t>(n);
  struct pass_piece {
    std::int32_t top = 0;
    std::int32_t rows = 0;
    std::int32_t blocks = 0;
    const std::uint32_t* above_row = nullptr;
    const std::uint32_t* below_row = nullptr;
  };
  pass_piece pieces[max_item_passes];
  for (std::int32_t j = 0; j < k; ++j) {
    const pass_strip s = strip_of_pass(plan, j, index);
    pass_piece& piece = pieces[j];
    piece.top = s.top;
    piece.rows = s.rows;
    piece.blocks = s.rows > 0 ? strip_blocks(n, s.rows, L) : 0;
    piece.above_row = s.top > 0 ? values + static_cast<std::size_t>(s.top - 1) * un : nullptr;
    piece.below_row = s.top + s.rows < n ? values + static_cast<std::size_t>(s.top + s.rows) * un : nullptr;
  }
  const std::int32_t steps = item_steps(plan, L, g, index);
  const std::int64_t base = g * plan.stride;
  const std::int64_t before = base - plan.stride;
  const group_waits waits = waits_of_group(plan, L, g, index);
  const progress_counter* above = waits.above ? &counter_of(plan, progress, g, index - 1) : nullptr;
  const progress_counter* below = waits.below ? &counter_of(plan, progress, g - 1, index + 1) : nullptr;
  const progress_counter* self = waits.self ? &counter_of(plan, progress, g - 1, index) : nullptr;
  progress_counter& mine = counter_of(plan, progress, g, index);
  // Pass j's carry, then (Arm) the blocks' buffers that the passes share,
  // in the thread's scratch; on x86 the carries lie on this item's stack,
  // so that the scratch, and with it the single-pass items' layout, stays a
  // carry's size (eight carries there, 12 KB, made items of one pass some
  // 5 to 10 % slower at n = 1000 with 8 and 15 threads).
  const std::size_t carry_stride = carry_cells;
#if HWY_ARCH_X86
  HWY_ALIGN std::uint32_t carries[max_item_passes * carry_cells];
  std::uint32_t* const buffers = nullptr;
#else
  std::uint32_t* const carries = scratch;
  std::uint32_t* const buffers = scratch + max_item_passes * carry_stride;
#endif
  clock::duration waited{};
  for (std::int32_t t = 0; t < steps; ++t) {
    if (above) waited += wait_for<timed>(*above, base + std::min(t + waits.above_lead, waits.above_steps));
    if (below) {
      const std::int32_t need = steps_needed(t, waits.below_lead, waits.below_first, waits.below_steps);
      if (need > 0) waited += wait_for<timed>(*below, before + need);
    }
    if (self) waited += wait_for<timed>(*self, before + steps_needed(t, waits.self_lead, waits.self_first, waits.self_steps));
    for (std::int32_t j = 0; j < k; ++j) {
      const pass_piece& piece = pieces[j];
      const std::int32_t b = t - j;
      if (b < 0 || b >= piece.blocks) continue;
      std::uint32_t* const carry = carries + static_cast<std::size_t>(j) * carry_stride;
#if HWY_ARCH_X86
      // Only the first pass brings its lines from another core: a line of
      // it some 300 ns away (core_latency), its 128 rows' lines asked for
      // together with its loads keep more misses in flight than a core can
      // and stall it. Each pass of the step asks instead for a share of
      // them (rows j, j + k, ...), the block two ahead, spread over its
      // steps. Measured at n = 3000 (docs/roofline.md): 8 % faster on 15
      // threads, 5 % on one; one block ahead, or three or more, slower.
      spread_prefetch ahead;
      ahead.strip = values + static_cast<std::size_t>(pieces[0].top) * un;
      ahead.first_row = j;
      ahead.row_step = k;
      ahead.count = std::max(0, (pieces[0].rows - j + k - 1) / k);
      ahead.per_step = (ahead.count + L - 1) / L;
      ahead.column = (t + 2) * L + 1;
      if (piece.rows == H && b * L >= H - 1 && b * L + L + 1 <= n)
        sweep_block_spread<false, block_lanes>(values, n, piece.top, piece.rows, piece.above_row, piece.below_row,
                                               carry, buffers, b, ahead, j > 0);
      else
        sweep_block_spread<true, block_lanes>(values, n, piece.top, piece.rows, piece.above_row, piece.below_row,
                                              carry, buffers, b, ahead, j > 0);
#else
      if (piece.rows == H && b * L >= H - 1 && b * L + L + 1 <= n)
        sweep_block_of_strip<false, block_lanes>(values, n, piece.top, piece.rows, piece.above_row, piece.below_row,
                                                 carry, buffers, b);
      else
        sweep_block_of_strip<true, block_lanes>(values, n, piece.top, piece.rows, piece.above_row, piece.below_row,
                                                carry, buffers, b);
#endif
    }
    if ((t + 1) % chunk_blocks == 0) mine.value.store(base + t + 1, std::memory_order_release);
  }
  mine.value.store(base + steps, std::memory_order_release);
  return waited;
}

template <bool timed>
clock::duration sweep_group(std::uint32_t* values, const sweep_plan& plan, progress_counter* progress,
                            std::uint32_t* HWY_RESTRICT scratch, std::int64_t g, std::int32_t index) {
#if HWY_TARGET == HWY_SVE || HWY_TARGET == HWY_SVE2
  if (svcntw() == hn::Lanes(du32())) {
    switch (lane_count()) {
      case 4: return sweep_group_of<4, timed>(values, plan, progress, scratch, g, index);
      case 8: return sweep_group_of<8, timed>(values, plan, progress, scratch, g, index);
      case 16: return sweep_group_of<16, timed>(values, plan, progress, scratch, g, index);
      default: break;
    }
  }
  return sweep_group_of<0, timed>(values, plan, progress, scratch, g, index);
#else
  return sweep_group_of<static_cast<std::int32_t>(max_lanes), timed>(values, plan, progress, scratch, g, index);
#endif
}

template <bool timed, class edges_t>
clock::duration sweep_item(std::uint32_t* values, const sweep_plan& plan, progress_counter* progress,
                           std::uint32_t* HWY_RESTRICT carry, std::int64_t p, std::int32_t index,
                           const edges_t& edges) {
#if HWY_TARGET == HWY_SVE || HWY_TARGET == HWY_SVE2
  // The lengths that transpose in registers: 4, 8 or 16 lanes that are the
  // whole vector (Highway uses the largest power of two the vector holds).
  if (svcntw() == hn::Lanes(du32())) {
    switch (lane_count()) {
      case 4: return sweep_item_of<4, timed>(values, plan, progress, carry, p, index, edges);
      case 8: return sweep_item_of<8, timed>(values, plan, progress, carry, p, index, edges);
      case 16: return sweep_item_of<16, timed>(values, plan, progress, carry, p, index, edges);
      default: break;
    }
  }
  return sweep_item_of<0, timed>(values, plan, progress, carry, p, index, edges);
#else
  return sweep_item_of<static_cast<std::int32_t>(max_lanes), timed>(values, plan, progress, carry, p, index, edges);
#endif
}

// The target's items as the scheduler calls them (sweep_scheduler.h). Items
// of one pass take the single-pass form: the group form at one pass was a
// thirtieth slower at 15 threads (the same blocks, the code laid out apart).
template <bool timed>
clock::duration table_item(std::uint32_t* values, const sweep_plan& plan, progress_counter* progress,
                           std::uint32_t* scratch, std::int64_t p, std::int32_t strip, const run_links*) {
  if (plan.item_passes == 1) return sweep_item<timed>(values, plan, progress, scratch, p, strip, table_edges{});
  return sweep_group<timed>(values, plan, progress, scratch, p, strip);
}

clock::duration runs_item(std::uint32_t* values, const sweep_plan& plan, progress_counter* progress,
                          std::uint32_t* scratch, std::int64_t p, std::int32_t strip, const run_links* links) {
  return sweep_item<false>(values, plan, progress, scratch, p, strip, run_edges{links});
}

// The scheduler's scratch holds this target's blocks.
#if HWY_ARCH_X86
static_assert(carry_cells <= scratch_cells, "a thread's scratch too small for this target's vectors");
#else
static_assert((max_item_passes - 1) * carry_cells + block_scratch_cells <= scratch_cells,
              "a thread's scratch too small for this target's vectors");
#endif
struct aligned_probe {
  HWY_ALIGN std::uint32_t cell;
};
static_assert(alignof(aligned_probe) <= scratch_alignment, "a thread's scratch aligned less than this target loads");

sweep_kernel kernel() { return {lane_count(), &table_item<false>, &table_item<true>, &runs_item}; }

const char* target_name() { return hwy::TargetName(HWY_TARGET); }

void vector_rule(const std::uint32_t* sums, std::uint32_t* roots, std::size_t count) {
  const du32 du;
  const auto L = static_cast<std::size_t>(lane_count());
  std::size_t k = 0;
  vu32 square;
  for (; k + L <= count; k += L) hn::StoreU(rule_root(hn::LoadU(du, sums + k), square), du, roots + k);
  if (k < count) {
    HWY_ALIGN std::uint32_t in[max_lanes] = {};
    HWY_ALIGN std::uint32_t out[max_lanes] = {};
    std::copy(sums + k, sums + count, in);
    hn::Store(rule_root(hn::Load(du, in), square), du, out);
    std::copy(out, out + (count - k), roots + k);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace filter_tiled
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include "common/simd_dispatch.h"
#include "common/simd_table.h"

namespace filter_tiled {
HWY_EXPORT(kernel);
HWY_EXPORT(target_name);
HWY_EXPORT(vector_rule);

// The entry of a table for the target the sweep runs on now.
template <class F>
F dispatched(F const* table) {
  return common::simd_table_entry(table, common::kernel_simd_target(common::simd_kernel::sweep));
}
}  // namespace filter_tiled

void reff_advanced(data_table& table, std::uint32_t passes) {
  filter_tiled::sweep_table(table.values.data(), static_cast<std::int32_t>(table.dimension), passes,
                            filter_tiled::dispatched(HWY_DISPATCH_TABLE(filter_tiled::kernel))(), nullptr);
}

void reff_advanced_profiled(data_table& table, std::uint32_t passes, reff_advanced_profile& profile) {
  profile = {};
  filter_tiled::sweep_table(table.values.data(), static_cast<std::int32_t>(table.dimension), passes,
                            filter_tiled::dispatched(HWY_DISPATCH_TABLE(filter_tiled::kernel))(), &profile);
}

void reff_advanced_runs(const strip_run* runs, std::int32_t count, std::int32_t n, std::uint32_t passes,
                        const run_links& links, const band_order& order) {
  filter_tiled::sweep_runs(runs, count, n, passes, links, order,
                           filter_tiled::dispatched(HWY_DISPATCH_TABLE(filter_tiled::kernel))());
}

void reff_advanced_grouped(data_table& table, std::uint32_t passes, std::int32_t item_passes) {
  filter_tiled::sweep_table(table.values.data(), static_cast<std::int32_t>(table.dimension), passes,
                            filter_tiled::dispatched(HWY_DISPATCH_TABLE(filter_tiled::kernel))(), nullptr,
                            std::max(1, item_passes));
}

std::int32_t reff_advanced_strip_rows() {
  return filter_tiled::strip_vectors * filter_tiled::dispatched(HWY_DISPATCH_TABLE(filter_tiled::kernel))().lanes;
}

const char* reff_advanced_target() { return filter_tiled::dispatched(HWY_DISPATCH_TABLE(filter_tiled::target_name))(); }

void reff_advanced_rule(const std::uint32_t* sums, std::uint32_t* roots, std::size_t count) {
  filter_tiled::dispatched(HWY_DISPATCH_TABLE(filter_tiled::vector_rule))(sums, roots, count);
}

#endif  // HWY_ONCE
