// A vector's old squares in, its new values out, per SIMD target: for vector
// k of a block, the row pieces of its L lanes turned into one vector per step
// and back, in registers (sweep_transpose-inl.h) or, on SVE at lengths with
// no transpose there, through memory (gather/scatter). The only code that
// tells the targets' paths apart.
#if defined(FILTER_SWEEP_SQUARES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FILTER_SWEEP_SQUARES_INL_H_
#undef FILTER_SWEEP_SQUARES_INL_H_
#else
#define FILTER_SWEEP_SQUARES_INL_H_
#endif

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "filter/sweep_plan.h"
#include "filter/sweep_rule-inl.h"
#include "filter/sweep_transpose-inl.h"

HWY_BEFORE_NAMESPACE();
namespace filter_tiled {
namespace HWY_NAMESPACE {

// Cells ahead of the piece a row load takes that its prefetch asks for: the
// rows of a strip are too many streams for the hardware prefetcher (without
// the prefetches the sweep is far slower at one thread). Two cache lines,
// four blocks ahead: 16, 64 and 128 cells were a little slower.
constexpr std::int32_t prefetch_cells = 32;

// Asks for the cache line at p in a state that allows writing: every line a
// block loads it also stores, and in a parallel sweep the line was last
// written by another core, so a read prefetch brings in a shared copy and
// the store then pays a second round trip to take the other core's copy
// away. On x86 that is PREFETCHW (the build enables it for filter_tiled.cpp);
// the CPUs that run the SSE4 target or better have it or run it as a no-op,
// while the SSSE3 and scalar targets, which may run on older ones, keep the
// read form. With all cores it saves about a tenth of the time against the
// read form; one thread is unchanged.
HWY_INLINE void prefetch_for_store(const std::uint32_t* p) {
#if HWY_ARCH_X86 && HWY_TARGET > HWY_SSE4  // SSSE3, EMU128, SCALAR: bit values above SSE4
  hwy::Prefetch(p);
#else
  __builtin_prefetch(p, 1, 3);
#endif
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
    HWY_ALIGN std::uint32_t piece[max_lanes];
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

// Stores v as cells c0 ... c0 + L - 1 of a row, only those inside the table.
HWY_INLINE void store_piece(vu32 v, std::uint32_t* row, std::int32_t c0, std::int32_t n) {
  const du32 du;
  const std::int32_t L = lane_count();
  if (c0 >= 0 && c0 + L <= n) {
    hn::StoreU(v, du, row + c0);
    return;
  }
  HWY_ALIGN std::uint32_t piece[max_lanes];
  hn::Store(v, du, piece);
  for (std::int32_t c = std::max(0, -c0); c < std::min(L, n - c0); ++c) row[c0 + c] = piece[c];
}

// At an edge block, the old values of local row `local` of the strip that
// one lane reads in the block: its piece from column j0 + 1 - local, the row
// below the strip as its first padding row (the short last strip of a band
// with rows below it), 0 for the rest.
HWY_INLINE vu32 edge_piece(const std::uint32_t* values, std::int32_t n, std::int32_t top, std::int32_t rows,
                           const std::uint32_t* below_row, std::int32_t j0, std::int32_t local) {
  if (local >= rows)
    return local == rows && below_row != nullptr ? load_piece(below_row, j0 + 1 - local, n) : hn::Zero(du32());
  const std::uint32_t* row = values + static_cast<std::size_t>(top + local) * static_cast<std::size_t>(n);
  const vu32 piece = load_piece(row, j0 + 1 - local, n);
  const std::int32_t ahead = j0 + 1 - local + prefetch_cells;
  if (ahead >= 0 && ahead < n) prefetch_for_store(row + ahead);
  return piece;
}

// block_lanes: the lanes a block is compiled for, where they are known at
// compile time (every target but the scalable ones, and there the lane
// counts that transpose in registers); 0 for a length known only at run
// time, which goes through memory.
template <std::int32_t block_lanes>
HWY_INLINE std::int32_t block_lane_count() {
  return block_lanes > 0 ? block_lanes : lane_count();
}

// Cells from one vector to the next in a block's buffers: L, and on SVE,
// for a block of known lanes (only run where they are the whole vector),
// the hardware's count, so that GCC addresses the buffers as
// [x, #i, mul vl] instead of adding each offset in a general register.
template <std::int32_t block_lanes>
HWY_INLINE std::ptrdiff_t vector_cells() {
#if HWY_HAVE_SCALABLE && HWY_ARCH_ARM_A64
  if constexpr (block_lanes > 0) return static_cast<std::ptrdiff_t>(svcntw());
#endif
  return block_lane_count<block_lanes>();
}

// Vector k of block j0 ... j0 + L - 1 of a strip (rows top ... top + rows - 1,
// lane g holding row g V + k): the squares of its old values of steps
// j0 + 1 ... j0 + L - 1 into old_sq + t step_cells + k vector_cells (t = 1 ...
// L - 1) and of step j0 + L into old_next + k vector_cells. Squares wrap, as
// the rule's do. `edge`: some of its cells lie outside the table (see
// sweep_block_of_strip).
template <bool edge, std::int32_t block_lanes>
HWY_INLINE void load_old_squares(const std::uint32_t* values, std::int32_t n, std::int32_t top, std::int32_t rows,
                                 const std::uint32_t* below_row, std::int32_t j0, std::int32_t k,
                                 std::uint32_t* old_sq, std::uint32_t* old_next, [[maybe_unused]] bool own_prefetch) {
  const du32 du;
  constexpr std::int32_t V = strip_vectors;
  const std::int32_t L = block_lane_count<block_lanes>();
  const std::ptrdiff_t vector = vector_cells<block_lanes>();
  const std::ptrdiff_t step_cells = V * vector;
  // Lane g's piece starts g V (n - 1) cells after lane 0's.
  const std::ptrdiff_t lane_stride = static_cast<std::ptrdiff_t>(V) * (n - 1);
  const auto to = [&](std::int32_t t) HWY_ATTR SWEEP_INLINE_LAMBDA {
    return (t + 1 < L ? old_sq + (t + 1) * step_cells : old_next) + k * vector;
  };
  const std::uint32_t* p0 = values + static_cast<std::size_t>(top + k) * static_cast<std::size_t>(n) + (j0 + 1 - k);
#if HWY_HAVE_SCALABLE
  if constexpr (block_lanes > 0) {
    // One prefetch per row and cache line of 16 cells: the blocks that
    // start in the first L cells of each 16 ask for the line two ahead.
    // Near a row's end that is the next row's start, and after the table's
    // last row at most two lines past it: a prefetch never faults, and the
    // address is made as an integer, not as a pointer past the table.
    const bool prefetching = j0 % 16 < L;
    const auto row_piece = [&](std::int32_t g) HWY_ATTR SWEEP_INLINE_LAMBDA {
      if constexpr (edge) {
        return edge_piece(values, n, top, rows, below_row, j0, g * V + k);
      } else {
        const std::uint32_t* piece = p0 + g * lane_stride;
        if (prefetching)
          prefetch_for_store(reinterpret_cast<const std::uint32_t*>(reinterpret_cast<std::uintptr_t>(piece) +
                                                                     prefetch_cells * sizeof(std::uint32_t)));
        return hn::LoadU(du, piece);
      }
    };
    transpose_rows<block_lanes>(row_piece, [&](std::int32_t t, vu32 column) HWY_ATTR SWEEP_INLINE_LAMBDA {
      hn::Store(hn::Mul(column, column), du, to(t));
    });
  } else {
    // Lengths with no transpose in registers (above 16 lanes, or a vector
    // that is not a power of two): step t's vector gathers cell t of each
    // lane's row piece, from the table or, at its edges, from the pieces
    // laid out here. The offsets fit 32 bits: (L - 1) V (n - 1) < 2^31 for
    // any n below 4 million.
    const hn::RebindToSigned<du32> di;
    HWY_ALIGN std::uint32_t tile[max_lanes * max_lanes];
    const auto piece_offsets =
        hn::Mul(hn::Iota(di, 0), hn::Set(di, edge ? L : static_cast<std::int32_t>(lane_stride)));
    const std::uint32_t* pieces = tile;
    if constexpr (edge) {
      for (std::int32_t g = 0; g < L; ++g)
        hn::Store(edge_piece(values, n, top, rows, below_row, j0, g * V + k), du, tile + g * L);
    } else {
      pieces = p0;
      // Every lane's row ahead in one vector prefetch, where the row goes on.
      const auto ahead = hn::Sub(hn::Set(di, j0 + 1 - k + prefetch_cells), hn::Mul(hn::Iota(di, 0), hn::Set(di, V)));
      svprfw_gather_s32index(hn::Lt(ahead, hn::Set(di, n)), pieces + prefetch_cells, piece_offsets, SV_PSTL1KEEP);
    }
    for (std::int32_t t = 0; t < L; ++t) {
      const auto column = hn::GatherIndex(du, pieces + t, piece_offsets);
      hn::Store(hn::Mul(column, column), du, to(t));
    }
  }
#else
  vu32 m[max_lanes];
  if constexpr (edge) {
    for (std::int32_t g = 0; g < L; ++g) m[g] = edge_piece(values, n, top, rows, below_row, j0, g * V + k);
  } else {
    for (std::int32_t g = 0; g < L; ++g) {
      m[g] = hn::LoadU(du, p0 + g * lane_stride);
      // The rows are too many streams for the hardware to prefetch.
      if (own_prefetch && j0 + 1 - k - g * V + prefetch_cells < n) prefetch_for_store(p0 + g * lane_stride + prefetch_cells);
    }
  }
  transpose(m);
  for (std::int32_t t = 0; t < L; ++t) hn::Store(hn::Mul(m[t], m[t]), du, to(t));
#endif
}

// Vector k's new values of steps j0 ... j0 + L - 1, from out + t step_cells +
// k vector_cells, back into its lanes' rows; at an edge block only the cells
// inside the table.
template <bool edge, std::int32_t block_lanes>
HWY_INLINE void store_new_values(std::uint32_t* values, std::int32_t n, std::int32_t top, std::int32_t rows,
                                 std::int32_t j0, std::int32_t k, const std::uint32_t* out) {
  const du32 du;
  constexpr std::int32_t V = strip_vectors;
  const std::int32_t L = block_lane_count<block_lanes>();
  const std::ptrdiff_t vector = vector_cells<block_lanes>();
  const std::ptrdiff_t step_cells = V * vector;
  const std::ptrdiff_t lane_stride = static_cast<std::ptrdiff_t>(V) * (n - 1);
  const auto un = static_cast<std::size_t>(n);
  std::uint32_t* const p0 = values + static_cast<std::size_t>(top + k) * un + (j0 - k);
  const std::uint32_t* const column = out + k * vector;
  const auto store_row = [&](std::int32_t g, vu32 piece) HWY_ATTR SWEEP_INLINE_LAMBDA {
    const std::int32_t local = g * V + k;
    if (local < rows) store_piece(piece, values + static_cast<std::size_t>(top + local) * un, j0 - local, n);
  };
#if HWY_HAVE_SCALABLE
  const auto new_values = [&](std::int32_t t) HWY_ATTR SWEEP_INLINE_LAMBDA { return hn::Load(du, column + t * step_cells); };
  if constexpr (block_lanes > 0) {
    transpose_rows<block_lanes>(new_values, [&](std::int32_t g, vu32 piece) HWY_ATTR SWEEP_INLINE_LAMBDA {
      if constexpr (edge) {
        store_row(g, piece);
      } else {
        hn::StoreU(piece, du, p0 + g * lane_stride);
      }
    });
  } else {
    const hn::RebindToSigned<du32> di;
    HWY_ALIGN std::uint32_t tile[max_lanes * max_lanes];
    const auto piece_offsets =
        hn::Mul(hn::Iota(di, 0), hn::Set(di, edge ? L : static_cast<std::int32_t>(lane_stride)));
    std::uint32_t* pieces = edge ? tile : p0;
    for (std::int32_t t = 0; t < L; ++t) hn::ScatterIndex(new_values(t), du, pieces + t, piece_offsets);
    if constexpr (edge)
      for (std::int32_t g = 0; g < L; ++g) store_row(g, hn::Load(du, tile + g * L));
  }
#else
  vu32 m[max_lanes];
  for (std::int32_t t = 0; t < L; ++t) m[t] = hn::Load(du, column + t * step_cells);
  transpose(m);
  if constexpr (edge) {
    for (std::int32_t g = 0; g < L && g * V + k < rows; ++g) store_row(g, m[g]);
  } else {
    for (std::int32_t g = 0; g < L; ++g) hn::StoreU(m[g], du, p0 + g * lane_stride);
  }
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace filter_tiled
HWY_AFTER_NAMESPACE();

#endif  // FILTER_SWEEP_SQUARES_INL_H_
