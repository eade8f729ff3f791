#include "distributed/levenshtein_node.h"

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace distributed {

namespace {

// True on every rank when WB_SHARES=static is set on some rank.
bool own_rows_asked() {
  const char* value = std::getenv("WB_SHARES");
  return any_rank(value != nullptr && std::strcmp(value, "static") == 0);
}

// The place of the node's first rank when the nodes, taken in the order of
// their lowest world ranks, number their ranks one after another. On every
// rank of the node. Collective.
int node_place(MPI_Comm node, int node_rank, int node_ranks) {
  MPI_Comm leaders = MPI_COMM_NULL;
  MPI_Comm_split(MPI_COMM_WORLD, node_rank == 0 ? 0 : MPI_UNDEFINED, 0, &leaders);
  int before = 0;
  if (leaders != MPI_COMM_NULL) {
    MPI_Exscan(&node_ranks, &before, 1, MPI_INT, MPI_SUM, leaders);
    int leader = 0;
    MPI_Comm_rank(leaders, &leader);
    // Exscan leaves the first one's result undefined.
    if (leader == 0) before = 0;
    MPI_Comm_free(&leaders);
  }
  MPI_Bcast(&before, 1, MPI_INT, 0, node);
  return before;
}

}  // namespace

node_search prepare_node_search(int runs) {
  node_search s;
  s.runs = runs;
  const bool own = own_rows_asked();
  s.node = node_comm(MPI_COMM_WORLD);
  MPI_Comm_rank(s.node, &s.node_rank);
  MPI_Comm_size(s.node, &s.node_ranks);
  const int node_rank = s.node_rank;
  const int node_ranks = s.node_ranks;
  s.place = node_place(s.node, node_rank, node_ranks);

  // The same plan on every rank of the node: lanes as the largest value and
  // its complement, so that one reduction finds both ends.
  const auto lanes = static_cast<std::uint64_t>(refl_bit_parallel_lanes());
  std::uint64_t ends[2] = {lanes, ~lanes};
  MPI_Allreduce(MPI_IN_PLACE, ends, 2, MPI_UINT64_T, MPI_MAX, s.node);
  const bool same_plan = ends[0] == ~ends[1];
  if (own || node_ranks == 1 || !same_plan) return s;

  auto threads = static_cast<std::uint32_t>(omp_get_max_threads());
  MPI_Allreduce(MPI_IN_PLACE, &threads, 1, MPI_UINT32_T, MPI_SUM, s.node);
  // The counters live with the node's first rank; a node that cannot make
  // its window keeps its ranks' own rows.
  const std::size_t bytes = node_rank == 0 ? sizeof(std::uint64_t) * static_cast<std::size_t>(runs) : 0;
  const node_window_result made = make_node_window(s.node, bytes);
  if (!made.window) return s;
  s.window = *made.window;
  MPI_Aint size = 0;
  int unit = 0;
  void* counters = nullptr;
  MPI_Win_shared_query(s.window.window, 0, &size, &unit, &counters);
  s.counters = static_cast<std::uint64_t*>(counters);
  if (node_rank == 0) std::fill(s.counters, s.counters + runs, 0);
  // Every counter is zero before any rank takes a chunk.
  MPI_Barrier(s.node);
  s.shared = true;
  s.team_threads = threads;
  return s;
}

void rows_of_node_search(node_search& s, const std::vector<std::uint64_t>& cost_before, int ranks) {
  // Ranks own consecutive places within their node, so that either way (a
  // node's rows or its ranks' own) every node's ranges tile its share.
  s.rows = s.shared ? node_rows(cost_before, s.place, s.node_ranks, ranks)
                    : rank_rows(cost_before, s.place + s.node_rank, ranks);
}

std::optional<shared_chunks> chunks_of_run(const node_search& s, int run) {
  if (!s.shared || run < 1 || run > s.runs) return std::nullopt;
  return shared_chunks{s.counters + (run - 1), s.team_threads};
}

void close_node_search(node_search& s) {
  free_node_window(s.window);
  if (s.node != MPI_COMM_NULL) MPI_Comm_free(&s.node);
  s.counters = nullptr;
  s.shared = false;
}

}  // namespace distributed
