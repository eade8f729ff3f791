// The group kernel, per SIMD target: one text against every lane's pattern
// of a group, blocks of 64 rows chained through their carries. Included by
// levenshtein_bit_parallel.cpp once per target.

// Per-target include guard, as in bit_parallel_step-inl.h.
#if defined(LEVENSHTEIN_BIT_PARALLEL_GROUP_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef LEVENSHTEIN_BIT_PARALLEL_GROUP_INL_H_
#undef LEVENSHTEIN_BIT_PARALLEL_GROUP_INL_H_
#else
#define LEVENSHTEIN_BIT_PARALLEL_GROUP_INL_H_
#endif

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include <hwy/highway.h>

#include "levenshtein/bit_parallel_plan.h"
#include "levenshtein/bit_parallel_step-inl.h"

HWY_BEFORE_NAMESPACE();
namespace bit_parallel {
namespace HWY_NAMESPACE {

// Lanes of one group on this target.
std::size_t group_width() { return unroll * hn::Lanes(tag()); }

const char* target_name() { return hwy::TargetName(HWY_TARGET); }

// A block's state before the first text byte: every vertical delta +1.
HWY_INLINE void start_state(std::uint64_t* state, std::size_t width) {
  std::fill_n(state, width, ~std::uint64_t{0});
  std::fill_n(state + width, width, std::uint64_t{0});
}

// The distances of every lane's pattern to text, into out[lane]: the text
// length plus the vertical deltas of the last column down to each pattern's
// own last row (rows below it are padding and never influence rows above).
// Lanes whose patterns have more than group.blocks words get no meaningful
// value. scratch holds scratch_words(group_width(), group.blocks) words.
void text_against_group(const group_view& group, const std::uint8_t* text, std::size_t length,
                        std::uint64_t* scratch, std::uint32_t* out) {
  const std::size_t width = group_width();
  // Final column per block, +1 deltas then -1 deltas: [block][2][lane].
  HWY_ALIGN std::uint64_t last[2 * max_width];
  std::uint64_t* state = group.blocks == 1 ? last : scratch;
  if (group.blocks == 1) {
    start_state(state, width);
    sweep_text_block<false, false>(group.masks, text, length, nullptr, state);
  } else {
    std::uint64_t* carry = scratch + group.blocks * 2 * width;
    for (std::size_t b = 0; b < group.blocks; ++b) start_state(state + b * 2 * width, width);
    for (std::size_t start = 0; start < length; start += tile) {
      const std::size_t count = std::min(tile, length - start);
      for (std::size_t b = 0; b < group.blocks; ++b) {
        const std::uint64_t* masks = group.masks + b * group.alphabet * width;
        std::uint64_t* block_state = state + b * 2 * width;
        if (b == 0)
          sweep_text_block<false, true>(masks, text + start, count, carry, block_state);
        else if (b + 1 < group.blocks)
          sweep_text_block<true, true>(masks, text + start, count, carry, block_state);
        else
          sweep_text_block<true, false>(masks, text + start, count, carry, block_state);
      }
    }
  }
  for (std::size_t k = 0; k < width; ++k) {
    const std::size_t pattern = group.lengths[k];
    auto score = static_cast<std::int64_t>(length);
    for (std::size_t b = 0; b < group.blocks && b * 64 < pattern; ++b) {
      const std::size_t rows = std::min<std::size_t>(pattern - b * 64, 64);
      const std::uint64_t live = rows == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << rows) - 1;
      const std::uint64_t* column = state + b * 2 * width;
      score += std::popcount(column[k] & live) - std::popcount(column[width + k] & live);
    }
    out[k] = static_cast<std::uint32_t>(score);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace bit_parallel
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
