#pragma once

// What the tests, the roofline's rule probe and the benchmark reach inside
// the tiled sweep: its vector rule alone, and its items of a chosen size.

#include <cstddef>
#include <cstdint>

#include "filter/data_table.h"

// reff_advanced with items of up to passes_per_item passes over a strip
// (at least 1, at most filter_tiled::max_group_passes, and no more than the
// team's threads), where reff_advanced takes its default: the same table
// for every choice, only the time differs.
void reff_advanced_items_of(data_table& table, std::uint32_t passes, std::int32_t passes_per_item);

// The vector form of the cell rule that reff_advanced uses, applied to count
// sums of squares: roots[k] = the rule's new value for sums[k]. Exposed for
// the exhaustive check of the rule against its integer definition.
void reff_advanced_rule(const std::uint32_t* sums, std::uint32_t* roots, std::size_t count);
