#pragma once

#include <cstdint>

#include "filter/data_table.h"

// Recomputes cell (r, c) in place: the wrapping 32-bit sum of the squares of
// the cell and its existing neighbours, read as signed, divided by 3, and the
// truncated square root of that (0 when negative). Requires 0 <= r, c < n.
void update_cell(data_table& table, std::int32_t r, std::int32_t c);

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
