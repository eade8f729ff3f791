// levenshtein_mpi [SEED] [SIZE]: the all-pairs edit distance search of
// levenshtein, the pair triangle split over the nodes by rows of equal cost
// in the kernel's own model, each node's share searched by its ranks' OpenMP
// teams together (or, with WB_SHARES=static, each rank's share by its own).
// Prints levenshtein's lines, rank 0 alone; memory that some rank cannot
// allocate ends the job with one line on standard error, status 1.
#include <mpi.h>
#include <omp.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>

#include "common/arguments.h"
#include "distributed/levenshtein_node.h"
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
// MPI element, so that one reduction combines all three by the search's own
// merge rule. A total of -1 (real totals are never negative) stands for a
// rank that could not allocate its search, and wins every combination.
constexpr std::int64_t failed_total = -1;

void combine(void* in, void* inout, int* count, MPI_Datatype*) {
  const auto* a = static_cast<const std::int64_t*>(in);
  auto* b = static_cast<std::int64_t*>(inout);
  for (int k = 0; k < *count; ++k, a += 3, b += 3) {
    if (a[0] == failed_total || b[0] == failed_total) {
      b[0] = failed_total;
      continue;
    }
    const row_search_result r = refl_bit_parallel_merged(
        {a[0], static_cast<std::uint32_t>(a[1]), static_cast<std::uint64_t>(a[2])},
        {b[0], static_cast<std::uint32_t>(b[1]), static_cast<std::uint64_t>(b[2])});
    b[0] = r.total;
    b[1] = r.max_distance;
    b[2] = static_cast<std::int64_t>(r.max_index);
  }
}

// Every rank's findings combined, on every rank; nothing when some rank's
// search could not allocate (mine is then nothing). Collective.
std::optional<row_search_result> combine_all(const std::optional<row_search_result>& mine, distributed::traffic& sent,
                                             distributed::watchdog* dog) {
  MPI_Datatype findings = MPI_DATATYPE_NULL;
  MPI_Type_contiguous(3, MPI_INT64_T, &findings);
  MPI_Type_commit(&findings);
  MPI_Op op = MPI_OP_NULL;
  MPI_Op_create(combine, 1, &op);
  // max_index < 10^14 and max_distance < 2^32: both exact as int64.
  const std::int64_t in[3] = {mine ? mine->total : failed_total, mine ? std::int64_t{mine->max_distance} : 0,
                              mine ? static_cast<std::int64_t>(mine->max_index) : 0};
  std::int64_t out[3] = {in[0], in[1], in[2]};
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Iallreduce(in, out, 1, findings, op, MPI_COMM_WORLD, &request);
  distributed::wait_request(dog, request, "the other ranks' findings", MPI_ANY_SOURCE);
  distributed::count_message(sent, sizeof in);
  MPI_Op_free(&op);
  MPI_Type_free(&findings);
  if (out[0] == failed_total) return std::nullopt;
  return row_search_result{out[0], static_cast<std::uint32_t>(out[1]), static_cast<std::uint64_t>(out[2])};
}

// The search's allocation_vote: every rank has its search's memory, or
// every rank gives up before searching (a rank alone without memory would
// otherwise learn of it only after the others searched their shares).
bool every_rank_allocated(void* context, bool allocated) {
  return !distributed::any_rank(!allocated, MPI_COMM_WORLD, static_cast<distributed::watchdog*>(context),
                                "the other ranks' search memory");
}

// The one report of memory that some rank could not allocate, from rank 0.
int out_of_memory(const distributed::world& w, std::uint32_t size) {
  if (w.rank == 0)
    std::cerr << "levenshtein_mpi: cannot allocate the search of " << size << " strings on " << w.ranks
              << " ranks" << std::endl;
  return EXIT_FAILURE;
}

// Searches the set runs times and prints the results; the exit status.
// Collective.
int run_searches(const distributed::world& world, string_set& set, const distributed::node_search& part,
                 std::uint32_t size, distributed::watchdog& dog) {
  const bool root = world.rank == 0;
  distributed::traffic sent;
  const allocation_vote vote{every_rank_allocated, &dog};
  for (int run = 1; run <= runs; ++run) {
    // A step from the start's barrier on: the first barrier's wait is then
    // measured against the time the set's generation took.
    const auto t0 = distributed::start_run(&dog);
    distributed::begin_step(&dog);
    std::optional<row_search_result> mine;
    try {
      const std::optional<shared_chunks> chunks = distributed::chunks_of_run(part, run);
      mine = refl_bit_parallel_rows(set, part.rows.begin, part.rows.end, chunks ? &*chunks : nullptr, &vote);
    } catch (const std::bad_alloc&) {
      string_set().swap(set);
    }
    const std::optional<row_search_result> all = combine_all(mine, sent, &dog);
    const double ms = distributed::job_elapsed_ms(world, t0, &dog);
    distributed::end_step(&dog);
    ++sent.steps;
    if (!all) return out_of_memory(world, size);
    if (root) {
      std::cout << "Solution of " << run << ". instance generated in " << ms << "ms" << std::endl
                << "   Distance:     " << all->total << std::endl
                << "   Max distance idx:     " << all->max_index << std::endl;
    }
  }
  distributed::report_traffic(world, sent, "runs");
  return 0;
}

// The set generated, searched and reported; the exit status. Collective.
int generate_and_search(const distributed::world& world, const distributed::checked_arguments& checked,
                        distributed::node_search& part, distributed::watchdog& dog) {
  // Every rank builds the whole set: 50 bytes a string is cheap to repeat,
  // and a pair's strings are then always local. The decomposition: rows of
  // equal cost in the search's own model, one share per node (or rank).
  string_set set;
  std::vector<std::uint64_t> cost_before;
  bool failed = false;
  try {
    generate_strings(set, checked.size);
    cost_before = refl_bit_parallel_row_costs(set);
  } catch (const std::bad_alloc&) {
    failed = true;
    // MPI needs memory of its own to agree on the failure.
    string_set().swap(set);
  }
  if (distributed::any_rank(failed)) return out_of_memory(world, checked.size);
  distributed::rows_of_node_search(part, cost_before, world.ranks);
  std::vector<std::uint64_t>().swap(cost_before);
  return run_searches(world, set, part, checked.size, dog);
}

// Generates the set, searches it and prints the results; the exit status.
// The set's memory is released on return, before MPI_Finalize, which itself
// needs memory that a nearly exhausted rank may no longer have.
int search_and_report(const distributed::world& world, const distributed::checked_arguments& checked) {
  const bool root = world.rank == 0;
  std::srand(checked.args.seed);
  if (!checked.args.given && root) common::print_usage(common::levenshtein_usage);

  distributed::watchdog dog;
  if (!distributed::start_watchdog(dog, world, "levenshtein_mpi", omp_get_max_threads())) return EXIT_FAILURE;
  distributed::node_search part = distributed::prepare_node_search(runs);
  const int status = generate_and_search(world, checked, part, dog);
  distributed::close_node_search(part);
  distributed::stop_watchdog(dog);
  return status;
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
  const int status = search_and_report(world, *checked);
  MPI_Finalize();
  return status;
}
