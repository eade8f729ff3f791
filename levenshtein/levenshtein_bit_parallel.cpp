// Highway compiles this file once per SIMD target (foreach_target.h includes
// it again for each); the per-target kernel sits in the HWY_NAMESPACE block,
// everything else below HWY_ONCE is compiled once.

#ifndef LEVENSHTEIN_BIT_PARALLEL_SHARED
#define LEVENSHTEIN_BIT_PARALLEL_SHARED

#include <omp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string_view>
#include <vector>

#include "levenshtein/levenshtein_bit_parallel.h"

namespace bit_parallel {

// Lanes of the widest group any target forms (checked in each target's code).
constexpr std::size_t max_width = 64;

// A group: the patterns of one vector pass, one per lane, with their match
// masks laid out [block][code][lane] so that one text byte selects one
// contiguous vector of masks per block.
struct group_view {
  const std::uint64_t* masks;
  const std::uint32_t* lengths;  // pattern length per lane, 0 for unused lanes
  std::size_t blocks;            // 64-bit words of the longest pattern
  std::size_t alphabet;          // codes per block
};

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

// Independent vectors advanced per text byte: one vector's step is a chain of
// about a dozen dependent operations, so two in flight keep the ALUs busy
// where one would wait on its own latency (also on the scalar target).
constexpr std::size_t unroll = 2;

static_assert(unroll * HWY_MAX_BYTES / sizeof(std::uint64_t) <= max_width);

std::size_t group_width() { return unroll * hn::Lanes(tag()); }

std::int64_t dispatched_target() { return HWY_TARGET; }

// One block of 64 pattern rows over the whole text. The horizontal deltas
// leaving its last row (0 or 1 in bit 0 of carry[t][0] for +1, carry[t][1]
// for -1) enter the next block's first row; the first block's top row is the
// border row 0, 1, 2, ..., a delta of +1 at every step.
template <bool carry_in, bool carry_out>
void sweep_block(const std::uint64_t* masks, std::size_t width, const std::uint8_t* text, std::size_t length,
                 std::uint64_t* carry, std::uint64_t* pv_out, std::uint64_t* mv_out) {
  const tag d;
  const std::size_t n = hn::Lanes(d);
  const vec one = hn::Set(d, 1);
  vec pv[unroll];
  vec mv[unroll];
  for (std::size_t u = 0; u < unroll; ++u) {
    pv[u] = hn::Set(d, ~std::uint64_t{0});
    mv[u] = hn::Zero(d);
  }
  for (std::size_t t = 0; t < length; ++t) {
    const std::uint64_t* row = masks + std::size_t{text[t]} * width;
    std::uint64_t* slot = carry + t * 2 * width;
    for (std::size_t u = 0; u < unroll; ++u) {
      vec eq = hn::LoadU(d, row + u * n);
      vec hp = one;
      vec hm = hn::Zero(d);
      if constexpr (carry_in) {
        hp = hn::LoadU(d, slot + u * n);
        hm = hn::LoadU(d, slot + width + u * n);
      }
      const vec xv = hn::Or(eq, mv[u]);
      // A -1 entering from above acts as a match in the first row.
      if constexpr (carry_in) eq = hn::Or(eq, hm);
      // Deliberate wrap: the carry of the addition is the point.
      const vec xh = hn::Or(hn::Xor(hn::Add(hn::And(eq, pv[u]), pv[u]), pv[u]), eq);
      vec ph = hn::Or(mv[u], hn::Not(hn::Or(xh, pv[u])));
      vec mh = hn::And(pv[u], xh);
      if constexpr (carry_out) {
        hn::StoreU(hn::ShiftRight<63>(ph), d, slot + u * n);
        hn::StoreU(hn::ShiftRight<63>(mh), d, slot + width + u * n);
      }
      ph = hn::Or(hn::ShiftLeft<1>(ph), hp);
      mh = hn::ShiftLeft<1>(mh);
      if constexpr (carry_in) mh = hn::Or(mh, hm);
      pv[u] = hn::Or(mh, hn::Not(hn::Or(xv, ph)));
      mv[u] = hn::And(ph, xv);
    }
  }
  for (std::size_t u = 0; u < unroll; ++u) {
    hn::StoreU(pv[u], d, pv_out + u * n);
    hn::StoreU(mv[u], d, mv_out + u * n);
  }
}

// The distances of every lane's pattern to text, into out[lane]: the text
// length plus the vertical deltas of the last column down to each pattern's
// own last row (rows below it are padding and never influence rows above).
// carry holds 2 * group_width() words per text byte when blocks > 1.
void text_against_group(const group_view& group, const std::uint8_t* text, std::size_t length,
                        std::uint64_t* carry, std::uint32_t* out) {
  const std::size_t width = group_width();
  std::array<std::uint64_t, max_width> pv{};
  std::array<std::uint64_t, max_width> mv{};
  std::array<std::int64_t, max_width> score{};
  for (std::size_t k = 0; k < width; ++k) score[k] = static_cast<std::int64_t>(length);
  for (std::size_t b = 0; b < group.blocks; ++b) {
    const std::uint64_t* masks = group.masks + b * group.alphabet * width;
    const bool in = b > 0;
    const bool out_next = b + 1 < group.blocks;
    if (!in && !out_next)
      sweep_block<false, false>(masks, width, text, length, carry, pv.data(), mv.data());
    else if (!in)
      sweep_block<false, true>(masks, width, text, length, carry, pv.data(), mv.data());
    else if (out_next)
      sweep_block<true, true>(masks, width, text, length, carry, pv.data(), mv.data());
    else
      sweep_block<true, false>(masks, width, text, length, carry, pv.data(), mv.data());
    for (std::size_t k = 0; k < width; ++k) {
      const std::size_t rows = std::min<std::size_t>(std::max<std::size_t>(group.lengths[k], b * 64) - b * 64, 64);
      const std::uint64_t live = rows == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << rows) - 1;
      score[k] += std::popcount(pv[k] & live) - std::popcount(mv[k] & live);
    }
  }
  for (std::size_t k = 0; k < width; ++k) out[k] = static_cast<std::uint32_t>(score[k]);
}

}  // namespace HWY_NAMESPACE
}  // namespace bit_parallel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace bit_parallel {

HWY_EXPORT(group_width);
HWY_EXPORT(dispatched_target);
HWY_EXPORT(text_against_group);

namespace {

using kernel_fn = void (*)(const group_view&, const std::uint8_t*, std::size_t, std::uint64_t*, std::uint32_t*);

// Fixed cost of one (group, text) pass besides its steps, in text bytes: the
// set-up and the per-lane read-out. Only weighs the work split.
constexpr std::uint64_t pass_overhead = 8;
// Smallest share of work worth a chunk of its own, in block steps (each a few
// nanoseconds), so tiny sets do not pay for scheduling.
constexpr std::uint64_t min_chunk_cost = 4096;
// Chunks per thread: enough to even out a busy machine, few enough to keep
// each chunk on one group's masks for a while.
constexpr std::uint64_t chunks_per_thread = 8;

std::size_t words(std::size_t length) { return (length + 63) / 64; }

struct group_info {
  std::size_t blocks;
  std::size_t mask_offset;   // into search_plan::masks
  std::uint32_t text_count;  // texts are positions 0 ... text_count - 1
};

// The strings sorted so that lane patterns are the cheaper side of each pair:
// by word count descending, then by length ascending, so that a pair's text
// (the earlier position) has at least the pattern's words and, among equal
// words, is the shorter string. Pairs are (text position s, pattern position
// q) with s < q; each unordered pair is met exactly once.
struct search_plan {
  std::uint32_t n = 0;
  std::size_t width = 0;
  std::size_t alphabet = 1;
  std::size_t longest = 0;
  bool carries = false;                   // some group spans several words
  std::vector<std::uint32_t> order;       // position -> index in the set
  std::vector<std::uint32_t> lengths;     // per position, padded with 0 to whole groups
  std::vector<std::size_t> text_begin;    // per position and one past: offsets into codes
  std::vector<std::uint8_t> codes;        // every string's bytes as dense codes, by position
  std::vector<group_info> groups;
  std::vector<std::uint64_t> group_cost;  // prefix sums of pass costs, one per group and one past
  std::unique_ptr<std::uint64_t[]> masks;
};

search_plan make_plan(const std::vector<std::string_view>& strings, std::size_t width) {
  search_plan plan;
  plan.n = static_cast<std::uint32_t>(strings.size());
  plan.width = width;
  plan.order.resize(plan.n);
  std::iota(plan.order.begin(), plan.order.end(), 0u);
  std::stable_sort(plan.order.begin(), plan.order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::size_t wa = words(strings[a].size());
    const std::size_t wb = words(strings[b].size());
    return wa != wb ? wa > wb : strings[a].size() < strings[b].size();
  });

  // Dense codes for the bytes that occur: the masks then need one row per
  // distinct byte rather than 256.
  std::array<std::uint8_t, 256> code{};
  std::array<bool, 256> seen{};
  for (const std::string_view s : strings)
    for (const char c : s) seen[static_cast<unsigned char>(c)] = true;
  std::size_t distinct = 0;
  for (std::size_t c = 0; c < 256; ++c)
    if (seen[c]) code[c] = static_cast<std::uint8_t>(distinct++);
  plan.alphabet = std::max<std::size_t>(distinct, 1);

  const std::size_t group_count = (plan.n + width - 1) / width;
  plan.lengths.assign(group_count * width, 0);
  plan.text_begin.resize(plan.n + 1);
  std::size_t offset = 0;
  for (std::uint32_t q = 0; q < plan.n; ++q) {
    const std::string_view s = strings[plan.order[q]];
    plan.lengths[q] = static_cast<std::uint32_t>(s.size());
    plan.text_begin[q] = offset;
    offset += s.size();
    plan.longest = std::max(plan.longest, s.size());
  }
  plan.text_begin[plan.n] = offset;
  plan.codes.resize(offset);
  for (std::uint32_t q = 0; q < plan.n; ++q) {
    const std::string_view s = strings[plan.order[q]];
    std::uint8_t* out = plan.codes.data() + plan.text_begin[q];
    for (std::size_t p = 0; p < s.size(); ++p) out[p] = code[static_cast<unsigned char>(s[p])];
  }

  plan.groups.resize(group_count);
  plan.group_cost.assign(group_count + 1, 0);
  std::size_t mask_words = 0;
  for (std::size_t g = 0; g < group_count; ++g) {
    group_info& info = plan.groups[g];
    // Sorted by word count descending, so the group's first lane is its widest.
    info.blocks = std::max<std::size_t>(words(plan.lengths[g * width]), 1);
    info.mask_offset = mask_words;
    mask_words += info.blocks * plan.alphabet * width;
    // Texts are all positions before the group's last pattern.
    const std::size_t last = std::min<std::size_t>((g + 1) * width, plan.n) - 1;
    info.text_count = static_cast<std::uint32_t>(last);
    plan.group_cost[g + 1] = plan.group_cost[g] + info.blocks * (plan.text_begin[last] + pass_overhead * last);
    plan.carries = plan.carries || info.blocks > 1;
  }
  // Left uninitialised here: each group's masks are zeroed and filled by the
  // thread that builds them, in parallel.
  plan.masks.reset(new std::uint64_t[std::max<std::size_t>(mask_words, 1)]);
  return plan;
}

void build_masks(search_plan& plan, std::size_t g) {
  const group_info& info = plan.groups[g];
  const std::size_t width = plan.width;
  std::uint64_t* masks = plan.masks.get() + info.mask_offset;
  std::fill(masks, masks + info.blocks * plan.alphabet * width, 0);
  for (std::size_t k = 0; k < width; ++k) {
    const std::size_t q = g * width + k;
    if (q >= plan.n) break;
    const std::uint8_t* pattern = plan.codes.data() + plan.text_begin[q];
    for (std::size_t p = 0; p < plan.lengths[q]; ++p)
      masks[((p / 64) * plan.alphabet + pattern[p]) * width + k] |= std::uint64_t{1} << (p % 64);
  }
}

group_view view_of(const search_plan& plan, std::size_t g) {
  const group_info& info = plan.groups[g];
  return {plan.masks.get() + info.mask_offset, plan.lengths.data() + g * plan.width, info.blocks, plan.alphabet};
}

struct pair_result {
  std::int64_t total = 0;
  std::uint32_t max_distance = 0;
  std::uint32_t max_index = 0;
};

// The maximum rule of every search: larger distance, then smaller index.
void record(pair_result& r, std::uint32_t d, std::uint32_t p) {
  r.total += d;
  if (d > r.max_distance || (d == r.max_distance && p < r.max_index)) {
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
  const auto start = [&](std::uint32_t s) { return info.blocks * (plan.text_begin[s] + pass_overhead * s); };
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

void run_passes(const search_plan& plan, pass from, pass to, kernel_fn kernel, std::uint64_t* carry,
                pair_result& result) {
  std::array<std::uint32_t, max_width> out{};
  const std::size_t width = plan.width;
  while (from < to && from.group < plan.groups.size()) {
    const group_info& info = plan.groups[from.group];
    if (from.text >= info.text_count) {
      from = {from.group + 1, 0};
      continue;
    }
    const group_view group = view_of(plan, from.group);
    const std::uint32_t end = from.group == to.group ? to.text : info.text_count;
    for (std::uint32_t s = from.text; s < end; ++s) {
      const std::size_t begin = plan.text_begin[s];
      kernel(group, plan.codes.data() + begin, plan.text_begin[s + 1] - begin, carry, out.data());
      const std::uint32_t a = plan.order[s];
      for (std::size_t k = 0; k < width; ++k) {
        const std::size_t q = from.group * width + k;
        if (q <= s) continue;  // pairs inside the group: only later patterns
        if (q >= plan.n) break;
        const std::uint32_t b = plan.order[q];
        // Deliberate unsigned 32-bit pair index, as in every search.
        record(result, out[k], std::min(a, b) * plan.n + std::max(a, b));
      }
    }
    from = {from.group + 1, 0};
  }
}

std::vector<std::string_view> views_of(const string_set& set) { return {set.begin(), set.end()}; }

}  // namespace
}  // namespace bit_parallel

std::uint32_t refl_bit_parallel_distance(std::string_view a, std::string_view b) {
  using namespace bit_parallel;
  const std::size_t width = HWY_DYNAMIC_DISPATCH(group_width)();
  const kernel_fn kernel = HWY_DYNAMIC_DISPATCH(text_against_group);
  search_plan plan = make_plan({a, b}, width);
  for (std::size_t g = 0; g < plan.groups.size(); ++g) build_masks(plan, g);
  std::vector<std::uint64_t> carry(plan.carries ? plan.longest * 2 * width : 0);
  pair_result result;
  run_passes(plan, {0, 0}, {plan.groups.size(), 0}, kernel, carry.data(), result);
  return static_cast<std::uint32_t>(result.total);
}

std::int64_t refl_bit_parallel(const string_set& set, std::uint32_t& max_index) {
  using namespace bit_parallel;
  const std::size_t width = HWY_DYNAMIC_DISPATCH(group_width)();
  // Taken after the call above has settled the target, so both agree.
  const kernel_fn kernel = HWY_DYNAMIC_DISPATCH(text_against_group);
  search_plan plan = make_plan(views_of(set), width);
  const auto group_count = static_cast<std::int64_t>(plan.groups.size());
  const std::uint64_t total_cost = plan.group_cost.back();
  pair_result result;
#pragma omp parallel
  {
#pragma omp for schedule(static)
    for (std::int64_t g = 0; g < group_count; ++g) build_masks(plan, static_cast<std::size_t>(g));
    // The masks are complete after the loop's barrier.

    std::vector<std::uint64_t> carry(plan.carries ? plan.longest * 2 * width : 0);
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
      run_passes(plan, from, to, kernel, carry.data(), mine);
    }
#pragma omp critical(refl_bit_parallel_merge)
    merge(result, mine);
  }
  max_index = result.max_index;
  return result.total;
}

std::int64_t refl_bit_parallel_target() { return HWY_DYNAMIC_DISPATCH(bit_parallel::dispatched_target)(); }

#endif  // HWY_ONCE
