// One block of one pass over a strip, per SIMD target: its vectors' old
// squares in, L steps of the rule, their new values out.
#if defined(FILTER_SWEEP_BLOCK_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FILTER_SWEEP_BLOCK_INL_H_
#undef FILTER_SWEEP_BLOCK_INL_H_
#else
#define FILTER_SWEEP_BLOCK_INL_H_
#endif

#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "filter/sweep_plan.h"
#include "filter/sweep_rule-inl.h"
#include "filter/sweep_squares-inl.h"

HWY_BEFORE_NAMESPACE();
namespace filter_tiled {
namespace HWY_NAMESPACE {

// Lines that a block asks for on behalf of another pass of its item, spread
// over the block's L steps (per_step a step) instead of with its loads: row
// first_row + m row_step of the strip from `strip`, at column column - row,
// for m = 0 ... count - 1 (those inside the row). See sweep_group_of.
struct spread_prefetch {
  const std::uint32_t* strip = nullptr;
  std::int32_t first_row = 0;
  std::int32_t row_step = 1;
  std::int32_t count = 0;
  std::int32_t per_step = 0;
  std::int32_t column = 0;
};

// The square of cell (r, c), 0 outside the table (a missing neighbour).
HWY_INLINE std::uint32_t square_at(const std::uint32_t* values, std::int32_t n, std::int32_t r, std::int32_t c) {
  if (r < 0 || r >= n || c < 0 || c >= n) return 0;
  const std::uint32_t v = values[static_cast<std::size_t>(r) * static_cast<std::size_t>(n) + static_cast<std::size_t>(c)];
  return v * v;  // wraps, as the rule's squares do
}

// The block's L steps: from the new squares of the step before (carry_res),
// the old squares of each step (old_first for the first, then old_sq, and
// old_next for the step after the block), the new values into out and the
// last step's new squares back into carry_res, straight from the registers
// after the last step. The eight vectors' new
// squares are variables by name: an array cannot hold sizeless vectors, and
// named they stay in registers on every target (through memory, the load
// waiting on the store before it would lie on the chain from step to step).
template <bool edge, std::int32_t block_lanes, bool spread>
HWY_INLINE void step_block(std::int32_t n, std::int32_t rows, const std::uint32_t* above_row,
                           const std::uint32_t* below_row, std::int32_t j0, const std::uint32_t* old_first,
                           const std::uint32_t* old_sq, const std::uint32_t* old_next, std::uint32_t* out,
                           std::uint32_t* carry_res, const spread_prefetch* ahead) {
  const du32 du;
  const hn::RebindToSigned<du32> di;
  constexpr std::int32_t V = strip_vectors;
  const std::int32_t L = block_lane_count<block_lanes>();
  const std::int32_t H = V * L;
  const std::ptrdiff_t vector = vector_cells<block_lanes>();
  const std::ptrdiff_t step_cells = V * vector;
  HWY_ALIGN std::int32_t up_index[max_lanes];
  HWY_ALIGN std::int32_t down_index[max_lanes];
  for (std::int32_t g = 0; g < L; ++g) {
    up_index[g] = g > 0 ? g - 1 : L - 1;
    down_index[g] = g + 1 < L ? g + 1 : 0;
  }
  const auto to_up = hn::SetTableIndices(du, up_index);
  const auto to_down = hn::SetTableIndices(du, down_index);
  const auto first_lane = hn::FirstN(du, 1);
  const auto last_lane = hn::RebindMask(du, hn::Eq(hn::Iota(di, 0), hn::Set(di, L - 1)));

  static_assert(strip_vectors == 8, "the step names its eight vectors");
  vu32 r0 = hn::Load(du, carry_res + 0 * vector);
  vu32 r1 = hn::Load(du, carry_res + 1 * vector);
  vu32 r2 = hn::Load(du, carry_res + 2 * vector);
  vu32 r3 = hn::Load(du, carry_res + 3 * vector);
  vu32 r4 = hn::Load(du, carry_res + 4 * vector);
  vu32 r5 = hn::Load(du, carry_res + 5 * vector);
  vu32 r6 = hn::Load(du, carry_res + 6 * vector);
  vu32 r7 = hn::Load(du, carry_res + 7 * vector);
  for (std::int32_t t = 0; t < L; ++t) {
    if constexpr (spread) {
      const std::int32_t end = std::min((t + 1) * ahead->per_step, ahead->count);
      for (std::int32_t m = t * ahead->per_step; m < end; ++m) {
        const std::int32_t r = ahead->first_row + m * ahead->row_step;
        const std::int32_t c = ahead->column - r;
        if (c >= 0 && c < n) prefetch_for_store(ahead->strip + static_cast<std::size_t>(r) * static_cast<std::size_t>(n) + c);
      }
    }
    const std::int32_t j = j0 + t;
    const std::uint32_t above = above_row != nullptr ? square_at(above_row, n, 0, j) : 0u;
    const std::uint32_t below = below_row != nullptr && rows == H ? square_at(below_row, n, 0, j + 1 - H) : 0u;
    const std::uint32_t* self = t == 0 ? old_first : old_sq + t * step_cells;
    const std::uint32_t* right = t + 1 < L ? old_sq + (t + 1) * step_cells : old_next;
    // Each vector of old squares one step ahead is vector k's right
    // neighbour and vector k - 1's down one: loaded once for both.
    const auto right_of = [&](std::int32_t k) HWY_ATTR SWEEP_INLINE_LAMBDA { return hn::Load(du, right + k * vector); };
    const vu32 right0 = right_of(0);
    // Row g V - 1, the up neighbour of vector 0's lane g, is lane g - 1 of
    // vector V - 1; row (g + 1) V, vector V - 1's down neighbour, lane g + 1
    // of vector 0.
    const auto up0 = hn::IfThenElse(first_lane, hn::Set(du, above), hn::TableLookupLanes(r7, to_up));
    const auto down_last = hn::IfThenElse(last_lane, hn::Set(du, below), hn::TableLookupLanes(right0, to_down));
    // Vector k's cell: mine its square of the step before, up the one of
    // the vector above; returns the new square.
    const auto cell = [&](std::int32_t k, vu32 mine, vu32 up, vu32 own_right, vu32 down)
                          HWY_ATTR SWEEP_INLINE_LAMBDA {
      const auto old = hn::Add(hn::Add(hn::Load(du, self + k * vector), own_right), down);
      // Wrapping modulo 2^32, as the rule's sum is defined.
      const auto sum = hn::Add(old, hn::Add(mine, up));
      vu32 sq;
      const auto root = rule_root(sum, sq);
      if constexpr (edge) {
        // A row that has not reached column 0 yet must read as 0 to its
        // first cell. What the lanes right of column n - 1 or in padding
        // rows compute reaches no cell of the table (their old values load
        // as 0, and they are not stored), so they need no mask.
        const auto lane_rows = hn::Mul(hn::Iota(di, 0), hn::Set(di, V));  // g V
        sq = hn::IfThenElseZero(hn::RebindMask(du, hn::Lt(hn::Add(lane_rows, hn::Set(di, k)), hn::Set(di, j + 1))), sq);
      }
      hn::Store(root, du, out + t * step_cells + k * vector);
      return sq;
    };
    // Down the vectors, so that each one above still holds the step before.
    const vu32 right7 = right_of(7);
    r7 = cell(7, r7, r6, right7, down_last);
    const vu32 right6 = right_of(6);
    r6 = cell(6, r6, r5, right6, right7);
    const vu32 right5 = right_of(5);
    r5 = cell(5, r5, r4, right5, right6);
    const vu32 right4 = right_of(4);
    r4 = cell(4, r4, r3, right4, right5);
    const vu32 right3 = right_of(3);
    r3 = cell(3, r3, r2, right3, right4);
    const vu32 right2 = right_of(2);
    r2 = cell(2, r2, r1, right2, right3);
    const vu32 right1 = right_of(1);
    r1 = cell(1, r1, r0, right1, right2);
    r0 = cell(0, r0, up0, right0, right1);
  }
  hn::Store(r0, du, carry_res + 0 * vector);
  hn::Store(r1, du, carry_res + 1 * vector);
  hn::Store(r2, du, carry_res + 2 * vector);
  hn::Store(r3, du, carry_res + 3 * vector);
  hn::Store(r4, du, carry_res + 4 * vector);
  hn::Store(r5, du, carry_res + 5 * vector);
  hn::Store(r6, du, carry_res + 6 * vector);
  hn::Store(r7, du, carry_res + 7 * vector);
}

// A thread's scratch for the blocks (see sweep_block_of_strip and
// block_scratch_cells_for), laid out for the longest vectors of the target.
constexpr std::size_t carry_cells = carry_cells_for(max_lanes);
constexpr std::size_t old_squares_cells = old_squares_cells_for(max_lanes);
constexpr std::size_t block_scratch_cells = block_scratch_cells_for(max_lanes);

// Block b of one pass over a strip: steps j0 = b L ... j0 + L - 1. Row i of
// the strip does column j - i at step j, and lane g of vector k holds row
// g V + k: so a vector's up neighbours are the lanes of vector k - 1 and its
// down neighbours those of vector k + 1, and only vector 0 (up) and vector
// V - 1 (down) need their lanes moved by one, once per step. `edge`: some
// cell of the block lies outside the table (left of column 0, right of
// column n - 1, or below the last row in a short last strip); such cells
// read as 0 to the table's cells and are not stored.
// carry: the new squares of step j0 - 1 from the block before, then two
// buffers of old squares that the blocks use in turn: block b reads those
// of step j0 from one (b even: the first) and leaves those of step j0 + L
// in the other, so that no block copies squares from buffer to buffer
// (generic tuning compiles such a copy through general registers). The
// block's own buffers (old squares, new values) lie on its stack on x86,
// where placed after the carry they made the sweep slower by a twentieth at
// 8 and 15 threads (the same instructions; their addresses alone differ,
// and loads that match an earlier store's low address bits wait for it);
// on Arm they are `buffers`, in the thread's scratch after the carries, so
// that their addresses come from a register: in a stack frame with SVE
// spill slots GCC rebuilds each stack address from sp (SVE2_128: 11.4
// instead of 11.1 instructions per cell).
// The loads ask for each row's line of the block two ahead; an item's
// first pass may ask through its passes' spread_prefetch instead
// (sweep_block_spread).
// above_row, below_row: the rows next to the strip's first and last (null at
// the table's edges); a short strip reads below_row as its first padding row.
// values is restrict for one block only: a block waits for nothing, and the
// waits before it ensure that, until it ends, no other thread writes a cell
// it reads or touches a cell it writes, and it writes no cell of above_row or
// below_row. An item spans waits, between which other threads write cells it
// then reads: its pointer is a plain one. block_lanes: see block_lane_count.
template <bool edge, std::int32_t block_lanes, bool spread>
HWY_INLINE void block_of_strip(std::uint32_t* HWY_RESTRICT values, std::int32_t n, std::int32_t top, std::int32_t rows,
                               const std::uint32_t* above_row, const std::uint32_t* below_row,
                               std::uint32_t* HWY_RESTRICT carry, [[maybe_unused]] std::uint32_t* HWY_RESTRICT buffers,
                               std::int32_t b, [[maybe_unused]] const spread_prefetch* ahead,
                               [[maybe_unused]] bool own_prefetch) {
  const std::int32_t L = block_lane_count<block_lanes>();
  const std::ptrdiff_t step_cells = static_cast<std::ptrdiff_t>(strip_vectors) * vector_cells<block_lanes>();
  const std::int32_t j0 = b * L;
  std::uint32_t* const carry_res = carry;
  std::uint32_t* const old_first = carry + step_cells * (1 + (b & 1));
  std::uint32_t* const old_next = carry + step_cells * (2 - (b & 1));
  // Squares of old values, steps j0 + 1 ... j0 + L - 1, V vectors each (step
  // j0 in old_first, j0 + L in old_next); new values, steps j0 ... j0 + L - 1.
#if HWY_ARCH_X86
  HWY_ALIGN std::uint32_t old_sq[old_squares_cells];
  HWY_ALIGN std::uint32_t out[new_values_cells_for(max_lanes)];
#else
  std::uint32_t* const old_sq = buffers;
  std::uint32_t* const out = old_sq + old_squares_cells;
#endif
  if (b == 0) {
    // Step 0 holds one cell, (top, 0); nothing precedes it.
    std::fill_n(carry, 3 * step_cells, 0u);
    old_first[0] = square_at(values, n, top, 0);
  }
  for (std::int32_t k = 0; k < strip_vectors; ++k)
    load_old_squares<edge, block_lanes>(values, n, top, rows, below_row, j0, k, old_sq, old_next,
                                        !spread || own_prefetch);
  step_block<edge, block_lanes, spread>(n, rows, above_row, below_row, j0, old_first, old_sq, old_next, out, carry_res,
                                        ahead);
  for (std::int32_t k = 0; k < strip_vectors; ++k)
    store_new_values<edge, block_lanes>(values, n, top, rows, j0, k, out);
}

template <bool edge, std::int32_t block_lanes>
void sweep_block_of_strip(std::uint32_t* HWY_RESTRICT values, std::int32_t n, std::int32_t top, std::int32_t rows,
                          const std::uint32_t* above_row, const std::uint32_t* below_row,
                          std::uint32_t* HWY_RESTRICT carry, std::uint32_t* HWY_RESTRICT buffers, std::int32_t b) {
  block_of_strip<edge, block_lanes, false>(values, n, top, rows, above_row, below_row, carry, buffers, b, nullptr, true);
}

// The same block, asking for the lines of `ahead` over its steps, and for
// the block two ahead with its loads only if own_prefetch.
template <bool edge, std::int32_t block_lanes>
void sweep_block_spread(std::uint32_t* HWY_RESTRICT values, std::int32_t n, std::int32_t top, std::int32_t rows,
                        const std::uint32_t* above_row, const std::uint32_t* below_row,
                        std::uint32_t* HWY_RESTRICT carry, std::uint32_t* HWY_RESTRICT buffers, std::int32_t b,
                        const spread_prefetch& ahead, bool own_prefetch) {
  block_of_strip<edge, block_lanes, true>(values, n, top, rows, above_row, below_row, carry, buffers, b, &ahead,
                                          own_prefetch);
}

}  // namespace HWY_NAMESPACE
}  // namespace filter_tiled
HWY_AFTER_NAMESPACE();

#endif  // FILTER_SWEEP_BLOCK_INL_H_
