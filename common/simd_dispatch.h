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
// (the best supported target). Each kernel then chooses its target afresh,
// WB_SIMD_TARGET read again: tests that change the variable call this after.
// Not thread-safe: call between kernel calls.
void force_simd_target(std::int64_t bits);

// The fast kernels, each of which dispatches on its own.
enum class simd_kernel {
  sweep,   // the tiled sweep: reff_advanced and its band and rule forms
  search,  // the bit-parallel search: refl_bit_parallel and its forms
};

// The environment variable that picks one target for every fast kernel, for
// measurement: a target's name as simd_targets() gives it ("NEON", "AVX2").
inline constexpr const char* simd_target_variable = "WB_SIMD_TARGET";

// The target `kernel` runs on now (its bits), chosen on its first call and
// kept until force_simd_target: the best one this CPU supports
// (with a target forced, that one), except that
//  - a target named by WB_SIMD_TARGET that the CPU supports now is taken, and
//  - where the kernel's SVE form is estimated to be no faster than its NEON
//    form on CPUs of this SVE vector length (sve_form_chosen), NEON.
std::int64_t kernel_simd_target(simd_kernel kernel);

// The rule: whether `kernel` keeps its SVE form on a CPU whose SVE vectors
// have `bits` bits, read from the table in common/sve_rule.csv (generated
// into sve_rule.inc by scripts/sve_rule.py; docs/arm.md gives the estimates
// each row rests on).
bool sve_form_chosen(simd_kernel kernel, std::int32_t bits);

// A target's name ("NEON") from its bits.
std::string simd_target_name(std::int64_t bits);

// The value of WB_SIMD_TARGET, "" when it is not set.
std::string requested_simd_target();

// "" when WB_SIMD_TARGET is unset, empty or names a target this CPU runs;
// otherwise one line for standard error saying why the name was not taken,
// what the kernels run instead and what the CPU could take, such as
// "WB_SIMD_TARGET=BOGUS: no such target; running AVX2; this CPU takes AVX2, SSE4, SSSE3, SCALAR".
std::string simd_target_warning();

// For the drivers whose fast kernels read WB_SIMD_TARGET: prints that line,
// if any, as "program: warning: ..." on standard error.
void warn_about_simd_target(const char* program);

}  // namespace common
