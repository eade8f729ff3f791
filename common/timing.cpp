#include "common/timing.h"

#include <cstdint>

namespace common {

double elapsed_ms(clock::time_point t0, clock::time_point t1) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
  // Integer division truncates toward zero: whole microseconds.
  return static_cast<double>(ns / 1000) / 1000.0;
}

}  // namespace common
