#pragma once

// The project's one run-time SIMD dispatch: the fast kernels are written once
// against Google Highway and compiled for every x86 target (AVX-512, AVX2,
// SSE4, SSSE3 and the portable SCALAR target, one lane at a time) or every
// aarch64 one (SVE2, SVE, their fixed 128- and 256-bit forms SVE2_128 and
// SVE_256, and NEON); Highway's dispatch
// table picks the best one the CPU supports on first call. These helpers let
// tests and benchmarks see and force the choice.

#include <cstdint>
#include <string>
#include <vector>

namespace common {

struct simd_target {
  std::int64_t bits;  // Highway's HWY_* target bit
  std::string name;   // "AVX3", "AVX2", "SSE4", "SSSE3", "SCALAR", "SVE2", "SVE", "NEON", ...
};

// The targets compiled into this build that this CPU can run, best first.
std::vector<simd_target> simd_targets();

// Every target compiled into this build, best first, whether or not this
// CPU can run it (AVX-512 on a CPU without it, SVE on a NEON-only one).
std::vector<simd_target> compiled_simd_targets();

// Restricts dispatch to the given target until reset; 0 restores the default
// (the best supported target). Not thread-safe: call between kernel calls.
void force_simd_target(std::int64_t bits);

}  // namespace common
