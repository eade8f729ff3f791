#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/data_table.h"

// The fast sweep: passes times over every cell, in place, leaving exactly the
// table reff_sequential leaves, for every table, pass count and thread count.
// Rows are split into bands of a few vectors' height, consecutive bands per
// thread; each band runs several passes at once, a few blocks of steps apart,
// and hands its progress to the bands above and below through
// acquire/release counters, all in one parallel region. Vector code is picked
// at run time for the CPU (common/simd_dispatch.h).
void reff_advanced(data_table& table, std::uint32_t passes);

// The name of the SIMD target reff_advanced dispatches to now ("AVX2", ...),
// so tests can see that forcing a target took effect.
const char* reff_advanced_target();

// The vector form of the cell rule that reff_advanced uses, applied to count
// sums of squares: roots[k] = the rule's new value for sums[k]. Exposed for
// the exhaustive check of the rule against its integer definition.
void reff_advanced_rule(const std::uint32_t* sums, std::uint32_t* roots, std::size_t count);
