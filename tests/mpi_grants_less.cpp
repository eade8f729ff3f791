// Linked into test builds of the MPI programs in place of MPI's own entry:
// MPI_Init_thread grants one thread level below the one asked for, so that
// the programs' refusal runs on an MPI that grants every level.
#include <mpi.h>

extern "C" int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  const int result = PMPI_Init_thread(argc, argv, required, provided);
  // The standard orders the levels but does not number them.
  if (required == MPI_THREAD_MULTIPLE) *provided = MPI_THREAD_SERIALIZED;
  if (required == MPI_THREAD_SERIALIZED) *provided = MPI_THREAD_FUNNELED;
  if (required == MPI_THREAD_FUNNELED) *provided = MPI_THREAD_SINGLE;
  return result;
}
