#pragma once

// What the tests (and the roofline's rule probe) reach inside the tiled
// sweep: its vector rule alone.

#include <cstddef>
#include <cstdint>

// The vector form of the cell rule that reff_advanced uses, applied to count
// sums of squares: roots[k] = the rule's new value for sums[k]. Exposed for
// the exhaustive check of the rule against its integer definition.
void reff_advanced_rule(const std::uint32_t* sums, std::uint32_t* roots, std::size_t count);
