#pragma once

#include <cstdint>

namespace common {

// rand() % limit with C's signed remainder, so 0 ... limit - 1 for limit > 0.
// Both workloads are defined by this sequence: one rand() call per value.
std::int32_t random(std::int32_t limit);

}  // namespace common
