#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace common {

// The two programs' command line: [SEED] [SIZE].
struct arguments {
  bool given;          // false: fewer than two arguments, so the defaults apply
  std::uint32_t seed;  // low 32 bits of strtol, as the workloads are defined
  std::int64_t size;   // strtol's value, not yet reduced, so that it can be range-checked
  std::string size_text{};              // SIZE as typed, for the range message
  std::vector<std::string> warnings{};  // one per argument that was not read whole
};

// With fewer than two arguments: not given, seed 0, size = default_size.
// Otherwise strtol of each in base 10, as always: text that is not a number
// reads as 0, a number's trailing text is dropped. Each such argument, and
// each one past SIZE, leaves a warning (not printed here).
arguments read_arguments(int argc, const char* const* argv, std::uint32_t default_size);

// What [SEED] and [SIZE] mean to one workload, for its usage block.
struct usage_text {
  const char* seed;
  const char* size;
};
inline constexpr usage_text levenshtein_usage{"seed used for generating the set of strings",
                                              "number of strings generated"};
inline constexpr usage_text filter_usage{"seed used for generating numbers in the table",
                                         "dimension of the square table"};

// The block every program prints on standard output before its results when
// [SEED] [SIZE] were not given (one-process and MPI programs alike).
void print_usage(const usage_text& text);

// Prints the warnings, one line each on standard error; then the size as the
// kernels take it, or nothing after a one-line message on standard error when
// it lies outside 0 ... max_size.
std::optional<std::uint32_t> checked_size(const char* program, const arguments& args,
                                          std::uint32_t max_size);

}  // namespace common
