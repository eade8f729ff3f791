// filter_mpi [SEED] [SIZE]: filter's ten batches of ten passes over one
// random square table, the table cut into segments of rows dealt round robin
// to the ranks (distributed/filter_bands.h), each rank's swept by the tiled
// kernel with its own OpenMP team while the rows between segments go across
// (a shared window between ranks of one node, messages between nodes:
// distributed/filter_halo.h). No rank holds more than its segments and the
// rows around them.
// Prints filter's lines, rank 0 alone.
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string_view>
#include <vector>

#include "common/rand_jump.h"
#include "distributed/filter_bands.h"
#include "distributed/filter_halo.h"
#include "distributed/mpi_support.h"
#include "common/random.h"
#include "filter/data_table.h"
#include "filter/filter_tiled_band.h"

namespace {

constexpr std::uint32_t default_size = 3000;
// Cell indices are 64-bit here; 2^20 (a 4 TB table) is as far as the table
// is meant to grow. The checksum's index still wraps modulo 2^32.
constexpr std::uint32_t max_size = 1u << 20;
constexpr int batches = 10;
constexpr std::uint32_t passes_per_batch = 10;
// The rank's segments as the kernel sweeps them, and where their cells lie:
// back to back in one vector, in row order.
struct owned_rows {
  std::vector<std::uint32_t> cells;
  std::vector<strip_run> runs;
  std::vector<std::uint64_t> segment;     // global index of each
  std::vector<std::uint64_t> first_cell;  // of the table, of each
  std::vector<std::uint64_t> offset;      // in cells, of each
  std::vector<std::uint64_t> count;       // cells of each
};

owned_rows own_rows(const distributed::deal& d, int rank, std::int64_t strip_rows) {
  owned_rows o;
  const std::uint64_t mine = distributed::segments_of(d, rank);
  std::uint64_t total = 0;
  for (std::uint64_t k = 0; k < mine; ++k) {
    const std::uint64_t s = distributed::segment_at(d, rank, k);
    o.segment.push_back(s);
    o.first_cell.push_back(distributed::first_row_of(d, s) * d.n);
    o.offset.push_back(total);
    o.count.push_back(distributed::rows_of(d, s) * d.n);
    total += o.count.back();
  }
  o.cells.assign(total, 0);
  for (std::uint64_t k = 0; k < mine; ++k)
    o.runs.push_back({o.cells.data() + o.offset[k], static_cast<std::int32_t>(o.count[k] / d.n),
                      static_cast<std::int64_t>(distributed::first_row_of(d, o.segment[k]) / strip_rows)});
  return o;
}

// Each segment's own cells of the C library's sequence: jumped to when this
// library's rand() is the additive generator, else reached by calling it,
// in one walk over the sequence for all of them.
void generate_rows(owned_rows& o, std::uint32_t seed, bool jump) {
  if (jump) {
    for (std::size_t k = 0; k < o.segment.size(); ++k)
      generate_cells(o.cells.data() + o.offset[k], seed, o.first_cell[k], o.count[k], true);
    return;
  }
  std::srand(seed);
  std::uint64_t at = 0;
  for (std::size_t k = 0; k < o.segment.size(); ++k) {
    for (; at < o.first_cell[k]; ++at) std::rand();
    std::uint32_t* out = o.cells.data() + o.offset[k];
    for (std::uint64_t i = 0; i < o.count[k]; ++i) out[i] = static_cast<std::uint32_t>(common::random(100));
    at += o.count[k];
  }
}

// The checksum's running sum, exactly as one process adds it, made in
// pieces at once: every rank's threads make pieces of its segments without
// the running sum (checksum_piece), each in the binade that the exact
// totals before it give; then the running sum goes from piece to piece and
// segment to segment in row order, rank to rank, each piece adding its part
// in a few operations unless the sum left the binade there, where that
// piece adds its terms one by one. The sum ends on rank 0.
double checksum_sum(const distributed::world& w, const distributed::deal& d, const owned_rows& o,
                    distributed::traffic& sent) {
  using wide = unsigned __int128;
  const std::size_t mine = o.segment.size();
  // Enough pieces for every thread, at least one per segment.
  const std::size_t threads = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
  const std::size_t split = mine == 0 ? 1 : (threads + mine - 1) / mine;
  struct span {
    std::size_t segment;  // of this rank's
    std::uint64_t offset, first_cell, count;
  };
  std::vector<span> spans;
  for (std::size_t k = 0; k < mine; ++k)
    for (std::size_t j = 0; j < split; ++j) {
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
    const wide t = ((static_cast<wide>(halves[2 * spans[i].segment + 1]) << 64) | halves[2 * spans[i].segment]) +
                   piece[i].total;
    halves[2 * spans[i].segment] = static_cast<std::uint64_t>(t);
    halves[2 * spans[i].segment + 1] = static_cast<std::uint64_t>(t >> 64);
  }
  std::vector<int> counts(static_cast<std::size_t>(w.ranks)), displacements(static_cast<std::size_t>(w.ranks));
  for (int q = 0, at = 0; q < w.ranks; ++q) {
    counts[q] = static_cast<int>(2 * distributed::segments_of(d, q));
    displacements[q] = at;
    at += counts[q];
  }
  std::vector<std::uint64_t> all(2 * d.segments);
  MPI_Allgatherv(halves.data(), static_cast<int>(halves.size()), MPI_UINT64_T, all.data(), counts.data(),
                 displacements.data(), MPI_UINT64_T, MPI_COMM_WORLD);
  distributed::count_message(sent, halves.size() * sizeof(std::uint64_t));
  // Segment s is rank s mod P's (s / P)-th.
  const auto total_of = [&](std::uint64_t s) {
    const std::size_t at = static_cast<std::size_t>(displacements[distributed::owner_of(d, s)]) +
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
    if (binade[u] != 0)
      piece[u] = checksum_piece_of(o.cells.data() + spans[u].offset, spans[u].first_cell, spans[u].count, binade[u]);
  }

  double acc = 0.0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::uint64_t s = o.segment[spans[i].segment];
    const bool first_of_segment = i == 0 || spans[i - 1].segment != spans[i].segment;
    if (first_of_segment && s > 0)
      MPI_Recv(&acc, 1, MPI_DOUBLE, distributed::owner_of(d, s - 1), 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    acc = chain_checksum_piece(acc, piece[i], o.cells.data() + spans[i].offset, spans[i].first_cell, spans[i].count);
    const bool last_of_segment = i + 1 == spans.size() || spans[i + 1].segment != spans[i].segment;
    // On to the next segment's rank, or from the last one to rank 0.
    const int next = s + 1 < d.segments ? distributed::owner_of(d, s + 1) : 0;
    if (last_of_segment && next != w.rank) {
      MPI_Send(&acc, 1, MPI_DOUBLE, next, 0, MPI_COMM_WORLD);
      distributed::count_message(sent, sizeof acc);
    }
  }
  if (w.rank == 0 && d.segments > 0 && distributed::owner_of(d, d.segments - 1) != 0)
    MPI_Recv(&acc, 1, MPI_DOUBLE, distributed::owner_of(d, d.segments - 1), 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  return acc;
}

}  // namespace

int main(int argc, char** argv) {
  // The sweep's threads call MPI: at once where the MPI allows it, else one
  // at a time (distributed/filter_halo.h).
  const auto opened = distributed::init_world(argc, argv, "filter_mpi", MPI_THREAD_SERIALIZED, MPI_THREAD_MULTIPLE);
  if (!opened) {
    MPI_Finalize();
    return EXIT_FAILURE;
  }
  const distributed::world world = *opened;
  const auto checked = distributed::read_checked_arguments(world, "filter_mpi", argc, argv, default_size, max_size);
  if (!checked) {
    MPI_Finalize();
    return EXIT_FAILURE;
  }
  const bool root = world.rank == 0;
  if (!checked->args.given && root) common::print_usage(common::filter_usage);

  // WB_HALO=messages on any rank: messages between ranks of one node too.
  std::int32_t only_messages = 0;
  if (const char* halo_form = std::getenv("WB_HALO"); halo_form && std::string_view(halo_form) == "messages")
    only_messages = 1;
  MPI_Allreduce(MPI_IN_PLACE, &only_messages, 1, MPI_INT32_T, MPI_MAX, MPI_COMM_WORLD);
  const bool shared_rows = only_messages == 0 && distributed::on_one_node(MPI_COMM_WORLD);
  // The largest team decides how many strips each thread has.
  std::int32_t team = omp_get_max_threads();
  MPI_Allreduce(MPI_IN_PLACE, &team, 1, MPI_INT32_T, MPI_MAX, MPI_COMM_WORLD);

  // The decomposition: segments of whole kernel strips, dealt round robin;
  // every rank's kernel must cut the same strips, for every rank to take
  // its items in the same global order.
  const std::uint32_t n = checked->size;
  const std::int32_t strip_rows = reff_advanced_strip_rows();
  std::int32_t heights[2] = {strip_rows, -strip_rows};
  MPI_Allreduce(MPI_IN_PLACE, heights, 2, MPI_INT32_T, MPI_MAX, MPI_COMM_WORLD);
  if (heights[0] != -heights[1]) {
    if (root)
      std::cerr << "filter_mpi: the ranks' vector units cut strips of " << -heights[1] << " to " << heights[0]
                << " rows; run every rank on one kind of CPU" << std::endl;
    MPI_Finalize();
    return EXIT_FAILURE;
  }
  const auto height = static_cast<std::uint64_t>(strip_rows);
  const std::uint64_t strips = (std::uint64_t{n} + height - 1) / height;
  std::uint64_t segment_strips = distributed::strips_per_segment(strips, world.ranks, team, true);
  if (!shared_rows) {
    // Messages: the dealt segments or one band per rank, whichever the
    // model of the links puts faster, from the links' measured trip.
    distributed::link_model links;
    links.n = n;
    links.strip_rows = height;
    links.chunk_columns = static_cast<std::uint64_t>(distributed::chunk_columns_of(n));
    links.passes = passes_per_batch;
    links.hop_seconds = distributed::hop_seconds(MPI_COMM_WORLD, distributed::chunk_columns_of(n));
    segment_strips = distributed::strips_per_message_segment(links, strips, world.ranks, team);
  }
  // Every team takes its items in one order; bands of more strips than
  // threads in waves of strips / threads (linked_band_order).
  const band_order item_order = linked_band_order(static_cast<std::int32_t>(segment_strips), team);
  const distributed::deal deal =
      distributed::deal_rows(n, height * segment_strips, world.ranks);
  {
    void* value = nullptr;
    int found = 0;
    MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_TAG_UB, &value, &found);
    if (found && distributed::largest_tag(deal, static_cast<std::int32_t>(n)) > *static_cast<int*>(value)) {
      if (root)
        std::cerr << "filter_mpi: a table of dimension " << n << " on " << world.ranks
                  << " ranks needs more message tags than this MPI has" << std::endl;
      MPI_Finalize();
      return EXIT_FAILURE;
    }
  }

  owned_rows rows;
  distributed::halo_exchange halo;
  halo.concurrent = world.thread_level >= MPI_THREAD_MULTIPLE;
  MPI_Comm_dup(MPI_COMM_WORLD, &halo.comm);
  std::int32_t failed = 0;
  try {
    rows = own_rows(deal, world.rank, strip_rows);
  } catch (const std::bad_alloc&) {
    failed = 1;
  }
  try {
    // Collective, and every rank's failure is every rank's.
    prepare_exchange(halo, deal, world.rank, passes_per_batch, only_messages != 0);
  } catch (const std::bad_alloc&) {
    failed = 1;
  }
  MPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT32_T, MPI_MAX, MPI_COMM_WORLD);
  if (failed) {
    if (root)
      std::cerr << "filter_mpi: cannot allocate the rows of a table of dimension " << n << " on " << world.ranks
                << " ranks" << std::endl;
    close_exchange(halo);
    MPI_Comm_free(&halo.comm);
    MPI_Finalize();
    return EXIT_FAILURE;
  }
  generate_rows(rows, checked->args.seed, common::rand_is_additive(checked->args.seed));

  for (int batch = 0; batch < batches; ++batch) {
    const auto start = distributed::start_run();
    sweep_segments_exchanging(halo, rows.runs, passes_per_batch, item_order);
    const double ms = distributed::job_elapsed_ms(world, start);
    const double sum = checksum_sum(world, deal, rows, halo.sent);
    if (root)
      std::cout << "Checksum " << checksum_from_sum(sum) << " computed in " << ms << "ms" << std::endl;
  }
  halo.sent.steps = static_cast<std::uint64_t>(batches) * passes_per_batch;
  distributed::report_traffic(world, halo.sent, "passes");
  close_exchange(halo);
  MPI_Comm_free(&halo.comm);
  MPI_Finalize();
  return 0;
}
