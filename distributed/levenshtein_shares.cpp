#include "distributed/levenshtein_shares.h"

namespace distributed {

std::uint64_t pairs_before_row(std::uint32_t n, std::uint32_t row) {
  const std::uint64_t r = row;
  // r (n - 1) - r (r - 1) / 2 for r <= n: r (r - 1) is even, both terms fit
  // 64 bits, and at r = 0 or n = 0 the wrapped n - 1 or r - 1 is multiplied by 0.
  return r * (std::uint64_t{n} - 1) - r * (r - 1) / 2;
}

namespace {

// The first row with at least target pairs before it (n if none).
std::uint32_t first_row_from(std::uint32_t n, std::uint64_t target) {
  std::uint32_t lo = 0;
  std::uint32_t hi = n;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (pairs_before_row(n, mid) < target)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// floor(total * k / parts) without the product overflowing.
std::uint64_t share_of(std::uint64_t total, std::uint64_t k, std::uint64_t parts) {
  return total / parts * k + total % parts * k / parts;
}

}  // namespace

row_range rank_rows(std::uint32_t n, int rank, int ranks) {
  const auto parts = static_cast<std::uint64_t>(ranks);
  const auto k = static_cast<std::uint64_t>(rank);
  const std::uint64_t total = pairs_before_row(n, n);
  // The last rank ends at n itself: the empty last row belongs to someone.
  const std::uint32_t begin = k == 0 ? 0 : first_row_from(n, share_of(total, k, parts));
  const std::uint32_t end = k + 1 == parts ? n : first_row_from(n, share_of(total, k + 1, parts));
  return {begin, end};
}

row_search_result merged(const row_search_result& a, const row_search_result& b) {
  row_search_result r = a;
  r.total += b.total;
  if (b.max_distance > a.max_distance || (b.max_distance == a.max_distance && b.max_index < a.max_index)) {
    r.max_distance = b.max_distance;
    r.max_index = b.max_index;
  }
  return r;
}

}  // namespace distributed
