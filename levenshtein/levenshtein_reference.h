#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "levenshtein/strings.h"

// The smaller of a and b, reduced to its low 16 bits, then the smaller of that
// and c. The reduction mirrors the 16-bit matrix cells.
std::uint32_t refl_trimin(std::uint32_t a, std::uint32_t b, std::uint32_t c);

// Levenshtein distance (unit costs, bytes compared as they are) over a full
// matrix of 16-bit cells, allocated zero-filled per call. Exact while both
// strings are shorter than 65,535 bytes; beyond that the cells wrap as 16-bit
// values do. Safe to call from many threads at once.
std::uint32_t refl_string_distance(std::string_view s1, std::string_view s2);

// What the threads of one pair search share.
struct pair_search_state {
  const ::string_set& string_set;
  std::atomic<std::int64_t> total{0};
  std::atomic<std::uint32_t> max_distance{0};
  std::atomic<std::uint32_t> max_index{0};
};

// All pair searches: the sum of the distances of all pairs i < j, and through
// max_index the pair index i * n + j of the most distant pair, the smallest
// such index on ties (0 when every distance is 0 or n < 2). Same results for
// every variant and every thread count; the variants differ only in how the
// rows i are spread over the threads.

// Serial reference.
std::int64_t refl_sequential(const string_set& set, std::uint32_t& max_index);
// Static: one contiguous block of rows per thread.
std::int64_t refl_naive(const string_set& set, std::uint32_t& max_index);
// Dynamic: one row at a time.
std::int64_t refl_basic(const string_set& set, std::uint32_t& max_index);
// Guided, minimum chunk one row.
std::int64_t refl_advanced(const string_set& set, std::uint32_t& max_index);
// The program's search: refl_advanced.
std::int64_t distances(const string_set& set, std::uint32_t& max_index);
