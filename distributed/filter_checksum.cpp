/*
 * Adds up a table spread over MPI ranks in row order, with most of the work done in parallel. Each
 * rank's threads first make pieces of its segments without knowing the sum before them, and the
 * segments' exact integer totals are gathered on every rank. From those each rank works out the
 * binade in which each piece starts and remakes the pieces whose binade is not 0. A serial chain
 * then carries the floating-point sum through the pieces, passing from rank to rank between
 * segments and ending on rank 0.
 */
#include "distributed/filter_checksum.h"

#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter/data_table.h"

namespace distributed {

namespace {

// The running sum from rank `from`, watched.
void receive_sum(double& acc, int from, watchdog* dog) {
  // Nonblocking, so that the wait goes through wait_request and its watchdog; acc is the receive
  // buffer until then.
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Irecv(&acc, 1, MPI_DOUBLE, from, 0, MPI_COMM_WORLD, &request);
  wait_request(dog, request, "the checksum's running sum", from);
}

}  // namespace

double checksum_sum(const world& w, const deal& d, const owned_rows& o, traffic& sent, watchdog* dog) {
  using wide = unsigned __int128;
  const std::size_t mine = o.segment.size();
  // Enough pieces for every thread, at least one per segment.
  const std::size_t threads = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
  // Rounded up: 8 threads and 3 segments give 3 pieces each, 9 in all. A rank without segments
  // makes no spans but still joins the gather below.
  const std::size_t split = mine == 0 ? 1 : (threads + mine - 1) / mine;
  struct span {
    std::size_t segment;  // of this rank's
    std::uint64_t offset, first_cell, count;
  };
  std::vector<span> spans;
  for (std::size_t k = 0; k < mine; ++k)
    for (std::size_t j = 0; j < split; ++j) {
      // Neighbouring pieces share their bound, so no cell is lost or taken twice: 10 cells in 3
      // pieces split at 0, 3, 6 and 10.
      const std::uint64_t begin = o.count[k] * j / split;
      const std::uint64_t end = o.count[k] * (j + 1) / split;
      spans.push_back({k, o.offset[k] + begin, o.first_cell[k] + begin, end - begin});
    }
  const auto pieces = static_cast<std::int64_t>(spans.size());
  std::vector<checksum_piece> piece(spans.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (std::int64_t i = 0; i < pieces; ++i) {
    const span& x = spans[static_cast<std::size_t>(i)];
    piece[static_cast<std::size_t>(i)] = checksum_piece_of(o.cells.data() + x.offset, x.first_cell, x.count, 0);
  }
  // Every segment's exact total (below 2^73: two 64-bit halves), on every rank.
  std::vector<std::uint64_t> halves(2 * mine, 0);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const wide t =
        ((static_cast<wide>(halves[2 * spans[i].segment + 1]) << 64) | halves[2 * spans[i].segment]) + piece[i].total;
    halves[2 * spans[i].segment] = static_cast<std::uint64_t>(t);
    halves[2 * spans[i].segment + 1] = static_cast<std::uint64_t>(t >> 64);
  }
  std::vector<int> counts(static_cast<std::size_t>(w.ranks)), displacements(static_cast<std::size_t>(w.ranks));
  // Every rank derives the same layout from the deal, so no counts need exchanging.
  for (int q = 0, at = 0; q < w.ranks; ++q) {
    counts[q] = static_cast<int>(2 * segments_of(d, q));
    displacements[q] = at;
    at += counts[q];
  }
  std::vector<std::uint64_t> all(2 * d.segments);
  MPI_Request gathered = MPI_REQUEST_NULL;
  MPI_Iallgatherv(halves.data(), static_cast<int>(halves.size()), MPI_UINT64_T, all.data(), counts.data(),
                  displacements.data(), MPI_UINT64_T, MPI_COMM_WORLD, &gathered);
  wait_request(dog, gathered, "the checksum's segment totals", MPI_ANY_SOURCE);
  count_message(sent, halves.size() * sizeof(std::uint64_t));
  // Segment s is rank s mod P's (s / P)-th.
  const auto total_of = [&](std::uint64_t s) {
    // With 3 ranks, segment 7 is rank 1's third (7 / 3 = 2), 4 values past that rank's
    // displacement.
    const std::size_t at = static_cast<std::size_t>(displacements[owner_of(d, s)]) +
                           2 * static_cast<std::size_t>(s / static_cast<std::uint64_t>(d.ranks));
    return (static_cast<wide>(all[at + 1]) << 64) | all[at];
  };
  std::vector<std::int32_t> binade(spans.size());
  {
    wide before = 0;  // every cell before segment `next`
    std::uint64_t next = 0;
    wide running = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (i == 0 || spans[i - 1].segment != spans[i].segment) {
        // A rank's segments ascend, so next only moves forward and each total is added once, this
        // rank's earlier segments included.
        for (; next < o.segment[spans[i].segment]; ++next) before += total_of(next);
        running = before;
      }
      binade[i] = checksum_binade(static_cast<double>(running));
      running += piece[i].total;
    }
  }
#pragma omp parallel for schedule(dynamic, 1)
  for (std::int64_t i = 0; i < pieces; ++i) {
    const auto u = static_cast<std::size_t>(i);
    // Pieces of binade 0 stand as the first loop made them.
    if (binade[u] != 0)
      piece[u] = checksum_piece_of(o.cells.data() + spans[u].offset, spans[u].first_cell, spans[u].count, binade[u]);
  }

  double acc = 0.0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::uint64_t s = o.segment[spans[i].segment];
    const bool first_of_segment = i == 0 || spans[i - 1].segment != spans[i].segment;
    if (first_of_segment && s > 0) receive_sum(acc, owner_of(d, s - 1), dog);
    acc = chain_checksum_piece(acc, piece[i], o.cells.data() + spans[i].offset, spans[i].first_cell, spans[i].count);
    const bool last_of_segment = i + 1 == spans.size() || spans[i + 1].segment != spans[i].segment;
    // On to the next segment's rank, or from the last one to rank 0.
    const int next = s + 1 < d.segments ? owner_of(d, s + 1) : 0;
    if (last_of_segment && next != w.rank) {
      MPI_Request request = MPI_REQUEST_NULL;
      MPI_Isend(&acc, 1, MPI_DOUBLE, next, 0, MPI_COMM_WORLD, &request);
      // Must finish before the loop goes on: acc is the send buffer, and the next segment's
      // receive overwrites it.
      wait_request(dog, request, "the checksum's running sum to be taken", next);
      count_message(sent, sizeof acc);
    }
  }
  // Takes the last segment's send to rank 0. An empty table has no last segment, and its sum stays
  // 0.
  if (w.rank == 0 && d.segments > 0 && owner_of(d, d.segments - 1) != 0)
    receive_sum(acc, owner_of(d, d.segments - 1), dog);
  return acc;
}

}  // namespace distributed
