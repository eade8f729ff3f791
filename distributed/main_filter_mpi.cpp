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
#include "common/random.h"
#include "distributed/filter_bands.h"
#include "distributed/filter_checksum.h"
#include "distributed/filter_halo.h"
#include "distributed/mpi_support.h"
#include "filter/data_table.h"
#include "filter/filter_tiled_band.h"

namespace {

constexpr std::uint32_t default_size = 3000;
// Cell indices are 64-bit here; 2^20 (a 4 TB table) is as far as the table
// is meant to grow. The checksum's index still wraps modulo 2^32.
constexpr std::uint32_t max_size = 1u << 20;
constexpr int batches = 10;
constexpr std::uint32_t passes_per_batch = 10;

// Each segment's own cells of the C library's sequence: jumped to when this
// library's rand() is the additive generator, else reached by calling it,
// in one walk over the sequence for all of them.
void generate_rows(distributed::owned_rows& o, std::uint32_t seed, bool jump) {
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
  distributed::watchdog dog;
  if (!distributed::start_watchdog(dog, world, "filter_mpi", omp_get_max_threads())) {
    MPI_Finalize();
    return EXIT_FAILURE;
  }

  // WB_HALO=messages on any rank: messages between ranks of one node too.
  const char* halo_form = std::getenv("WB_HALO");
  const bool only_messages = distributed::any_rank(halo_form && std::string_view(halo_form) == "messages");
  const bool shared_rows = !only_messages && distributed::on_one_node(MPI_COMM_WORLD);
  // The largest team decides how many strips each thread has.
  std::int32_t team = omp_get_max_threads();
  MPI_Allreduce(MPI_IN_PLACE, &team, 1, MPI_INT32_T, MPI_MAX, MPI_COMM_WORLD);

  // Every rank's kernel must cut the same strips, for every rank to take its
  // items in the same global order.
  const std::uint32_t n = checked->size;
  const std::int32_t strip_rows = reff_advanced_strip_rows();
  std::int32_t heights[2] = {strip_rows, -strip_rows};
  MPI_Allreduce(MPI_IN_PLACE, heights, 2, MPI_INT32_T, MPI_MAX, MPI_COMM_WORLD);
  if (heights[0] != -heights[1]) {
    if (root)
      std::cerr << "filter_mpi: the ranks' vector units cut strips of " << -heights[1] << " to " << heights[0]
                << " rows; run every rank on one kind of CPU" << std::endl;
    distributed::stop_watchdog(dog);
    MPI_Finalize();
    return EXIT_FAILURE;
  }
  // The decomposition (distributed/filter_bands.h); with messages from the
  // links' measured trip.
  const std::int32_t chunk_columns = distributed::chunk_columns_of(n);
  const double hop = shared_rows ? 0.0 : distributed::hop_seconds(MPI_COMM_WORLD, chunk_columns);
  const distributed::filter_plan plan =
      distributed::plan_filter(n, static_cast<std::uint64_t>(strip_rows), world.ranks, team, passes_per_batch,
                               shared_rows, hop, static_cast<std::uint64_t>(chunk_columns));
  {
    void* value = nullptr;
    int found = 0;
    MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_TAG_UB, &value, &found);
    if (found && distributed::largest_tag(plan.rows, static_cast<std::int32_t>(n)) > *static_cast<int*>(value)) {
      if (root)
        std::cerr << "filter_mpi: a table of dimension " << n << " on " << world.ranks
                  << " ranks needs more message tags than this MPI has" << std::endl;
      distributed::stop_watchdog(dog);
      MPI_Finalize();
      return EXIT_FAILURE;
    }
  }

  distributed::owned_rows rows;
  distributed::halo_exchange halo;
  halo.concurrent = world.thread_level >= MPI_THREAD_MULTIPLE;
  halo.dog = &dog;
  MPI_Comm_dup(MPI_COMM_WORLD, &halo.comm);
  bool allocated = true;
  try {
    rows = distributed::own_rows(plan.rows, world.rank, static_cast<std::uint64_t>(strip_rows));
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  try {
    // Collective, and every rank's failure is every rank's; a node whose
    // shared window does not fit falls back to messages.
    prepare_exchange(halo, plan.rows, world.rank, passes_per_batch, only_messages, allocated);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) {
    if (root)
      std::cerr << "filter_mpi: cannot allocate the rows of a table of dimension " << n << " on " << world.ranks
                << " ranks" << std::endl;
    close_exchange(halo);
    MPI_Comm_free(&halo.comm);
    distributed::stop_watchdog(dog);
    MPI_Finalize();
    return EXIT_FAILURE;
  }
  generate_rows(rows, checked->args.seed, common::rand_is_additive(checked->args.seed));

  for (int batch = 0; batch < batches; ++batch) {
    // A step from the start's barrier on: the first barrier's wait is then
    // measured against the time the table's setup took.
    const auto start = distributed::start_run(&dog);
    distributed::begin_step(&dog);
    sweep_segments_exchanging(halo, rows.runs, passes_per_batch, plan.order);
    const double ms = distributed::job_elapsed_ms(world, start, &dog);
    const double sum = distributed::checksum_sum(world, plan.rows, rows, halo.sent, &dog);
    distributed::end_step(&dog);
    if (root)
      std::cout << "Checksum " << checksum_from_sum(sum) << " computed in " << ms << "ms" << std::endl;
  }
  halo.sent.steps = static_cast<std::uint64_t>(batches) * passes_per_batch;
  distributed::report_traffic(world, halo.sent, "passes");
  close_exchange(halo);
  MPI_Comm_free(&halo.comm);
  distributed::stop_watchdog(dog);
  MPI_Finalize();
  return 0;
}
