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

// What consecutive checksum terms do to a running sum S, computed without S,
// so that pieces of one sum can be made at once and chained exactly. Below
// 2^53 every addition is exact: the piece adds its exact total. In the
// binade [2^e, 2^(e+1)), e >= 53, every sum is a multiple m of u = 2^(e-52)
// and one addition rounds t / u to whole units, ties to even m: what it adds
// depends on S only through the parity of m, so the piece keeps the units it
// adds from either parity, valid while the sum stays in that binade.
struct checksum_piece {
  unsigned __int128 total = 0;  // exact sum of the terms (below 2^73)
  std::int32_t exponent = 0;    // e of the units below, 0 for none
  std::uint64_t units[2] = {0, 0};  // units of 2^(e-52) added from even, odd m
};

// The piece of cells first ... first + count - 1, units in binade `exponent`
// (none when it is below 53).
checksum_piece checksum_piece_of(const std::uint32_t* values, std::uint64_t first, std::uint64_t count,
                                 std::int32_t exponent);

// add_checksum_terms(acc, values, first, count), exactly, from the piece of
// those cells where it decides the result (the sum stays below 2^53, or in
// the piece's binade), else by adding the terms one by one.
double chain_checksum_piece(double acc, const checksum_piece& piece, const std::uint32_t* values,
                            std::uint64_t first, std::uint64_t count);

// The binade exponent e of x >= 2^53 (2^e <= x < 2^(e+1)), 0 below.
std::int32_t checksum_binade(double x);

// The checksum of a running sum: its value truncated toward zero, modulo 2^64,
// read as two's complement. Large tables pass 2^63, where a plain conversion
// to int64_t is undefined; the sum is an exact integer there, so wrapping
// loses nothing, while saturating would give every large table one value.
// 0 for a sum that is not finite.
std::int64_t checksum_from_sum(double sum);
