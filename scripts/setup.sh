#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, and
# only those that are missing, so a second run costs a second or so.
set -euo pipefail

packages=(
  g++ cmake make            # the default toolchain (libgomp comes with g++)
  clang libomp-dev          # the clang/libomp presets and Archer, the OpenMP race checker
  libclang-rt-14-dev        # clang's sanitizer runtimes (ThreadSanitizer): only recommended by clang
  libgtest-dev              # tests
  libbenchmark-dev          # the variants benchmark
  libhwy-dev                # run-time SIMD dispatch of the fast kernels
  openmpi-bin libopenmpi-dev  # the MPI programs and mpirun, which their tests start
  python3 gnuplot-nox       # the thread sweep and its speedup plot
  libbenchmark-tools python3-scipy python3-numpy  # Google Benchmark's compare.py, whose statistics import scipy and numpy
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# Set through env so that it reaches apt-get through sudo too, which drops
# the caller's environment.
apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
"${sudo[@]}" "${apt[@]}" update -qq
"${sudo[@]}" "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
