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
// Not inlined: both forms of whole_vector (see vector_step) in one function
// spill (the scalable SVE code at 512 bits: 221 instead of 110 instructions
// per pair).
template <bool whole_vector>
HWY_NOINLINE void text_against_group_of(const group_view& group, const std::uint8_t* text, std::size_t length,
                                        std::uint64_t* scratch, std::uint32_t* out) {
  const std::size_t width = group_width();
  // Final column per block, +1 deltas then -1 deltas: [block][2][lane].
  HWY_ALIGN std::uint64_t last[2 * max_width];
  std::uint64_t* state = group.blocks == 1 ? last : scratch;
  if (group.blocks == 1) {
    start_state(state, width);
    sweep_text_block<false, false, whole_vector>(group.masks, text, length, nullptr, state);
  } else {
    std::uint64_t* carry = scratch + group.blocks * 2 * width;
    for (std::size_t b = 0; b < group.blocks; ++b) start_state(state + b * 2 * width, width);
    for (std::size_t start = 0; start < length; start += tile) {
      const std::size_t count = std::min(tile, length - start);
      for (std::size_t b = 0; b < group.blocks; ++b) {
        const std::uint64_t* masks = group.masks + b * group.alphabet * width;
        std::uint64_t* block_state = state + b * 2 * width;
        if (b == 0)
          sweep_text_block<false, true, whole_vector>(masks, text + start, count, carry, block_state);
        else if (b + 1 < group.blocks)
          sweep_text_block<true, true, whole_vector>(masks, text + start, count, carry, block_state);
        else
          sweep_text_block<true, false, whole_vector>(masks, text + start, count, carry, block_state);
      }
    }
  }
  // Vector by vector of lanes: block b holds rows 64 b ... 64 b + 63 of
  // each pattern, of which the lane's own rows count.
  const tag d;
  const hn::Rebind<std::uint32_t, tag> d32;
  const std::size_t n = hn::Lanes(d);
  const auto all = hn::Set(d, ~std::uint64_t{0});
  const auto full = hn::Set(d, 64);
  for (std::size_t k = 0; k < width; k += n) {
    const auto pattern = hn::PromoteTo(d, hn::LoadU(d32, group.lengths + k));
    // Wraps below 0 when the -1 deltas lead, and back: the sum is a distance.
    auto score = hn::Set(d, length);
    for (std::size_t b = 0; b < group.blocks; ++b) {
      const auto first = hn::Set(d, 64 * b);
      const auto rows = hn::Min(hn::IfThenElseZero(hn::Gt(pattern, first), hn::Sub(pattern, first)), full);
      // The low `rows` bits; the shift stays below 64 for every lane.
      const auto live = hn::IfThenElseZero(hn::Gt(rows, hn::Zero(d)),
                                           hn::Shr(all, hn::Min(hn::Sub(full, rows), hn::Set(d, 63))));
      const std::uint64_t* column = state + b * 2 * width;
      score = hn::Add(score, hn::Sub(hn::PopulationCount(hn::And(hn::LoadU(d, column + k), live)),
                                     hn::PopulationCount(hn::And(hn::LoadU(d, column + width + k), live))));
    }
    hn::StoreU(hn::TruncateTo(d32, score), d32, out + k);
  }
}

void text_against_group(const group_view& group, const std::uint8_t* text, std::size_t length,
                        std::uint64_t* scratch, std::uint32_t* out) {
#if HWY_TARGET == HWY_SVE || HWY_TARGET == HWY_SVE2
  // Highway uses the largest power of two the vector holds.
  if (svcntd() != hn::Lanes(tag())) return text_against_group_of<false>(group, text, length, scratch, out);
#endif
  text_against_group_of<true>(group, text, length, scratch, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace bit_parallel
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
