#include "filter/data_table.h"

#include <sys/mman.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "common/rand_jump.h"
#include "common/random.h"

void allocate_table(data_table& table, std::uint32_t dimension) {
  const std::size_t cells = static_cast<std::size_t>(dimension) * dimension;
  std::vector<std::uint32_t> values;
  values.reserve(cells);
  if (cells > 0) {
    // madvise takes whole pages; the kernel backs the 2 MB-aligned part of
    // the range with huge pages when the system allows it. Only a hint: a
    // refusal leaves ordinary pages, so its result is not checked.
    constexpr std::uintptr_t page = 4096;
    const auto first = reinterpret_cast<std::uintptr_t>(values.data());
    const std::uintptr_t begin = (first + page - 1) & ~(page - 1);
    const std::uintptr_t end = (first + cells * sizeof(std::uint32_t)) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  values.assign(cells, 0);  // fits the reserved capacity: the advised memory is kept
  table.dimension = dimension;
  table.values = std::move(values);
}

void generate_data(data_table& table) {
  for (std::uint32_t& v : table.values) v = static_cast<std::uint32_t>(common::random(100));
}

void generate_cells(std::uint32_t* out, std::uint32_t seed, std::uint64_t first, std::uint64_t count, bool jump) {
  if (count == 0) return;
  if (jump) {
    common::additive_generator g = common::additive_generator_at(seed, first);
    for (std::uint64_t k = 0; k < count; ++k) out[k] = static_cast<std::uint32_t>(next_draw(g) % 100);
    return;
  }
  std::srand(seed);
  for (std::uint64_t k = 0; k < first; ++k) std::rand();
  for (std::uint64_t k = 0; k < count; ++k) out[k] = static_cast<std::uint32_t>(common::random(100));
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
  return checksum_from_sum(acc);
}

double add_checksum_terms(double acc, const std::uint32_t* values, std::uint64_t first, std::uint64_t count) {
  auto k = static_cast<std::uint32_t>(first);  // deliberate: the index is taken modulo 2^32
  for (std::uint64_t i = 0; i < count; ++i, ++k) acc += static_cast<double>(values[i] * k * 31u + 17u);  // deliberate 32-bit wrap
  return acc;
}

std::int64_t checksum_from_sum(double sum) {
  if (!std::isfinite(sum)) return 0;
  // fmod is exact, so m is the truncated sum modulo 2^64, |m| < 2^64.
  const double m = std::fmod(std::trunc(sum), 18446744073709551616.0);
  std::uint64_t bits = static_cast<std::uint64_t>(m < 0 ? -m : m);
  if (m < 0) bits = 0 - bits;  // deliberate: wraps modulo 2^64
  return static_cast<std::int64_t>(bits);  // two's complement, as C++20 defines it
}
