// filter [SEED] [SIZE]: times ten batches of ten wavefront passes over one
// random square table and prints the table's checksum after each batch.
#include <cstdlib>
#include <iostream>
#include <new>

#include "common/arguments.h"
#include "common/timing.h"
#include "filter/data_table.h"
#include "filter/filter_reference.h"

namespace {

constexpr std::uint32_t default_size = 3000;
// n * n cells are indexed in unsigned 32-bit arithmetic: 65,535 is the
// largest side whose cell count fits.
constexpr std::uint32_t max_size = 65535;
constexpr int batches = 10;
constexpr std::uint32_t passes_per_batch = 10;

}  // namespace

int main(int argc, char** argv) {
  const common::arguments args = common::read_arguments(argc, argv, default_size);
  const auto size = common::checked_size("filter", args, max_size);
  if (!size) return EXIT_FAILURE;

  std::srand(args.seed);
  if (!args.given) common::print_usage(common::filter_usage);

  data_table table;
  const std::size_t cells = static_cast<std::size_t>(*size) * *size;
  try {
    allocate_table(table, *size);
  } catch (const std::bad_alloc&) {
    std::cerr << "filter: cannot allocate a table of dimension " << *size << " ("
              << cells * sizeof(std::uint32_t) << " bytes)" << std::endl;
    return EXIT_FAILURE;
  }
  generate_data(table);

  for (int batch = 0; batch < batches; ++batch) {
    const auto t0 = common::clock::now();
    filtering(table, passes_per_batch);
    const auto t1 = common::clock::now();
    const double ms = common::elapsed_ms(t0, t1);
    std::cout << "Checksum " << generate_checksum(table.values) << " computed in " << ms << "ms"
              << std::endl;
  }
  return 0;
}
