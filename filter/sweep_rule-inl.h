// The cell rule on vectors, per SIMD target: a sum of squares in, the new
// value and its square out. Included once per target (toggle guard).
#if defined(FILTER_SWEEP_RULE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FILTER_SWEEP_RULE_INL_H_
#undef FILTER_SWEEP_RULE_INL_H_
#else
#define FILTER_SWEEP_RULE_INL_H_
#endif

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

// For the lambdas of the block's hot code: GCC leaves some of a large
// function's lambda calls out of line (so 3 of the 8 cells of an edge step).
#ifndef SWEEP_INLINE_LAMBDA
#define SWEEP_INLINE_LAMBDA __attribute__((always_inline))
#endif

HWY_BEFORE_NAMESPACE();
namespace filter_tiled {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using du32 = hn::ScalableTag<std::uint32_t>;
using vu32 = hn::Vec<du32>;
// The most lanes a vector of this target can have, for buffers: on SVE a
// vector's lane count is known only at run time (a multiple of 4 from 4 to
// 64), and its vectors are sizeless, so no array or struct holds them.
constexpr std::size_t max_lanes = hn::MaxLanes(du32());
// The lanes of this CPU's vectors (L): max_lanes, known at compile time, on
// every target but the scalable ones.
HWY_INLINE std::int32_t lane_count() { return static_cast<std::int32_t>(hn::Lanes(du32())); }

// The largest value the rule can give: floor(sqrt((2^31 - 1) / 3)).
constexpr std::int32_t max_root = 26754;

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

}  // namespace HWY_NAMESPACE
}  // namespace filter_tiled
HWY_AFTER_NAMESPACE();

#endif  // FILTER_SWEEP_RULE_INL_H_
