/*
 * Turns the command line into a seed and a size in two steps, so that parsing itself prints
 * nothing. read_arguments collects the values and any warnings; checked_size then takes that
 * result, prints the warnings and narrows the size to 32 bits only once it is in range.
 */
#include "common/arguments.h"

#include <cstdlib>
#include <iostream>

namespace common {

namespace {

// strtol's reading of one argument, with a warning unless the whole text was
// an optionally signed run of decimal digits.
long read_number(const char* name, const char* text, std::vector<std::string>& warnings) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Steps over one sign only, so a leading blank, which strtol skips, still warns: " 7" reads as 7
  // but is not plain.
  const char* digits = text + (text[0] == '+' || text[0] == '-');
  const bool plain = *digits >= '0' && *digits <= '9' && *end == '\0';
  if (!plain)
    warnings.push_back(std::string(name) + " \"" + text + "\" is not a whole number; read as " +
                       std::to_string(value));
  return value;
}

}  // namespace

arguments read_arguments(int argc, const char* const* argv, std::uint32_t default_size) {
  // argv[0] is the program, so a lone SEED is dropped without a warning.
  if (argc < 3) return {false, 0, default_size, std::to_string(default_size)};
  arguments args{true, 0, 0, argv[2]};
  // The seed keeps only its low 32 bits: a negative seed is its two's complement.
  args.seed = static_cast<std::uint32_t>(read_number("SEED", argv[1], args.warnings));
  args.size = read_number("SIZE", argv[2], args.warnings);
  for (int k = 3; k < argc; ++k)
    args.warnings.push_back(std::string("ignoring extra argument \"") + argv[k] + "\"");
  return args;
}

std::optional<std::uint32_t> checked_size(const char* program, const arguments& args,
                                          std::uint32_t max_size) {
  for (const std::string& warning : args.warnings) std::cerr << program << ": warning: " << warning << '\n';
  // Compared in 64 bits before the cast, so a negative SIZE is refused instead of wrapping to a
  // large unsigned one.
  if (args.size < 0 || args.size > static_cast<std::int64_t>(max_size)) {
    std::cerr << program << ": SIZE " << args.size_text << " is out of range; allowed: 0 to " << max_size
              << std::endl;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(args.size);
}

void print_usage(const usage_text& text) {
  std::cout << "You can provide additional parameters when testing: [SEED] [SIZE]" << std::endl
            << "  [SEED] - " << text.seed << std::endl
            << "  [SIZE] - " << text.size << std::endl
            << std::endl;
}

}  // namespace common
