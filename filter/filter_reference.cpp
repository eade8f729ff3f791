#include "filter/filter_reference.h"

#include <omp.h>

#include <cmath>

namespace {

// The rule on a sum of squares: read as signed 32-bit, divide by 3, truncated
// square root, 0 when the sum wrapped past 2^31 - 1.
std::uint32_t rule(std::uint32_t sum) {
  const auto s = static_cast<std::int32_t>(sum);  // deliberate two's-complement reading
  const std::int32_t q = s / 3;
  if (q < 0) return 0;
  return static_cast<std::uint32_t>(std::sqrt(static_cast<double>(q)));
}

}  // namespace

void update_cell(data_table& table, std::int32_t r, std::int32_t c) {
  const auto n = static_cast<std::int32_t>(table.dimension);
  std::uint32_t* v = table.values.data();
  const std::uint32_t at = static_cast<std::uint32_t>(r) * table.dimension + static_cast<std::uint32_t>(c);
  // Squares and sums wrap modulo 2^32 by definition.
  std::uint32_t sum = v[at] * v[at];
  if (r > 0) sum += v[at - table.dimension] * v[at - table.dimension];
  if (c > 0) sum += v[at - 1] * v[at - 1];
  if (r + 1 < n) sum += v[at + table.dimension] * v[at + table.dimension];
  if (c + 1 < n) sum += v[at + 1] * v[at + 1];
  v[at] = rule(sum);
}

void reff_sequential(data_table& table, std::uint32_t passes) {
  const auto n = static_cast<std::int32_t>(table.dimension);
  for (std::uint32_t p = 0; p < passes; ++p) {
    for (std::int32_t r = 0; r < n; ++r)
      for (std::int32_t c = 0; c < n; ++c) update_cell(table, r, c);
  }
}

namespace {

// Diagonals whose loop index is at most this run on the calling thread alone.
constexpr std::int32_t serial_diagonal_limit = 500;

// This thread's contiguous block of 0 ... m - 1: the first m % T threads take one more.
void static_block(std::int32_t m, std::int32_t& begin, std::int32_t& end) {
  const std::int32_t threads = omp_get_num_threads();
  const std::int32_t t = omp_get_thread_num();
  const std::int32_t q = m / threads;
  const std::int32_t r = m % threads;
  begin = t < r ? t * (q + 1) : t * q + r;
  end = begin + (t < r ? q + 1 : q);
}

}  // namespace

void reff_basic(data_table& table, std::uint32_t passes) {
  const auto n = static_cast<std::int32_t>(table.dimension);
  for (std::uint32_t p = 0; p < passes; ++p) {
    if (n <= 0) continue;
    for (std::int32_t d = 0; d < n; ++d) {
#pragma omp parallel if (d > serial_diagonal_limit)
      {
        std::int32_t begin = 0, end = 0;
        static_block(d + 1, begin, end);
        for (std::int32_t k = begin; k < end; ++k) update_cell(table, k, d - k);
      }
    }
    for (std::int32_t d = 1; d < n; ++d) {
#pragma omp parallel if (d > serial_diagonal_limit)
      {
        std::int32_t begin = 0, end = 0;
        static_block(n - d, begin, end);
        for (std::int32_t k = begin; k < end; ++k) update_cell(table, d + k, n - 1 - k);
      }
    }
  }
}

void filtering(data_table& table, std::uint32_t passes) { reff_basic(table, passes); }
