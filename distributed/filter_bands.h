#pragma once

// How filter_mpi cuts the table: rank q of the first min(ranks, n) ranks
// owns rows first ... first + rows - 1, the bands as even as whole rows
// allow; the other ranks own nothing. No MPI here, so that tests can check
// the split alone.

#include <cstdint>

namespace distributed {

struct band {
  std::uint64_t first = 0;  // first row
  std::uint64_t rows = 0;
};

// The ranks that own rows: one row each at least.
inline int active_ranks(int ranks, std::uint32_t n) {
  return static_cast<int>(n < static_cast<std::uint32_t>(ranks) ? n : static_cast<std::uint32_t>(ranks));
}

inline band band_of(int rank, int ranks, std::uint32_t n) {
  const int active = active_ranks(ranks, n);
  if (rank >= active) return {n, 0};
  const auto q = static_cast<std::uint64_t>(rank);
  const auto a = static_cast<std::uint64_t>(active);
  const std::uint64_t first = q * n / a;
  return {first, (q + 1) * n / a - first};
}

}  // namespace distributed
