#pragma once

#include <array>
#include <cstdint>

namespace common {

// glibc's default rand(): after srand(seed) an additive recurrence modulo
// 2^32, s[m] = s[m - 3] + s[m - 31], whose draw number k is s[k + 341] >> 1.
// Being linear, it can be stepped k draws forward in O(log k) polynomial
// products instead of k calls, so that a process can make any part of a long
// sequence on its own.
struct additive_generator {
  std::array<std::uint32_t, 31> ring{};  // s[m] ... s[m + 30], s[m + i] at (m + i) mod 31
  std::uint32_t at = 0;                  // m mod 31
};

// The generator whose first draw is draw number `skip` after srand(seed).
additive_generator additive_generator_at(std::uint32_t seed, std::uint64_t skip);

// The next draw, as rand() would return it.
inline std::int32_t next_draw(additive_generator& g) {
  const std::uint32_t s = g.ring[g.at];
  const std::uint32_t ahead = g.at + 28 < 31 ? g.at + 28 : g.at + 28 - 31;
  g.ring[g.at] = s + g.ring[ahead];  // deliberate wrap modulo 2^32: the recurrence is defined so
  g.at = g.at + 1 < 31 ? g.at + 1 : 0;
  return static_cast<std::int32_t>(s >> 1);
}

// True when this C library's rand() after srand(seed) gives the draws this
// generator gives, near the start and after a jump. Reseeds rand().
bool rand_is_additive(std::uint32_t seed);

}  // namespace common
