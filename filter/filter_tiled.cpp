// The tiled sweep. Compiled once per SIMD target by Highway's foreach_target:
// everything between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE exists once
// per target, the rest once.
//
// Why it gives reff_sequential's table: within a pass a cell needs the new
// values of its up and left neighbours and the old values of its down and
// right ones, and pass p + 1 may touch a cell once pass p has finished it and
// both of those. The table is swept in place, in bands of V vectors' height
// (V L rows for vectors of L lanes). Inside a band, row i does column j - i at
// step j, so the cells of one step are independent: a vector holds L of them,
// and its neighbours are lanes of the vectors before and after it one step
// before (up, left: new) or after (down, right: old). Steps go in blocks of
// L: for one block the L row pieces of a vector are loaded and transposed in
// registers, and the new values transposed back and stored. Several passes
// run at once over a band, each a few blocks behind the one before, so a cell
// comes back for the next pass while it is still in cache. A band hands its
// progress to the bands above and below through one counter each.
#include "filter/filter_tiled.h"

#ifndef FILTER_FILTER_TILED_SHARED
#define FILTER_FILTER_TILED_SHARED

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

namespace filter_tiled {

// The largest value the rule can give: floor(sqrt((2^31 - 1) / 3)).
constexpr std::int32_t max_root = 26754;

// Tuning, measured on n = 1,000 and 3,000 at 1 ... 15 threads (see the
// variants benchmark).
// Vectors per band. The cells of one step are independent only across
// vectors, and the rule's chain (square root included) is about 40 cycles
// long, so a step needs several vectors to keep the units busy; more make the
// band's buffers outgrow the level-1 cache.
constexpr std::int32_t band_vectors = 8;
// Blocks between a pass and the next over one band. Two is the least that
// keeps the passes apart, and with few threads it is best: the passes in
// flight span less of the rows (than with six: one thread 6 to 9 % faster
// at n = 1,000 and 3,000, two 6 to 10 % at n = 3,000). With more threads
// each one more lets a band run a round ahead of or behind its neighbours
// without waiting, which a thread that the system deschedules for a moment
// needs (15 threads 7 to 10 % faster with six than with two).
constexpr std::int32_t pass_lag_alone = 2;
constexpr std::int32_t pass_lag_shared = 6;
// Teams up to this size take pass_lag_alone (measured at 1 ... 4 threads).
constexpr std::int32_t few_threads = 3;
// Bytes of a thread's rows that the passes in flight may span, so that a
// cell is still in cache when the next pass comes to it: a share of a
// last-level cache. Alone, ten passes at n = 3,000 span 1.9 MB.
constexpr std::int64_t in_flight_bytes = 8 * 1024 * 1024;
// Passes in flight at the most, alone and with other threads. Alone, each
// group of passes reads a table larger than the last-level cache from memory
// once: ten passes in one group are 9 to 12 % faster than groups of four at
// n = 3,000. A band starts some V + 1 rounds after the one above it, so the
// last thread starts about n / L rounds after the first, and each pass in
// flight makes those rounds longer: with several threads the saving in cache
// misses is lost to that wait beyond two passes (measured at n = 1,000 and
// 3,000, 2 ... 12 threads).
constexpr std::int32_t max_in_flight = 10;
constexpr std::int32_t max_in_flight_shared = 2;
// Empty turns over its bands a thread spins before it yields the core: a
// neighbour a round behind catches up in well under that, and a neighbour
// that has lost its core to another process needs it back.
constexpr std::int32_t spins_before_yield = 1024;
// Cells ahead of the piece a row load takes that its prefetch asks for: two
// cache lines, about the time a band takes to come back to the row.
constexpr std::int32_t prefetch_cells = 32;

// How one call divides the work. Band s owns rows bounds[s] ...
// bounds[s + 1] - 1, a multiple of the vector length L but the last; thread t
// owns bands first_band[t] ... first_band[t + 1] - 1. The passes run in
// groups of up to `in_flight`; in round R of a group, pass i of the group does
// block R - lag * i of a band.
struct sweep_plan {
  std::int32_t lanes = 1;
  std::int32_t bands = 1;
  std::vector<std::int32_t> bounds;
  std::int32_t threads = 1;
  std::vector<std::int32_t> first_band;
  std::int32_t lag = pass_lag_alone;
  std::int32_t in_flight = 1;
  std::int64_t groups = 1;  // up to passes: wider than a signed 32-bit count
  std::int64_t stride = 0;  // progress units per group: more than any round count
};

// Blocks of L steps one pass over a band of `rows` rows takes: the last row
// ends at step n - 1 + rows - 1, rows padded to whole vectors.
inline std::int32_t band_blocks(std::int32_t n, std::int32_t rows, std::int32_t lanes) {
  const std::int32_t padded = (rows + lanes - 1) / lanes * lanes;
  return (n + padded - 1 + lanes - 1) / lanes;
}

inline sweep_plan make_plan(std::int32_t n, std::int32_t lanes, std::int32_t threads,
                            std::uint32_t passes) {
  sweep_plan plan;
  plan.lanes = lanes;
  const std::int32_t vectors = (n + lanes - 1) / lanes;
  // Every thread gets the same number of vectors, give or take one, split
  // into the nearest number of bands of band_vectors (so up to half as many
  // again), as even as they go: whole bands of band_vectors per thread left
  // some threads a band more than others (at 15 threads a quarter to a half
  // more rows than the mean).
  plan.threads = std::clamp(threads, 1, vectors);
  plan.first_band.assign(1, 0);
  plan.bounds.assign(1, 0);
  for (std::int32_t t = 0; t < plan.threads; ++t) {
    const auto share = [&](std::int32_t u) {
      return static_cast<std::int32_t>(static_cast<std::int64_t>(vectors) * u / plan.threads);
    };
    const std::int32_t first = share(t);
    const std::int32_t mine = share(t + 1) - first;
    const std::int32_t bands = std::max(1, (mine + band_vectors / 2) / band_vectors);
    for (std::int32_t b = 1; b <= bands; ++b)
      plan.bounds.push_back(std::min(n, (first + mine * b / bands) * lanes));
    plan.first_band.push_back(static_cast<std::int32_t>(plan.bounds.size()) - 1);
  }
  plan.bands = static_cast<std::int32_t>(plan.bounds.size()) - 1;
  plan.lag = plan.threads > few_threads ? pass_lag_shared : pass_lag_alone;
  const std::int64_t height = plan.bounds[static_cast<std::size_t>(plan.first_band[1])];
  // A pass spans lag * L columns more than the one before it.
  const std::int64_t per_pass = 4 * std::max<std::int64_t>(1, height) * plan.lag * lanes;
  const std::int64_t fit =
      std::clamp<std::int64_t>(in_flight_bytes / per_pass, 1, plan.threads > 1 ? max_in_flight_shared : max_in_flight);
  const std::int64_t wanted = std::min<std::int64_t>(fit, passes);
  plan.groups = (passes + wanted - 1) / wanted;
  plan.in_flight = static_cast<std::int32_t>((passes + plan.groups - 1) / plan.groups);
  plan.stride = band_blocks(n, n, lanes) + static_cast<std::int64_t>(plan.lag) * plan.in_flight + 4;
  return plan;
}

// Passes in group g when passes are spread evenly over plan.groups.
inline std::int32_t group_size(const sweep_plan& plan, std::uint32_t passes, std::int64_t g) {
  const auto groups = static_cast<std::uint32_t>(plan.groups);
  const auto gu = static_cast<std::uint32_t>(g);
  return static_cast<std::int32_t>(passes / groups + (gu < passes % groups ? 1 : 0));
}

// A band's progress: group * stride + the rounds of that group it has
// finished. Alone on its cache line so that spinning on one band's counter
// does not slow the writer of the next.
struct alignas(64) progress_counter {
  std::atomic<std::int64_t> value{0};
};

}  // namespace filter_tiled

#endif  // FILTER_FILTER_TILED_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filter/filter_tiled.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/aligned_allocator.h>
#include <hwy/cache_control.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace filter_tiled {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using du32 = hn::ScalableTag<std::uint32_t>;
using vu32 = hn::Vec<du32>;
constexpr std::size_t lanes = hn::MaxLanes(du32());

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
  // (k - 1)^2 = k^2 - (2 k - 1).
  square = hn::IfThenElse(over, hn::Sub(k2, hn::Sub(hn::Add(k, k), hn::Set(du, 1u))), k2);
  return hn::Add(k, hn::VecFromMask(du, over));  // the mask's lanes are all ones: - 1
}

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

// A thread's buffers for one block of one band. Buffers hold one vector per
// slot; slot k + 1 is vector k, so that vector -1 (the row above the band)
// and vector V (the row below) have slots too.
struct block_buffers {
  std::int32_t slots = 0;  // the most vectors of a band + 2
  hwy::AlignedFreeUniquePtr<std::uint32_t[]> storage;
  // (L + 1) x slots: squares of old values, steps j0 ... j0 + L. Vector k's
  // down neighbours are the L lanes from lane 1 of slot k on.
  std::uint32_t* self = nullptr;
  std::uint32_t* value = nullptr;  // L x slots: new values of steps j0 ... j0 + L - 1
  std::uint32_t* res[2] = {};      // slots each: squares of new values, previous and this step
};

// One band's geometry and where its passes in flight stand.
struct band_state {
  std::int32_t top = 0;
  std::int32_t rows = 0;
  std::int32_t vectors = 0;  // V
  std::int32_t blocks = 0;
  std::uint32_t* carry = nullptr;  // per pass in flight, 2 x slots: self of the next block, res of the last step
  std::int64_t group = 0;
  std::int32_t round = 0;
};

HWY_INLINE std::uint32_t* slot(std::uint32_t* base, std::int32_t slots, std::int32_t t, std::int32_t k) {
  return base + (static_cast<std::ptrdiff_t>(t) * slots + k + 1) * static_cast<std::ptrdiff_t>(lanes);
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
  constexpr auto L = static_cast<std::int32_t>(lanes);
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

// Block b of one pass over a band: steps j0 = b L ... j0 + L - 1. Row i of
// the band does column j - i at step j, and lane g of vector k holds row
// g V + k: so a vector's up neighbours are the lanes of vector k - 1 and its
// down neighbours those of vector k + 1, and only vector 0 (up) and vector
// V - 1 (down) need their lanes moved by one, once per step.
void sweep_block(std::uint32_t* HWY_RESTRICT values, std::int32_t n, const band_state& band,
                 const block_buffers& buf, std::uint32_t* carry, std::int32_t b) {
  const du32 du;
  const hn::RebindToSigned<du32> di;
  constexpr auto L = static_cast<std::int32_t>(lanes);
  const std::int32_t top = band.top;
  const std::int32_t rows = band.rows;
  const std::int32_t vectors = band.vectors;
  const std::int32_t slots = buf.slots;
  const std::int32_t j0 = b * L;
  const auto un = static_cast<std::size_t>(n);
  std::uint32_t* carry_self = carry;
  std::uint32_t* carry_res = carry + static_cast<std::ptrdiff_t>(slots) * L;
  // Local copies: the stores below could alias the buffers' record.
  std::uint32_t* const self_buf = buf.self;
  std::uint32_t* const value_buf = buf.value;

  HWY_ALIGN std::int32_t up_index[lanes];
  HWY_ALIGN std::int32_t down_index[lanes];
  for (std::int32_t g = 0; g < L; ++g) {
    up_index[g] = (g + L - 1) % L;
    down_index[g] = (g + 1) % L;
  }
  const auto to_up = hn::SetTableIndices(du, up_index);
  const auto to_down = hn::SetTableIndices(du, down_index);
  const auto first_lane = hn::FirstN(du, 1);
  const auto last_lane = hn::RebindMask(du, hn::Eq(hn::Iota(di, 0), hn::Set(di, L - 1)));
  const auto lane_rows = hn::Mul(hn::Iota(di, 0), hn::Set(di, vectors));  // g V

  if (b == 0) {
    // Step 0 holds one cell, (top, 0); nothing precedes it.
    std::fill_n(carry, 2 * static_cast<std::ptrdiff_t>(slots) * L, 0u);
    carry_self[L] = square_at(values, n, top, 0);
  }

  // Old values of steps j0 + 1 ... j0 + L; step j0 comes from the last block.
  for (std::int32_t k = 0; k < vectors; ++k) {
    hn::Store(hn::Load(du, carry_self + (k + 1) * L), du, slot(self_buf, slots, 0, k));
    vu32 m[lanes];
    // Lane g's piece starts g V (n - 1) cells after lane 0's. Away from the
    // table's edges the L loads are one straight run the compiler keeps in
    // registers.
    const std::int32_t first_c0 = j0 + 1 - k;
    const std::int32_t last_c0 = first_c0 - (L - 1) * vectors;
    if (k + (L - 1) * vectors < rows && last_c0 >= 0 && first_c0 + L <= n) {
      const std::uint32_t* p0 = values + static_cast<std::size_t>(top + k) * un + first_c0;
      const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(vectors) * (n - 1);
      for (std::int32_t g = 0; g < L; ++g) {
        m[g] = hn::LoadU(du, p0 + g * stride);
        // The rows are too many streams for the hardware to prefetch.
        if (first_c0 - g * vectors + prefetch_cells < n) hwy::Prefetch(p0 + g * stride + prefetch_cells);
      }
    } else {
      for (std::int32_t g = 0; g < L; ++g) {
        const std::int32_t local = g * vectors + k;
        if (local >= rows) {
          m[g] = hn::Zero(du);  // padding rows below the table
          continue;
        }
        const std::uint32_t* row = values + static_cast<std::size_t>(top + local) * un;
        m[g] = load_piece(row, j0 + 1 - local, n);
        const std::int32_t ahead = j0 + 1 - local + prefetch_cells;
        if (ahead >= 0 && ahead < n) hwy::Prefetch(row + ahead);
      }
    }
    transpose(m);
    // Squares wrap, as the rule's squares do.
    for (std::int32_t t = 0; t < L; ++t) hn::Store(hn::Mul(m[t], m[t]), du, slot(self_buf, slots, t + 1, k));
  }

  std::uint32_t* res_prev = buf.res[0];
  std::uint32_t* res_cur = buf.res[1];
  for (std::int32_t k = 0; k < vectors; ++k)
    hn::Store(hn::Load(du, carry_res + (k + 1) * L), du, res_prev + (k + 1) * L);
  const std::int32_t below = top + vectors * L;
  for (std::int32_t t = 0; t < L; ++t) {
    const std::int32_t j = j0 + t;
    const std::uint32_t* self_row = slot(self_buf, slots, t, 0);
    std::uint32_t* right_row = slot(self_buf, slots, t + 1, 0);
    std::uint32_t* value_row = slot(value_buf, slots, t, 0);
    // Vector -1: row g V - 1 is lane g - 1 of vector V - 1, row -1 the row
    // above the band. Vector V: row (g + 1) V is lane g + 1 of vector 0, row
    // V L the row below the band.
    hn::Store(hn::IfThenElse(first_lane, hn::Set(du, square_at(values, n, top - 1, j)),
                             hn::TableLookupLanes(hn::Load(du, res_prev + vectors * L), to_up)),
              du, res_prev);
    hn::Store(hn::IfThenElse(last_lane, hn::Set(du, square_at(values, n, below, j + 1 - vectors * L)),
                             hn::TableLookupLanes(hn::Load(du, right_row), to_down)),
              du, right_row + vectors * L);
    // Vectors whose lanes all hold cells of the table this step: lane 0's
    // column j - k below n, lane L - 1's j - k - (L - 1) V at least 0, no
    // padding rows.
    const std::int32_t last_lane_row = (L - 1) * vectors;
    const std::int32_t full_begin = std::clamp(j - n + 1, 0, vectors);
    const std::int32_t full_end =
        std::clamp(std::min(j - last_lane_row + 1, rows - last_lane_row), full_begin, vectors);
    auto step = [&](std::int32_t k, auto masked) HWY_ATTR {
      const std::ptrdiff_t at = k * L;
      // The old neighbours first: they do not wait for the last step.
      const auto old = hn::Add(hn::Add(hn::Load(du, self_row + at), hn::Load(du, right_row + at)),
                               hn::Load(du, right_row + at + L));
      // Wrapping modulo 2^32, as the rule's sum is defined.
      const auto sum = hn::Add(hn::Add(old, hn::Load(du, res_prev + at + L)), hn::Load(du, res_prev + at));
      vu32 sq;
      auto root = rule_root(sum, sq);
      if constexpr (decltype(masked)::value) {
        // Cells outside the table read as 0 to their neighbours.
        const auto cols = hn::Sub(hn::Set(di, j - k), lane_rows);
        const auto inside = hn::RebindMask(
            du, hn::And(hn::And(hn::Gt(cols, hn::Set(di, -1)), hn::Lt(cols, hn::Set(di, n))),
                        hn::Lt(lane_rows, hn::Set(di, rows - k))));
        root = hn::IfThenElseZero(inside, root);
        sq = hn::IfThenElseZero(inside, sq);
      }
      hn::Store(root, du, value_row + at);
      hn::Store(sq, du, res_cur + at + L);
    };
    for (std::int32_t k = 0; k < full_begin; ++k) step(k, std::true_type());
    for (std::int32_t k = full_begin; k < full_end; ++k) step(k, std::false_type());
    for (std::int32_t k = full_end; k < vectors; ++k) step(k, std::true_type());
    std::swap(res_prev, res_cur);
  }
  for (std::int32_t k = 0; k < vectors; ++k) {
    hn::Store(hn::Load(du, res_prev + (k + 1) * L), du, carry_res + (k + 1) * L);
    hn::Store(hn::Load(du, slot(self_buf, slots, L, k)), du, carry_self + (k + 1) * L);
  }

  // New values of steps j0 ... j0 + L - 1 back into the rows.
  HWY_ALIGN std::uint32_t piece[lanes];
  for (std::int32_t k = 0; k < vectors; ++k) {
    vu32 m[lanes];
    for (std::int32_t t = 0; t < L; ++t) m[t] = hn::Load(du, slot(value_buf, slots, t, k));
    transpose(m);
    const std::int32_t first_c0 = j0 - k;
    const std::int32_t last_c0 = first_c0 - (L - 1) * vectors;
    if (k + (L - 1) * vectors < rows && last_c0 >= 0 && first_c0 + L <= n) {
      std::uint32_t* p0 = values + static_cast<std::size_t>(top + k) * un + first_c0;
      const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(vectors) * (n - 1);
      for (std::int32_t g = 0; g < L; ++g) hn::StoreU(m[g], du, p0 + g * stride);
      continue;
    }
    for (std::int32_t g = 0; g < L; ++g) {
      const std::int32_t local = g * vectors + k;
      if (local >= rows) break;
      const std::int32_t c0 = j0 - local;
      std::uint32_t* row = values + static_cast<std::size_t>(top + local) * un;
      if (c0 >= 0 && c0 + L <= n) {
        hn::StoreU(m[g], du, row + c0);
      } else {
        hn::Store(m[g], du, piece);
        for (std::int32_t t = std::max(0, -c0); t < std::min(L, n - c0); ++t) row[c0 + t] = piece[t];
      }
    }
  }
}

// Whether band s may do round r of group g now, that is whether
//  - the band above has done every pass of this round far enough that its
//    bottom row is new where this band's top row reads it, and
//  - the band below has done the pass before each of ours far enough that
//    its top row holds the old values this band's bottom row reads.
// The opposite cases (not overwriting what a neighbour has yet to read) are
// the neighbour's own conditions.
bool ready(const sweep_plan& plan, const progress_counter* progress, std::int32_t n, std::uint32_t passes,
           std::int32_t s, std::int32_t vectors, std::int64_t g, std::int32_t r) {
  constexpr auto L = static_cast<std::int32_t>(lanes);
  const std::int32_t lag = plan.lag;
  const std::int64_t stride = plan.stride;
  const std::int32_t in_flight = group_size(plan, passes, g);
  auto rows_of = [&](std::int32_t band) {
    return plan.bounds[static_cast<std::size_t>(band) + 1] - plan.bounds[static_cast<std::size_t>(band)];
  };
  if (s > 0) {
    // The band above's bottom row does column c at its step c + rows - 1.
    const std::int32_t above_rows = rows_of(s - 1);
    const std::int32_t lead = 1 + (L + above_rows - 2) / L;
    const std::int32_t above_rounds = band_blocks(n, above_rows, L) + lag * (in_flight - 1);
    const std::int64_t need = g * stride + std::min(r + lead, above_rounds);
    if (progress[s - 1].value.load(std::memory_order_acquire) < need) return false;
  }
  if (s + 1 < plan.bands) {
    const std::int32_t below_blocks = band_blocks(n, rows_of(s + 1), L);
    std::int64_t need = 0;
    if (in_flight > 1 && r >= lag)
      need = g * stride + std::clamp(r + 2 - vectors - lag, 0, below_blocks + lag * (in_flight - 1));
    if (g > 0 && r < band_blocks(n, rows_of(s), L) && r + 1 >= vectors) {
      const std::int32_t before = group_size(plan, passes, g - 1);
      need = std::max<std::int64_t>(
          need, (g - 1) * stride + std::min(r + 2 - vectors + lag * (before - 1), below_blocks + lag * (before - 1)));
    }
    if (need > 0 && progress[s + 1].value.load(std::memory_order_acquire) < need) return false;
  }
  return true;
}

// Thread t's bands: each takes the rounds it may take, top to bottom and over
// again, so that a band waiting for a neighbour does not hold up the others.
void sweep_thread(std::uint32_t* HWY_RESTRICT values, std::int32_t n, const sweep_plan& plan,
                  progress_counter* progress, std::int32_t t, std::uint32_t passes) {
  // With more threads than cores the thread a band waits for may need this
  // very core: yield at once.
  const std::int32_t spin_limit = omp_get_num_threads() > omp_get_num_procs() ? 0 : spins_before_yield;
  constexpr auto L = static_cast<std::int32_t>(lanes);
  const std::int32_t lo = plan.first_band[static_cast<std::size_t>(t)];
  const std::int32_t hi = plan.first_band[static_cast<std::size_t>(t) + 1];
  block_buffers buf;
  std::int32_t tallest = 1;  // rows of the thread's tallest band
  for (std::int32_t s = lo; s < hi; ++s)
    tallest = std::max(tallest, plan.bounds[static_cast<std::size_t>(s) + 1] - plan.bounds[static_cast<std::size_t>(s)]);
  buf.slots = (tallest + L - 1) / L + 2;
  const std::ptrdiff_t slot_cells = static_cast<std::ptrdiff_t>(buf.slots) * L;
  const std::ptrdiff_t carry_cells = 2 * slot_cells * plan.in_flight;
  const std::ptrdiff_t cells = slot_cells * ((L + 1) + L + 2) + carry_cells * (hi - lo);
  buf.storage = hwy::AllocateAligned<std::uint32_t>(static_cast<std::size_t>(cells));
  std::uint32_t* p = buf.storage.get();
  std::fill_n(p, cells, 0u);
  buf.self = p;
  buf.value = buf.self + slot_cells * (L + 1);
  buf.res[0] = buf.value + slot_cells * L;
  buf.res[1] = buf.res[0] + slot_cells;
  std::vector<band_state> bands(static_cast<std::size_t>(hi - lo));
  for (std::int32_t s = lo; s < hi; ++s) {
    band_state& band = bands[static_cast<std::size_t>(s - lo)];
    band.top = plan.bounds[static_cast<std::size_t>(s)];
    band.rows = plan.bounds[static_cast<std::size_t>(s) + 1] - band.top;
    band.vectors = (band.rows + L - 1) / L;
    band.blocks = band_blocks(n, band.rows, L);
    band.carry = buf.res[1] + slot_cells + carry_cells * (s - lo);
  }

  std::int32_t unfinished = hi - lo;
  std::int32_t idle = 0;
  while (unfinished > 0) {
    bool moved = false;
    for (std::int32_t s = lo; s < hi; ++s) {
      band_state& band = bands[static_cast<std::size_t>(s - lo)];
      if (band.group == plan.groups) continue;
      const std::int32_t in_flight = group_size(plan, passes, band.group);
      const std::int32_t rounds = band.blocks + plan.lag * (in_flight - 1);
      if (!ready(plan, progress, n, passes, s, band.vectors, band.group, band.round)) continue;
      for (std::int32_t i = 0; i < in_flight; ++i) {
        const std::int32_t b = band.round - plan.lag * i;
        if (b >= 0 && b < band.blocks) sweep_block(values, n, band, buf, band.carry + 2 * slot_cells * i, b);
      }
      moved = true;
      if (++band.round == rounds) {
        band.round = 0;
        if (++band.group == plan.groups) --unfinished;
      }
      progress[s].value.store(band.group * plan.stride + band.round, std::memory_order_release);
    }
    if (moved)
      idle = 0;
    else if (++idle > spin_limit)
      std::this_thread::yield();
  }
}

void sweep(data_table& table, std::uint32_t passes) {
  const auto n = static_cast<std::int32_t>(table.dimension);
  if (n <= 0 || passes == 0) return;
  std::uint32_t* values = table.values.data();
  sweep_plan plan;
  std::vector<progress_counter> progress;

#pragma omp parallel
  {
#pragma omp single
    {
      plan = make_plan(n, static_cast<std::int32_t>(lanes), omp_get_num_threads(), passes);
      progress = std::vector<progress_counter>(static_cast<std::size_t>(plan.bands));
    }
    const std::int32_t t = omp_get_thread_num();
    if (t < plan.threads) sweep_thread(values, n, plan, progress.data(), t, passes);
  }
}

const char* target_name() { return hwy::TargetName(HWY_TARGET); }

void rule(const std::uint32_t* sums, std::uint32_t* roots, std::size_t count) {
  const du32 du;
  std::size_t k = 0;
  vu32 square;
  for (; k + lanes <= count; k += lanes) hn::StoreU(rule_root(hn::LoadU(du, sums + k), square), du, roots + k);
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

namespace filter_tiled {
HWY_EXPORT(sweep);
HWY_EXPORT(target_name);
HWY_EXPORT(rule);
}  // namespace filter_tiled

void reff_advanced(data_table& table, std::uint32_t passes) {
  HWY_DYNAMIC_DISPATCH(filter_tiled::sweep)(table, passes);
}

const char* reff_advanced_target() { return HWY_DYNAMIC_DISPATCH(filter_tiled::target_name)(); }

void reff_advanced_rule(const std::uint32_t* sums, std::uint32_t* roots, std::size_t count) {
  HWY_DYNAMIC_DISPATCH(filter_tiled::rule)(sums, roots, count);
}

#endif  // HWY_ONCE
