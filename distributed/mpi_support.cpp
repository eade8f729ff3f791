#include "distributed/mpi_support.h"

#include "common/simd_dispatch.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace distributed {

namespace {

const char* thread_level_name(int level) {
  if (level == MPI_THREAD_SINGLE) return "MPI_THREAD_SINGLE";
  if (level == MPI_THREAD_FUNNELED) return "MPI_THREAD_FUNNELED";
  if (level == MPI_THREAD_SERIALIZED) return "MPI_THREAD_SERIALIZED";
  if (level == MPI_THREAD_MULTIPLE) return "MPI_THREAD_MULTIPLE";
  return "an unknown thread level";
}

}  // namespace

std::optional<std::string> thread_level_refusal(const char* program, int required, int provided) {
  // The standard orders the levels: SINGLE < FUNNELED < SERIALIZED < MULTIPLE.
  if (provided >= required) return std::nullopt;
  return std::string(program) + ": this MPI grants " + thread_level_name(provided) + ", " + program + " needs " +
         thread_level_name(required);
}

std::optional<world> init_world(int& argc, char**& argv, const char* program, int required, int wanted) {
  int provided = MPI_THREAD_SINGLE;
  MPI_Init_thread(&argc, &argv, std::max(required, wanted), &provided);
  world w{0, 1};
  MPI_Comm_rank(MPI_COMM_WORLD, &w.rank);
  MPI_Comm_size(MPI_COMM_WORLD, &w.ranks);
  // Every rank's grant, so that all leave together even if they differ.
  int least = provided;
  MPI_Allreduce(&provided, &least, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  w.thread_level = least;
  const std::optional<std::string> refusal = thread_level_refusal(program, required, least);
  if (!refusal) return w;
  if (w.rank == 0) {
    std::fputs((*refusal + "\n").c_str(), stderr);
    std::fflush(stderr);
  }
  return std::nullopt;
}

std::optional<checked_arguments> read_checked_arguments(const world& w, const char* program, int argc,
                                                        const char* const* argv, std::uint32_t default_size,
                                                        std::uint32_t max_size) {
  // Rank 0 reads and checks; the others take its verdict, so that exactly one
  // line is printed and every rank leaves together.
  // Fields: checked (0 or 1), given (0 or 1), seed, size.
  std::int64_t fields[4] = {0, 0, 0, 0};
  if (w.rank == 0) {
    const common::arguments args = common::read_arguments(argc, argv, default_size);
    const std::optional<std::uint32_t> size = common::checked_size(program, args, max_size);
    common::warn_about_simd_target(program);
    fields[0] = size.has_value();
    fields[1] = args.given;
    fields[2] = args.seed;
    fields[3] = size.value_or(0);
  }
  MPI_Bcast(fields, 4, MPI_INT64_T, 0, MPI_COMM_WORLD);
  if (fields[0] == 0) return std::nullopt;
  const auto seed = static_cast<std::uint32_t>(fields[2]);
  const auto size = static_cast<std::uint32_t>(fields[3]);
  return checked_arguments{{fields[1] != 0, seed, fields[3]}, size};
}

common::clock::time_point start_run() {
  MPI_Barrier(MPI_COMM_WORLD);
  return common::clock::now();
}

double job_elapsed_ms(const world& w, common::clock::time_point start) {
  const double mine = common::elapsed_ms(start, common::clock::now());
  double longest = mine;
  MPI_Reduce(&mine, &longest, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
  return w.rank == 0 ? longest : mine;
}

void count_message(traffic& t, std::uint64_t bytes) {
  t.bytes += bytes;
  ++t.messages;
}

bool stats_requested() {
  const char* value = std::getenv("WB_MPI_STATS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void report_traffic(const world& w, const traffic& t, const char* steps_name) {
  if (!stats_requested()) return;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // One write per line, so that lines of different ranks do not interleave.
  const std::string line = "rank " + std::to_string(w.rank) + " of " + std::to_string(w.ranks) + ": sent " +
                           std::to_string(t.bytes) + " bytes in " + std::to_string(t.messages) +
                           " messages over " + std::to_string(t.steps) + " " + steps_name +
                           ", peak memory " + std::to_string(usage.ru_maxrss) + " kB\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace distributed
