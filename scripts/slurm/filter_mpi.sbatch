#!/bin/bash
# filter_mpi as a Slurm job: one rank per task, each on cores of its own with
# an OpenMP team of one thread per core.
#
#   sbatch [--nodes=N] [--ntasks-per-node=R] [--cpus-per-task=T] scripts/slurm/filter_mpi.sbatch [SEED] [SIZE]
#
# From the project's root the program is build/release/distributed/filter_mpi;
# elsewhere name it with WB_PROGRAM=PATH (an install's bin/filter_mpi), or put
# it on the PATH. WB_LAUNCHER=mpirun starts the ranks with Open MPI's mpirun
# inside the allocation instead of srun. See docs/slurm.md.
#SBATCH --job-name=filter_mpi
#SBATCH --nodes=2
#SBATCH --ntasks-per-node=1
#SBATCH --cpus-per-task=4
#SBATCH --time=00:10:00

# A failed step (a rank that fails, an srun that cannot start) fails the job,
# also where its status would pass through a pipe.
set -euo pipefail

program=${WB_PROGRAM:-${SLURM_SUBMIT_DIR:-.}/build/release/distributed/filter_mpi}
[ -x "$program" ] || program=$(command -v filter_mpi) || {
  echo "filter_mpi.sbatch: no $program and no filter_mpi on the PATH: set WB_PROGRAM" >&2; exit 1; }

# Slurm does not set the team's size; one thread per core the task was given,
# each thread kept on its core (a thread that moves waits a scheduler tick).
cpus=${SLURM_CPUS_PER_TASK:-1}
export OMP_NUM_THREADS=$cpus OMP_PLACES=cores OMP_PROC_BIND=close

case ${WB_LAUNCHER:-srun} in
  srun)
    # srun takes neither the job's --cpus-per-task (since 22.05) nor, without
    # --mpi=pmix, a way for Open MPI's ranks to find each other.
    srun --mpi=pmix --cpus-per-task="$cpus" --cpu-bind=cores "$program" "$@" ;;
  mpirun)
    # Open MPI places ranks by the machine's cores, not by the cores Slurm
    # gave: where Slurm confines a task by affinity alone, its own binding
    # would put every node's rank on core 0. One rank a node keeps the
    # node's cores as Slurm bound them; several each take cores of their
    # own, which are the job's where Slurm confines it with cgroups.
    per_node=${SLURM_NTASKS_PER_NODE:-1}
    if [ "$per_node" = 1 ]; then bind=(--bind-to none)
    else bind=(--map-by "ppr:$per_node:node:PE=$cpus" --bind-to core); fi
    mpirun "${bind[@]}" -x OMP_NUM_THREADS -x OMP_PLACES -x OMP_PROC_BIND "$program" "$@" ;;
  *)
    echo "filter_mpi.sbatch: WB_LAUNCHER is srun or mpirun, not $WB_LAUNCHER" >&2; exit 2 ;;
esac
