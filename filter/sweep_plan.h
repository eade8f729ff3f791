#pragma once

// How one call of the tiled sweep divides its work: strips, items (group of
// passes, strip; over runs a group is one pass) and the wave order the
// threads take them in. No vector code: compiled once, not per SIMD target.
//
// Why the order is safe: item (p, I) waits on (p, I - 1), (p - 1, I + 1) and
// (p - 1, I) (waits_of_item, waits_of_group), and every one of them comes
// before it in wave order, so whatever number of threads takes the items
// one at a time in that order, the earliest unfinished item never waits on
// a later one. Within a group no item waits on the strip below: each pass
// of it lies a row above the one before (strip_of_pass).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter/filter_tiled_band.h"

namespace filter_tiled {

// Vectors per strip. The step (sweep_block-inl.h) is written out for eight
// named vectors, since an array cannot hold SVE's sizeless vectors and named
// ones stay in registers on every target; other counts would need it written
// again. Eight because the cells of one step are independent only across
// vectors and the rule's chain (square root included) is about 40 cycles
// long, so a step needs several vectors to keep the units busy, while more
// than the registers hold spill the new squares to memory. Measured with the
// step's earlier array form, which took any count: 6 vectors as fast as 8,
// 4 and 12 to 16 slower.
constexpr std::int32_t strip_vectors = 8;
// Blocks an item does between two publications of its progress: the strip
// below may start a chunk after this one, so short chunks keep the items in
// flight close together, but each publication moves a cache line to the
// waiting core (measured: one block a tenth slower than four, two to
// sixteen alike).
constexpr std::int32_t chunk_blocks = 4;
// Item (p, I) is in wave I + weight p. It waits on (p - 1, I + 1), of wave
// w + 1 - weight for its own w, which must be earlier: weight >= 2.
constexpr std::int64_t wave_pass_weight = 2;
static_assert(wave_pass_weight >= 2, "the strip below in the pass before must come in an earlier wave");
// Blocks pass p - 1 must have done over a strip before pass p does block b
// there: b + lead. Block b loads the old values of steps b L + 1 ... b L + L,
// which pass p - 1 writes in its blocks b and b + 1; so lead >= 2.
constexpr std::int32_t pass_lead_blocks = 2;
static_assert(pass_lead_blocks >= 2, "block b reads cells that the pass before writes in its block b + 1");

// Strip k of a call over runs (reff_advanced_runs): its run's rows, its
// first row there, and whether a run's edge lies above or below it (there
// the rows come through links instead of counters).
struct strip_place {
  std::uint32_t* values = nullptr;  // the run's first row
  std::int32_t top = 0;
  std::int32_t rows = 0;
  std::int32_t run = 0;
  bool run_first = false;
  bool run_last = false;
};

// An item by pass and strip.
struct item_ref {
  std::int64_t pass = 0;
  std::int32_t strip = 0;
};

// One call's division of the work. Strip I is rows I H ... I H + H - 1, the
// last one shorter (in pass j of a group, j rows higher); the items go in
// waves 0 ... waves - 1, item (p, I) taking group p's passes (plain pass p
// when item_passes is 1). Item (p, I) publishes its progress in slot
// (p mod ring) of strip I as p * stride + the blocks (steps) it has done:
// a slot only grows, and a reader of pass p that finds a
// later pass there may go on, since that pass started after p finished.
// That holds with ring >= workers: an item finishes only after the one
// before it on its strip has (its last block waits for that one's last), so
// while (p, I) is unfinished so are (p + 1, I) ... (p + ring - 1, I), all
// taken before (p + ring, I) in wave order, each by its own worker, and no
// worker is left to take (p + ring, I).
struct sweep_plan {
  std::int32_t n = 0;
  std::int32_t item_passes = 1;                 // k: an item's passes (a group)
  std::int32_t rows = 0;                        // rows swept: n, or 0 over runs
  std::int64_t pass_weight = wave_pass_weight;  // wave of item (p, I): I + pass_weight p
  std::int32_t lane_count = 1;  // L, the lanes of the target's vectors
  std::int32_t strip_rows = 1;  // H = strip_vectors L
  std::int32_t strips = 1;
  std::int32_t threads = 1;
  std::int32_t ring = 1;
  std::int64_t passes = 0;
  std::int64_t groups = 0;  // of item_passes passes each, the last maybe fewer
  std::int64_t waves = 0;
  std::int64_t items = 0;
  std::int64_t stride = 0;  // more than any strip's blocks
  // Runs: where each strip lies, and the items by ticket (runs_plan). Null
  // for a whole table, whose strip I is rows I H ... and whose items go in
  // wave order as next_item walks it.
  const strip_place* places = nullptr;
  const item_ref* order = nullptr;
};

// A thread's scratch for the blocks (sweep_block_of_strip) with vectors of
// up to `lanes` lanes: a carry, three steps of V vectors, for each pass of
// an item; then a block's old squares of L + 1 steps and its new values of
// L (on Arm; on x86 the blocks keep those on their stack).
constexpr std::size_t carry_cells_for(std::size_t lanes) { return 3 * strip_vectors * lanes; }
constexpr std::size_t old_squares_cells_for(std::size_t lanes) { return (lanes + 1) * strip_vectors * lanes; }
constexpr std::size_t new_values_cells_for(std::size_t lanes) { return lanes * strip_vectors * lanes; }
constexpr std::size_t block_scratch_cells_for(std::size_t lanes) {
  return carry_cells_for(lanes) + old_squares_cells_for(lanes) + new_values_cells_for(lanes);
}

// Blocks of L steps one pass over a strip of `rows` rows takes: the last row
// ends at step n - 1 + rows - 1, rows padded to whole vectors.
inline std::int32_t strip_blocks(std::int32_t n, std::int32_t rows, std::int32_t lane_count) {
  const std::int32_t padded = (rows + lane_count - 1) / lane_count * lane_count;
  return (n + padded - 1 + lane_count - 1) / lane_count;
}

// The most passes one item takes: fewer than a strip's rows at one lane,
// so that each pass's strip lies within the one before's and the next.
constexpr std::int32_t max_item_passes = 8;
static_assert(max_item_passes <= strip_vectors, "pass j of an item lies j rows above pass 0, less than a strip");
// Passes an item takes beyond one for every this many critical paths in a
// thread's share of the work, for item_passes_for.
constexpr double paths_per_item_pass = 7.0;
// Fewer strips than this and items take one pass: the later passes of an
// item lie a row higher, so each has a short first strip, which costs a
// whole strip's blocks on the edge path (on 8 strips, n = 1000, that was
// slower than what the passes in cache gained).
constexpr std::int32_t min_strips_for_groups = 16;

// Passes per item for a call over rows x n cells with vectors of L lanes on
// `threads` workers. Passes of one item find their strip in the core's
// cache, where a pass that follows another on another core reads it from
// there (some 300 ns a line between most cores of the 15-core EPYC VM,
// core_latency) or from memory; but item (g, I + 1) starts some V + 1 steps
// after (g, I), each step k blocks, so with k passes an item the critical
// path, about k (9 S + B) blocks for S strips of B blocks, grows against
// the P S B / T blocks a thread has to do, and the threads idle at the
// call's start and end. One pass more for every paths_per_item_pass
// critical paths of one pass in that share, spread evenly over the groups
// (10 passes at k = 4 are groups of 4, 4, 2; at k = 5, 5 and 5). Measured
// there at 10 passes (docs/roofline.md): n = 3000 on 15 threads, 2 passes
// an item; on 4, 5; n = 12,000 on 15, 5.
inline std::int32_t item_passes_for(std::int32_t n, std::int32_t L, std::int32_t threads, std::uint32_t passes,
                                    std::int32_t rows) {
  if (passes <= 1 || rows <= 0 || n <= 0) return 1;
  const double H = static_cast<double>(strip_vectors) * L;
  const double strips = std::ceil(rows / H);
  const double blocks = std::ceil((n + H - 1) / L);
  if (strips < min_strips_for_groups) return 1;
  const double share = static_cast<double>(passes) * strips * blocks / std::max(1, threads);
  const double path = (strip_vectors + 1) * strips + blocks;
  const double fit = 1 + std::floor(share / path / paths_per_item_pass);
  const auto most = static_cast<std::int64_t>(std::clamp(fit, 1.0, static_cast<double>(max_item_passes)));
  const std::int64_t groups = (passes + most - 1) / most;
  return static_cast<std::int32_t>((passes + groups - 1) / groups);
}

// The plan for rows x n cells, vectors of lane_count lanes, at most `threads`
// workers; pass_weight orders the items (at least wave_pass_weight).
inline sweep_plan plan_sweep(std::int32_t n, std::int32_t lane_count, std::int32_t threads, std::uint32_t passes,
                             std::int32_t rows, std::int64_t pass_weight = wave_pass_weight,
                             std::int32_t item_passes = 1) {
  sweep_plan plan;
  plan.n = n;
  plan.item_passes = std::clamp(item_passes, 1, max_item_passes);
  plan.rows = rows;
  plan.pass_weight = std::max(wave_pass_weight, pass_weight);
  plan.lane_count = lane_count;
  plan.strip_rows = strip_vectors * lane_count;
  plan.passes = passes;
  plan.item_passes = static_cast<std::int32_t>(std::min<std::int64_t>(plan.item_passes, std::max<std::int64_t>(1, plan.passes)));
  plan.groups = (plan.passes + plan.item_passes - 1) / plan.item_passes;
  // The later passes of a group lie a row higher each, so one more strip.
  plan.strips = (rows + plan.item_passes - 1 + plan.strip_rows - 1) / plan.strip_rows;
  plan.threads = std::max(1, threads);
  plan.ring = plan.threads;
  plan.waves = plan.strips + plan.pass_weight * (plan.groups - 1);
  plan.items = plan.groups * plan.strips;
  plan.stride = strip_blocks(n, plan.strip_rows, lane_count) + plan.item_passes;
  return plan;
}

// Passes of group g.
inline std::int32_t passes_of_group(const sweep_plan& plan, std::int64_t g) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(plan.item_passes, plan.passes - g * plan.item_passes));
}

// Strip I of pass j of a group: rows I H - j ... I H + H - 1 - j of the
// table, clipped to it (no rows: none of that pass). Each pass of a group
// lies a row above the one before, so that the row below its strip is the
// last of the pass before's same strip, done by the same item.
struct pass_strip {
  std::int32_t top = 0;
  std::int32_t rows = 0;
};
inline pass_strip strip_of_pass(const sweep_plan& plan, std::int32_t j, std::int32_t strip) {
  const std::int32_t top = std::max(0, strip * plan.strip_rows - j);
  const std::int32_t bottom = std::min(plan.rows, (strip + 1) * plan.strip_rows - j);
  return {top, std::max(0, bottom - top)};
}

// Steps of item (g, I): its pass j does block b at step b + j, after pass
// j - 1's block b + 1 in the same step (the strip's top row in both passes
// is row 0 for I = 0, where pass j needs the pass before a block ahead).
inline std::int32_t item_steps(const sweep_plan& plan, std::int32_t L, std::int64_t g, std::int32_t strip) {
  std::int32_t steps = 0;
  const std::int32_t k = passes_of_group(plan, g);
  for (std::int32_t j = 0; j < k; ++j) {
    const pass_strip s = strip_of_pass(plan, j, strip);
    if (s.rows > 0) steps = std::max(steps, strip_blocks(plan.n, s.rows, L) + j);
  }
  return steps;
}

// What the steps of item (g, I) wait on, in steps of the other items:
// before step t, (g, I - 1) at t + above_lead (pass j's strip above in pass
// j, and its row above in pass j - 1); (g - 1, I) and (g - 1, I + 1), whose
// last pass pass 0 reads: from those, at step t, pass 0's block t needs
// block t + 2 + d / L of a strip whose top lies d rows above its own.
// At the left edge a block loads each row's first L cells whole, though a
// row that has not reached column L - 1 needs fewer: those cells of the rows
// that group g - 1's last pass had in another item must be done too, so
// the first steps wait for at least self_first and below_first.
struct group_waits {
  bool above = false;
  bool self = false;
  bool below = false;
  std::int32_t above_lead = 0;
  std::int32_t self_lead = 0;
  std::int32_t below_lead = 0;  // negative: the steps (g - 1, I + 1) may lag
  std::int32_t self_first = 0;
  std::int32_t below_first = 0;
  std::int32_t above_steps = 0;
  std::int32_t self_steps = 0;
  std::int32_t below_steps = 0;
};

// Steps of another item that step t waits for: lead ahead, at least
// `first`, at most all of its `steps`.
inline std::int32_t steps_needed(std::int32_t t, std::int32_t lead, std::int32_t first, std::int32_t steps) {
  return std::min(std::max(t + lead, first), steps);
}

inline group_waits waits_of_group(const sweep_plan& plan, std::int32_t L, std::int64_t g, std::int32_t strip) {
  group_waits w;
  const std::int32_t H = plan.strip_rows;
  const std::int32_t before = plan.item_passes - 1;  // the last pass of group g - 1
  w.above = strip > 0;
  w.self = g > 0;
  w.below = g > 0 && strip + 1 < plan.strips;
  w.above_lead = 1 + (L + H - 2) / L;
  // Pass 0's strip I lies `before` rows below the last pass's (0 for I = 0,
  // which waits the same, a little more than it needs), and H - before rows
  // above its strip I + 1.
  w.self_lead = 2 + before / L + before;
  w.below_lead = 2 + before / L - strip_vectors + before;
  // Row r of pass 0's strip reads columns 0 ... L - 1 up to its step L - 1 +
  // r, which in the last pass's strip lies d rows further (d = before for
  // its own strip, before - H for the one below), r < H. With one pass an
  // item the lead alone covers them (the rows below are not loaded, and
  // pass_lead_blocks leaves L - 1 columns to spare).
  if (before > 0) {
    w.self_first = (L + H - 2 + before) / L + 1 + before;
    w.below_first = (L - 2 + before) / L + 1 + before;
  }
  w.above_steps = w.above ? item_steps(plan, L, g, strip - 1) : 0;
  w.self_steps = w.self ? item_steps(plan, L, g - 1, strip) : 0;
  w.below_steps = w.below ? item_steps(plan, L, g - 1, strip + 1) : 0;
  return w;
}

inline std::int32_t strip_rows_of(const sweep_plan& plan, std::int32_t strip) {
  return std::min(plan.strip_rows, plan.rows - strip * plan.strip_rows);
}

// Where strip k lies: from the plan's places for runs, else in the rows
// from `values` (a whole table, which is one run).
inline strip_place place_of(const sweep_plan& plan, std::uint32_t* values, std::int32_t strip) {
  if (plan.places != nullptr) return plan.places[strip];
  return {values, strip * plan.strip_rows, strip_rows_of(plan, strip), 0, strip == 0, strip + 1 == plan.strips};
}

// What the blocks of item (p, I) wait on through counters, and how far.
// Before block b: the strip above in pass p far enough that its bottom row
// is new where this strip's top row reads it; the strip below in pass p - 1
// far enough that its top row still holds the old values this strip's
// bottom row reads; this strip in pass p - 1 pass_lead_blocks blocks
// further. A neighbour across a run's edge comes through links instead, so
// no counter. (The opposite cases, not overwriting what another item has
// yet to read, are that item's own waits.)
struct item_waits {
  bool above = false;           // on (p, I - 1)
  bool below = false;           // on (p - 1, I + 1)
  bool self = false;            // on (p - 1, I)
  std::int32_t above_lead = 0;  // the strip above's blocks ahead of this one's
  std::int32_t above_blocks = 0;
  std::int32_t below_blocks = 0;
  std::int32_t self_blocks = 0;
};

// Blocks of each of the three items that block b waits for (below: none
// when not positive).
struct block_waits {
  std::int32_t above = 0;
  std::int32_t below = 0;
  std::int32_t self = 0;
};

// Item (p, strip) of the plan, its vectors of L lanes.
inline item_waits waits_of_item(const sweep_plan& plan, std::int32_t L, std::int64_t p, std::int32_t strip) {
  const strip_place place = place_of(plan, nullptr, strip);
  item_waits w;
  w.above = !place.run_first;
  w.below = p > 0 && !place.run_last;
  w.self = p > 0;
  // The bottom row of the strip above does column j at its step j + H - 1.
  w.above_lead = 1 + (L + plan.strip_rows - 2) / L;
  w.above_blocks = strip_blocks(plan.n, plan.strip_rows, L);
  w.below_blocks = w.below ? strip_blocks(plan.n, place_of(plan, nullptr, strip + 1).rows, L) : 0;
  w.self_blocks = strip_blocks(plan.n, place.rows, L);
  return w;
}

inline block_waits waits_of_block(const item_waits& w, std::int32_t b) {
  // This strip's bottom row reads column j + 1 - H of the row below at step j.
  return {std::min(b + w.above_lead, w.above_blocks), std::min(b + 2 - strip_vectors, w.below_blocks),
          std::min(b + pass_lead_blocks, w.self_blocks)};
}

// Item number `ticket` in wave order is (pass, strip wave - weight pass).
struct work_item {
  std::int64_t ticket = 0;
  std::int64_t wave = 0;
  std::int64_t pass = 0;
};

inline std::int32_t strip_of(const sweep_plan& plan, const work_item& item) {
  return static_cast<std::int32_t>(item.wave - plan.pass_weight * item.pass);
}

// The passes that have a strip in wave w: 0 <= w - weight p < strips.
inline std::int64_t first_pass_of_wave(const sweep_plan& plan, std::int64_t w) {
  const std::int64_t over = w - (plan.strips - 1);
  return over > 0 ? (over + plan.pass_weight - 1) / plan.pass_weight : 0;
}
inline std::int64_t last_pass_of_wave(const sweep_plan& plan, std::int64_t w) {
  return std::min(plan.groups - 1, w / plan.pass_weight);
}

// Moves item to the next one in wave order (waves may be empty when there
// is one strip).
inline void next_item(const sweep_plan& plan, work_item& item) {
  ++item.ticket;
  if (++item.pass <= last_pass_of_wave(plan, item.wave)) return;
  do {
    ++item.wave;
    item.pass = first_pass_of_wave(plan, item.wave);
  } while (item.wave < plan.waves && item.pass > last_pass_of_wave(plan, item.wave));
}

// The items of runs' strips in the wave order of the table's strip index g
// (global[k] for strip k): wave g + weight p (weight at least 2), then pass. Every item an item waits
// on (the strips above and below, the pass before) lies in an earlier wave
// of the same order, whether on this team or on the one that holds the run
// next to it; and a strip's passes come in order, as the ring of counters
// needs.
inline std::vector<item_ref> order_of_runs(const std::vector<std::int64_t>& global, std::int64_t passes,
                                           std::int64_t weight = wave_pass_weight) {
  weight = std::max(wave_pass_weight, weight);
  std::vector<item_ref> order;
  order.reserve(global.size() * static_cast<std::size_t>(std::max<std::int64_t>(passes, 0)));
  for (std::int64_t p = 0; p < passes; ++p)
    for (std::size_t k = 0; k < global.size(); ++k) order.push_back({p, static_cast<std::int32_t>(k)});
  const auto wave = [&](const item_ref& i) {
    return global[static_cast<std::size_t>(i.strip)] + weight * i.pass;
  };
  std::stable_sort(order.begin(), order.end(), [&](const item_ref& a, const item_ref& b) {
    return wave(a) != wave(b) ? wave(a) < wave(b) : a.pass < b.pass;
  });
  return order;
}

// A call over runs: the runs' strips one after another, each knowing its
// run, its index in the whole table, and the items in that index's wave
// order (order_of_runs).
struct runs_plan {
  std::vector<strip_place> places;
  std::vector<std::int64_t> global;
  std::vector<item_ref> order;
};

// The runs cut into strips of strip_rows rows, the last of each run shorter.
inline runs_plan plan_runs(const strip_run* runs, std::int32_t count, std::int32_t strip_rows, std::int64_t passes,
                           std::int64_t pass_weight = wave_pass_weight) {
  runs_plan r;
  for (std::int32_t k = 0; k < count; ++k) {
    const std::int32_t strips = (runs[k].rows + strip_rows - 1) / strip_rows;
    for (std::int32_t j = 0; j < strips; ++j) {
      const std::int32_t top = j * strip_rows;
      r.places.push_back({runs[k].values, top, std::min(strip_rows, runs[k].rows - top), k, j == 0, j + 1 == strips});
      r.global.push_back(runs[k].first_strip + j);
    }
  }
  r.order = order_of_runs(r.global, passes, pass_weight);
  return r;
}

// The plan of a call (plan_sweep's, of no rows of its own) over the runs'
// strips and items; it points into runs, which must outlive it.
inline sweep_plan over_runs(sweep_plan plan, const runs_plan& runs) {
  plan.strips = static_cast<std::int32_t>(runs.places.size());
  plan.items = static_cast<std::int64_t>(runs.order.size());
  plan.places = runs.places.data();
  plan.order = runs.order.data();
  return plan;
}

}  // namespace filter_tiled
