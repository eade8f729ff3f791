#pragma once

#include "filter/data_table.h"

// The fast sweep: passes times over every cell, in place, leaving exactly the
// table reff_sequential leaves, for every table, pass count and thread count.
// Rows are split into strips of eight vectors' height; a few passes over
// one strip are a work item (each pass a row above the one before, so that
// the passes after the first find the strip in the core's cache; how many
// depends on the table, the passes and the threads), and the threads of one
// parallel region take the items one at a time in wave order (strip + 2
// group), each waiting through acquire/release counters on the strip above
// in the same group and on the strip below and its own strip in the group
// before. Vector code is picked at run time for the CPU
// (common/simd_dispatch.h).
//
// Other headers: filter_tiled_band.h (runs of rows, for distributed/),
// filter_tiled_profile.h (where the time went, for the benchmark),
// filter_tiled_hooks.h (the vector rule alone, for tests).
void reff_advanced(data_table& table, std::uint32_t passes);

// The name of the SIMD target reff_advanced dispatches to now ("AVX2", ...),
// so tests can see that forcing a target took effect.
const char* reff_advanced_target();
