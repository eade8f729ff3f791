#pragma once

// The plan of a bit-parallel search, compiled once (no vector code): the
// strings in the search's order, packed as codes, dealt into groups of one
// pattern per lane with their match masks, and the cost model that splits the
// passes among threads (and rows among ranks, distributed/).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#include <hwy/aligned_allocator.h>

namespace bit_parallel {

// Lanes of the widest group any target forms (checked in each target's code):
// six vectors of SVE's longest, 2,048 bits.
constexpr std::size_t max_width = 192;

// Text bytes per tile of a multi-word sweep: each block runs over one tile
// before the next block takes its carries, so the carries of a tile stay in
// L1 and the scratch does not grow with the text.
constexpr std::size_t tile = 128;

// Fixed cost of one (group, text) pass besides its steps, in text bytes: the
// set-up and the per-lane read-out. Only weighs the work split.
constexpr std::uint64_t pass_overhead = 8;

// One pass of the group kernel as the kernel's model prices it: a text of
// length bytes against patterns of blocks words, in pass steps (one text byte
// against one word of a group).
inline std::uint64_t pass_cost(std::uint64_t blocks, std::uint64_t length) {
  return blocks * (length + pass_overhead);
}

// 64-bit words of a pattern of length bytes.
inline std::size_t words(std::size_t length) { return (length + 63) / 64; }

// A group as one text meets it: the patterns of one vector pass, one per
// lane, with their match masks laid out [block][code][lane] so that one text
// byte selects one contiguous run of masks per block.
struct group_view {
  const std::uint64_t* masks;
  const std::uint32_t* lengths;  // pattern length per lane, 0 for unused lanes
  std::size_t blocks;            // 64-bit words to sweep: the longest pattern that meets the text
  std::size_t alphabet;          // codes per block
};

// Scratch words one thread needs for groups of up to max_blocks words.
inline std::size_t scratch_words(std::size_t width, std::size_t max_blocks) {
  return max_blocks > 1 ? (max_blocks + tile) * 2 * width : 0;
}

// count aligned elements, uninitialised; throws std::bad_alloc instead of
// returning null, so that no caller writes through a failed allocation.
template <typename T>
hwy::AlignedFreeUniquePtr<T[]> allocate_checked(std::size_t count) {
  auto p = hwy::AllocateAligned<T>(count);
  if (!p) throw std::bad_alloc();
  return p;
}

struct group_info {
  std::uint32_t first;       // its patterns are positions first ... first + size - 1
  std::uint32_t size;
  std::size_t blocks;        // words of its widest pattern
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
  std::vector<std::uint32_t> order;         // position -> index in the set
  std::vector<std::uint32_t> lengths;       // per position
  std::vector<std::uint32_t> lane_lengths;  // per group and lane, 0 for unused lanes
  std::vector<std::size_t> text_begin;      // per position and one past: offsets into codes
  hwy::AlignedFreeUniquePtr<std::uint8_t[]> codes;  // every string's bytes less lowest, by position
  std::uint8_t lowest = 0;                  // smallest byte in the set: code 0
  std::vector<group_info> groups;
  std::vector<std::uint64_t> group_cost;  // prefix sums of pass costs, one per group and one past
  // The searched rows: texts row_begin ... row_end - 1 only, row_begin <= row_end <= n.
  std::uint32_t row_begin = 0;
  std::uint32_t row_end = 0;
  hwy::AlignedFreeUniquePtr<std::uint64_t[]> masks;
};

// The search's order: position -> index in strings, by word count descending,
// then length ascending, then index.
std::vector<std::uint32_t> search_order(const std::vector<std::string_view>& strings);

// The plan of the rows row_begin ... row_end - 1 (clamped) for groups of
// width lanes, codes and masks allocated but not filled (prepare_codes and
// prepare_masks do that). Throws std::bad_alloc when any of it cannot be allocated.
search_plan plan_search(const std::vector<std::string_view>& strings, std::size_t width,
                        std::uint32_t row_begin = 0, std::uint32_t row_end = 0xFFFFFFFFu);

// Writes the codes of group g's strings, which serve as texts for the
// group's own later lanes and for every later group.
void prepare_codes(search_plan& plan, const std::vector<std::string_view>& strings, std::size_t g);

// Builds group g's masks from its codes (prepare_codes first). Groups are
// independent, so threads may prepare different groups at once, each in
// either step.
void prepare_masks(search_plan& plan, std::size_t g);

// Words a pass of text s over group g sweeps: those of its longest pattern
// that meets the text. A text inside the group meets only the later lanes,
// which have no more words, so a long string there does not make its group's
// short patterns sweep its own length.
inline std::size_t pass_blocks(const search_plan& plan, std::size_t g, std::uint32_t s) {
  const std::size_t first = std::max<std::size_t>(plan.groups[g].first, std::size_t{s} + 1);
  return std::max<std::size_t>(words(plan.lengths[first]), 1);
}

// Group g as text s meets it (s < the group's text_count). Inline: the
// search forms one per pass.
inline group_view view_of(const search_plan& plan, std::size_t g, std::uint32_t s) {
  const group_info& info = plan.groups[g];
  return {plan.masks.get() + info.mask_offset, plan.lane_lengths.data() + g * plan.width, pass_blocks(plan, g, s),
          plan.alphabet};
}

// A pass: one text position against one group, ordered group by group.
struct pass {
  std::size_t group;
  std::uint32_t text;
  auto operator<=>(const pass&) const = default;
};

// The first pass whose start in the cost order is at or after cost x:
// {groups.size(), 0} when none is.
pass first_pass_from(const search_plan& plan, std::uint64_t x);

// The kernel's cost of rows 0 ... r - 1 of the search's order for every
// r = 0 ... n, at one lane per pattern: row s costs pass_cost(words of q,
// length of s) for every later position q. Free of the group width, so every
// process computes the same values whatever its SIMD target.
std::vector<std::uint64_t> row_costs_before(const std::vector<std::string_view>& strings);

}  // namespace bit_parallel
