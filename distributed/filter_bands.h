#pragma once

// How filter_mpi cuts the table: into segments of a whole number of the
// kernel's strips (the last one shorter), dealt round robin, segment s to
// rank s mod P, so that rank q owns segments q, q + P, q + 2 P, ... With
// every rank taking its items in the one-process wave order of the global
// strip index, the strips a pass reaches next lie on every rank at once, and
// no rank waits for another's whole band (a band of S strips per rank
// finishes pass p S - 1 waves after it starts it, and the band below waits
// for that). One rank owns one segment of every row. No MPI here, so that
// tests can check the deal alone.

#include <algorithm>
#include <cstdint>

namespace distributed {

struct deal {
  std::uint64_t n = 0;
  std::uint64_t segment_rows = 1;
  std::uint64_t segments = 0;
  int ranks = 1;
};

// The deal of n rows to `ranks` ranks in segments of `segment_rows` rows
// (the kernel's strip height times the strips per segment).
inline deal deal_rows(std::uint32_t n, std::uint64_t segment_rows, int ranks) {
  deal d;
  d.n = n;
  d.ranks = std::max(1, ranks);
  d.segment_rows = d.ranks == 1 ? std::max<std::uint64_t>(n, 1) : std::max<std::uint64_t>(segment_rows, 1);
  d.segments = (d.n + d.segment_rows - 1) / d.segment_rows;
  return d;
}

// The ranks that own rows: one segment each at least.
inline int active_ranks(const deal& d) {
  return static_cast<int>(std::min<std::uint64_t>(d.segments, static_cast<std::uint64_t>(d.ranks)));
}

inline int owner_of(const deal& d, std::uint64_t segment) {
  return static_cast<int>(segment % static_cast<std::uint64_t>(d.ranks));
}

inline std::uint64_t first_row_of(const deal& d, std::uint64_t segment) { return segment * d.segment_rows; }

inline std::uint64_t rows_of(const deal& d, std::uint64_t segment) {
  return std::min(d.segment_rows, d.n - first_row_of(d, segment));
}

// Rank q's segments: q + k P for k = 0 ... segments_of(d, q) - 1.
inline std::uint64_t segments_of(const deal& d, int rank) {
  const auto q = static_cast<std::uint64_t>(rank);
  return q < d.segments ? (d.segments - 1 - q) / static_cast<std::uint64_t>(d.ranks) + 1 : 0;
}

inline std::uint64_t segment_at(const deal& d, int rank, std::uint64_t k) {
  return static_cast<std::uint64_t>(rank) + k * static_cast<std::uint64_t>(d.ranks);
}

}  // namespace distributed
