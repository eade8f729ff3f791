// Prints where each OpenMP thread of each rank may run, after the programs'
// own start (distributed::init_world): one line per thread, "rank R thread
// T: C,C,...", for mpi_placement_test.py.
#include <mpi.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "distributed/mpi_support.h"

int main(int argc, char** argv) {
  const auto opened = distributed::init_world(argc, argv, "mpi_placement", MPI_THREAD_FUNNELED);
  if (!opened) {
    MPI_Finalize();
    return EXIT_FAILURE;
  }
  const int team = omp_get_max_threads();
  std::vector<std::string> cores(static_cast<std::size_t>(team));
#pragma omp parallel num_threads(team)
  {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    pthread_getaffinity_np(pthread_self(), sizeof mask, &mask);
    std::string& list = cores[static_cast<std::size_t>(omp_get_thread_num())];
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mask)) {
        if (!list.empty()) list += ',';
        list += std::to_string(c);
      }
  }
  for (int t = 0; t < team; ++t)
    std::printf("rank %d thread %d: %s\n", opened->rank, t, cores[static_cast<std::size_t>(t)].c_str());
  std::fflush(stdout);
  MPI_Finalize();
  return 0;
}
