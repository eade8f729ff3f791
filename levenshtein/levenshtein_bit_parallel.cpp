// Highway compiles this file once per SIMD target (foreach_target.h includes
// it again for each); the per-target kernel sits in the HWY_NAMESPACE block,
// everything else below HWY_ONCE is compiled once.

#ifndef LEVENSHTEIN_BIT_PARALLEL_SHARED
#define LEVENSHTEIN_BIT_PARALLEL_SHARED

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <hwy/aligned_allocator.h>

#include "levenshtein/levenshtein_bit_parallel.h"

namespace bit_parallel {

// Lanes of the widest group any target forms (checked in each target's code):
// six vectors of SVE's longest, 2,048 bits.
constexpr std::size_t max_width = 192;

// Text bytes per tile of a multi-word sweep: each block runs over one tile
// before the next block takes its carries, so the carries of a tile stay in
// L1 and the scratch does not grow with the text.
constexpr std::size_t tile = 128;

// A group: the patterns of one vector pass, one per lane, with their match
// masks laid out [block][code][lane] so that one text byte selects one
// contiguous run of masks per block.
struct group_view {
  const std::uint64_t* masks;
  const std::uint32_t* lengths;  // pattern length per lane, 0 for unused lanes
  std::size_t blocks;            // 64-bit words to sweep: the longest live pattern's
  std::size_t alphabet;          // codes per block
};

// Scratch words one thread needs for groups of up to max_blocks words.
inline std::size_t scratch_words(std::size_t width, std::size_t max_blocks) {
  return max_blocks > 1 ? (max_blocks + tile) * 2 * width : 0;
}

}  // namespace bit_parallel

#endif  // LEVENSHTEIN_BIT_PARALLEL_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "levenshtein/levenshtein_bit_parallel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace bit_parallel {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using tag = hn::ScalableTag<std::uint64_t>;
using vec = hn::Vec<tag>;

// Independent vectors advanced per text byte. One vector's step is thirteen
// operations, nine of them a dependent chain, so a single vector waits on its
// own latency; enough of them in flight fill the ports instead. Measured on
// Zen 3 (1,000 strings, one thread): AVX2 2 -> 4 vectors 13.6 -> 10.4 ms,
// SSE4 4 -> 6 18.4 -> 17.8 ms, scalar 4 -> 6 28.9 -> 22.4 ms (8 spill: 26.4). With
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

std::size_t group_width() { return unroll * hn::Lanes(tag()); }

std::int64_t dispatched_target() { return HWY_TARGET; }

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
// Not inlined: both forms in one function spill (the scalable SVE code at
// 512 bits: 221 instead of 110 instructions per pair).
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

#if HWY_ONCE

#include "common/simd_dispatch.h"
#include "common/simd_table.h"

namespace bit_parallel {

HWY_EXPORT(group_width);
HWY_EXPORT(dispatched_target);
HWY_EXPORT(text_against_group);

namespace {

using kernel_fn = void (*)(const group_view&, const std::uint8_t*, std::size_t, std::uint64_t*, std::uint32_t*);

// Fixed cost of one (group, text) pass besides its steps, in text bytes: the
// set-up and the per-lane read-out. Only weighs the work split.
constexpr std::uint64_t pass_overhead = 8;
// Smallest share of work worth a chunk of its own, in pass steps (one text
// byte against one word of a group, about 5 ns with AVX2): a few
// microseconds, so tiny sets do not pay for scheduling.
constexpr std::uint64_t min_chunk_cost = 512;
// Chunks per thread: enough to even out a busy machine, few enough to keep
// each chunk on one group's masks for a while.
constexpr std::uint64_t chunks_per_thread = 8;

std::size_t words(std::size_t length) { return (length + 63) / 64; }

struct group_info {
  std::uint32_t first;       // its patterns are positions first ... first + size - 1
  std::uint32_t size;
  std::size_t blocks;
  std::size_t mask_offset;   // into search_plan::masks
  std::uint32_t text_count;  // texts are positions 0 ... text_count - 1
};

// The strings sorted so that lane patterns are the cheaper side of each pair:
// by word count descending, then by length ascending, so that a pair's text
// (the earlier position) has at least the pattern's words and, among equal
// words, is the shorter string. Pairs are (text position s, pattern position
// q) with s < q; each unordered pair is met exactly once. Only the first group
// may be short: its unused lanes then scan its few texts, not all of them.
struct search_plan {
  std::uint32_t n = 0;
  std::size_t width = 0;
  std::size_t alphabet = 1;
  std::size_t max_blocks = 1;
  std::vector<std::uint32_t> order;       // position -> index in the set
  std::vector<std::uint32_t> lengths;     // per position
  std::vector<std::uint32_t> lane_lengths;  // per group and lane, 0 for unused lanes
  std::vector<std::size_t> text_begin;    // per position and one past: offsets into codes
  hwy::AlignedFreeUniquePtr<std::uint8_t[]> codes;  // every string's bytes less lowest, by position
  std::uint8_t lowest = 0;                // smallest byte in the set: code 0
  std::vector<group_info> groups;
  std::vector<std::uint64_t> group_cost;  // prefix sums of pass costs, one per group and one past
  // The searched rows: texts row_begin ... row_end - 1 only, row_begin <= row_end <= n.
  std::uint32_t row_begin = 0;
  std::uint32_t row_end = 0;
  hwy::AlignedFreeUniquePtr<std::uint64_t[]> masks;
};

// Words a pass of text s over group g sweeps: those of its longest pattern
// that meets the text. A text inside the group meets only the later lanes,
// which have no more words, so a long string there does not make its group's
// short patterns sweep its own length.
std::size_t pass_blocks(const search_plan& plan, std::size_t g, std::uint32_t s) {
  const std::size_t first = std::max<std::size_t>(plan.groups[g].first, std::size_t{s} + 1);
  return std::max<std::size_t>(words(plan.lengths[first]), 1);
}

std::uint64_t pass_cost(const search_plan& plan, std::size_t g, std::uint32_t s) {
  return pass_blocks(plan, g, s) * (plan.text_begin[s + 1] - plan.text_begin[s] + pass_overhead);
}

// Cost of all passes of group g before text s: the texts before the group
// all sweep the group's words, the ones inside it are summed one by one.
std::uint64_t cost_of_texts_before(const search_plan& plan, std::size_t g, std::uint32_t s) {
  const std::uint32_t outside = std::min(s, plan.groups[g].first);
  std::uint64_t cost = plan.groups[g].blocks * (plan.text_begin[outside] + pass_overhead * outside);
  for (std::uint32_t t = outside; t < s; ++t) cost += pass_cost(plan, g, t);
  return cost;
}

// Cost of the searched passes of group g before text s: texts outside the
// plan's rows cost nothing. Clamped to the group's texts first, so that each
// call sums at most one group's width of passes one by one.
std::uint64_t cost_before(const search_plan& plan, std::size_t g, std::uint32_t s) {
  const std::uint32_t texts = plan.groups[g].text_count;
  const std::uint32_t begin = std::min(plan.row_begin, texts);
  const std::uint32_t end = std::min(plan.row_end, texts);
  return cost_of_texts_before(plan, g, std::clamp(s, begin, end)) - cost_of_texts_before(plan, g, begin);
}

search_plan plan_search(const std::vector<std::string_view>& strings, std::size_t width,
                        std::uint32_t row_begin = 0, std::uint32_t row_end = 0xFFFFFFFFu) {
  search_plan plan;
  plan.n = static_cast<std::uint32_t>(strings.size());
  plan.width = width;
  plan.row_end = std::min(row_end, plan.n);
  plan.row_begin = std::min(row_begin, plan.row_end);
  // Sort keys: word count descending, then length, then index, so equal
  // strings keep their order. Lengths (below 4 GiB) and word counts fit 32
  // bits each.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(plan.n);
  for (std::uint32_t i = 0; i < plan.n; ++i) {
    const std::uint64_t length = strings[i].size();
    keys[i] = {(std::uint64_t{0xFFFFFFFFu - words(length)} << 32) | length, i};
  }
  std::sort(keys.begin(), keys.end());
  plan.order.resize(plan.n);
  for (std::uint32_t q = 0; q < plan.n; ++q) plan.order[q] = keys[q].second;

  // Codes are bytes less the smallest byte, so the masks need one row per
  // byte of the set's range rather than 256: 26 for uppercase letters. A
  // minimum and maximum vectorise, unlike a table of the bytes seen.
  unsigned lo = 255;
  unsigned hi = 0;
  for (const std::string_view s : strings) {
    unsigned char slo = 255;
    unsigned char shi = 0;
    for (const char c : s) {
      slo = std::min(slo, static_cast<unsigned char>(c));
      shi = std::max(shi, static_cast<unsigned char>(c));
    }
    lo = std::min<unsigned>(lo, slo);
    hi = std::max<unsigned>(hi, shi);
  }
  plan.lowest = static_cast<std::uint8_t>(lo > hi ? 0 : lo);
  plan.alphabet = lo > hi ? 1 : hi - lo + 1;

  const std::size_t group_count = (plan.n + width - 1) / width;
  plan.lengths.resize(plan.n);
  plan.text_begin.resize(plan.n + 1);
  std::size_t offset = 0;
  for (std::uint32_t q = 0; q < plan.n; ++q) {
    const std::string_view s = strings[plan.order[q]];
    plan.lengths[q] = static_cast<std::uint32_t>(s.size());
    plan.text_begin[q] = offset;
    offset += s.size();
  }
  plan.text_begin[plan.n] = offset;
  // Filled group by group with the masks, in parallel.
  plan.codes = hwy::AllocateAligned<std::uint8_t>(std::max<std::size_t>(offset, 1));

  plan.groups.resize(group_count);
  plan.group_cost.assign(group_count + 1, 0);
  plan.lane_lengths.assign(group_count * width, 0);
  std::size_t mask_words = 0;
  std::uint32_t first = 0;
  for (std::size_t g = 0; g < group_count; ++g) {
    group_info& info = plan.groups[g];
    info.first = first;
    info.size = static_cast<std::uint32_t>(g == 0 ? plan.n - (group_count - 1) * width : width);
    first += info.size;
    for (std::uint32_t k = 0; k < info.size; ++k) plan.lane_lengths[g * width + k] = plan.lengths[info.first + k];
    // Sorted by word count descending, so the group's first lane is its widest.
    info.blocks = std::max<std::size_t>(words(plan.lengths[info.first]), 1);
    info.mask_offset = mask_words;
    mask_words += info.blocks * plan.alphabet * width;
    // Texts are all positions before the group's last pattern.
    info.text_count = info.first + info.size - 1;
    plan.max_blocks = std::max(plan.max_blocks, info.blocks);
  }
  for (std::size_t g = 0; g < group_count; ++g)
    plan.group_cost[g + 1] = plan.group_cost[g] + cost_before(plan, g, plan.groups[g].text_count);
  // Left uninitialised here: each group's masks are zeroed and filled by the
  // thread that prepares the group.
  plan.masks = hwy::AllocateAligned<std::uint64_t>(std::max<std::size_t>(mask_words, 1));
  return plan;
}

// Translates the strings of group g into codes and builds the group's masks
// from them. Groups are independent, so threads take them in parallel; the
// codes serve as texts for every later group once all are prepared.
void prepare_group(search_plan& plan, const std::vector<std::string_view>& strings, std::size_t g) {
  const group_info& info = plan.groups[g];
  // Locals: the code stores may alias the plan, its fields would be reloaded.
  const std::size_t width = plan.width;
  const std::size_t block_words = plan.alphabet * width;
  const std::uint8_t lowest = plan.lowest;
  std::uint64_t* masks = plan.masks.get() + info.mask_offset;
  std::fill(masks, masks + info.blocks * block_words, 0);
  for (std::size_t q = info.first; q < info.first + info.size; ++q) {
    const std::string_view s = strings[plan.order[q]];
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    std::uint8_t* codes = plan.codes.get() + plan.text_begin[q];
    for (std::size_t b = 0; b * 64 < s.size(); ++b) {
      std::uint64_t* lane = masks + b * block_words + (q - info.first);
      const std::size_t stop = std::min<std::size_t>(s.size(), b * 64 + 64);
      std::uint64_t bit = 1;
      for (std::size_t p = b * 64; p < stop; ++p, bit <<= 1) {
        // Never below 0: lowest is the smallest byte of the set.
        const auto c = static_cast<std::uint8_t>(bytes[p] - lowest);
        codes[p] = c;
        lane[std::size_t{c} * width] |= bit;
      }
    }
  }
}

group_view view_of(const search_plan& plan, std::size_t g) {
  const group_info& info = plan.groups[g];
  return {plan.masks.get() + info.mask_offset, plan.lane_lengths.data() + g * plan.width, info.blocks,
          plan.alphabet};
}

struct pair_result {
  std::int64_t total = 0;
  std::uint32_t max_distance = 0;
  std::uint64_t max_index = 0;
};

// The maximum rule of every search: larger distance, then smaller index, for
// the pair of set indices a and b of a set of n strings. Most pairs fall short
// of the maximum and return before their index is formed.
void record(pair_result& r, std::uint32_t d, std::uint32_t a, std::uint32_t b, std::uint32_t n) {
  r.total += d;
  if (d < r.max_distance) return;
  // 64 bits, so sets past 65,536 strings order their pairs too.
  const std::uint64_t p = std::uint64_t{std::min(a, b)} * n + std::max(a, b);
  if (d > r.max_distance || p < r.max_index) {
    r.max_distance = d;
    r.max_index = p;
  }
}

void merge(pair_result& into, const pair_result& from) {
  into.total += from.total;
  if (from.max_distance > into.max_distance ||
      (from.max_distance == into.max_distance && from.max_index < into.max_index)) {
    into.max_distance = from.max_distance;
    into.max_index = from.max_index;
  }
}

// A pass: one text position against one group.
struct pass {
  std::size_t group;
  std::uint32_t text;
  auto operator<=>(const pass&) const = default;
};

// The first pass whose start in the cost order is at or after cost x.
pass first_pass_from(const search_plan& plan, std::uint64_t x) {
  const std::size_t group_count = plan.groups.size();
  if (x >= plan.group_cost[group_count]) return {group_count, 0};
  const std::size_t g =
      static_cast<std::size_t>(std::upper_bound(plan.group_cost.begin(), plan.group_cost.end(), x) -
                               plan.group_cost.begin()) - 1;
  const group_info& info = plan.groups[g];
  const std::uint64_t local = x - plan.group_cost[g];
  const auto start = [&](std::uint32_t s) { return cost_before(plan, g, s); };
  std::uint32_t lo = 0;
  std::uint32_t hi = info.text_count;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (start(mid) < local)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == info.text_count) return {g + 1, 0};
  return {g, lo};
}

void run_passes(const search_plan& plan, pass from, pass to, kernel_fn kernel, std::uint64_t* scratch,
                pair_result& result) {
  std::array<std::uint32_t, max_width> out{};
  while (from < to && from.group < plan.groups.size()) {
    const group_info& info = plan.groups[from.group];
    if (from.text >= info.text_count) {
      from = {from.group + 1, 0};
      continue;
    }
    group_view group = view_of(plan, from.group);
    const std::uint32_t end = std::min(from.group == to.group ? to.text : info.text_count, plan.row_end);
    for (std::uint32_t s = std::max(from.text, plan.row_begin); s < end; ++s) {
      group.blocks = pass_blocks(plan, from.group, s);
      const std::size_t begin = plan.text_begin[s];
      kernel(group, plan.codes.get() + begin, plan.text_begin[s + 1] - begin, scratch, out.data());
      const std::uint32_t a = plan.order[s];
      // Live lanes: inside the group only the later patterns.
      const std::size_t first = info.first;
      const std::size_t live_begin = std::max<std::size_t>(first, std::size_t{s} + 1) - first;
      for (std::size_t k = live_begin; k < info.size; ++k) record(result, out[k], a, plan.order[first + k], plan.n);
    }
    from = {from.group + 1, 0};
  }
}

// Waits until groups 0 ... need - 1 are prepared; prepared counts the ones
// this thread has already seen. The passes of a group read the codes of all
// earlier positions, so a chunk needs every group up to its last one.
void wait_prepared(const std::vector<std::atomic<std::uint8_t>>& group_prepared, std::size_t& prepared, std::size_t need) {
  for (; prepared < need; ++prepared)
    while (group_prepared[prepared].load(std::memory_order_acquire) == 0) std::this_thread::yield();
}

hwy::AlignedFreeUniquePtr<std::uint64_t[]> make_scratch(const search_plan& plan) {
  const std::size_t words = scratch_words(plan.width, plan.max_blocks);
  return words == 0 ? nullptr : hwy::AllocateAligned<std::uint64_t>(words);
}

}  // namespace
}  // namespace bit_parallel

std::uint32_t refl_bit_parallel_distance(std::string_view a, std::string_view b) {
  using namespace bit_parallel;
  const std::int64_t target = common::kernel_simd_target(common::simd_kernel::search);
  const std::size_t width = common::simd_table_entry(HWY_DISPATCH_TABLE(group_width), target)();
  const kernel_fn kernel = common::simd_table_entry(HWY_DISPATCH_TABLE(text_against_group), target);
  const std::vector<std::string_view> strings{a, b};
  search_plan plan = plan_search(strings, width);
  for (std::size_t g = 0; g < plan.groups.size(); ++g) prepare_group(plan, strings, g);
  const auto scratch = make_scratch(plan);
  pair_result result;
  run_passes(plan, {0, 0}, {plan.groups.size(), 0}, kernel, scratch.get(), result);
  return static_cast<std::uint32_t>(result.total);
}

row_search_result refl_bit_parallel_rows(const string_set& set, std::uint32_t row_begin, std::uint32_t row_end) {
  using namespace bit_parallel;
  // One choice of target for the width and the kernel.
  const std::int64_t target = common::kernel_simd_target(common::simd_kernel::search);
  const std::size_t width = common::simd_table_entry(HWY_DISPATCH_TABLE(group_width), target)();
  const kernel_fn kernel = common::simd_table_entry(HWY_DISPATCH_TABLE(text_against_group), target);
  const std::vector<std::string_view> strings(set.begin(), set.end());
  search_plan plan = plan_search(strings, width, row_begin, row_end);
  const auto group_count = static_cast<std::int64_t>(plan.groups.size());
  const std::uint64_t total_cost = plan.group_cost.back();
  pair_result result;
  // A flag per prepared group instead of a barrier after the preparation: on
  // a busy machine a barrier waits for the team's last thread to be scheduled,
  // often a whole time slice; only the region's end must still wait for it.
  std::vector<std::atomic<std::uint8_t>> group_prepared(plan.groups.size());
#pragma omp parallel
  {
    // Dynamic and in order: a thread that starts late finds the groups done,
    // and the first groups, which the first chunks need, are done first.
#pragma omp for schedule(dynamic, 1) nowait
    for (std::int64_t g = 0; g < group_count; ++g) {
      // Groups wholly before the rows are neither texts nor patterns there.
      const group_info& info = plan.groups[static_cast<std::size_t>(g)];
      if (info.first + info.size > plan.row_begin) prepare_group(plan, strings, static_cast<std::size_t>(g));
      group_prepared[static_cast<std::size_t>(g)].store(1, std::memory_order_release);
    }
    std::size_t prepared = 0;

    const auto scratch = make_scratch(plan);
    pair_result mine;
    // Contiguous chunks of equal cost in the order (group, text), so a row's
    // price follows its strings' lengths and word counts, not its position.
    const auto threads = static_cast<std::uint64_t>(omp_get_num_threads());
    const auto chunks = static_cast<std::int64_t>(
        std::clamp<std::uint64_t>(total_cost / min_chunk_cost, 1, chunks_per_thread * threads));
#pragma omp for schedule(dynamic, 1) nowait
    for (std::int64_t c = 0; c < chunks; ++c) {
      const auto uc = static_cast<std::uint64_t>(c);
      const auto uchunks = static_cast<std::uint64_t>(chunks);
      // floor(total_cost * c / chunks) without the product overflowing.
      const pass from = first_pass_from(plan, total_cost / uchunks * uc + total_cost % uchunks * uc / uchunks);
      const pass to = c + 1 == chunks ? pass{plan.groups.size(), 0}
                                      : first_pass_from(plan, total_cost / uchunks * (uc + 1) +
                                                                  total_cost % uchunks * (uc + 1) / uchunks);
      wait_prepared(group_prepared, prepared, std::min(plan.groups.size(), to.text == 0 ? to.group : to.group + 1));
      run_passes(plan, from, to, kernel, scratch.get(), mine);
    }
#pragma omp critical(refl_bit_parallel_merge)
    merge(result, mine);
  }
  return {result.total, result.max_distance, result.max_index};
}

std::int64_t refl_bit_parallel(const string_set& set, std::uint32_t& max_index) {
  const row_search_result r = refl_bit_parallel_rows(set, 0, static_cast<std::uint32_t>(set.size()));
  // Deliberate truncation to the 32-bit index, exact up to 65,536 strings.
  max_index = static_cast<std::uint32_t>(r.max_index);
  return r.total;
}

std::int64_t refl_bit_parallel_target() {
  const std::int64_t target = common::kernel_simd_target(common::simd_kernel::search);
  return common::simd_table_entry(HWY_DISPATCH_TABLE(bit_parallel::dispatched_target), target)();
}

#endif  // HWY_ONCE
