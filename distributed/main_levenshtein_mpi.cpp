// levenshtein_mpi [SEED] [SIZE]: the all-pairs edit distance search of
// levenshtein, the pair triangle split over the ranks by rows of equal pair
// counts, each rank's share searched by its own OpenMP team. Prints
// levenshtein's lines, rank 0 alone.
#include <mpi.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "distributed/levenshtein_shares.h"
#include "distributed/mpi_support.h"
#include "levenshtein/levenshtein_bit_parallel.h"
#include "levenshtein/strings.h"

namespace {

constexpr std::uint32_t default_size = 200;
// Pair indices are 64-bit here; 10^7 strings (5 * 10^13 pairs, 500 MB of
// strings on every rank) is as far as the set is meant to grow.
constexpr std::uint32_t max_size = 10'000'000;
constexpr int runs = 5;

// A search's findings as three int64 (total, max_distance, max_index), one
// MPI element, so that one reduction combines all three by merged().
void combine(void* in, void* inout, int* count, MPI_Datatype*) {
  const auto* a = static_cast<const std::int64_t*>(in);
  auto* b = static_cast<std::int64_t*>(inout);
  for (int k = 0; k < *count; ++k, a += 3, b += 3) {
    const row_search_result r = distributed::merged(
        {a[0], static_cast<std::uint32_t>(a[1]), static_cast<std::uint64_t>(a[2])},
        {b[0], static_cast<std::uint32_t>(b[1]), static_cast<std::uint64_t>(b[2])});
    b[0] = r.total;
    b[1] = r.max_distance;
    b[2] = static_cast<std::int64_t>(r.max_index);
  }
}

// Every rank's findings combined, on rank 0.
row_search_result reduce_to_root(const row_search_result& mine, distributed::traffic& sent) {
  MPI_Datatype findings = MPI_DATATYPE_NULL;
  MPI_Type_contiguous(3, MPI_INT64_T, &findings);
  MPI_Type_commit(&findings);
  MPI_Op op = MPI_OP_NULL;
  MPI_Op_create(combine, 1, &op);
  // max_index < 10^14 and max_distance < 2^32: both exact as int64.
  const std::int64_t in[3] = {mine.total, std::int64_t{mine.max_distance},
                              static_cast<std::int64_t>(mine.max_index)};
  std::int64_t out[3] = {in[0], in[1], in[2]};
  MPI_Reduce(in, out, 1, findings, op, 0, MPI_COMM_WORLD);
  distributed::count_message(sent, sizeof in);
  MPI_Op_free(&op);
  MPI_Type_free(&findings);
  return {out[0], static_cast<std::uint32_t>(out[1]), static_cast<std::uint64_t>(out[2])};
}

}  // namespace

int main(int argc, char** argv) {
  // Only this thread calls MPI, between the searches' parallel regions.
  const auto opened = distributed::init_world(argc, argv, "levenshtein_mpi", MPI_THREAD_FUNNELED);
  if (!opened) {
    MPI_Finalize();
    return EXIT_FAILURE;
  }
  const distributed::world world = *opened;
  const auto checked =
      distributed::read_checked_arguments(world, "levenshtein_mpi", argc, argv, default_size, max_size);
  if (!checked) {
    MPI_Finalize();
    return EXIT_FAILURE;
  }
  const bool root = world.rank == 0;

  std::srand(checked->args.seed);
  if (!checked->args.given && root) common::print_usage(common::levenshtein_usage);

  // Every rank builds the whole set: 50 bytes a string is cheap to repeat,
  // and a pair's strings are then always local.
  string_set set;
  generate_strings(set, checked->size);
  const distributed::row_range rows = distributed::rank_rows(checked->size, world.rank, world.ranks);

  distributed::traffic sent;
  for (int run = 1; run <= runs; ++run) {
    const auto t0 = distributed::start_run();
    const row_search_result all = reduce_to_root(refl_bit_parallel_rows(set, rows.begin, rows.end), sent);
    const double ms = distributed::job_elapsed_ms(world, t0);
    ++sent.steps;
    if (root) {
      std::cout << "Solution of " << run << ". instance generated in " << ms << "ms" << std::endl
                << "   Distance:     " << all.total << std::endl
                << "   Max distance idx:     " << all.max_index << std::endl;
    }
  }
  distributed::report_traffic(world, sent, "runs");
  MPI_Finalize();
  return 0;
}
