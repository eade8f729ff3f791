#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, and
# only those that are missing, so a second run costs a second or so.
#   --aarch64  also the cross build for 64-bit Arm and its emulator (the
#              aarch64 presets): on an x86 machine only; a native arm64
#              machine builds with the default packages. With it LLVM 19,
#              whose llvm-mca estimates the Arm kernels' cycles.
set -euo pipefail

aarch64=0
for arg in "$@"; do
  case "$arg" in
    --aarch64) aarch64=1 ;;
    *) echo "usage: $0 [--aarch64]" >&2; exit 2 ;;
  esac
done

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# Set through env so that it reaches apt-get through sudo too, which drops
# the caller's environment.
apt=(env DEBIAN_FRONTEND=noninteractive apt-get)

cross=()
if [ "$aarch64" -eq 1 ]; then
  if [ "$(dpkg --print-architecture)" = arm64 ]; then
    echo "This machine is arm64: the default build is the native Arm build, no cross build needed." >&2
  else
    # The :arm64 libraries the build links come from Debian's multiarch archive.
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
      "${sudo[@]}" dpkg --add-architecture arm64
      "${sudo[@]}" "${apt[@]}" update -qq
    fi
    cross=(
      g++-aarch64-linux-gnu qemu-user  # the cross compiler, and the emulator the tests run under
      libgtest-dev:arm64 libbenchmark-dev:arm64 libhwy-dev:arm64 libgomp1:arm64
      llvm-19  # llvm-mca-19: the cores' scheduling models for instruction_count.py --estimate
    )
  fi
fi

packages=(
  g++ cmake make            # the default toolchain (libgomp comes with g++)
  clang libomp-dev          # the clang/libomp presets and Archer, the OpenMP race checker
  libclang-rt-14-dev        # clang's sanitizer runtimes (ThreadSanitizer): only recommended by clang
  libgtest-dev              # tests
  libbenchmark-dev          # the variants benchmark
  libhwy-dev                # run-time SIMD dispatch of the fast kernels
  openmpi-bin libopenmpi-dev  # the MPI programs and mpirun, which their tests start
  iproute2 vde-switch vde-wirefilter  # the emulated cluster's namespaces and link delay (scripts/emulated_cluster.py)
  slurmctld slurmd slurm-client munge  # its Slurm cluster (--slurm), where the job scripts are tested
  python3 gnuplot-nox       # the thread sweep and its speedup plot
  chromium                  # the machine report's page test opens it in a headless browser
  libbenchmark-tools python3-scipy python3-numpy  # Google Benchmark's compare.py, whose statistics import scipy and numpy
)

packages+=("${cross[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}" >&2
"${sudo[@]}" "${apt[@]}" update -qq
"${sudo[@]}" "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
