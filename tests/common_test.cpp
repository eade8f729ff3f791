// The helpers both programs share: the time they print and the generator draw.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "common/random.h"
#include "common/timing.h"

namespace {

TEST(common_elapsed_ms, truncates_to_whole_microseconds_before_dividing) {
  struct row {
    std::int64_t ns;
    double expected;
  };
  const row cases[] = {
      {0, 0.0},
      {999, 0.0},                // below one microsecond
      {1'000, 0.001},
      {2'345'999, 2.345},        // not 2.346: the 999 ns go first
      {1'999'999'999, 1999.999},
      {-2'345'999, -2.345},      // toward zero on both sides
  };
  const common::clock::time_point t0{};
  for (const row& r : cases) {
    const common::clock::time_point t1 = t0 + std::chrono::nanoseconds(r.ns);
    EXPECT_EQ(common::elapsed_ms(t0, t1), r.expected) << r.ns << " ns";
  }
}

TEST(common_random, is_rand_modulo_the_limit) {
  std::srand(123);
  int expected[64];
  for (int& e : expected) e = std::rand();
  std::srand(123);
  for (int k = 0; k < 64; ++k) {
    const std::int32_t limit = k % 2 ? 100 : 26;
    EXPECT_EQ(common::random(limit), expected[k] % limit) << "draw " << k;
  }
}

}  // namespace
