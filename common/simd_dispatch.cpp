#include "common/simd_dispatch.h"

#include <hwy/highway.h>
#include <hwy/targets.h>

namespace common {

std::vector<simd_target> simd_targets() {
  std::vector<simd_target> targets;
  // Highway lists lower bits first, and lower bits are better targets.
  for (const std::int64_t bits : hwy::SupportedAndGeneratedTargets())
    targets.push_back({bits, hwy::TargetName(bits)});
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
