/*
 * Reduces the next std::rand() draw; limit must not be zero.
 */
#include "common/random.h"

#include <cstdlib>

namespace common {

std::int32_t random(std::int32_t limit) { return std::rand() % limit; }

}  // namespace common
