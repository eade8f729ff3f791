#pragma once

#include <cstdint>
#include <optional>

namespace common {

// The two programs' command line: [SEED] [SIZE].
struct arguments {
  bool given;          // false: fewer than two arguments, so the defaults apply
  std::uint32_t seed;  // low 32 bits of strtol, as the workloads are defined
  std::int64_t size;   // strtol's value, not yet reduced, so that it can be range-checked
};

// With fewer than two arguments: not given, seed 0, size = default_size.
// Otherwise strtol of each in base 10; text that is not a number reads as 0.
arguments read_arguments(int argc, const char* const* argv, std::uint32_t default_size);

// The size as the kernels take it, or nothing after a one-line message on
// standard error when it lies outside 0 ... max_size.
std::optional<std::uint32_t> checked_size(const char* program, const arguments& args,
                                          std::uint32_t max_size);

}  // namespace common
