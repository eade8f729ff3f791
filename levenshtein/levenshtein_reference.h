#pragma once

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <span>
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
// schedule(runtime): the schedule and chunk that omp_set_schedule or
// OMP_SCHEDULE set for the calling thread.
std::int64_t refl_scheduled(const string_set& set, std::uint32_t& max_index);
// The rows as one taskloop, created by one thread and run by the team; each
// task takes grainsize to 2 * grainsize - 1 rows (fewer when there are fewer
// rows). A grainsize below 1 counts as 1. The two-argument form uses
// refl_taskloop_grainsize.
std::int64_t refl_taskloop(const string_set& set, std::uint32_t& max_index, std::int32_t grainsize);
std::int64_t refl_taskloop(const string_set& set, std::uint32_t& max_index);
// Two rows per task, for the default set of 200. libgomp runs a taskloop of
// more than 64 tasks per thread wholly in the creating thread, so grainsize 1
// (200 tasks) ran serially below 4 threads (twice grainsize 2's time at 2);
// grainsize 4 puts four long rows (6.5 M of the set's 60 M cells) in the first
// task, more than a thread's share past 9 threads. Under libgomp a larger set
// needs a grainsize of at least rows / (64 * threads).
inline constexpr std::int32_t refl_taskloop_grainsize = 2;

// A runtime schedule for refl_scheduled, named as OMP_SCHEDULE spells it.
struct loop_schedule {
  const char* name;
  omp_sched_t kind;    // omp_sched_monotonic may be or'ed in
  std::int32_t chunk;  // below 1: the kind's default
};

// The schedules the variants benchmark measures and the tests check: static
// (one block per thread, then chunks 1, 4, 16), dynamic 1, 4, 16, guided 1, 4,
// auto, and monotonic dynamic 1 and 4. Neither libgomp's nor libomp's
// omp_sched_t has a nonmonotonic flag: a dynamic schedule without the
// monotonic one is nonmonotonic, OpenMP 5's default.
std::span<const loop_schedule> refl_schedules();
// The program's search: refl_advanced.
std::int64_t distances(const string_set& set, std::uint32_t& max_index);
