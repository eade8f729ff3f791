#pragma once

// What lies around the rows one sweep covers, as the items see it before and
// after each block: nothing to fetch or hand over (table_edges, the whole
// table: the calls compile to nothing) or the runs' links (run_edges). No
// vector code: compiled once.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "filter/filter_tiled_band.h"

namespace filter_tiled {

// Where block b of pass p over a strip stands towards the rows around it:
// the strip is the swept rows' first and/or last, and the leading cells its
// first row reads of the row above (top_columns) and its last row of the row
// below (bottom_columns) by the block's end, which are also the cells those
// rows of its own hold new by then.
struct block_reach {
  std::int64_t pass = 0;
  std::int32_t run = 0;  // of a call over runs
  bool first = false;
  bool last = false;
  std::int32_t top_columns = 0;
  std::int32_t bottom_columns = 0;
};

// Block b of a strip of `rows` rows, vectors of L lanes: row 0 reads the row
// above up to column j at step j; the last row, rows - 1, the row below up to
// column j + 1 - rows.
inline block_reach reach_of(std::int64_t pass, std::int32_t run, bool first, bool last, std::int32_t n,
                            std::int32_t rows, std::int32_t L, std::int32_t b) {
  return {pass, run, first, last, std::min(n, (b + 1) * L), std::clamp((b + 1) * L + 1 - rows, 0, n)};
}

struct table_edges {};

inline void fetch_rows(const table_edges&, const block_reach&, const std::uint32_t*&, const std::uint32_t*&) {}
inline void hand_over_rows(const table_edges&, const block_reach&, const std::uint32_t*, const std::uint32_t*) {}

// Runs' links: the first and last strips of every run fetch the rows
// around it before each block, as far as they read them, and hand its first
// and last rows over after it, as far as they are new, before the block's
// progress is published.
struct run_edges {
  const run_links* links = nullptr;
};

inline void fetch_rows(const run_edges& e, const block_reach& r, const std::uint32_t*& above_row,
                       const std::uint32_t*& below_row) {
  const run_links& l = *e.links;
  if (r.first && l.above) above_row = l.above(l.context, r.run, r.pass, r.top_columns);
  if (r.last && l.below) below_row = l.below(l.context, r.run, r.pass, r.bottom_columns);
}

inline void hand_over_rows(const run_edges& e, const block_reach& r, const std::uint32_t* first_row,
                           const std::uint32_t* last_row) {
  const run_links& l = *e.links;
  if (r.first && l.first_done) l.first_done(l.context, r.run, r.pass, first_row, r.top_columns);
  if (r.last && l.last_done) l.last_done(l.context, r.run, r.pass, last_row, r.bottom_columns);
}

}  // namespace filter_tiled
