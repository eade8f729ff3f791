#pragma once

#include <cstdint>

#include "filter/data_table.h"

// Recomputes cell (r, c) in place: the wrapping 32-bit sum of the squares of
// the cell and its existing neighbours, read as signed, divided by 3, and the
// truncated square root of that (0 when negative). Requires 0 <= r, c < n.
void update_cell(data_table& table, std::int32_t r, std::int32_t c);

// One pass over the rows row0 ... row0 + rows - 1 and columns col0 ...
// col0 + cols - 1 of the table, in place, leaving exactly what update_cell
// in row-major order over them leaves; the cells outside stay as they are.
// Rows go in groups of eight, each row one column behind the row above, so that the
// square roots of a step overlap instead of each waiting for its left
// neighbour's. Requires the rectangle to lie inside the table.
void update_rectangle(data_table& table, std::int32_t row0, std::int32_t rows, std::int32_t col0,
                      std::int32_t cols);

// The sweeps: passes times over every cell, in place, each leaving exactly
// the table the serial row-major sweep leaves.

// Serial reference: the row-major sweep's result, every cell seeing its
// neighbours in the same state as in row-major order.
void reff_sequential(data_table& table, std::uint32_t passes);
// Wavefront: one parallel region per anti-diagonal, static contiguous blocks;
// diagonals with loop index d <= 500 in either half run on one thread.
void reff_basic(data_table& table, std::uint32_t passes);
// The program's sweep: reff_basic.
void filtering(data_table& table, std::uint32_t passes);
