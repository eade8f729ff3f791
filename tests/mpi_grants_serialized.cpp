// Linked into a test build of filter_mpi in place of MPI's own entry:
// MPI_Init_thread grants MPI_THREAD_SERIALIZED where MPI_THREAD_MULTIPLE is
// asked for, so that the halo's path of calls taking turns runs on an MPI
// that grants every level.
#include <mpi.h>

extern "C" int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  const int result = PMPI_Init_thread(argc, argv, required, provided);
  if (required == MPI_THREAD_MULTIPLE && *provided == MPI_THREAD_MULTIPLE) *provided = MPI_THREAD_SERIALIZED;
  return result;
}
