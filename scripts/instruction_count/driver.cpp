// The workload scripts/instruction_count.py counts under qemu: one call of a
// fast kernel on one forced SIMD target, sized by the arguments, so that two
// runs of different sizes differ by a known number of cells or pairs.
//
//   instruction_count_driver TARGET sweep N PASSES      reff_advanced, n x n table, in
//                                                       items of one pass (so that runs of
//                                                       1 and 2 passes differ by one pass)
//   instruction_count_driver TARGET search STRINGS LENGTH   refl_bit_parallel,
//                                                       STRINGS strings of LENGTH letters
//
// TARGET is a compiled Highway target's name (NEON, SVE2_128, SVE, ...).
// Prints the target run, where this program's code lies at run time (GNU
// ld's __executable_start and etext: the counter keeps only instructions
// there, the kernels' own, and leaves out the shared libraries' set-up,
// whose counts vary from run to run) and the kernel's result.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/simd_dispatch.h"
#include "filter/data_table.h"
#include "filter/filter_tiled.h"
#include "filter/filter_tiled_hooks.h"
#include "levenshtein/levenshtein_bit_parallel.h"
#include "levenshtein/strings.h"

// Defined by the GNU linker's default script: the first byte of the
// program's image and the end of its code.
extern "C" const char __executable_start[];
extern "C" const char etext[];

namespace {

int usage(const char* message) {
  std::fprintf(stderr,
               "instruction_count_driver: error: %s\n"
               "usage: instruction_count_driver TARGET sweep N PASSES\n"
               "       instruction_count_driver TARGET search STRINGS LENGTH\n",
               message);
  return 2;
}

bool parse_count(const char* text, std::uint32_t& value) {
  char* end = nullptr;
  const long long parsed = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || parsed < 1 || parsed > 100'000) return false;
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return usage("expected four arguments");
  std::int64_t bits = 0;
  for (const common::simd_target& t : common::compiled_simd_targets())
    if (t.name == argv[1]) bits = t.bits;
  if (bits == 0) return usage("unknown target (not compiled into this build)");
  bool supported = false;
  for (const common::simd_target& t : common::simd_targets()) supported = supported || t.bits == bits;
  if (!supported) {
    std::fprintf(stderr, "instruction_count_driver: error: this CPU cannot run %s\n", argv[1]);
    return 1;
  }
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  if (!parse_count(argv[3], first) || !parse_count(argv[4], second)) return usage("sizes must be 1 ... 100000");
  common::force_simd_target(bits);
  std::printf("code %p %p\n", static_cast<const void*>(__executable_start), static_cast<const void*>(etext));
  if (std::strcmp(argv[2], "sweep") == 0) {
    std::printf("target %s\n", reff_advanced_target());
    data_table table;
    allocate_table(table, first);
    std::srand(1);
    generate_data(table);
    reff_advanced_grouped(table, second, 1);
    std::printf("checksum %" PRId64 "\n", generate_checksum(table.values));
  } else if (std::strcmp(argv[2], "search") == 0) {
    std::printf("target %s\n", refl_bit_parallel_target());
    std::srand(1);
    string_set set(first);
    for (std::string& s : set)
      for (std::uint32_t k = 0; k < second; ++k) s.push_back(get_random_character());
    std::uint32_t max_index = 0;
    const std::int64_t total = refl_bit_parallel(set, max_index);
    std::printf("total %" PRId64 " max_index %" PRIu32 "\n", total, max_index);
  } else {
    return usage("the kernel is sweep or search");
  }
  common::force_simd_target(0);
  return 0;
}
