#pragma once

// What the MPI programs share: the command line read once and checked on
// every rank, the job's wall time of one run, and the per-rank traffic
// statistics. Rank 0 alone prints the programs' lines.

#include <mpi.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/arguments.h"
#include "common/timing.h"

namespace distributed {

// This process's place in MPI_COMM_WORLD.
struct world {
  int rank;
  int ranks;
};

// MPI_Init_thread asking for the thread level the program needs
// (MPI_THREAD_FUNNELED: only the thread that opened MPI calls it, OpenMP teams
// compute in between; MPI_THREAD_SERIALIZED: any thread, one at a time), then
// the world's shape; or nothing on every rank when MPI grants less, after rank
// 0 alone has printed thread_level_refusal's line on standard error. MPI stays
// initialised either way: the caller finalizes. Collective.
std::optional<world> init_world(int& argc, char**& argv, const char* program, int required);

// "PROGRAM: this MPI grants MPI_THREAD_X, PROGRAM needs MPI_THREAD_Y", or
// nothing when provided covers required.
std::optional<std::string> thread_level_refusal(const char* program, int required, int provided);

// The program's [SEED] [SIZE] as rank 0 reads them (given, seed and size; its
// warnings and the size's text stay on rank 0, which prints them), on every
// rank alike; or nothing on every rank after rank 0 alone has printed
// checked_size's line on standard error for a SIZE outside 0 ... max_size.
// Collective.
struct checked_arguments {
  common::arguments args;
  std::uint32_t size;
};
std::optional<checked_arguments> read_checked_arguments(const world& w, const char* program, int argc,
                                                        const char* const* argv, std::uint32_t default_size,
                                                        std::uint32_t max_size);

// A run's start: every rank leaves the barrier, then reads the clock.
common::clock::time_point start_run();

// The job's time of a run in milliseconds, from start_run's barrier to the
// last rank's end: the largest of every rank's elapsed_ms, on rank 0 (other
// ranks get their own). Collective.
double job_elapsed_ms(const world& w, common::clock::time_point start);

// What one rank handed to MPI for sending: every point-to-point message and
// every contribution to a collective counts as one message of its bytes.
struct traffic {
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
  std::uint64_t steps = 0;  // passes or runs, as the program counts them
};

void count_message(traffic& t, std::uint64_t bytes);

// True when WB_MPI_STATS=1 is set.
bool stats_requested();

// With WB_MPI_STATS=1, one line on standard error from every rank:
// "rank R of P: sent B bytes in M messages over K <steps>, peak memory X kB",
// steps_name "passes" or "runs", the peak from getrusage's ru_maxrss.
void report_traffic(const world& w, const traffic& t, const char* steps_name);

}  // namespace distributed
