#include "filter/data_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "common/rand_jump.h"
#include "common/random.h"

void allocate_table(data_table& table, std::uint32_t dimension) {
  const std::size_t cells = static_cast<std::size_t>(dimension) * dimension;
  std::vector<std::uint32_t> values;
  values.reserve(cells);
  if (cells > 0) {
    // madvise takes whole pages; the kernel backs the 2 MB-aligned part of
    // the range with huge pages when the system allows it. Only a hint: a
    // refusal leaves ordinary pages, so its result is not checked.
    constexpr std::uintptr_t page = 4096;
    const auto first = reinterpret_cast<std::uintptr_t>(values.data());
    const std::uintptr_t begin = (first + page - 1) & ~(page - 1);
    const std::uintptr_t end = (first + cells * sizeof(std::uint32_t)) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  values.assign(cells, 0);  // fits the reserved capacity: the advised memory is kept
  table.dimension = dimension;
  table.values = std::move(values);
}

void generate_data(data_table& table) {
  for (std::uint32_t& v : table.values) v = static_cast<std::uint32_t>(common::random(100));
}

void generate_cells(std::uint32_t* out, std::uint32_t seed, std::uint64_t first, std::uint64_t count, bool jump) {
  if (count == 0) return;
  if (jump) {
    common::additive_generator g = common::additive_generator_at(seed, first);
    for (std::uint64_t k = 0; k < count; ++k) out[k] = static_cast<std::uint32_t>(next_draw(g) % 100);
    return;
  }
  std::srand(seed);
  for (std::uint64_t k = 0; k < first; ++k) std::rand();
  for (std::uint64_t k = 0; k < count; ++k) out[k] = static_cast<std::uint32_t>(common::random(100));
}

std::int64_t generate_checksum(const std::vector<std::uint32_t>& values) {
  // One running double in index order: past 2^53 the additions round, so the
  // order is part of the result.
  double acc = 0.0;
  std::uint32_t k = 0;  // deliberate: the index wraps modulo 2^32 like the terms
  for (const std::uint32_t v : values) {
    const std::uint32_t term = v * k * 31u + 17u;  // deliberate 32-bit wrap
    acc += static_cast<double>(term);
    ++k;
  }
  return checksum_from_sum(acc);
}

double add_checksum_terms(double acc, const std::uint32_t* values, std::uint64_t first, std::uint64_t count) {
  auto k = static_cast<std::uint32_t>(first);  // deliberate: the index is taken modulo 2^32
  for (std::uint64_t i = 0; i < count; ++i, ++k) acc += static_cast<double>(values[i] * k * 31u + 17u);  // deliberate 32-bit wrap
  return acc;
}

namespace {

constexpr double two_pow_53 = 9007199254740992.0;

}  // namespace

std::int32_t checksum_binade(double x) {
  if (!(x >= two_pow_53)) return 0;
  int e = 0;
  std::frexp(x, &e);  // x = f 2^e, 0.5 <= f < 1
  return e - 1;
}

checksum_piece checksum_piece_of(const std::uint32_t* values, std::uint64_t first, std::uint64_t count,
                                 std::int32_t exponent) {
  checksum_piece piece;
  piece.exponent = exponent >= 53 ? exponent : 0;
  const int shift = piece.exponent - 52;  // u = 2^shift
  const std::uint64_t mask = piece.exponent ? (std::uint64_t{1} << shift) - 1 : 0;
  const std::uint64_t half = piece.exponent ? std::uint64_t{1} << (shift - 1) : 0;
  // m's parity after some terms is that of the start's plus the units added
  // so far, so only a tie (rare: 1 in u) needs it.
  std::uint64_t units0 = 0, units1 = 0;  // from even, odd m
  auto k = static_cast<std::uint32_t>(first);  // deliberate: the index is taken modulo 2^32
  // The total in 64 bits over runs of 2^31 terms below 2^32, which cannot
  // overflow, so that the loop without units vectorises.
  for (std::uint64_t i = 0; i < count;) {
    const std::uint64_t end = std::min(count, i + (std::uint64_t{1} << 31));
    std::uint64_t run = 0;
    if (piece.exponent == 0) {
      for (; i < end; ++i, ++k) run += values[i] * k * 31u + 17u;  // deliberate 32-bit wrap of the term
    } else {
      for (; i < end; ++i, ++k) {
        const std::uint32_t term = values[i] * k * 31u + 17u;  // deliberate 32-bit wrap
        run += term;
        const std::uint64_t q = term >> shift;
        const std::uint64_t r = term & mask;
        // r > half without a branch (compilers made it one, mispredicted
        // every other term): half - r wraps below 0 exactly then.
        const std::uint64_t step = q + ((half - r) >> 63);
        if (r == half) [[unlikely]] {
          // A tie goes to the even multiple: one more unit when m + q is odd.
          units0 += step + ((units0 + q) & 1);
          units1 += step + ((1 + units1 + q) & 1);
        } else {
          units0 += step;
          units1 += step;
        }
      }
    }
    piece.total += run;
  }
  piece.units[0] = units0;
  piece.units[1] = units1;
  return piece;
}

double chain_checksum_piece(double acc, const checksum_piece& piece, const std::uint32_t* values,
                            std::uint64_t first, std::uint64_t count) {
  // Exact integers all the way: acc and every partial sum at most 2^53.
  if (acc >= 0 && acc < two_pow_53 && piece.total <= static_cast<unsigned __int128>(two_pow_53) - static_cast<std::uint64_t>(acc))
    return static_cast<double>(static_cast<std::uint64_t>(acc) + static_cast<std::uint64_t>(piece.total));
  // A piece whose terms alone span the binade cannot stay in it (and its
  // units could have wrapped).
  if (piece.exponent != 0 && checksum_binade(acc) == piece.exponent &&
      piece.total < (static_cast<unsigned __int128>(1) << (piece.exponent + 1))) {
    const double unit = std::ldexp(1.0, piece.exponent - 52);
    const auto m = static_cast<std::uint64_t>(acc / unit);  // exact: acc is a multiple of the unit
    const std::uint64_t end = m + piece.units[m & 1];
    // Still in the binade (m < 2^53): the sums only grow, so every partial one was too.
    if (end < (std::uint64_t{1} << 53)) return std::ldexp(static_cast<double>(end), piece.exponent - 52);
  }
  return add_checksum_terms(acc, values, first, count);
}

std::int64_t checksum_from_sum(double sum) {
  if (!std::isfinite(sum)) return 0;
  // fmod is exact, so m is the truncated sum modulo 2^64, |m| < 2^64.
  const double m = std::fmod(std::trunc(sum), 18446744073709551616.0);
  std::uint64_t bits = static_cast<std::uint64_t>(m < 0 ? -m : m);
  if (m < 0) bits = 0 - bits;  // deliberate: wraps modulo 2^64
  return static_cast<std::int64_t>(bits);  // two's complement, as C++20 defines it
}
