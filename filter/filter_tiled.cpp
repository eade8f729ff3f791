// The tiled sweep. Compiled once per SIMD target by Highway's foreach_target:
// everything between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE exists once
// per target, the rest once.
//
// Why it gives reff_sequential's table: within a pass a cell needs the new
// values of its up and left neighbours and the old values of its down and
// right ones, and pass p + 1 may touch a cell once pass p has finished it and
// both of those. The table is swept in place, in strips of V vectors' height
// (V L rows for vectors of L lanes). Inside a strip, row i does column j - i
// at step j, so the cells of one step are independent: a vector holds L of
// them, and its neighbours are lanes of the vectors before and after it one
// step before (up, left: new) or after (down, right: old). Steps go in blocks
// of L: for one block the L row pieces of a vector are loaded and transposed
// in registers into its old values step by step, kept for the block's L
// steps in a small buffer on the stack, and the new values transposed back
// and stored.
//
// The work is one item per pass p and strip I, a whole pass over the strip.
// Items go to the threads one at a time, as each asks, in the order of their
// wave I + 2 p, so that a thread that gets less of its core simply takes
// fewer items, and no thread owns rows that the others wait for all the way.
// An item publishes its progress after every few blocks and waits, before a
// block, on three others only: the strip above in the same pass, the strip
// below in the pass before, and its own strip in the pass before.
#include "filter/filter_tiled.h"

#ifndef FILTER_FILTER_TILED_SHARED
#define FILTER_FILTER_TILED_SHARED

#include <omp.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace filter_tiled {

// The largest value the rule can give: floor(sqrt((2^31 - 1) / 3)).
constexpr std::int32_t max_root = 26754;

// Vectors per strip. The cells of one step are independent only across
// vectors, and the rule's chain (square root included) is about 40 cycles
// long, so a step needs several vectors to keep the units busy; more than
// the registers hold spill the new squares to memory (n = 1,000, one thread,
// AVX2: 4 vectors 1.12 times the time of 8, 6 the same, 12 1.05, 16 1.10).
constexpr std::int32_t strip_vectors = 8;
// Blocks an item does between two publications of its progress: the strip
// below may start a chunk after this one, so short chunks keep the items in
// flight close together, but each publication moves a cache line to the
// waiting core (n = 1,000, 8 threads: one block 1.10 times the time of four;
// two to sixteen within 2 %).
constexpr std::int32_t chunk_blocks = 4;
// Empty polls of a counter before the thread yields the core: the item it
// waits for is a chunk away, a few microseconds, well within that, and one
// whose thread has lost its core to another process needs the core back.
constexpr std::int32_t spins_before_yield = 1024;
// Cells ahead of the piece a row load takes that its prefetch asks for: the
// rows of a strip are too many streams for the hardware prefetcher (without
// the prefetches, 1.6 times the time at n = 3,000 and one thread). Two cache
// lines, four blocks ahead; 16, 64 and 128 cells were 3 % slower there.
constexpr std::int32_t prefetch_cells = 32;

// Item (p, I) waits on (p, I - 1), (p - 1, I + 1) and (p - 1, I), whose waves
// are w - 1, w + 1 - weight and w - weight for its own w = I + weight p. The
// items go out in wave order, so every item an item waits on must lie in an
// earlier wave, or two items could wait on each other with every thread
// holding one of them: w + 1 - weight < w, weight >= 2.
constexpr std::int64_t wave_pass_weight = 2;
static_assert(wave_pass_weight >= 2, "the strip below in the pass before must come in an earlier wave");
// Blocks pass p - 1 must have done over a strip before pass p does block b
// there: b + lead. Block b loads the old values of steps b L + 1 ... b L + L,
// which pass p - 1 writes in its blocks b and b + 1; so lead >= 2.
constexpr std::int32_t pass_lead_blocks = 2;
static_assert(pass_lead_blocks >= 2, "block b reads cells that the pass before writes in its block b + 1");

// How one call divides the work. Strip I is rows I H ... I H + H - 1, the
// last one shorter; the items go in waves 0 ... waves - 1. Item (p, I)
// publishes its progress in slot (p mod ring) of strip I as p * stride + the
// blocks it has done: a slot only grows, and a reader of pass p that finds a
// later pass there may go on, since that pass started after p finished.
// That holds with ring >= workers: an item finishes only after the one
// before it on its strip has (its last block waits for that one's last), so
// while (p, I) is unfinished so are (p + 1, I) ... (p + ring - 1, I), all
// taken before (p + ring, I) in wave order, each by its own worker, and no
// worker is left to take (p + ring, I).
struct sweep_plan {
  std::int32_t n = 0;
  std::int32_t rows = 0;  // rows swept: n, or a band's
  std::int64_t pass_weight = wave_pass_weight;  // wave of item (p, I): I + pass_weight p
  std::int32_t lanes = 1;
  std::int32_t strip_rows = 1;  // H = strip_vectors L
  std::int32_t strips = 1;
  std::int32_t threads = 1;
  std::int32_t ring = 1;
  std::int64_t passes = 0;
  std::int64_t waves = 0;
  std::int64_t items = 0;
  std::int64_t stride = 0;  // more than any strip's blocks
};

// Blocks of L steps one pass over a strip of `rows` rows takes: the last row
// ends at step n - 1 + rows - 1, rows padded to whole vectors.
inline std::int32_t strip_blocks(std::int32_t n, std::int32_t rows, std::int32_t lanes) {
  const std::int32_t padded = (rows + lanes - 1) / lanes * lanes;
  return (n + padded - 1 + lanes - 1) / lanes;
}

// A band with neighbours (linked) hands its rows to others, which wait on
// them, and its first strip waits on the band above: with weight 2 a team
// takes the first strips of the next few passes before the last strip of
// this one, and they hold its threads waiting (4 ranks of one thread took 7
// times the time of one rank of four at n = 3,000). So a linked band keeps
// about one item per thread in each wave, weight strips / threads: pass by
// pass for one thread (1.9 times), several passes in flight for more.
inline sweep_plan plan_sweep(std::int32_t n, std::int32_t lanes, std::int32_t threads, std::uint32_t passes,
                             std::int32_t rows, bool linked) {
  sweep_plan plan;
  plan.n = n;
  plan.rows = rows;
  plan.lanes = lanes;
  plan.strip_rows = strip_vectors * lanes;
  plan.strips = (rows + plan.strip_rows - 1) / plan.strip_rows;
  plan.threads = std::max(1, threads);
  plan.ring = plan.threads;
  plan.passes = passes;
  if (linked)
    plan.pass_weight = std::max<std::int64_t>(wave_pass_weight, (plan.strips + plan.threads - 1) / plan.threads);
  plan.waves = plan.strips + plan.pass_weight * (plan.passes - 1);
  plan.items = plan.passes * plan.strips;
  plan.stride = strip_blocks(n, plan.strip_rows, lanes) + 1;
  return plan;
}

inline std::int32_t strip_rows_of(const sweep_plan& plan, std::int32_t strip) {
  return std::min(plan.strip_rows, plan.rows - strip * plan.strip_rows);
}

// Item number `ticket` in wave order is (pass, strip wave - weight pass).
struct work_item {
  std::int64_t ticket = 0;
  std::int64_t wave = 0;
  std::int64_t pass = 0;
};

// The passes that have a strip in wave w: 0 <= w - weight p < strips.
inline std::int64_t first_pass_of_wave(const sweep_plan& plan, std::int64_t w) {
  const std::int64_t over = w - (plan.strips - 1);
  return over > 0 ? (over + plan.pass_weight - 1) / plan.pass_weight : 0;
}
inline std::int64_t last_pass_of_wave(const sweep_plan& plan, std::int64_t w) {
  return std::min(plan.passes - 1, w / plan.pass_weight);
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

// A strip's progress in one pass. Alone on its cache line so that polling
// one counter does not slow the writer of the next.
struct alignas(64) progress_counter {
  std::atomic<std::int64_t> value{0};
};

inline progress_counter& counter_of(const sweep_plan& plan, progress_counter* progress, std::int64_t pass,
                                    std::int32_t strip) {
  return progress[static_cast<std::size_t>(pass % plan.ring) * static_cast<std::size_t>(plan.strips) +
                  static_cast<std::size_t>(strip)];
}

using clock = std::chrono::steady_clock;

// The attributes of the block's lambdas: vector code of the target, inlined
// whatever its size. Unrolled over its 16 steps, the 16-lane SVE block is
// past GCC's inlining budget, and a call per vector and step costs more than
// the cell's work.
#define FILTER_TILED_LAMBDA HWY_ATTR __attribute__((always_inline))

// Waits until the counter reaches `need`, polling, then yielding the core.
// Returns the time it waited (0 when the first look was enough).
inline clock::duration wait_for(const progress_counter& counter, std::int64_t need) {
  if (counter.value.load(std::memory_order_acquire) >= need) return {};
  const auto start = clock::now();
  std::int32_t polls = 0;
  while (counter.value.load(std::memory_order_acquire) < need)
    if (++polls > spins_before_yield) std::this_thread::yield();
  return clock::now() - start;
}

}  // namespace filter_tiled

#endif  // FILTER_FILTER_TILED_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filter/filter_tiled.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace filter_tiled {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using du32 = hn::ScalableTag<std::uint32_t>;
using vu32 = hn::Vec<du32>;
// An upper bound on the lanes, for buffers: on SVE a vector's lane count is
// known only at run time (a multiple of 4 from 4 to 64), and its vectors are
// sizeless, so no array or struct holds them.
constexpr std::size_t lanes = hn::MaxLanes(du32());
#if HWY_HAVE_SCALABLE
HWY_INLINE std::int32_t lane_count() { return static_cast<std::int32_t>(hn::Lanes(du32())); }
#else
constexpr std::int32_t lane_count() { return static_cast<std::int32_t>(lanes); }
#endif

// The rule on sums of squares: k = floor(sqrt(q)) for q = S / 3 with S read
// as signed, 0 for negative S; also returns k^2, the square the neighbours
// use. The float root of S / 3 lies within 0.01 of the true one (three
// roundings of 2^-24 relative, halved by the root, on roots below 26,755),
// so rounding it to the nearest integer (adding 2^23 makes the float unit do
// it) gives k or k + 1, and one exact integer test (3 k^2 > S) takes the
// extra one back. Checked against the integer rule for every S by the
// exhaustive test in the tests.
HWY_INLINE vu32 rule_root(vu32 sum, vu32& square) {
  const du32 du;
  const hn::RebindToSigned<du32> di;
  const hn::RebindToFloat<du32> df;
  // Negative sums (the wrap past 2^31 - 1) give 0, as a sum of 0 does.
  const auto s = hn::Max(hn::BitCast(di, sum), hn::Zero(di));
  const auto root = hn::Sqrt(hn::Mul(hn::ConvertTo(df, s), hn::Set(df, 1.0f / 3.0f)));
  // In [2^23, 2^24) a float's low bits are the integer above 2^23.
  const auto rounded = hn::BitCast(du, hn::Add(root, hn::Set(df, 8388608.0f)));
  // At most 26755; capped so that 3 k^2 stays below 2^31.
  const auto k = hn::Min(hn::Sub(rounded, hn::Set(du, 0x4B00'0000u)), hn::Set(du, std::uint32_t{max_root}));
  const auto k2 = hn::Mul(k, k);
  const auto over = hn::RebindMask(du, hn::Gt(hn::BitCast(di, hn::Add(k2, hn::ShiftLeft<1>(k2))), s));
#if HWY_HAVE_SCALABLE && HWY_ARCH_ARM_A64
  const vu32 result = svsub_n_u32_m(over, k, 1u);  // one predicated subtraction
#else
  const auto result = hn::Add(k, hn::VecFromMask(du, over));  // the mask's lanes are all ones: - 1
#endif
  // One multiplication, not the three operations and a blend of k^2 - (2 k - 1).
  square = hn::Mul(result, result);
  return result;
}

#if !HWY_HAVE_SCALABLE
// Transposes the L x L matrix whose rows are v[0] ... v[L - 1], in place.
// Within each 128-bit block by interleaving 32- and 64-bit lanes (4 x 4),
// then the blocks themselves.
template <std::size_t N = lanes>
HWY_INLINE void transpose(vu32* v) {
#if HWY_TARGET == HWY_SCALAR
  (void)v;  // one lane: nothing to move
#else
  {
    const du32 du;
    const hn::Repartition<std::uint64_t, du32> d64;
    for (std::size_t q = 0; q < N; q += 4) {
      const auto t0 = hn::BitCast(d64, hn::InterleaveLower(du, v[q], v[q + 1]));
      const auto t1 = hn::BitCast(d64, hn::InterleaveUpper(du, v[q], v[q + 1]));
      const auto t2 = hn::BitCast(d64, hn::InterleaveLower(du, v[q + 2], v[q + 3]));
      const auto t3 = hn::BitCast(d64, hn::InterleaveUpper(du, v[q + 2], v[q + 3]));
      v[q] = hn::BitCast(du, hn::InterleaveLower(d64, t0, t2));
      v[q + 1] = hn::BitCast(du, hn::InterleaveUpper(d64, t0, t2));
      v[q + 2] = hn::BitCast(du, hn::InterleaveLower(d64, t1, t3));
      v[q + 3] = hn::BitCast(du, hn::InterleaveUpper(d64, t1, t3));
    }
    // Now block b of v[4 q + r] holds column 4 b + r of rows 4 q ... 4 q + 3.
    if constexpr (N == 8) {
      for (std::size_t r = 0; r < 4; ++r) {
        const auto lo = v[r];
        const auto hi = v[4 + r];
        v[r] = hn::ConcatLowerLower(du, hi, lo);
        v[4 + r] = hn::ConcatUpperUpper(du, hi, lo);
      }
    } else if constexpr (N == 16) {
      // Halves first, then the blocks inside each half.
      for (std::size_t r = 0; r < 4; ++r) {
        const auto x0 = hn::ConcatLowerLower(du, v[8 + r], v[r]);
        const auto x1 = hn::ConcatLowerLower(du, v[12 + r], v[4 + r]);
        const auto y0 = hn::ConcatUpperUpper(du, v[8 + r], v[r]);
        const auto y1 = hn::ConcatUpperUpper(du, v[12 + r], v[4 + r]);
        v[r] = hn::OddEvenBlocks(hn::SwapAdjacentBlocks(x1), x0);
        v[4 + r] = hn::OddEvenBlocks(x1, hn::SwapAdjacentBlocks(x0));
        v[8 + r] = hn::OddEvenBlocks(hn::SwapAdjacentBlocks(y1), y0);
        v[12 + r] = hn::OddEvenBlocks(y1, hn::SwapAdjacentBlocks(y0));
      }
    } else {
      static_assert(N == 4, "vectors of 1, 4, 8 or 16 lanes");
    }
  }
#endif
}
#endif  // !HWY_HAVE_SCALABLE

#if HWY_HAVE_SCALABLE && HWY_ARCH_ARM_A64
// SVE transposes in registers, for blocks whose L lanes are the hardware's
// whole vector and a power of two. Sizeless vectors form no array, so the L
// rows travel as a parameter pack, by value.

// The vector at position k of a pack.
template <std::size_t k, class V, class... Rest>
HWY_INLINE V pick(V first, Rest... rest) {
  if constexpr (k == 0) {
    return first;
  } else {
    return pick<k - 1>(rest...);
  }
}

// uzp1 and uzp2: the even (odd) lanes of lo, then those of hi. Highway's
// ConcatEven and ConcatOdd are those single instructions on the fixed-length
// targets; on the scalable ones they add a fix-up for lengths that are not a
// power of two, which the callers here have ruled out.
HWY_INLINE vu32 even_lanes(vu32 lo, vu32 hi) {
#if HWY_TARGET == HWY_SVE_256 || HWY_TARGET == HWY_SVE2_128
  return hn::ConcatEven(du32(), hi, lo);
#else
  return svuzp1_u32(lo, hi);
#endif
}
HWY_INLINE vu32 odd_lanes(vu32 lo, vu32 hi) {
#if HWY_TARGET == HWY_SVE_256 || HWY_TARGET == HWY_SVE2_128
  return hn::ConcatOdd(du32(), hi, lo);
#else
  return svuzp2_u32(lo, hi);
#endif
}

// Perfect shuffle: vector i of a round is the even lanes of vectors 2 i and
// 2 i + 1 of the round before, vector L / 2 + i their odd lanes. A round
// rotates the 2 log2(L) bits of (row, lane) right by one, so log2(L) rounds
// swap row and lane: the transpose, in L log2(L) permutes.
template <std::size_t rounds, class Done, std::size_t... i, class... V>
HWY_INLINE void shuffle_rounds(const Done& done, std::index_sequence<i...> half, V... v) {
  if constexpr (rounds == 0) {
    done(v...);
  } else {
    shuffle_rounds<rounds - 1>(done, half, even_lanes(pick<2 * i>(v...), pick<2 * i + 1>(v...))...,
                               odd_lanes(pick<2 * i>(v...), pick<2 * i + 1>(v...))...);
  }
}

// Column t of the L x L matrix whose row g is row(g) goes to column(t, ·),
// t = 0 ... L - 1 in order.
template <std::size_t L, class Row, class Column, std::size_t... g>
HWY_INLINE void transpose_rows(const Row& row, const Column& column, std::index_sequence<g...>) {
  static_assert(L == 4 || L == 8 || L == 16, "4, 8 or 16 rows");
  constexpr std::size_t rounds = L == 4 ? 2 : L == 8 ? 3 : 4;
  shuffle_rounds<rounds>(
      [&](auto... columns) FILTER_TILED_LAMBDA {
        std::int32_t t = 0;
        (column(t++, columns), ...);
      },
      std::make_index_sequence<L / 2>(), row(static_cast<std::int32_t>(g))...);
}
template <std::size_t L, class Row, class Column>
HWY_INLINE void transpose_rows(const Row& row, const Column& column) {
  transpose_rows<L>(row, column, std::make_index_sequence<L>());
}
#endif  // HWY_HAVE_SCALABLE && HWY_ARCH_ARM_A64


// Asks for the cache line at p in a state that allows writing: every line a
// block loads it also stores, and in a parallel sweep the line was last
// written by another core, so a read prefetch brings in a shared copy and
// the store then pays a second round trip to take the other core's copy
// away. On x86 that is PREFETCHW (the build enables it for this file); the
// CPUs that run the SSE4 target or better have it or run it as a no-op,
// while the SSSE3 and scalar targets, which may run on older ones, keep the
// read form. 15 threads, n = 3,000: 0.90 times the time of the read form,
// n = 1,000 0.91; one thread unchanged.
HWY_INLINE void prefetch_for_store(const std::uint32_t* p) {
#if HWY_ARCH_X86 && HWY_TARGET > HWY_SSE4  // SSSE3, EMU128, SCALAR: bit values above SSE4
  hwy::Prefetch(p);
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

// The square of cell (r, c), 0 outside the table (a missing neighbour).
HWY_INLINE std::uint32_t square_at(const std::uint32_t* values, std::int32_t n, std::int32_t r, std::int32_t c) {
  if (r < 0 || r >= n || c < 0 || c >= n) return 0;
  const std::uint32_t v = values[static_cast<std::size_t>(r) * static_cast<std::size_t>(n) + static_cast<std::size_t>(c)];
  return v * v;  // wraps, as the rule's squares do
}

// Cells c0 ... c0 + L - 1 of a row, 0 for the columns outside the table. At
// the table's edges a whole-row load moved by a lane permutation, so that
// no partial vector is built through memory (that stalls the load after it).
HWY_INLINE vu32 load_piece(const std::uint32_t* row, std::int32_t c0, std::int32_t n) {
  const du32 du;
  const hn::RebindToSigned<du32> di;
  const std::int32_t L = lane_count();
  if (c0 >= 0 && c0 + L <= n) return hn::LoadU(du, row + c0);
  if (c0 + L <= 0 || c0 >= n) return hn::Zero(du);
  if (n < L) {
    HWY_ALIGN std::uint32_t piece[lanes];
    for (std::int32_t t = 0; t < L; ++t) piece[t] = c0 + t >= 0 && c0 + t < n ? row[c0 + t] : 0u;
    return hn::Load(du, piece);
  }
  const std::int32_t base = c0 < 0 ? 0 : n - L;
  const auto col = hn::Add(hn::Iota(di, 0), hn::Set(di, c0));
  const auto index = hn::Min(hn::Max(hn::Sub(col, hn::Set(di, base)), hn::Zero(di)), hn::Set(di, L - 1));
  const auto moved = hn::TableLookupLanes(hn::LoadU(du, row + base), hn::IndicesFromVec(du, index));
  const auto inside = hn::And(hn::Gt(col, hn::Set(di, -1)), hn::Lt(col, hn::Set(di, n)));
  return hn::IfThenElseZero(hn::RebindMask(du, inside), moved);
}

// Block b of one pass over a strip: steps j0 = b L ... j0 + L - 1. Row i of
// the strip does column j - i at step j, and lane g of vector k holds row
// g V + k: so a vector's up neighbours are the lanes of vector k - 1 and its
// down neighbours those of vector k + 1, and only vector 0 (up) and vector
// V - 1 (down) need their lanes moved by one, once per step. The squares of
// the new values, which each step needs from the one before, are variables
// that the compiler keeps in registers (through memory, the load waiting on
// the store before it would lie on the chain from step to step). `edge`:
// some cell of the block lies outside the table (left of column 0, right of
// column n - 1, or below the last row in a short last strip); such cells
// read as 0 to the table's cells and are not stored.
// carry: the new squares of step j0 - 1 from the block before, then two
// buffers of old squares that the blocks use in turn: block b reads those
// of step j0 from one (b even: the first) and leaves those of step j0 + L
// in the other, so that no block copies squares from buffer to buffer
// (generic tuning compiles such a copy through general registers); after
// them the block's own buffers (old squares, new values), there and not on
// the block's stack so that their addresses come from a register: in a
// stack frame with SVE spill slots GCC rebuilds each stack address from
// sp (SVE2_128: 11.4 instead of 11.1 instructions per cell).
// above_row, below_row: the rows next to the strip's first and last (null at
// the table's edges); a short strip reads below_row as its first padding row.
// values is restrict for one block only: a block waits for nothing, and the
// waits before it ensure that, until it ends, no other thread writes a cell
// it reads or touches a cell it writes, and it writes no cell of above_row or
// below_row. An item spans waits, between which other threads write cells it
// then reads: its pointer is a plain one.
// block_lanes: the lanes the block is compiled for, L, where that is known
// at compile time (every target but the scalable ones, and there the lane
// counts that transpose in registers); 0 for a length known only at run
// time, which goes through memory.
template <bool edge, std::int32_t block_lanes>
void sweep_block_of_strip(std::uint32_t* HWY_RESTRICT values, std::int32_t n, std::int32_t top, std::int32_t rows,
                          const std::uint32_t* above_row, const std::uint32_t* below_row,
                          std::uint32_t* HWY_RESTRICT carry, std::int32_t b) {
  const du32 du;
  const hn::RebindToSigned<du32> di;
  constexpr std::int32_t V = strip_vectors;
  const std::int32_t L = block_lanes > 0 ? block_lanes : lane_count();
  const std::int32_t H = V * L;
#if HWY_HAVE_SCALABLE && HWY_ARCH_ARM_A64
  // The buffers' vectors one hardware vector apart: GCC then addresses them
  // as [x, #i, mul vl] instead of adding each offset in a general register.
  // Blocks of a known lane count run only where that is the whole vector.
  const std::ptrdiff_t vector_cells = block_lanes > 0 ? static_cast<std::ptrdiff_t>(svcntw()) : L;
#else
  const std::ptrdiff_t vector_cells = L;
#endif
  const std::ptrdiff_t step_cells = V * vector_cells;
  const std::int32_t j0 = b * L;
  const auto un = static_cast<std::size_t>(n);
  const std::ptrdiff_t lane_stride = static_cast<std::ptrdiff_t>(V) * (n - 1);
  std::uint32_t* const carry_res = carry;
  std::uint32_t* const old_first = carry + step_cells * (1 + (b & 1));
  std::uint32_t* const old_next = carry + step_cells * (2 - (b & 1));
  // Squares of old values, steps j0 + 1 ... j0 + L - 1, V vectors each (step
  // j0 in old_first, j0 + L in old_next); new values, steps j0 ... j0 + L - 1.
  std::uint32_t* const old_sq = carry + 3 * strip_vectors * lanes;
  std::uint32_t* const out = old_sq + (lanes + 1) * strip_vectors * lanes;
#if HWY_HAVE_SCALABLE
  // Lengths with no transpose in registers (above 16 lanes, or a vector that
  // is not a power of two): step t's vector gathers cell t of each lane's
  // row piece, from the table or, at its edges, from the pieces laid out
  // here, and scatters back. The offsets fit 32 bits: (L - 1) V (n - 1) <
  // 2^31 for any n below 4 million.
  HWY_ALIGN std::uint32_t tile[block_lanes > 0 ? 1 : lanes * lanes];
  const auto lane_row = hn::Mul(hn::Iota(di, 0), hn::Set(di, V));  // g V
  const auto piece_offsets = hn::Mul(hn::Iota(di, 0), hn::Set(di, edge ? L : static_cast<std::int32_t>(lane_stride)));
#endif

  HWY_ALIGN std::int32_t up_index[lanes];
  HWY_ALIGN std::int32_t down_index[lanes];
  for (std::int32_t g = 0; g < L; ++g) {
    up_index[g] = g > 0 ? g - 1 : L - 1;
    down_index[g] = g + 1 < L ? g + 1 : 0;
  }
  const auto to_up = hn::SetTableIndices(du, up_index);
  const auto to_down = hn::SetTableIndices(du, down_index);
  const auto first_lane = hn::FirstN(du, 1);
  const auto last_lane = hn::RebindMask(du, hn::Eq(hn::Iota(di, 0), hn::Set(di, L - 1)));

  if (b == 0) {
    // Step 0 holds one cell, (top, 0); nothing precedes it.
    std::fill_n(carry, 3 * step_cells, 0u);
    old_first[0] = square_at(values, n, top, 0);
  }
  for (std::int32_t k = 0; k < V; ++k) {
#if HWY_HAVE_SCALABLE
    // Squares wrap, as the rule's squares do.
    const auto store_old_squares = [&](std::int32_t t, vu32 column) FILTER_TILED_LAMBDA {
      hn::Store(hn::Mul(column, column), du, (t + 1 < L ? old_sq + (t + 1) * step_cells : old_next) + k * vector_cells);
    };
    if constexpr (block_lanes > 0) {
      // Lane g's piece starts g V (n - 1) cells after lane 0's.
      const std::uint32_t* p0 = values + static_cast<std::size_t>(top + k) * un + (j0 + 1 - k);
      // One prefetch per row and cache line of 16 cells: the blocks that
      // start in the first L cells of each 16 ask for the line two ahead.
      // Near a row's end that is the next row's start, and after the
      // table's last row at most two lines past it: a prefetch never
      // faults, and the address is made as an integer, not as a pointer
      // past the table.
      const bool prefetching = !edge && j0 % 16 < L;
      const auto row_piece = [&](std::int32_t g) FILTER_TILED_LAMBDA {
        if constexpr (edge) {
          const std::int32_t local = g * V + k;
          // Padding rows below the table, or the row below a band.
          if (local >= rows)
            return local == rows && below_row != nullptr ? load_piece(below_row, j0 + 1 - local, n) : hn::Zero(du);
          const std::uint32_t* row = values + static_cast<std::size_t>(top + local) * un;
          const std::int32_t ahead = j0 + 1 - local + prefetch_cells;
          if (ahead >= 0 && ahead < n) prefetch_for_store(row + ahead);
          return load_piece(row, j0 + 1 - local, n);
        } else {
          const std::uint32_t* piece = p0 + g * lane_stride;
          if (prefetching)
            prefetch_for_store(reinterpret_cast<const std::uint32_t*>(reinterpret_cast<std::uintptr_t>(piece) +
                                                                       prefetch_cells * sizeof(std::uint32_t)));
          return hn::LoadU(du, piece);
        }
      };
      transpose_rows<block_lanes>(row_piece, store_old_squares);
    } else {
      const std::uint32_t* pieces = tile;
      if constexpr (edge) {
        for (std::int32_t g = 0; g < L; ++g) {
          const std::int32_t local = g * V + k;
          if (local >= rows) {
            // Padding rows below the table, or the row below a band.
            hn::Store(local == rows && below_row != nullptr ? load_piece(below_row, j0 + 1 - local, n) : hn::Zero(du),
                      du, tile + g * L);
            continue;
          }
          const std::uint32_t* row = values + static_cast<std::size_t>(top + local) * un;
          hn::Store(load_piece(row, j0 + 1 - local, n), du, tile + g * L);
          const std::int32_t ahead = j0 + 1 - local + prefetch_cells;
          if (ahead >= 0 && ahead < n) prefetch_for_store(row + ahead);
        }
      } else {
        pieces = values + static_cast<std::size_t>(top + k) * un + (j0 + 1 - k);
        // Every lane's row ahead in one vector prefetch, where the row goes on.
        const auto ahead = hn::Sub(hn::Set(di, j0 + 1 - k + prefetch_cells), lane_row);
        svprfw_gather_s32index(hn::Lt(ahead, hn::Set(di, n)), pieces + prefetch_cells, piece_offsets, SV_PSTL1KEEP);
      }
      for (std::int32_t t = 0; t < L; ++t) store_old_squares(t, hn::GatherIndex(du, pieces + t, piece_offsets));
    }
#else
    vu32 m[lanes];
    if constexpr (edge) {
      for (std::int32_t g = 0; g < L; ++g) {
        const std::int32_t local = g * V + k;
        if (local >= rows) {
          // Padding rows below the table, or the row below a band.
          m[g] = local == rows && below_row != nullptr ? load_piece(below_row, j0 + 1 - local, n) : hn::Zero(du);
          continue;
        }
        const std::uint32_t* row = values + static_cast<std::size_t>(top + local) * un;
        m[g] = load_piece(row, j0 + 1 - local, n);
        const std::int32_t ahead = j0 + 1 - local + prefetch_cells;
        if (ahead >= 0 && ahead < n) prefetch_for_store(row + ahead);
      }
    } else {
      // Lane g's piece starts g V (n - 1) cells after lane 0's.
      const std::uint32_t* p0 = values + static_cast<std::size_t>(top + k) * un + (j0 + 1 - k);
      for (std::int32_t g = 0; g < L; ++g) {
        m[g] = hn::LoadU(du, p0 + g * lane_stride);
        // The rows are too many streams for the hardware to prefetch.
        if (j0 + 1 - k - g * V + prefetch_cells < n) prefetch_for_store(p0 + g * lane_stride + prefetch_cells);
      }
    }
    transpose(m);
    // Squares wrap, as the rule's squares do.
    for (std::int32_t t = 0; t < L; ++t)
      hn::Store(hn::Mul(m[t], m[t]), du, (t + 1 < L ? old_sq + (t + 1) * step_cells : old_next) + k * vector_cells);
#endif
  }

  // The eight vectors' new squares by name: an array cannot hold sizeless
  // vectors, and named they stay in registers on every target.
  static_assert(strip_vectors == 8, "the step below names its eight vectors");
  vu32 r0 = hn::Load(du, carry_res + 0 * vector_cells);
  vu32 r1 = hn::Load(du, carry_res + 1 * vector_cells);
  vu32 r2 = hn::Load(du, carry_res + 2 * vector_cells);
  vu32 r3 = hn::Load(du, carry_res + 3 * vector_cells);
  vu32 r4 = hn::Load(du, carry_res + 4 * vector_cells);
  vu32 r5 = hn::Load(du, carry_res + 5 * vector_cells);
  vu32 r6 = hn::Load(du, carry_res + 6 * vector_cells);
  vu32 r7 = hn::Load(du, carry_res + 7 * vector_cells);
  for (std::int32_t t = 0; t < L; ++t) {
    const std::int32_t j = j0 + t;
    const std::uint32_t above = above_row != nullptr ? square_at(above_row, n, 0, j) : 0u;
    const std::uint32_t below = below_row != nullptr && rows == H ? square_at(below_row, n, 0, j + 1 - H) : 0u;
    const std::uint32_t* self = t == 0 ? old_first : old_sq + t * step_cells;
    const std::uint32_t* right = t + 1 < L ? old_sq + (t + 1) * step_cells : old_next;
    // Row g V - 1, the up neighbour of vector 0's lane g, is lane g - 1 of
    // vector V - 1; row (g + 1) V, vector V - 1's down neighbour, lane g + 1
    // of vector 0.
    const auto up0 = hn::IfThenElse(first_lane, hn::Set(du, above), hn::TableLookupLanes(r7, to_up));
    // Each vector of old squares one step ahead is vector k's right
    // neighbour and vector k - 1's down one: loaded once for both.
    const auto right_of = [&](std::int32_t k) FILTER_TILED_LAMBDA { return hn::Load(du, right + k * vector_cells); };
    const vu32 right0 = right_of(0);
    const auto down_last = hn::IfThenElse(last_lane, hn::Set(du, below), hn::TableLookupLanes(right0, to_down));
    // Vector k's cell: mine its square of the step before, up the one of
    // the vector above; returns the new square.
    const auto cell = [&](std::int32_t k, vu32 mine, vu32 up, vu32 own_right, vu32 down) FILTER_TILED_LAMBDA {
      const auto old = hn::Add(hn::Add(hn::Load(du, self + k * vector_cells), own_right), down);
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
      hn::Store(root, du, out + t * step_cells + k * vector_cells);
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
  // The last step's squares to the next block, straight from the registers.
  hn::Store(r0, du, carry_res + 0 * vector_cells);
  hn::Store(r1, du, carry_res + 1 * vector_cells);
  hn::Store(r2, du, carry_res + 2 * vector_cells);
  hn::Store(r3, du, carry_res + 3 * vector_cells);
  hn::Store(r4, du, carry_res + 4 * vector_cells);
  hn::Store(r5, du, carry_res + 5 * vector_cells);
  hn::Store(r6, du, carry_res + 6 * vector_cells);
  hn::Store(r7, du, carry_res + 7 * vector_cells);

  // New values of steps j0 ... j0 + L - 1 back into the rows.
  for (std::int32_t k = 0; k < V; ++k) {
#if HWY_HAVE_SCALABLE
    std::uint32_t* p0 = values + static_cast<std::size_t>(top + k) * un + (j0 - k);
    const std::uint32_t* const column = out + k * vector_cells;
    const auto new_values = [&](std::int32_t t) FILTER_TILED_LAMBDA { return hn::Load(du, column + t * step_cells); };
    if constexpr (block_lanes > 0) {
      transpose_rows<block_lanes>(new_values, [&](std::int32_t g, vu32 piece) FILTER_TILED_LAMBDA {
        if constexpr (edge) {
          const std::int32_t local = g * V + k;
          if (local >= rows) return;
          const std::int32_t c0 = j0 - local;
          std::uint32_t* row = values + static_cast<std::size_t>(top + local) * un;
          if (c0 >= 0 && c0 + L <= n) {
            hn::StoreU(piece, du, row + c0);
          } else {
            HWY_ALIGN std::uint32_t cells[lanes];
            hn::Store(piece, du, cells);
            for (std::int32_t c = std::max(0, -c0); c < std::min(L, n - c0); ++c) row[c0 + c] = cells[c];
          }
        } else {
          hn::StoreU(piece, du, p0 + g * lane_stride);
        }
      });
    } else {
      std::uint32_t* pieces = edge ? tile : p0;
      for (std::int32_t t = 0; t < L; ++t) hn::ScatterIndex(new_values(t), du, pieces + t, piece_offsets);
      if constexpr (edge) {
        for (std::int32_t g = 0; g < L; ++g) {
          const std::int32_t local = g * V + k;
          if (local >= rows) break;
          const std::int32_t c0 = j0 - local;
          std::uint32_t* row = values + static_cast<std::size_t>(top + local) * un;
          for (std::int32_t c = std::max(0, -c0); c < std::min(L, n - c0); ++c) row[c0 + c] = tile[g * L + c];
        }
      }
    }
#else
    vu32 m[lanes];
    for (std::int32_t t = 0; t < L; ++t) m[t] = hn::Load(du, out + t * step_cells + k * vector_cells);
    transpose(m);
    if constexpr (edge) {
      HWY_ALIGN std::uint32_t piece[lanes];
      for (std::int32_t g = 0; g < L; ++g) {
        const std::int32_t local = g * V + k;
        if (local >= rows) break;
        const std::int32_t c0 = j0 - local;
        std::uint32_t* row = values + static_cast<std::size_t>(top + local) * un;
        if (c0 >= 0 && c0 + L <= n) {
          hn::StoreU(m[g], du, row + c0);
        } else {
          hn::Store(m[g], du, piece);
          for (std::int32_t c = std::max(0, -c0); c < std::min(L, n - c0); ++c) row[c0 + c] = piece[c];
        }
      }
    } else {
      std::uint32_t* p0 = values + static_cast<std::size_t>(top + k) * un + (j0 - k);
      for (std::int32_t g = 0; g < L; ++g) hn::StoreU(m[g], du, p0 + g * lane_stride);
    }
#endif
  }
}

// Item (p, I): pass p over strip I, block by block. Before block b it waits
// until
//  - the strip above has done pass p far enough that its bottom row is new
//    where this strip's top row reads it (its bottom row does column c at
//    its step c + H - 1),
//  - the strip below has done pass p - 1 far enough that its top row holds
//    the old values this strip's bottom row reads (column c at step c),
//  - this strip has done pass p - 1 pass_lead_blocks blocks further.
// The opposite cases (not overwriting what another item has yet to read)
// are that item's own conditions. In a band (links not null) the first and
// last strips also wait on links for the rows around the band, and report
// their first and last rows to it before they publish their progress.
template <std::int32_t block_lanes>
clock::duration sweep_item_of(std::uint32_t* values, const sweep_plan& plan, progress_counter* progress,
                              std::uint32_t* HWY_RESTRICT carry, std::int64_t p, std::int32_t index,
                              const band_links* links) {
  const std::int32_t L = block_lanes > 0 ? block_lanes : lane_count();
  const std::int32_t n = plan.n;
  const std::int32_t H = plan.strip_rows;
  const std::int32_t top = index * H;
  const std::int32_t rows = strip_rows_of(plan, index);
  const std::int32_t blocks = strip_blocks(n, rows, L);
  const std::int64_t base = p * plan.stride;
  const std::int64_t before = base - plan.stride;
  const progress_counter* above = index > 0 ? &counter_of(plan, progress, p, index - 1) : nullptr;
  const progress_counter* below =
      p > 0 && index + 1 < plan.strips ? &counter_of(plan, progress, p - 1, index + 1) : nullptr;
  const progress_counter* self = p > 0 ? &counter_of(plan, progress, p - 1, index) : nullptr;
  const std::int32_t above_blocks = strip_blocks(n, H, L);
  // The bottom row of the strip above does column j at its step j + H - 1.
  const std::int32_t above_lead = 1 + (L + H - 2) / L;
  const std::int32_t below_blocks = below ? strip_blocks(n, strip_rows_of(plan, index + 1), L) : 0;
  progress_counter& mine = counter_of(plan, progress, p, index);
  const auto un = static_cast<std::size_t>(n);
  const std::uint32_t* above_row = index > 0 ? values + static_cast<std::size_t>(top - 1) * un : nullptr;
  const std::uint32_t* below_row =
      index + 1 < plan.strips ? values + static_cast<std::size_t>(top + H) * un : nullptr;
  const bool band_first = links != nullptr && index == 0;
  const bool band_last = links != nullptr && index + 1 == plan.strips;
  clock::duration waited{};
  for (std::int32_t b = 0; b < blocks; ++b) {
    // Row 0 reads the row above up to column j at step j; the last row,
    // rows - 1, the row below up to column j + 1 - rows.
    if (band_first && links->above) above_row = links->above(links->context, p, std::min(n, (b + 1) * L));
    if (band_last && links->below)
      below_row = links->below(links->context, p, std::clamp((b + 1) * L + 1 - rows, 0, n));
    if (above) waited += wait_for(*above, base + std::min(b + above_lead, above_blocks));
    if (below) {
      // This strip's bottom row reads column j + 1 - H of the row below at step j.
      const std::int32_t need = std::min(b + 2 - strip_vectors, below_blocks);
      if (need > 0) waited += wait_for(*below, before + need);
    }
    if (self) waited += wait_for(*self, before + std::min(b + pass_lead_blocks, blocks));
    if (rows == H && b * L >= H - 1 && b * L + L + 1 <= n)
      sweep_block_of_strip<false, block_lanes>(values, n, top, rows, above_row, below_row, carry, b);
    else
      sweep_block_of_strip<true, block_lanes>(values, n, top, rows, above_row, below_row, carry, b);
    if (band_first && links->first_done) links->first_done(links->context, p, values, std::min(n, (b + 1) * L));
    if (band_last && links->last_done)
      links->last_done(links->context, p, values + static_cast<std::size_t>(top + rows - 1) * un,
                       std::clamp((b + 1) * L + 1 - rows, 0, n));
    if ((b + 1) % chunk_blocks == 0 || b + 1 == blocks) mine.value.store(base + b + 1, std::memory_order_release);
  }
  return waited;
}

clock::duration sweep_item(std::uint32_t* values, const sweep_plan& plan, progress_counter* progress,
                           std::uint32_t* HWY_RESTRICT carry, std::int64_t p, std::int32_t index,
                           const band_links* links) {
#if HWY_TARGET == HWY_SVE || HWY_TARGET == HWY_SVE2
  // The lengths that transpose in registers: 4, 8 or 16 lanes that are the
  // whole vector (Highway uses the largest power of two the vector holds).
  if (svcntw() == hn::Lanes(du32())) {
    switch (lane_count()) {
      case 4: return sweep_item_of<4>(values, plan, progress, carry, p, index, links);
      case 8: return sweep_item_of<8>(values, plan, progress, carry, p, index, links);
      case 16: return sweep_item_of<16>(values, plan, progress, carry, p, index, links);
      default: break;
    }
  }
  return sweep_item_of<0>(values, plan, progress, carry, p, index, links);
#else
  return sweep_item_of<static_cast<std::int32_t>(lanes)>(values, plan, progress, carry, p, index, links);
#endif
}

// What the threads of one call share: the next item in wave order, and
// where their time went (reff_advanced_profile), added as each leaves.
struct team_state {
  alignas(64) std::atomic<std::int64_t> next_ticket{0};
  alignas(64) std::atomic<std::int64_t> wait_ns{0};
  std::atomic<std::int64_t> work_ns{0};
  std::atomic<std::int64_t> items_done{0};
  std::atomic<std::int64_t> start_ns{0};  // from the call to each worker's first ticket
  std::atomic<std::int64_t> end_ns{0};    // from the call to each worker's leaving
};

// One thread: takes the next item in wave order until none is left.
void sweep_thread(std::uint32_t* values, const sweep_plan& plan, progress_counter* progress,
                  team_state& team, clock::time_point began, const band_links* links) {
  const auto entered = clock::now();
  // What one block hands the next: new squares of one step, V vectors, and
  // two buffers for old squares of one step; then a block's old squares of
  // L + 1 steps and new values of L (see sweep_block_of_strip). Sized for
  // the longest vectors: on SVE, 2,048 bits, some 280 KB of the thread's
  // stack, of which a run touches only what its length needs.
  HWY_ALIGN std::uint32_t carry[(3 + lanes + 1 + lanes) * strip_vectors * lanes];
  work_item item;
  clock::duration waited{};
  clock::duration worked{};
  std::int64_t items_done = 0;
  for (;;) {
    const std::int64_t ticket = team.next_ticket.fetch_add(1, std::memory_order_relaxed);
    if (ticket >= plan.items) break;
    while (item.ticket < ticket) next_item(plan, item);
    const auto strip = static_cast<std::int32_t>(item.wave - plan.pass_weight * item.pass);
    const auto start = clock::now();
    const clock::duration item_wait = sweep_item(values, plan, progress, carry, item.pass, strip, links);
    worked += clock::now() - start - item_wait;
    waited += item_wait;
    ++items_done;
    // Between items, holding nothing, the thread lets another that shares
    // its core run: a thread the system deschedules while it holds an item
    // holds up every item after it, and yielding here makes that happen
    // less (16 threads on 8 cores: 1.1 to 1.2 instead of 1.5 to 1.6 times
    // the 8-thread time; 8 threads, one core shared with a spinning process:
    // 1.4 instead of 1.9 times, n = 3,000). Measured against sleeping waits
    // on a futex, against sitting out after an item far slower than the
    // thread's fastest, and against both without this yield: none was
    // faster with a core busy or twice the threads (docs/robustness.md).
    std::this_thread::yield();
  }
  const auto ns = [](clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); };
  team.wait_ns.fetch_add(ns(waited), std::memory_order_relaxed);
  team.work_ns.fetch_add(ns(worked), std::memory_order_relaxed);
  team.items_done.fetch_add(items_done, std::memory_order_relaxed);
  team.start_ns.fetch_add(ns(entered - began), std::memory_order_relaxed);
  team.end_ns.fetch_add(ns(clock::now() - began), std::memory_order_relaxed);
}

// rows x n cells from values; links null for the whole table; profile,
// when not null, receives where the call's time went.
void sweep_rows(std::uint32_t* values, std::int32_t rows, std::int32_t n, std::uint32_t passes,
                const band_links* links, reff_advanced_profile* profile) {
  if (rows <= 0 || n <= 0 || passes == 0) return;
  const auto began = clock::now();
  // Planned before the team forks, so that no thread waits at a barrier for
  // threads that have no core yet. A team smaller than planned is fine: any
  // number of workers takes the items in wave order.
  const sweep_plan plan = plan_sweep(n, lane_count(), omp_get_max_threads(), passes, rows,
                                     links != nullptr && (links->above != nullptr || links->below != nullptr));
  std::vector<progress_counter> progress(static_cast<std::size_t>(plan.ring) * static_cast<std::size_t>(plan.strips));
  team_state team;
  std::atomic<std::int32_t> arrivals{0};

#pragma omp parallel
  {
    // At most plan.threads workers, as the ring of counters requires.
    if (arrivals.fetch_add(1, std::memory_order_relaxed) < plan.threads)
      sweep_thread(values, plan, progress.data(), team, began, links);
  }
  if (profile) {
    profile->wall_seconds = std::chrono::duration<double>(clock::now() - began).count();
    profile->threads = std::min(plan.threads, arrivals.load(std::memory_order_relaxed));
    profile->items = team.items_done.load(std::memory_order_relaxed);
    profile->wait_seconds = static_cast<double>(team.wait_ns.load(std::memory_order_relaxed)) * 1e-9;
    profile->work_seconds = static_cast<double>(team.work_ns.load(std::memory_order_relaxed)) * 1e-9;
    // Thread-seconds before a worker's first item and after its last.
    profile->start_seconds = static_cast<double>(team.start_ns.load(std::memory_order_relaxed)) * 1e-9;
    profile->end_seconds =
        profile->wall_seconds * profile->threads - static_cast<double>(team.end_ns.load(std::memory_order_relaxed)) * 1e-9;
  }
}

void sweep(data_table& table, std::uint32_t passes, reff_advanced_profile* profile) {
  const auto n = static_cast<std::int32_t>(table.dimension);
  sweep_rows(table.values.data(), n, n, passes, nullptr, profile);
}

void sweep_band(std::uint32_t* band, std::int32_t rows, std::int32_t n, std::uint32_t passes,
                const band_links& links) {
  sweep_rows(band, rows, n, passes, &links, nullptr);
}

const char* target_name() { return hwy::TargetName(HWY_TARGET); }

void vector_rule(const std::uint32_t* sums, std::uint32_t* roots, std::size_t count) {
  const du32 du;
  const auto L = static_cast<std::size_t>(lane_count());
  std::size_t k = 0;
  vu32 square;
  for (; k + L <= count; k += L) hn::StoreU(rule_root(hn::LoadU(du, sums + k), square), du, roots + k);
  if (k < count) {
    HWY_ALIGN std::uint32_t in[lanes] = {};
    HWY_ALIGN std::uint32_t out[lanes] = {};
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
HWY_EXPORT(sweep);
HWY_EXPORT(sweep_band);
HWY_EXPORT(target_name);
HWY_EXPORT(vector_rule);

// The entry of a table for the target the sweep runs on now.
template <class F>
F dispatched(F const* table) {
  return common::simd_table_entry(table, common::kernel_simd_target(common::simd_kernel::sweep));
}
}  // namespace filter_tiled

void reff_advanced(data_table& table, std::uint32_t passes) {
  filter_tiled::dispatched(HWY_DISPATCH_TABLE(filter_tiled::sweep))(table, passes, nullptr);
}

void reff_advanced_profiled(data_table& table, std::uint32_t passes, reff_advanced_profile& profile) {
  profile = {};
  filter_tiled::dispatched(HWY_DISPATCH_TABLE(filter_tiled::sweep))(table, passes, &profile);
}

void reff_advanced_band(std::uint32_t* band, std::int32_t rows, std::int32_t n, std::uint32_t passes,
                        const band_links& links) {
  filter_tiled::dispatched(HWY_DISPATCH_TABLE(filter_tiled::sweep_band))(band, rows, n, passes, links);
}

const char* reff_advanced_target() { return filter_tiled::dispatched(HWY_DISPATCH_TABLE(filter_tiled::target_name))(); }

void reff_advanced_rule(const std::uint32_t* sums, std::uint32_t* roots, std::size_t count) {
  filter_tiled::dispatched(HWY_DISPATCH_TABLE(filter_tiled::vector_rule))(sums, roots, count);
}

#endif  // HWY_ONCE
