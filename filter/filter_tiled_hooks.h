#pragma once

// What the tests (and the roofline's rule probe) reach inside the tiled
// sweep: its vector rule alone, and its items of a chosen number of passes.

#include <cstddef>
#include <cstdint>

#include "filter/data_table.h"

// The vector form of the cell rule that reff_advanced uses, applied to count
// sums of squares: roots[k] = the rule's new value for sums[k]. Exposed for
// the exhaustive check of the rule against its integer definition.
void reff_advanced_rule(const std::uint32_t* sums, std::uint32_t* roots, std::size_t count);

// reff_advanced with item_passes passes an item (clamped to 1 ... 8), where
// reff_advanced chooses them from the table, the passes and the threads.
void reff_advanced_grouped(data_table& table, std::uint32_t passes, std::int32_t item_passes);
