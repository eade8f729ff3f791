#include "common/rand_jump.h"

#include <cstddef>
#include <cstdlib>

namespace common {

namespace {

constexpr std::size_t degree = 31;
// Draw k is s[k + discarded]: srand's state is r[0 ... 33] (r[31 ... 33]
// copies of r[0 ... 2], so the recurrence holds from r[34] on), then it
// throws away 310 draws; s[m] = r[m + 3].
constexpr std::uint64_t discarded = 341;

using polynomial = std::array<std::uint32_t, degree>;

// a * b modulo x^31 - x^28 - 1, coefficients modulo 2^32.
polynomial multiply(const polynomial& a, const polynomial& b) {
  std::array<std::uint32_t, 2 * degree - 1> product{};
  for (std::size_t i = 0; i < degree; ++i)
    for (std::size_t j = 0; j < degree; ++j) product[i + j] += a[i] * b[j];  // deliberate wrap modulo 2^32
  // x^d = x^(d - 3) + x^(d - 31), highest first so that the folded terms fold again.
  for (std::size_t d = product.size() - 1; d >= degree; --d) {
    product[d - 3] += product[d];
    product[d - degree] += product[d];
  }
  polynomial result{};
  for (std::size_t i = 0; i < degree; ++i) result[i] = product[i];
  return result;
}

// x^e modulo the recurrence's polynomial.
polynomial power_of_x(std::uint64_t e) {
  polynomial result{};
  result[0] = 1;
  polynomial square{};
  square[1] = 1;
  for (; e > 0; e >>= 1) {
    if (e & 1) result = multiply(result, square);
    square = multiply(square, square);
  }
  return result;
}

}  // namespace

additive_generator additive_generator_at(std::uint32_t seed, std::uint64_t skip) {
  // srand's state, as glibc fills it: r[0] = seed (1 for 0), then
  // r[i] = 16807 r[i - 1] mod (2^31 - 1) computed in 32-bit signed steps.
  std::array<std::uint32_t, 2 * degree + 3> r{};
  std::int32_t word = static_cast<std::int32_t>(seed == 0 ? 1 : seed);  // deliberate: glibc keeps the seed as int32_t
  r[0] = static_cast<std::uint32_t>(word);
  for (std::size_t i = 1; i < degree; ++i) {
    const std::int64_t hi = word / 127773;
    const std::int64_t lo = word % 127773;
    std::int64_t next = 16807 * lo - 2836 * hi;
    if (next < 0) next += 2147483647;
    word = static_cast<std::int32_t>(next);
    r[i] = static_cast<std::uint32_t>(word);
  }
  for (std::size_t i = degree; i < degree + 3; ++i) r[i] = r[i - degree];
  for (std::size_t i = degree + 3; i < r.size(); ++i) r[i] = r[i - 3] + r[i - degree];  // deliberate wrap
  // s[0 ... 60]; s[e + i] = sum_j c_j s[j + i] for x^e = sum_j c_j x^j.
  const std::uint32_t* s = r.data() + 3;
  const polynomial c = power_of_x(skip + discarded);
  additive_generator g;
  for (std::size_t i = 0; i < degree; ++i) {
    std::uint32_t value = 0;
    for (std::size_t j = 0; j < degree; ++j) value += c[j] * s[j + i];  // deliberate wrap modulo 2^32
    g.ring[i] = value;
  }
  return g;
}

bool rand_is_additive(std::uint32_t seed) {
  // The first draws, then a stretch after a jump longer than the state.
  constexpr std::uint64_t first = 100;
  constexpr std::uint64_t jump = 1000;
  additive_generator start = additive_generator_at(seed, 0);
  additive_generator later = additive_generator_at(seed, jump);
  std::srand(seed);
  for (std::uint64_t k = 0; k < jump + first; ++k) {
    const int drawn = std::rand();
    if (k < first && drawn != next_draw(start)) return false;
    if (k >= jump && drawn != next_draw(later)) return false;
  }
  return true;
}

}  // namespace common
