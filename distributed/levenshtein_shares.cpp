#include "distributed/levenshtein_shares.h"

#include "common/cost_split.h"

namespace distributed {

row_range rank_rows(const std::vector<std::uint64_t>& cost_before, int rank, int ranks) {
  const auto parts = static_cast<std::uint64_t>(ranks);
  const auto k = static_cast<std::uint64_t>(rank);
  const auto n = static_cast<std::uint32_t>(cost_before.size() - 1);
  const std::uint64_t total = cost_before.back();
  // The last rank ends at n itself: rows of no cost at the end belong to someone.
  const std::uint32_t begin = k == 0 ? 0 : common::first_item_from(cost_before, common::share_of(total, k, parts));
  const std::uint32_t end =
      k + 1 == parts ? n : common::first_item_from(cost_before, common::share_of(total, k + 1, parts));
  return {begin, end};
}

row_range node_rows(const std::vector<std::uint64_t>& cost_before, int first, int count, int ranks) {
  return {rank_rows(cost_before, first, ranks).begin, rank_rows(cost_before, first + count - 1, ranks).end};
}

}  // namespace distributed
