// The Myers step, per SIMD target: one block of 64 pattern rows per lane
// advanced over a run of text bytes. Included by bit_parallel_group-inl.h
// once per target; no state of its own.

// Per-target include guard: the toggle flips with every target that
// foreach_target.h compiles, so the body is compiled once for each.
#if defined(LEVENSHTEIN_BIT_PARALLEL_STEP_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef LEVENSHTEIN_BIT_PARALLEL_STEP_INL_H_
#undef LEVENSHTEIN_BIT_PARALLEL_STEP_INL_H_
#else
#define LEVENSHTEIN_BIT_PARALLEL_STEP_INL_H_
#endif

#include <cstddef>
#include <cstdint>

#include <hwy/highway.h>

#include "levenshtein/bit_parallel_plan.h"

HWY_BEFORE_NAMESPACE();
namespace bit_parallel {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using tag = hn::ScalableTag<std::uint64_t>;
using vec = hn::Vec<tag>;

// Independent vectors advanced per text byte. One vector's step is thirteen
// operations, nine of them a dependent chain, so a single vector waits on its
// own latency; enough of them in flight fill the ports instead (measured at
// one thread: AVX2 a quarter faster with 4 vectors than 2, SSE4 and scalar
// faster with 6 than 4, scalar slower again at 8, which spills). With
// AVX-512 the compiler fuses the logic into three-input operations, which
// shortens the chain, and only two ports take 512-bit operations: three.
#if HWY_TARGET <= HWY_AVX3
constexpr std::size_t unroll = 3;
#elif HWY_TARGET == HWY_AVX2
constexpr std::size_t unroll = 4;
#else
constexpr std::size_t unroll = 6;
#endif

static_assert(unroll * HWY_MAX_BYTES / sizeof(std::uint64_t) <= max_width);

// The vertical deltas of the current column, +1 and -1, per lane: state[k]
// and state[width + k].
//
// One block of 64 pattern rows over length text bytes, from and back into
// its state. The horizontal deltas leaving its last row enter the next
// block's first row through carry[t]: bit 0 of carry[t][0] clear for +1, of
// carry[t][1] set for -1. The first block's top row is the border row 0, 1,
// 2, ..., a delta of +1 at every step.
//
// The +1 horizontals are kept complemented (nph = ~ph): the complement folds
// into and-not, which saves three of sixteen operations per step and shortens
// the dependent chain.
//
// The unrolled vectors are named locals, not an array: on SVE vectors are
// sizeless and no array can hold them; named, they stay in registers on
// every target.
// Lanes from one vector to the next in the masks, the carry and the state:
// with whole_vector (on SVE: the hardware's vector is a power of two, all of
// it used), the hardware's lane count, which GCC knows to be one vector and
// so addresses as [x, #i, mul vl] instead of adding each offset in a general
// register (SVE2_128: 104 to 98 instructions per text byte).
template <bool whole_vector>
HWY_INLINE std::size_t vector_step() {
#if HWY_HAVE_SCALABLE && HWY_ARCH_ARM_A64
  if constexpr (whole_vector) return svcntd();
#endif
  return hn::Lanes(tag());
}

template <bool carry_in, bool carry_out, bool whole_vector>
HWY_INLINE void sweep_text_block(const std::uint64_t* HWY_RESTRICT masks, const std::uint8_t* HWY_RESTRICT text,
                                 std::size_t length, std::uint64_t* HWY_RESTRICT carry,
                                 std::uint64_t* HWY_RESTRICT state) {
  const tag d;
  const std::size_t n = vector_step<whole_vector>();
  const std::size_t width = unroll * n;
  static_assert(unroll >= 1 && unroll <= 6, "the sweep names up to six vectors");
  const auto load = [&](std::size_t u, std::size_t half) HWY_ATTR {
    return u < unroll ? hn::LoadU(d, state + half * width + u * n) : hn::Zero(d);
  };
  vec pv0 = load(0, 0), pv1 = load(1, 0), pv2 = load(2, 0), pv3 = load(3, 0), pv4 = load(4, 0), pv5 = load(5, 0);
  vec mv0 = load(0, 1), mv1 = load(1, 1), mv2 = load(2, 1), mv3 = load(3, 1), mv4 = load(4, 1), mv5 = load(5, 1);
  for (std::size_t t = 0; t < length; ++t) {
    const std::uint64_t* HWY_RESTRICT row = masks + std::size_t{text[t]} * width;
    std::uint64_t* HWY_RESTRICT slot = carry + t * 2 * width;
    const auto step = [&](std::size_t u, vec& pv, vec& mv) HWY_ATTR {
      vec eq = hn::LoadU(d, row + u * n);
      const vec xv = hn::Or(eq, mv);
      vec not_hp_in = hn::Zero(d);
      vec hm_in = hn::Zero(d);
      if constexpr (carry_in) {
        not_hp_in = hn::LoadU(d, slot + u * n);
        hm_in = hn::LoadU(d, slot + width + u * n);
        // A -1 entering from above acts as a match in the first row.
        eq = hn::Or(eq, hm_in);
      }
      // Deliberate wrap: the carry of the addition is the point.
      const vec xh = hn::Or(hn::Xor(hn::Add(hn::And(eq, pv), pv), pv), eq);
      vec nph = hn::AndNot(mv, hn::Or(xh, pv));
      vec mh = hn::And(pv, xh);
      if constexpr (carry_out) {
        hn::StoreU(hn::ShiftRight<63>(nph), d, slot + u * n);
        hn::StoreU(hn::ShiftRight<63>(mh), d, slot + width + u * n);
      }
      // Shifting the complement in leaves bit 0 clear: a +1 from the border.
      nph = hn::ShiftLeft<1>(nph);
      mh = hn::ShiftLeft<1>(mh);
      if constexpr (carry_in) {
        nph = hn::Or(nph, not_hp_in);
        mh = hn::Or(mh, hm_in);
      }
      pv = hn::Or(mh, hn::AndNot(xv, nph));
      mv = hn::AndNot(nph, xv);
    };
    step(0, pv0, mv0);
    if constexpr (unroll > 1) step(1, pv1, mv1);
    if constexpr (unroll > 2) step(2, pv2, mv2);
    if constexpr (unroll > 3) step(3, pv3, mv3);
    if constexpr (unroll > 4) step(4, pv4, mv4);
    if constexpr (unroll > 5) step(5, pv5, mv5);
  }
  const auto store = [&](std::size_t u, vec pv, vec mv) HWY_ATTR {
    if (u >= unroll) return;
    hn::StoreU(pv, d, state + u * n);
    hn::StoreU(mv, d, state + width + u * n);
  };
  store(0, pv0, mv0);
  store(1, pv1, mv1);
  store(2, pv2, mv2);
  store(3, pv3, mv3);
  store(4, pv4, mv4);
  store(5, pv5, mv5);
}

}  // namespace HWY_NAMESPACE
}  // namespace bit_parallel
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
