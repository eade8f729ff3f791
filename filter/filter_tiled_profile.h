#pragma once

// reff_advanced with its time accounted, for the benchmark; plain
// reff_advanced reads no clock.

#include <cstdint>

#include "filter/data_table.h"

// Where one call's time went, in thread-seconds: inside items computing and
// waiting on the items they depend on, and outside them at the start and
// the end. The rest is taking items and yielding.
struct reff_advanced_profile {
  double wall_seconds = 0.0;
  std::int32_t threads = 0;     // the workers that took items
  std::int32_t lanes = 0;       // of the vectors the call used (strips of 8 vectors' height)
  std::int32_t item_passes = 0;  // passes an item took (the plan's k)
  std::int64_t items = 0;       // passes over one strip
  double work_seconds = 0.0;    // inside items, not waiting
  double wait_seconds = 0.0;    // inside items, waiting
  double start_seconds = 0.0;   // from the call to each worker's first item (the fork)
  double end_seconds = 0.0;     // from each worker's leaving to the call's return (drain and join)
};

// reff_advanced, and where its time went.
void reff_advanced_profiled(data_table& table, std::uint32_t passes, reff_advanced_profile& profile);
