#pragma once

// The ranks of one node as one team: they search the node's rows together,
// every thread of every rank taking the next chunk from one counter in
// memory the node shares, so that a rank the machine holds up takes fewer
// chunks instead of holding up the job. Between nodes the rows are split by
// the search's cost model, each node's share in proportion to its ranks.

#include <mpi.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "distributed/levenshtein_shares.h"
#include "distributed/mpi_support.h"
#include "levenshtein/levenshtein_bit_parallel.h"

namespace distributed {

struct node_search {
  row_range rows{0, 0};  // this rank's rows (rows_of_node_search): its node's when shared, else its own
  int place = 0;         // of the node's first rank, nodes numbering their ranks one after another
  int node_rank = 0;
  int node_ranks = 1;
  bool shared = false;
  std::uint32_t team_threads = 0;  // the node's ranks' threads together, when shared
  std::uint64_t* counters = nullptr;  // one chunk counter per run, in the node's window
  int runs = 0;
  MPI_Comm node = MPI_COMM_NULL;
  node_window window;
};

// How this rank takes part in a search of runs runs. Shared by the node's
// ranks when it has more than one and they agree on the group width, unless
// WB_SHARES=static is set on some rank or the node's window cannot be made
// (make_node_window); otherwise every rank searches its own rows. Made
// before the set, while memory is plentiful. Collective.
node_search prepare_node_search(int runs);

// Sets s.rows from the set's cost_before (refl_bit_parallel_row_costs): the
// node's rows when shared, else this rank's own (rank_rows of its place).
void rows_of_node_search(node_search& s, const std::vector<std::uint64_t>& cost_before, int ranks);

// The chunks of run run (1 ... runs) for refl_bit_parallel_rows: shared
// ones, or none (this rank's own rows).
std::optional<shared_chunks> chunks_of_run(const node_search& s, int run);

// Frees the window and the node's communicator. Collective.
void close_node_search(node_search& s);

}  // namespace distributed
