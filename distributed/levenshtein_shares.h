#pragma once

// The decomposition of the all-pairs search over ranks: which columns (the
// later string of each pair) each rank searches. No MPI here, so that the
// split is tested on its own; ranks combine their findings by
// refl_bit_parallel_merged. By columns rather than rows, because a column's
// pairs meet only its own strings' match masks: each rank builds the masks
// of its share alone, where a rank of early rows needed every later string's.

#include <cstdint>
#include <vector>

namespace distributed {

// Columns begin ... end - 1 of the search's order.
struct column_range {
  std::uint32_t begin;
  std::uint32_t end;
};

// Rank rank's columns of ranks, by the search's own cost model: cost_before
// is refl_bit_parallel_column_costs of the set (n + 1 entries). Rank r
// starts at the first column with at least floor(r * total / ranks) of the
// cost before it, so every rank gets total / ranks, give or take one
// column's cost, and consecutive ranks' ranges tile 0 ... n. Ranks past the
// columns get empty ranges.
column_range rank_columns(const std::vector<std::uint64_t>& cost_before, int rank, int ranks);

}  // namespace distributed
