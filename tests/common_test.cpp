// The helpers both programs share: the time they print and the generator draw.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "common/rand_jump.h"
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

// The jump-ahead against rand() itself: seeds at the edges of srand's
// arithmetic (0 and 1 give the same state; seeds past 2^31 are negative
// there), jumps from none through past the state's length to tens of
// millions of draws.
TEST(common_rand_jump, draws_equal_rand_after_every_jump) {
  struct row {
    std::uint32_t seed;
    std::uint64_t skip;
  };
  const row cases[] = {
      {0, 0},          {1, 0},          {1, 30},          {7, 31},          {7, 34},
      {123, 310},      {123, 341},      {2'147'483'647u, 1'000}, {2'147'483'648u, 4'096},
      {4'294'967'295u, 65'535},         {42, 9'000'000},  {99, 25'000'001},
  };
  for (const row& r : cases) {
    std::srand(r.seed);
    for (std::uint64_t k = 0; k < r.skip; ++k) std::rand();
    common::additive_generator g = common::additive_generator_at(r.seed, r.skip);
    for (int k = 0; k < 200; ++k) ASSERT_EQ(common::next_draw(g), std::rand()) << "seed " << r.seed << " skip " << r.skip << " draw " << k;
  }
}

// Jumps too long to check against rand(): a jump of a + b equals a jump of a
// followed by b draws, across 2^32 and 2^40 (tables of 2^20 x 2^20 cells).
TEST(common_rand_jump, long_jumps_compose) {
  const std::uint64_t starts[] = {(std::uint64_t{1} << 32) - 3, std::uint64_t{1} << 40, (std::uint64_t{1} << 40) + 12'345};
  for (const std::uint64_t a : starts) {
    common::additive_generator walked = common::additive_generator_at(5, a);
    for (int b = 0; b < 100; ++b) {
      common::additive_generator jumped = common::additive_generator_at(5, a + b);
      ASSERT_EQ(common::next_draw(jumped), common::next_draw(walked)) << a << " + " << b;
    }
  }
}

TEST(common_rand_jump, this_c_library_is_recognised) {
  // Debian's glibc is the one the jump-ahead is written for; elsewhere the
  // programs skip by calling rand().
#ifdef __GLIBC__
  for (const std::uint32_t seed : {0u, 1u, 77u, 3'000'000'000u}) EXPECT_TRUE(common::rand_is_additive(seed)) << seed;
#else
  GTEST_SKIP() << "not glibc";
#endif
}

}  // namespace
