#include "common/simd_dispatch.h"

#include <hwy/highway.h>
#include <hwy/targets.h>

#include <atomic>
#include <cstdlib>
#include <iostream>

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

namespace {

// Each kernel's target, chosen on its first call and kept (0: not chosen
// yet). Choosing lists the supported targets and reads the environment,
// which costs tens of microseconds: far more than a short call of a kernel
// (the roofline calls the sweep's rule a few thousand cells at a time).
// Process-wide, as Highway's own dispatch table is.
std::atomic<std::int64_t> chosen_targets[2];

std::atomic<std::int64_t>& chosen_target_of(simd_kernel kernel) {
  return chosen_targets[kernel == simd_kernel::sweep ? 0 : 1];
}

}  // namespace

void force_simd_target(std::int64_t bits) {
  hwy::SetSupportedTargetsForTest(bits);
  for (std::atomic<std::int64_t>& chosen : chosen_targets) chosen.store(0, std::memory_order_relaxed);
}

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
  // The rule's table, common/sve_rule.csv, as scripts/sve_rule.py writes it
  // out (docs/arm.md's table comes from the same file): per range of vector
  // lengths, whether each kernel's SVE form is estimated faster than NEON.
  struct rule_row {
    std::int32_t max_bits;
    bool sweep_sve;
    bool search_sve;
  };
  static constexpr rule_row rule[] = {
#include "common/sve_rule.inc"
  };
  for (const rule_row& row : rule)
    if (bits <= row.max_bits) return kernel == simd_kernel::sweep ? row.sweep_sve : row.search_sve;
  return true;
}

std::string simd_target_name(std::int64_t bits) { return hwy::TargetName(bits); }

std::string requested_simd_target() {
  const char* value = std::getenv(simd_target_variable);
  return value != nullptr ? value : "";
}

namespace {

std::int64_t choose_kernel_target(simd_kernel kernel) {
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

}  // namespace

std::int64_t kernel_simd_target(simd_kernel kernel) {
  std::atomic<std::int64_t>& chosen = chosen_target_of(kernel);
  std::int64_t bits = chosen.load(std::memory_order_relaxed);
  if (bits == 0) {
    // Threads that race here choose alike.
    bits = choose_kernel_target(kernel);
    chosen.store(bits, std::memory_order_relaxed);
  }
  return bits;
}

std::string simd_target_warning() {
  const std::string requested = requested_simd_target();
  if (requested.empty()) return "";
  const std::vector<simd_target> targets = simd_targets();
  std::string runs;
  for (const simd_target& t : targets) {
    if (t.name == requested) return "";
    runs += (runs.empty() ? "" : ", ") + t.name;
  }
  bool compiled = false;
  for (const simd_target& t : compiled_simd_targets()) compiled = compiled || t.name == requested;
  const std::string sweep = simd_target_name(kernel_simd_target(simd_kernel::sweep));
  const std::string search = simd_target_name(kernel_simd_target(simd_kernel::search));
  const std::string running = sweep == search ? sweep : sweep + " (sweep), " + search + " (search)";
  return std::string(simd_target_variable) + "=" + requested + ": " +
         (compiled ? "not supported by this CPU" : "no such target") + "; running " + running +
         "; this CPU takes " + runs;
}

void warn_about_simd_target(const char* program) {
  const std::string warning = simd_target_warning();
  if (!warning.empty()) std::cerr << program << ": warning: " << warning << std::endl;
}

}  // namespace common
