#include "levenshtein/bit_parallel_plan.h"

#include <algorithm>
#include <utility>

namespace bit_parallel {

namespace {

std::uint64_t text_length(const search_plan& plan, std::uint32_t s) {
  return plan.text_begin[s + 1] - plan.text_begin[s];
}

// Cost of all passes of group g before text s: the texts before the group
// all sweep the group's words, the ones inside it are summed one by one.
std::uint64_t cost_of_texts_before(const search_plan& plan, std::size_t g, std::uint32_t s) {
  const std::uint32_t outside = std::min(s, plan.groups[g].first);
  std::uint64_t cost = plan.groups[g].blocks * (plan.text_begin[outside] + pass_overhead * outside);
  for (std::uint32_t t = outside; t < s; ++t) cost += pass_cost(pass_blocks(plan, g, t), text_length(plan, t));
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

}  // namespace

std::vector<std::uint32_t> search_order(const std::vector<std::string_view>& strings) {
  const auto n = static_cast<std::uint32_t>(strings.size());
  // Sort keys: word count descending, then length, then index, so equal
  // strings keep their order. Lengths (below 4 GiB) and word counts fit 32
  // bits each.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t length = strings[i].size();
    keys[i] = {(std::uint64_t{0xFFFFFFFFu - words(length)} << 32) | length, i};
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t q = 0; q < n; ++q) order[q] = keys[q].second;
  return order;
}

search_plan plan_search(const std::vector<std::string_view>& strings, std::size_t width, std::uint32_t row_begin,
                        std::uint32_t row_end) {
  search_plan plan;
  plan.n = static_cast<std::uint32_t>(strings.size());
  plan.width = width;
  plan.row_end = std::min(row_end, plan.n);
  plan.row_begin = std::min(row_begin, plan.row_end);
  plan.order = search_order(strings);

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
  plan.codes = allocate_checked<std::uint8_t>(std::max<std::size_t>(offset, 1));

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
  plan.masks = allocate_checked<std::uint64_t>(std::max<std::size_t>(mask_words, 1));
  return plan;
}

void prepare_codes(search_plan& plan, const std::vector<std::string_view>& strings, std::size_t g) {
  const group_info& info = plan.groups[g];
  // A local: the code stores may alias the plan, its field would be reloaded.
  const std::uint8_t lowest = plan.lowest;
  for (std::size_t q = info.first; q < info.first + info.size; ++q) {
    const std::string_view s = strings[plan.order[q]];
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    std::uint8_t* codes = plan.codes.get() + plan.text_begin[q];
    // Never below 0: lowest is the smallest byte of the set.
    for (std::size_t p = 0; p < s.size(); ++p) codes[p] = static_cast<std::uint8_t>(bytes[p] - lowest);
  }
}

void prepare_masks(search_plan& plan, std::size_t g) {
  const group_info& info = plan.groups[g];
  const std::size_t width = plan.width;
  const std::size_t block_words = plan.alphabet * width;
  std::uint64_t* masks = plan.masks.get() + info.mask_offset;
  std::fill(masks, masks + info.blocks * block_words, 0);
  for (std::size_t q = info.first; q < info.first + info.size; ++q) {
    const std::uint8_t* codes = plan.codes.get() + plan.text_begin[q];
    const std::size_t length = plan.lengths[q];
    for (std::size_t b = 0; b * 64 < length; ++b) {
      std::uint64_t* lane = masks + b * block_words + (q - info.first);
      const std::size_t stop = std::min<std::size_t>(length, b * 64 + 64);
      std::uint64_t bit = 1;
      for (std::size_t p = b * 64; p < stop; ++p, bit <<= 1) lane[std::size_t{codes[p]} * width] |= bit;
    }
  }
}

pass first_pass_from(const search_plan& plan, std::uint64_t x) {
  const std::size_t group_count = plan.groups.size();
  if (x >= plan.group_cost[group_count]) return {group_count, 0};
  const std::size_t g =
      static_cast<std::size_t>(std::upper_bound(plan.group_cost.begin(), plan.group_cost.end(), x) -
                               plan.group_cost.begin()) - 1;
  const group_info& info = plan.groups[g];
  const std::uint64_t local = x - plan.group_cost[g];
  std::uint32_t lo = 0;
  std::uint32_t hi = info.text_count;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (cost_before(plan, g, mid) < local)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == info.text_count) return {g + 1, 0};
  return {g, lo};
}

std::vector<std::uint64_t> row_costs_before(const std::vector<std::string_view>& strings) {
  const std::vector<std::uint32_t> order = search_order(strings);
  const std::size_t n = order.size();
  std::vector<std::uint64_t> before(n + 1, 0);
  // Words of the patterns after each row, summed from the last row up.
  std::uint64_t later_words = 0;
  for (std::size_t s = n; s-- > 0;) {
    before[s] = pass_cost(later_words, strings[order[s]].size());  // row s's own cost, for now
    later_words += std::max<std::size_t>(words(strings[order[s]].size()), 1);
  }
  std::uint64_t sum = 0;
  for (std::size_t s = 0; s <= n; ++s) {
    const std::uint64_t row = s < n ? before[s] : 0;
    before[s] = sum;
    sum += row;
  }
  return before;
}

}  // namespace bit_parallel
