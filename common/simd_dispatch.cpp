#include "common/simd_dispatch.h"

#include <hwy/highway.h>
#include <hwy/targets.h>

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

}  // namespace common
