#!/bin/sh
# Each MPI workload under the three ways of placing a rank's threads, runs
# alternating, against the one-process program on all cores: every job's
# per-instance or per-batch times (ms) after the first, and their median.
# The reference is the same program as one rank of all the cores' threads:
# one process, the same fast kernel.
#   scripts/mpi_binding.sh [BUILD_DIR] [ROUNDS]
# Environment passed to every rank as it is (OMP_WAIT_POLICY, GOMP_SPINCOUNT,
# WB_*); EXTRA="--mca ..." adds mpirun options. Root needs
# OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1.
set -eu
build=${1:-build/release}
rounds=${2:-3}
cores=$(nproc)
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print (NR ? a[int((NR+1)/2)] : "-")}'; }
batch_times() { sed -n 's/.* in \([0-9.e+-]*\)ms$/\1/p' | tail -n +2 | tr '\n' ' '; }
run() {  # label, ranks, threads, program, size, binding options...
  label=$1 ranks=$2 threads=$3 program=$4 size=$5; shift 5
  t=$(OMP_NUM_THREADS=$threads mpirun -q --oversubscribe -n "$ranks" "$@" ${EXTRA:-} -x OMP_NUM_THREADS \
      "$build/distributed/$program" 0 "$size" | batch_times)
  echo "$program $size ${ranks}x$threads $label: median $(echo "$t" | median) ms  [$t]"
}
for round in $(seq "$rounds"); do
  for w in "levenshtein 2000 5 3" "filter 3000 5 3" "filter 3000 3 5"; do
    set -- $w
    run "one process" 1 "$cores" "$1_mpi" "$2" --bind-to none
    run bound "$3" "$4" "$1_mpi" "$2" --map-by "slot:PE=$4" --bind-to core
    run default "$3" "$4" "$1_mpi" "$2"
    run none "$3" "$4" "$1_mpi" "$2" --bind-to none
  done
done
