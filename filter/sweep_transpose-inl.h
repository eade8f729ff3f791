// The register transposes of a block's row pieces, per SIMD target: on x86
// and NEON by interleaves (transpose), on SVE by a perfect shuffle
// (transpose_rows), for lengths whose lanes are the whole vector and a power
// of two. Included once per target (toggle guard).
#if defined(FILTER_SWEEP_TRANSPOSE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FILTER_SWEEP_TRANSPOSE_INL_H_
#undef FILTER_SWEEP_TRANSPOSE_INL_H_
#else
#define FILTER_SWEEP_TRANSPOSE_INL_H_
#endif

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "filter/sweep_rule-inl.h"

HWY_BEFORE_NAMESPACE();
namespace filter_tiled {
namespace HWY_NAMESPACE {

#if !HWY_HAVE_SCALABLE
// The register transpose: the L x L matrix whose rows are v[0] ... v[L - 1],
// in place. Within each 128-bit block by interleaving 32- and 64-bit lanes
// (4 x 4), then the blocks themselves.
template <std::size_t N = max_lanes>
HWY_INLINE void transpose(vu32* v) {
#if HWY_TARGET == HWY_SCALAR
  (void)v;  // one lane: nothing to move
#else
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
#endif
}
#endif  // !HWY_HAVE_SCALABLE

#if HWY_HAVE_SCALABLE && HWY_ARCH_ARM_A64
// The SVE register transpose, for blocks whose L lanes are the hardware's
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
template <bool odd>
HWY_INLINE vu32 unzip(vu32 lo, vu32 hi) {
#if HWY_TARGET == HWY_SVE_256 || HWY_TARGET == HWY_SVE2_128
  if constexpr (odd) return hn::ConcatOdd(du32(), hi, lo);
  return hn::ConcatEven(du32(), hi, lo);
#else
  if constexpr (odd) return svuzp2_u32(lo, hi);
  return svuzp1_u32(lo, hi);
#endif
}
HWY_INLINE vu32 even_lanes(vu32 lo, vu32 hi) { return unzip<false>(lo, hi); }
HWY_INLINE vu32 odd_lanes(vu32 lo, vu32 hi) { return unzip<true>(lo, hi); }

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

// Column t of the L x L matrix whose row g is row(g) goes to column(t, .),
// t = 0 ... L - 1 in order.
template <std::size_t L, class Row, class Column, std::size_t... g>
HWY_INLINE void transpose_rows(const Row& row, const Column& column, std::index_sequence<g...>) {
  static_assert(L == 4 || L == 8 || L == 16, "4, 8 or 16 rows");
  constexpr std::size_t rounds = L == 4 ? 2 : L == 8 ? 3 : 4;
  shuffle_rounds<rounds>(
      [&](auto... columns) HWY_ATTR SWEEP_INLINE_LAMBDA {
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

}  // namespace HWY_NAMESPACE
}  // namespace filter_tiled
HWY_AFTER_NAMESPACE();

#endif  // FILTER_SWEEP_TRANSPOSE_INL_H_
