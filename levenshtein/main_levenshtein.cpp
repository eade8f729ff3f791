// levenshtein [SEED] [SIZE]: times five all-pairs edit distance searches over
// one random string set and prints each run's time and results.
#include <cstdlib>
#include <iostream>
#include <new>

#include "common/arguments.h"
#include "common/timing.h"
#include "levenshtein/levenshtein_reference.h"
#include "levenshtein/strings.h"

namespace {

constexpr std::uint32_t default_size = 200;
// Pair indices i * n + j are unsigned 32-bit: n = 65,536 is the largest set
// whose indices all fit.
constexpr std::uint32_t max_size = 65536;
constexpr int runs = 5;

}  // namespace

int main(int argc, char** argv) {
  const common::arguments args = common::read_arguments(argc, argv, default_size);
  const auto size = common::checked_size("levenshtein", args, max_size);
  if (!size) return EXIT_FAILURE;

  std::srand(args.seed);
  if (!args.given) common::print_usage(common::levenshtein_usage);

  string_set set;
  try {
    generate_strings(set, *size);
  } catch (const std::bad_alloc&) {
    std::cerr << "levenshtein: cannot allocate a set of " << *size << " strings" << std::endl;
    return EXIT_FAILURE;
  }

  std::uint32_t max_index = 0;
  for (int run = 1; run <= runs; ++run) {
    const auto t0 = common::clock::now();
    const std::int64_t total = distances(set, max_index);
    const auto t1 = common::clock::now();
    std::cout << "Solution of " << run << ". instance generated in "
              << common::elapsed_ms(t0, t1) << "ms" << std::endl
              << "   Distance:     " << total << std::endl
              << "   Max distance idx:     " << max_index << std::endl;
  }
  return 0;
}
