#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/data_table.h"

// The fast sweep: passes times over every cell, in place, leaving exactly the
// table reff_sequential leaves, for every table, pass count and thread count.
// Rows are split into strips of eight vectors' height; one pass over one
// strip is a work item, and the threads of one parallel region take the
// items one at a time in wave order (strip + 2 pass), each waiting through
// acquire/release counters on the strip above in the same pass and on the
// strip below and its own strip in the pass before. Vector code is picked at
// run time for the CPU (common/simd_dispatch.h).
void reff_advanced(data_table& table, std::uint32_t passes);

// Where one call's time went, for the benchmark, in thread-seconds: inside
// items computing and waiting on the items they depend on, and outside
// them at the start and the end. The rest is taking items and yielding.
struct reff_advanced_profile {
  double wall_seconds = 0.0;
  std::int32_t threads = 0;     // the workers that took items
  std::int64_t items = 0;       // passes over one strip
  double work_seconds = 0.0;    // inside items, not waiting
  double wait_seconds = 0.0;    // inside items, waiting
  double start_seconds = 0.0;   // from the call to each worker's first item (the fork)
  double end_seconds = 0.0;     // from each worker's leaving to the call's return (drain and join)
};

// reff_advanced, and where its time went.
void reff_advanced_profiled(data_table& table, std::uint32_t passes, reff_advanced_profile& profile);

// The name of the SIMD target reff_advanced dispatches to now ("AVX2", ...),
// so tests can see that forcing a target took effect.
const char* reff_advanced_target();

// The vector form of the cell rule that reff_advanced uses, applied to count
// sums of squares: roots[k] = the rule's new value for sums[k]. Exposed for
// the exhaustive check of the rule against its integer definition.
void reff_advanced_rule(const std::uint32_t* sums, std::uint32_t* roots, std::size_t count);
