#include "filter/data_table.h"

#include "common/random.h"

void generate_data(data_table& table) {
  for (std::uint32_t& v : table.values) v = static_cast<std::uint32_t>(common::random(100));
}

std::int64_t generate_checksum(const std::vector<std::uint32_t>& values) {
  // One running double in index order: past 2^53 the additions round, so the
  // order is part of the result.
  double acc = 0.0;
  std::uint32_t k = 0;  // deliberate: the index wraps modulo 2^32 like the terms
  for (const std::uint32_t v : values) {
    const std::uint32_t term = v * k * 31u + 17u;  // deliberate 32-bit wrap
    acc += static_cast<double>(term);
    ++k;
  }
  return static_cast<std::int64_t>(acc);
}
