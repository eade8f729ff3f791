#pragma once

// The all-pairs search by a bit-vector edit distance: Myers' algorithm in
// Hyyrö's formulation, 64 cells of a matrix column per machine word, blocked
// over several words for patterns longer than 64 bytes. Several pairs run at
// once, one pattern per 64-bit vector lane and all lanes over the same text;
// the vector width is chosen at run time through the project's SIMD dispatch
// (common/simd_dispatch.h). Of each pair the string with fewer words is the
// pattern; every pattern's match masks are built once per search, about
// (range of byte values) x words x 8 bytes per string.
//
// Inside: the Myers step (bit_parallel_step-inl.h) and the group kernel
// (bit_parallel_group-inl.h) per SIMD target; the plan, its cost model
// (bit_parallel_plan.h) and the equal-cost split (common/cost_split.h) once; the
// search that joins them (levenshtein_bit_parallel.cpp).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "levenshtein/strings.h"

// Levenshtein distance of a and b (unit costs, bytes compared as they are,
// any lengths and byte values) computed by the same vector kernel as the
// search. A true edit distance: refl_string_distance, with its 16-bit cells,
// agrees with it only while both strings are shorter than 65,535 bytes.
// Allocates its match masks per call; meant for tests and single pairs, not
// for loops over many pairs.
std::uint32_t refl_bit_parallel_distance(std::string_view a, std::string_view b);

// Same signature and results as refl_sequential: the sum of the distances of
// all pairs i < j, and through max_index the pair index i * n + j (unsigned
// 32-bit) of the most distant pair, the smallest such index on ties (0 when
// every distance is 0 or n < 2), for every set and thread count, as long as
// every string is shorter than 65,535 bytes (beyond that the distances here
// stay exact and refl_sequential's do not) and the set has at most 65,536
// strings (beyond that the pair index wraps). One parallel region on the
// default team; the work is split by its cost, the text length times the
// pattern words of each pair, not by row. Throws std::bad_alloc, before any
// thread starts, when its memory cannot be allocated, as does every function
// here that allocates.
std::int64_t refl_bit_parallel(const string_set& set, std::uint32_t& max_index);

// What a search of some rows found: the sum of their pairs' distances, the
// largest distance and the smallest 64-bit pair index i * n + j (i < j, set
// indices) among the pairs at that distance; max_distance and max_index are 0
// when there are no pairs or every distance is 0.
struct row_search_result {
  std::int64_t total = 0;
  std::uint32_t max_distance = 0;
  std::uint64_t max_index = 0;
};

// Two searches of disjoint rows as one: the sums added, then the larger
// distance and, between equal distances, the smaller pair index. The rule
// by which the search merges its threads' findings.
row_search_result refl_bit_parallel_merged(const row_search_result& a, const row_search_result& b);

// The chunks of one search of some rows taken by the teams of several
// processes (the ranks of one node) instead of one: every team's threads
// take the next chunk from *next, a counter in memory all the teams share
// that is 0 before the search, and every team cuts as many chunks as
// team_threads threads (all teams' together) would. Then a team held up by
// the machine takes fewer chunks, and builds only the masks of the ones it
// takes. Every team must search the same set and rows with the same group
// width (refl_bit_parallel_lanes); each gets a part of the result, which
// refl_bit_parallel_merged joins.
struct shared_chunks {
  std::uint64_t* next;
  std::uint32_t team_threads;
};

// Lets the processes of one search agree on its memory before any of them
// searches: agree is called once per search, on the calling thread, after
// the search's memory was allocated (allocated) or could not be, before any
// thread starts; it returns whether every process has its memory. False
// makes the call throw std::bad_alloc without searching.
struct allocation_vote {
  bool (*agree)(void* context, bool allocated) = nullptr;
  void* context = nullptr;
};

// refl_bit_parallel on the pairs of the outer rows row_begin ... row_end - 1
// only (clamped to the set), for sets of any size: row r pairs the string at
// position r of the search's order with every later one, n - r - 1 pairs, so
// the rows of any split of 0 ... n cover every pair once. The order is by word
// count descending, then length ascending, then index: the set's own order
// in generate_strings' sets (ten strings of three words, then ones of one).
// Strings wholly before the rows cost no preparation. With shared, the
// chunks are shared with other processes' searches; with vote, the
// processes agree on the memory first.
row_search_result refl_bit_parallel_rows(const string_set& set, std::uint32_t row_begin, std::uint32_t row_end,
                                         const shared_chunks* shared = nullptr, const allocation_vote* vote = nullptr);

// Lanes of a group of the target the search dispatches to now: the unit of
// its plan, so processes that share chunks must agree on it.
std::size_t refl_bit_parallel_lanes();

// The search's cost model over the rows of that order: entry r (r = 0 ... n)
// is the cost of rows 0 ... r - 1, row s costing its length plus a fixed
// overhead times the words of every later string. The same for every SIMD
// target, so that processes on different CPUs split the rows alike.
std::vector<std::uint64_t> refl_bit_parallel_row_costs(const string_set& set);

// The name of the SIMD target the kernel dispatches to now ("AVX2", ...),
// so tests can see that common::force_simd_target took effect.
const char* refl_bit_parallel_target();
