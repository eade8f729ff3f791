#pragma once

// What the fast sweep's own schedule allows: the items of one call in wave
// order, handed to T workers one at a time as each gets free, every block of
// an item starting once the blocks it waits on are published and taking the
// same time, with nothing else costing anything (no fork, no taking of
// items, no cache sharing). The call's time under that schedule tells how
// far a measured sweep is from what its item graph allows; its fill and
// drain (the first items of a call wait on their strips above, the last ones
// leave threads idle) are in it.

#include <cstdint>

struct sweep_bound {
  double seconds = 0.0;         // the last item's end
  double serial_seconds = 0.0;  // every item one after another
  std::int64_t items = 0;
};

// The schedule of reff_advanced's items of item_passes passes on an n x n
// table, vectors of `lanes` lanes, `threads` workers, `passes` in one call,
// one pass over a strip taking item_seconds on average (its blocks equal
// shares of that, a short strip's fewer of them; a step of an item as many
// blocks as it holds). items: the call's items, each of up to item_passes
// passes. A direct simulation: cost grows with the blocks of the call
// (passes n^2 / (8 lanes^2)).
sweep_bound reff_advanced_bound(std::int32_t n, std::int32_t lanes, std::int32_t threads, std::uint32_t passes,
                                double item_seconds, std::int32_t item_passes = 1);

// The same schedule with the table's strips dealt round robin to `ranks`
// teams of `threads` workers each in segments of strips_per_segment strips
// (filter_mpi's deal), every team taking its own strips' items in the
// global wave order, and the rows between segments of two teams handed
// over in chunks of chunk_columns cells, each usable latency_seconds after
// the block that completes it. One rank is reff_advanced_bound.
sweep_bound reff_advanced_deal_bound(std::int32_t n, std::int32_t lanes, std::int32_t ranks, std::int32_t threads,
                                     std::int32_t strips_per_segment, std::uint32_t passes, double item_seconds,
                                     std::int32_t chunk_columns, double latency_seconds);
