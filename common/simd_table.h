#pragma once

// One target's entry of a Highway dispatch table (made by HWY_EXPORT), for
// the kernels that choose their target themselves (kernel_simd_target)
// rather than take Highway's one choice for all. Include where the table is,
// after hwy/highway.h.

#include <cstdint>

#include <hwy/highway.h>
#include <hwy/targets.h>

namespace common {

// The entry HWY_DYNAMIC_DISPATCH would call if `target` were the only
// target supported. The index does not go through Highway's chosen target,
// which asking for the supported targets resets (Highway 1.0.3).
template <class F>
F simd_table_entry(F const* table, std::int64_t target) {
  const std::int64_t mask =
      (HWY_CHOSEN_TARGET_SHIFT(target) | HWY_CHOSEN_TARGET_MASK_SCALAR) & HWY_CHOSEN_TARGET_MASK_TARGETS;
  return table[hwy::Num0BitsBelowLS1Bit_Nonzero64(static_cast<std::uint64_t>(mask))];
}

}  // namespace common
