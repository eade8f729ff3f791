#include "common/arguments.h"

#include <cstdlib>
#include <iostream>

namespace common {

arguments read_arguments(int argc, const char* const* argv, std::uint32_t default_size) {
  if (argc < 3) return {false, 0, default_size};
  // The seed keeps only its low 32 bits: a negative seed is its two's complement.
  const auto seed = static_cast<std::uint32_t>(std::strtol(argv[1], nullptr, 10));
  return {true, seed, std::strtol(argv[2], nullptr, 10)};
}

std::optional<std::uint32_t> checked_size(const char* program, const arguments& args,
                                          std::uint32_t max_size) {
  if (args.size < 0 || args.size > static_cast<std::int64_t>(max_size)) {
    std::cerr << program << ": SIZE " << args.size << " is out of range; allowed: 0 to "
              << max_size << std::endl;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(args.size);
}

}  // namespace common
