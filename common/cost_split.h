#pragma once

// Splitting work of a known total cost into parts of equal cost: the search's
// chunks over its threads, and distributed/'s rows over ranks.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace common {

// Where part k of parts begins: floor(total * k / parts), without the product
// overflowing. share_of(total, 0, parts) = 0, share_of(total, parts, parts) =
// total, and it never decreases in k.
inline std::uint64_t share_of(std::uint64_t total, std::uint64_t k, std::uint64_t parts) {
  return total / parts * k + total % parts * k / parts;
}

// The first item whose cost before it reaches x, given before[i] = the cost
// of items 0 ... i - 1 (non-decreasing, before[0] = 0, one entry past the
// last item): before.size() - 1 when none does.
inline std::uint32_t first_item_from(const std::vector<std::uint64_t>& before, std::uint64_t x) {
  const auto it = std::lower_bound(before.begin(), before.end() - 1, x);
  return static_cast<std::uint32_t>(it - before.begin());
}

}  // namespace common
