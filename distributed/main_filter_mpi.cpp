// filter_mpi [SEED] [SIZE]: filter's ten batches of ten passes over one
// random square table, the table cut into bands of rows, one per rank, each
// swept by the tiled kernel with its own OpenMP team while the rows between
// bands travel as messages. No rank holds more than its band and the rows
// around it. Prints filter's lines, rank 0 alone.
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <vector>

#include "common/rand_jump.h"
#include "distributed/filter_bands.h"
#include "distributed/filter_halo.h"
#include "distributed/mpi_support.h"
#include "filter/data_table.h"

namespace {

constexpr std::uint32_t default_size = 3000;
// Cell indices are 64-bit here; 2^20 (a 4 TB table) is as far as the table
// is meant to grow. The checksum's index still wraps modulo 2^32.
constexpr std::uint32_t max_size = 1u << 20;
constexpr int batches = 10;
constexpr std::uint32_t passes_per_batch = 10;

// The checksum's running sum, exactly as one process adds it, made in
// pieces at once: every rank's threads make pieces of its band without the
// running sum (checksum_piece), each in the binade that the exact totals
// before it give; then the running sum goes from piece to piece and band to
// band in row order, each piece adding its part in a few operations unless
// the sum left the binade there, where that piece adds its terms one by one.
// The last band's sum ends on rank 0.
double checksum_sum(const distributed::world& w, int active, const std::vector<std::uint32_t>& band,
                    std::uint64_t first_cell, distributed::traffic& sent) {
  using wide = unsigned __int128;
  const int pieces = std::max(1, omp_get_max_threads());
  const std::uint64_t cells = band.size();
  auto piece_first = [&](int k) { return cells * static_cast<std::uint64_t>(k) / static_cast<std::uint64_t>(pieces); };
  std::vector<checksum_piece> piece(static_cast<std::size_t>(pieces));
#pragma omp parallel for schedule(static, 1)
  for (int k = 0; k < pieces; ++k)
    piece[k] = checksum_piece_of(band.data() + piece_first(k), first_cell + piece_first(k),
                                 piece_first(k + 1) - piece_first(k), 0);
  // Every band's exact total (below 2^73: two 64-bit halves), on every rank.
  wide mine = 0;
  for (const checksum_piece& p : piece) mine += p.total;
  const std::uint64_t halves[2] = {static_cast<std::uint64_t>(mine), static_cast<std::uint64_t>(mine >> 64)};
  std::vector<std::uint64_t> all(2 * static_cast<std::size_t>(w.ranks));
  MPI_Allgather(halves, 2, MPI_UINT64_T, all.data(), 2, MPI_UINT64_T, MPI_COMM_WORLD);
  distributed::count_message(sent, sizeof halves);
  wide before = 0;
  for (int q = 0; q < w.rank; ++q) before += (static_cast<wide>(all[2 * q + 1]) << 64) | all[2 * q];
  std::vector<std::int32_t> binade(static_cast<std::size_t>(pieces));
  for (int k = 0; k < pieces; ++k) {
    binade[k] = checksum_binade(static_cast<double>(before));
    before += piece[k].total;
  }
#pragma omp parallel for schedule(static, 1)
  for (int k = 0; k < pieces; ++k)
    if (binade[k] != 0)
      piece[k] = checksum_piece_of(band.data() + piece_first(k), first_cell + piece_first(k),
                                   piece_first(k + 1) - piece_first(k), binade[k]);

  double acc = 0.0;
  if (w.rank < active) {
    if (w.rank > 0) MPI_Recv(&acc, 1, MPI_DOUBLE, w.rank - 1, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    for (int k = 0; k < pieces; ++k)
      acc = chain_checksum_piece(acc, piece[k], band.data() + piece_first(k), first_cell + piece_first(k),
                                 piece_first(k + 1) - piece_first(k));
    const int next = w.rank + 1 < active ? w.rank + 1 : 0;
    if (next != w.rank) {
      MPI_Send(&acc, 1, MPI_DOUBLE, next, 0, MPI_COMM_WORLD);
      distributed::count_message(sent, sizeof acc);
    }
  }
  if (w.rank == 0 && active > 1) MPI_Recv(&acc, 1, MPI_DOUBLE, active - 1, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  return acc;
}

}  // namespace

int main(int argc, char** argv) {
  // The sweep's threads call MPI, one at a time (distributed/filter_halo.h).
  const auto opened = distributed::init_world(argc, argv, "filter_mpi", MPI_THREAD_SERIALIZED);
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

  // The decomposition: rank q's band of rows, its neighbours, its cells.
  const std::uint32_t n = checked->size;
  const int active = distributed::active_ranks(world.ranks, n);
  const distributed::band mine = distributed::band_of(world.rank, world.ranks, n);
  const int up = world.rank > 0 && world.rank < active ? world.rank - 1 : MPI_PROC_NULL;
  const int down = world.rank + 1 < active ? world.rank + 1 : MPI_PROC_NULL;
  const std::uint64_t first_cell = mine.first * n;
  const std::uint64_t cells = mine.rows * n;

  std::vector<std::uint32_t> band;
  distributed::halo_exchange halo;
  std::int32_t failed = 0;
  try {
    band.assign(cells, 0);
    if (mine.rows > 0) prepare_exchange(halo, static_cast<std::int32_t>(n), up, down, passes_per_batch);
  } catch (const std::bad_alloc&) {
    failed = 1;
  }
  MPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT32_T, MPI_MAX, MPI_COMM_WORLD);
  if (failed) {
    if (root)
      std::cerr << "filter_mpi: cannot allocate the bands of a table of dimension " << n << " on " << world.ranks
                << " ranks" << std::endl;
    MPI_Finalize();
    return EXIT_FAILURE;
  }
  // Each band's own cells of the C library's sequence: jumped to when this
  // library's rand() is the additive generator, else reached by calling it.
  generate_cells(band.data(), checked->args.seed, first_cell, cells, common::rand_is_additive(checked->args.seed));

  for (int batch = 0; batch < batches; ++batch) {
    const auto start = distributed::start_run();
    sweep_band_exchanging(halo, band.data(), static_cast<std::int32_t>(mine.rows), passes_per_batch);
    const double ms = distributed::job_elapsed_ms(world, start);
    const double sum = checksum_sum(world, active, band, first_cell, halo.sent);
    if (root)
      std::cout << "Checksum " << checksum_from_sum(sum) << " computed in " << ms << "ms" << std::endl;
  }
  halo.sent.steps = static_cast<std::uint64_t>(batches) * passes_per_batch;
  distributed::report_traffic(world, halo.sent, "passes");
  MPI_Finalize();
  return 0;
}
