#include "filter/filter_reference.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

std::uint32_t square(std::uint32_t v) { return v * v; }  // deliberate: wraps modulo 2^32 by definition

// The rule on a sum of squares: read as signed 32-bit, divide by 3, truncated
// square root, 0 when the sum wrapped past 2^31 - 1. A negative q is masked
// to 0, whose root is the 0 the rule wants, rather than tested: once the sums
// wrap, the sign is random from cell to cell and a branch on it mispredicts.
std::uint32_t root_of_sum(std::uint32_t sum) {
  const auto s = static_cast<std::int32_t>(sum);  // deliberate two's-complement reading
  const std::int32_t q = s / 3;
  const std::int32_t non_negative = q & ~(q >> 31);  // arithmetic shift: all ones when q < 0
  return static_cast<std::uint32_t>(std::sqrt(static_cast<double>(non_negative)));
}

// update_cell for a cell all four of whose neighbours exist, n cells per row.
inline void update_interior(std::uint32_t* cell, std::ptrdiff_t n) {
  cell[0] = root_of_sum(square(cell[0]) + square(cell[-n]) + square(cell[-1]) + square(cell[n]) +
                 square(cell[1]));
}

}  // namespace

void update_cell(data_table& table, std::int32_t r, std::int32_t c) {
  const auto n = static_cast<std::int32_t>(table.dimension);
  std::uint32_t* v = table.values.data();
  const std::uint32_t at = static_cast<std::uint32_t>(r) * table.dimension + static_cast<std::uint32_t>(c);
  std::uint32_t sum = square(v[at]);
  if (r > 0) sum += square(v[at - table.dimension]);
  if (c > 0) sum += square(v[at - 1]);
  if (r + 1 < n) sum += square(v[at + table.dimension]);
  if (c + 1 < n) sum += square(v[at + 1]);
  v[at] = root_of_sum(sum);
}

namespace {

// The serial sweep takes the rows in groups, each row of a group one column
// behind the row above it. Every cell still finds its up and left neighbours
// updated and its down and right ones not yet, exactly as in row-major order,
// so the table comes out the same; but the group's cells of one step do not
// depend on one another, so their square roots overlap instead of each
// waiting for its left neighbour's (a chain of about 45 cycles per cell).
constexpr std::int32_t group_rows = 8;

// Step j of the row group r0 ... r0 + rows - 1 over columns c0 ... c1 - 1:
// row r0 + i updates column c0 + j - i.
void group_step(data_table& table, std::int32_t r0, std::int32_t rows, std::int32_t c0, std::int32_t c1,
               std::int32_t j) {
  for (std::int32_t i = 0; i < rows; ++i) {
    const std::int32_t c = c0 + j - i;
    if (c >= c0 && c < c1) update_cell(table, r0 + i, c);
  }
}

void sweep_row_group(data_table& table, std::int32_t r0, std::int32_t rows, std::int32_t c0, std::int32_t c1) {
  const auto n = static_cast<std::int32_t>(table.dimension);
  const std::int32_t steps = c1 - c0 + rows - 1;
  // Steps whose cells are all interior: a full group clear of the first and
  // last rows, every row between columns max(c0, 1) and min(c1, n - 1) - 1.
  const bool interior_rows = rows == group_rows && r0 > 0 && r0 + rows < n;
  const std::int32_t first_fast = std::max(c0, 1) - c0 + rows - 1;
  const std::int32_t fast_begin = interior_rows ? std::min(first_fast, steps) : steps;
  const std::int32_t fast_end = interior_rows ? std::max(fast_begin, std::min(c1, n - 1) - c0) : steps;
  std::int32_t j = 0;
  for (; j < fast_begin; ++j) group_step(table, r0, rows, c0, c1, j);
  const std::ptrdiff_t stride = n;
  std::uint32_t* top = table.values.data() + static_cast<std::ptrdiff_t>(r0) * stride + c0;
  for (; j < fast_end; ++j) {
    std::uint32_t* cell = top + j;
    for (std::int32_t i = 0; i < group_rows; ++i, cell += stride - 1) update_interior(cell, stride);
  }
  for (; j < steps; ++j) group_step(table, r0, rows, c0, c1, j);
}

}  // namespace

void update_rectangle(data_table& table, std::int32_t row0, std::int32_t rows, std::int32_t col0,
                      std::int32_t cols) {
  if (cols <= 0) return;
  for (std::int32_t r0 = row0; r0 < row0 + rows; r0 += group_rows)
    sweep_row_group(table, r0, std::min(group_rows, row0 + rows - r0), col0, col0 + cols);
}

void reff_sequential(data_table& table, std::uint32_t passes) {
  const auto n = static_cast<std::int32_t>(table.dimension);
  for (std::uint32_t p = 0; p < passes; ++p) update_rectangle(table, 0, n, 0, n);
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

// The walk down a diagonal meets each row once, so the hardware prefetcher,
// which follows runs of addresses, never sees the run along a row: every 16
// diagonals each row needs its next cache line, from memory when the table
// outgrows the last-level cache. Asking for the line the cell's row reaches
// a few diagonals from now hides that wait; it costs one instruction per
// cell, and the distance is short enough that the line is still in the
// core's cache when it is used. Integer arithmetic, as the address may lie
// past the table's end, and a prefetch never faults.
constexpr std::uintptr_t prefetch_distance = 5 * sizeof(std::uint32_t);

inline void prefetch_ahead(const std::uint32_t* cell) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(cell) + prefetch_distance));
}

// Cells k = begin ... end - 1 of a diagonal of m cells whose cell k is
// (row0 + k, col0 - k). In both halves only the first and the last cell lie
// on the table's border, so the walk between them needs no neighbour tests:
// it steps n - 1 cells at a time, one row down and one column left.
void sweep_diagonal_cells(data_table& table, std::int32_t row0, std::int32_t col0, std::int32_t m,
                 std::int32_t begin, std::int32_t end) {
  std::int32_t k = begin;
  for (; k < end && k < 1; ++k) update_cell(table, row0 + k, col0 - k);
  const std::int32_t interior_end = std::min(end, m - 1);
  if (k < interior_end) {
    const std::ptrdiff_t n = table.dimension;
    std::uint32_t* cell = table.values.data() + (row0 + k) * n + (col0 - k);
    for (; k < interior_end; ++k, cell += n - 1) {
      prefetch_ahead(cell);
      update_interior(cell, n);
    }
  }
  for (; k < end; ++k) update_cell(table, row0 + k, col0 - k);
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
        sweep_diagonal_cells(table, 0, d, d + 1, begin, end);
      }
    }
    for (std::int32_t d = 1; d < n; ++d) {
#pragma omp parallel if (d > serial_diagonal_limit)
      {
        std::int32_t begin = 0, end = 0;
        static_block(n - d, begin, end);
        sweep_diagonal_cells(table, d, n - 1, n - d, begin, end);
      }
    }
  }
}

void filtering(data_table& table, std::uint32_t passes) { reff_basic(table, passes); }
