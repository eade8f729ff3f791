#pragma once

// The decomposition of the all-pairs search over ranks: which outer rows each
// rank searches, and how two ranks' findings combine. No MPI here, so that the
// split is tested on its own.

#include <cstdint>

#include "levenshtein/levenshtein_bit_parallel.h"

namespace distributed {

// Outer rows begin ... end - 1 of the search's order.
struct row_range {
  std::uint32_t begin;
  std::uint32_t end;
};

// Pairs in rows 0 ... row - 1 of a set of n strings (row r has n - r - 1), in
// 64 bits: up to 5 * 10^13 at n = 10^7.
std::uint64_t pairs_before_row(std::uint32_t n, std::uint32_t row);

// Rank rank's rows of ranks: rank r starts at the first row with at least
// floor(r * total / ranks) pairs before it, so every rank gets total / ranks
// pairs, give or take one row, and consecutive ranks' ranges tile 0 ... n.
// Ranks past the rows get empty ranges.
row_range rank_rows(std::uint32_t n, int rank, int ranks);

// Two disjoint searches as one: the sums added, then the larger distance and,
// between equal distances, the smaller pair index.
row_search_result merged(const row_search_result& a, const row_search_result& b);

}  // namespace distributed
