#pragma once

// The decomposition of the all-pairs search over ranks: which outer rows each
// rank searches. No MPI here, so that the split is tested on its own; ranks
// combine their findings by refl_bit_parallel_merged.

#include <cstdint>
#include <vector>

namespace distributed {

// Outer rows begin ... end - 1 of the search's order.
struct row_range {
  std::uint32_t begin;
  std::uint32_t end;
};

// Rank rank's rows of ranks, by the search's own cost model: cost_before is
// refl_bit_parallel_row_costs of the set (n + 1 entries). Rank r starts at
// the first row with at least floor(r * total / ranks) of the cost before
// it, so every rank gets total / ranks, give or take one row's cost, and
// consecutive ranks' ranges tile 0 ... n. Ranks past the rows get empty ranges.
row_range rank_rows(const std::vector<std::uint64_t>& cost_before, int rank, int ranks);

// The rows of ranks first ... first + count - 1 together: a node's, when
// the ranks of each node are given consecutive places (not necessarily their
// own ranks) so that the nodes' ranges tile 0 ... n as the ranks' do.
row_range node_rows(const std::vector<std::uint64_t>& cost_before, int first, int count, int ranks);

}  // namespace distributed
