#pragma once

#include <chrono>

namespace common {

// The drivers time on the monotonic clock: a clock adjustment during a run
// must not show up as a wrong or negative time.
using clock = std::chrono::steady_clock;

// Milliseconds between two readings, truncated to whole microseconds first:
// 2,345,999 ns gives 2.345, 999 ns gives 0.
double elapsed_ms(clock::time_point t0, clock::time_point t1);

}  // namespace common
