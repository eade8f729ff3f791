#include "common/simd_dispatch.h"

#include <hwy/highway.h>
#include <hwy/targets.h>

#include <cstdlib>

#if HWY_ARCH_ARM_A64 && defined(__linux__)
#include <sys/prctl.h>
#endif

namespace common {

std::vector<simd_target> simd_targets() {
  std::vector<simd_target> targets;
  // Highway lists lower bits first, and lower bits are better targets.
  for (const std::int64_t bits : hwy::SupportedAndGeneratedTargets())
    targets.push_back({bits, hwy::TargetName(bits)});
  // Asking for the supported targets also resets the dispatch through the
  // shared library's copy of the choice, which on aarch64 (Highway 1.0.3)
  // passes over SVE2_128 and SVE_256 where the CPU has them; choosing again
  // here, as a kernel's first call does, keeps the dispatch on the first
  // target listed.
  hwy::GetChosenTarget().Update(hwy::SupportedTargets());
  return targets;
}

std::vector<simd_target> compiled_simd_targets() {
  std::vector<simd_target> targets;
  for (int bit = 0; bit < 63; ++bit) {
    const std::int64_t bits = std::int64_t{1} << bit;
    if ((HWY_TARGETS & bits) != 0) targets.push_back({bits, hwy::TargetName(bits)});
  }
  return targets;
}

void force_simd_target(std::int64_t bits) { hwy::SetSupportedTargetsForTest(bits); }

namespace {

// The SVE vector length of this process in bits, 0 without SVE.
std::int32_t sve_bits() {
#if HWY_ARCH_ARM_A64 && defined(__linux__) && defined(PR_SVE_GET_VL)
  const int vl = prctl(PR_SVE_GET_VL);
  return vl < 0 ? 0 : 8 * (vl & PR_SVE_VL_LEN_MASK);
#else
  return 0;
#endif
}

constexpr std::int64_t sve_targets = HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128;

}  // namespace

bool sve_form_chosen(simd_kernel kernel, std::int32_t bits) {
  // From the per-core estimates in docs/arm.md: at 128 bits (Neoverse N2)
  // and 256 bits (Neoverse V1) neither kernel's SVE form comes out faster
  // than its NEON form; at 512 bits (A64FX) the search's does, the sweep's
  // is bound by the square root in both forms alike.
  if (bits <= 256) return false;
  if (bits <= 512) return kernel == simd_kernel::search;
  return true;
}

std::string simd_target_name(std::int64_t bits) { return hwy::TargetName(bits); }

std::string requested_simd_target() {
  const char* value = std::getenv(simd_target_variable);
  return value != nullptr ? value : "";
}

std::int64_t kernel_simd_target(simd_kernel kernel) {
  const std::vector<simd_target> targets = simd_targets();
  if (targets.empty()) return HWY_STATIC_TARGET;
  const std::string requested = requested_simd_target();
  for (const simd_target& t : targets)
    if (t.name == requested) return t.bits;
  const std::int64_t best = targets.front().bits;
  if ((best & sve_targets) == 0 || sve_form_chosen(kernel, sve_bits())) return best;
  for (const simd_target& t : targets)
    if (t.bits == HWY_NEON) return t.bits;
  return best;
}

}  // namespace common
