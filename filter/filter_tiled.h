#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/data_table.h"

// The fast sweep: passes times over every cell, in place, leaving exactly the
// table reff_sequential leaves, for every table, pass count and thread count.
// Rows are split into strips of eight vectors' height; one pass over one
// strip is a work item, and the threads of one parallel region take the
// items one at a time in wave order (strip + 2 pass), each waiting through
// acquire/release counters on the strip above in the same pass and on the
// strip below and its own strip in the pass before. Vector code is picked at
// run time for the CPU (common/simd_dispatch.h).
void reff_advanced(data_table& table, std::uint32_t passes);

// Where one call's time went, for the benchmark, in thread-seconds: inside
// items computing and waiting on the items they depend on, and outside
// them at the start and the end. The rest is taking items and yielding.
struct reff_advanced_profile {
  double wall_seconds = 0.0;
  std::int32_t threads = 0;     // the workers that took items
  std::int32_t lanes = 0;       // of the vectors the call used (strips of 8 vectors' height)
  std::int64_t items = 0;       // passes over one strip
  double work_seconds = 0.0;    // inside items, not waiting
  double wait_seconds = 0.0;    // inside items, waiting
  double start_seconds = 0.0;   // from the call to each worker's first item (the fork)
  double end_seconds = 0.0;     // from each worker's leaving to the call's return (drain and join)
};

// reff_advanced, and where its time went.
void reff_advanced_profiled(data_table& table, std::uint32_t passes, reff_advanced_profile& profile);

// What a band sweep exchanges with the rows around its band, through
// functions its threads call (they may wait; they must not sweep). Passes
// are numbered 0 ... passes - 1 within one call. A missing function (null)
// is the table's edge: no row there.
struct band_links {
  // The row above the band after pass p, of which at least `columns`
  // leading cells must be in place when it returns. Stays readable until
  // the call ends.
  const std::uint32_t* (*above)(void* context, std::int64_t p, std::int32_t columns) = nullptr;
  // The row below the band before pass p (after pass p - 1), likewise.
  const std::uint32_t* (*below)(void* context, std::int64_t p, std::int32_t columns) = nullptr;
  // The band's first row (first_done) or last row (last_done) holds pass
  // p's values in its `columns` leading cells; called with a growing count,
  // before the next pass may overwrite them.
  void (*first_done)(void* context, std::int64_t p, const std::uint32_t* row, std::int32_t columns) = nullptr;
  void (*last_done)(void* context, std::int64_t p, const std::uint32_t* row, std::int32_t columns) = nullptr;
  void* context = nullptr;
};

// reff_advanced on a band of `rows` rows of n cells (rows * n cells, row-major,
// rows <= n) whose neighbouring rows come through links: the band is left as
// the same rows of the whole table would be by reff_advanced on it, given
// the rows that links hands over. Same strips, items and vector code.
void reff_advanced_band(std::uint32_t* band, std::int32_t rows, std::int32_t n, std::uint32_t passes,
                        const band_links& links);

// Rows per strip of the target the sweep dispatches to now (8 vectors).
std::int32_t reff_advanced_strip_rows();

// Runs of consecutive rows of one table that a caller owns and sweeps with
// one team, while the rows between them live elsewhere (filter_mpi's
// segments dealt to ranks). Run k is `rows` rows of n cells at `values`,
// beginning at strip first_strip of the whole table (strips of
// reff_advanced_strip_rows() rows); its rows are whole strips but for the
// table's last run. Runs go in row order and do not touch: between two runs
// lies at least one strip of someone else's.
struct strip_run {
  std::uint32_t* values = nullptr;
  std::int32_t rows = 0;
  std::int64_t first_strip = 0;
};

// What the runs exchange with the rows around them: band_links for run k.
// above and below return null where the run meets the table's edge.
struct run_links {
  const std::uint32_t* (*above)(void* context, std::int32_t run, std::int64_t p, std::int32_t columns) = nullptr;
  const std::uint32_t* (*below)(void* context, std::int32_t run, std::int64_t p, std::int32_t columns) = nullptr;
  void (*first_done)(void* context, std::int32_t run, std::int64_t p, const std::uint32_t* row,
                     std::int32_t columns) = nullptr;
  void (*last_done)(void* context, std::int32_t run, std::int64_t p, const std::uint32_t* row,
                    std::int32_t columns) = nullptr;
  void* context = nullptr;
};

// reff_advanced over the runs' rows, given the rows that links hands over:
// the team takes the items of every run in the one-process wave order of
// the whole table's strip index (strip + 2 pass), so that callers that
// hold other runs of the same table, taking theirs in the same order, need
// the rows this team hands over in the order one process would make them.
void reff_advanced_runs(const strip_run* runs, std::int32_t count, std::int32_t n, std::uint32_t passes,
                        const run_links& links);

// The name of the SIMD target reff_advanced dispatches to now ("AVX2", ...),
// so tests can see that forcing a target took effect.
const char* reff_advanced_target();

// The vector form of the cell rule that reff_advanced uses, applied to count
// sums of squares: roots[k] = the rule's new value for sums[k]. Exposed for
// the exhaustive check of the rule against its integer definition.
void reff_advanced_rule(const std::uint32_t* sums, std::uint32_t* roots, std::size_t count);
