#pragma once

// The tiled sweep on runs of a table's rows whose neighbouring rows come
// from elsewhere (filter_mpi's ranks, the band tests).

#include <algorithm>
#include <cstdint>

// Rows per strip of the target the sweep dispatches to now. A run's strip I
// is its rows I H ... I H + H - 1 (the last one shorter); a caller that cuts
// a table into runs of whole strips knows from H which strips of the whole
// table each run holds.
std::int32_t reff_advanced_strip_rows();

// The order a team takes its items in, chosen by the caller: item (p, I),
// pass p over the table's strip I, goes in wave I + pass_weight p, wave by
// wave, each wave's items by pass. Any weight of at least 2 leaves the same
// rows (smaller ones count as 2); only the time differs.
struct band_order {
  std::int64_t pass_weight = 2;
};

// The order for a band (a team's one run) with neighbours. Such a band
// hands its rows to others, which wait on them, and its first strip waits
// on the band above: with weight 2 a team takes the first strips of the
// next few passes before the last strip of this one, and they hold its
// threads waiting (4 ranks of one thread took 7 times the time of one rank
// of four at n = 3,000). So a linked band keeps about one item per thread in
// each wave, weight strips / threads: pass by pass for one thread (1.9
// times), several passes in flight for more.
inline band_order linked_band_order(std::int32_t strips, std::int32_t threads) {
  const std::int32_t team = std::max(1, threads);
  return {std::max<std::int64_t>(2, (strips + team - 1) / team)};
}

// Runs of consecutive rows of one table that a caller owns and sweeps with
// one team, while the rows between them live elsewhere (filter_mpi's
// segments dealt to ranks). Run k is `rows` rows of n cells at `values`,
// its strip j (rows j H ..., H = reff_advanced_strip_rows()) strip
// first_strip + j of the whole table, which places its items in the order;
// filter_mpi's runs are whole strips but for the table's last, a band (a
// team's one run) may be any rows. Runs go in row order and do not touch:
// between two runs lie rows of someone else's.
struct strip_run {
  std::uint32_t* values = nullptr;
  std::int32_t rows = 0;
  std::int64_t first_strip = 0;
};

// What the runs exchange with the rows around them, through functions the
// sweep's threads call (they may wait; they must not sweep). Passes are
// numbered 0 ... passes - 1 within one call.
struct run_links {
  // The row above run `run` after pass p, of which at least `columns`
  // leading cells must be in place when it returns; null where the run
  // meets the table's edge. Stays readable until the call ends.
  const std::uint32_t* (*above)(void* context, std::int32_t run, std::int64_t p, std::int32_t columns) = nullptr;
  // The row below the run before pass p (after pass p - 1), likewise.
  const std::uint32_t* (*below)(void* context, std::int32_t run, std::int64_t p, std::int32_t columns) = nullptr;
  // The run's first row (first_done) or last row (last_done) holds pass p's
  // values in its `columns` leading cells; called with a growing count,
  // before the next pass may overwrite them. A missing function (null)
  // hands nothing over.
  void (*first_done)(void* context, std::int32_t run, std::int64_t p, const std::uint32_t* row,
                     std::int32_t columns) = nullptr;
  void (*last_done)(void* context, std::int32_t run, std::int64_t p, const std::uint32_t* row,
                    std::int32_t columns) = nullptr;
  void* context = nullptr;
};

// reff_advanced over the runs' rows, given the rows that links hands over:
// the team takes the items of every run in the one-process wave order of
// the whole table's strip index (strip + 2 pass, or strip + w pass for
// order's weight w), so that teams holding the other runs of the table,
// taking theirs in the same order, get the rows they wait for in the order
// one process would make them, and none waits for another's whole band.
// Every team of one table must take the same order. A larger weight suits
// one run per team (a band), as linked_band_order says.
void reff_advanced_runs(const strip_run* runs, std::int32_t count, std::int32_t n, std::uint32_t passes,
                        const run_links& links, const band_order& order = {});
