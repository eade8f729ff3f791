#pragma once

#include <cstdint>
#include <vector>

// A square table of unsigned 32-bit cells, row-major: cell (r, c) at r * n + c.
struct data_table {
  std::uint32_t dimension = 0;         // n
  std::vector<std::uint32_t> values;   // n * n cells
};

// Makes the table n * n zeros of dimension n. The memory is offered to the
// kernel for transparent huge pages before it is first touched: the wavefront
// reads one cell per row, so with 4 KB pages every cell is a new TLB entry.
// Throws std::bad_alloc when the cells cannot be allocated.
void allocate_table(data_table& table, std::uint32_t dimension);

// Fills every cell with random(100), row by row: one rand() call per cell,
// none for a table of dimension 0.
void generate_data(data_table& table);

// Cells first ... first + count - 1 (row-major) of the table generate_data
// fills after srand(seed), into out: with `jump`, from the jump-ahead of the
// C library's generator (common/rand_jump.h), which the caller has checked
// with rand_is_additive; otherwise by srand(seed) and first rand() calls
// skipped, which works on any C library.
void generate_cells(std::uint32_t* out, std::uint32_t seed, std::uint64_t first, std::uint64_t count, bool jump);

// The sum, in index order in one double, of the wrapping 32-bit terms
// values[k] * k * 31 + 17, as checksum_from_sum gives it; 0 for no cells.
std::int64_t generate_checksum(const std::vector<std::uint32_t>& values);

// acc plus the checksum terms of cells first ... first + count - 1, whose
// values are given, added one by one in index order (the index modulo 2^32,
// as in generate_checksum): so generate_checksum's sum is this function
// carried across any split of the cells into consecutive pieces.
double add_checksum_terms(double acc, const std::uint32_t* values, std::uint64_t first, std::uint64_t count);

// The checksum of a running sum: its value truncated toward zero, modulo 2^64,
// read as two's complement. Large tables pass 2^63, where a plain conversion
// to int64_t is undefined; the sum is an exact integer there, so wrapping
// loses nothing, while saturating would give every large table one value.
// 0 for a sum that is not finite.
std::int64_t checksum_from_sum(double sum);
