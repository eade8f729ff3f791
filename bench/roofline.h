#pragma once

// The two limits of the grid sweep on the machine it runs on, so that every
// sweep can be read against them:
// - the compute roof: the vector cell rule (reff_advanced_rule) on
//   independent sums held in cache, no table and no dependences, each thread
//   on its own buffer;
// - the memory roof: a read+write sweep over an array of the table's size,
//   what a sweep that streams the table once per pass could reach.
// Both are in cells per second; a streamed cell is read and written once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "filter/data_table.h"

namespace roofline {

// Table sides of the size sweep, where the memory roof is measured too:
// from a table that fits in a 512 KB level-2 cache (250: 250 KB) to one 18
// times a 32 MB last-level cache (12000: 576 MB); two small ones in quick runs.
std::vector<std::uint32_t> table_sides(bool quick);

// Bytes a pass that streams the table moves per cell: one 32-bit read and
// one 32-bit write.
inline constexpr std::int64_t bytes_per_cell = 8;

// Sums in each thread's buffer for the compute roof: 8 KB of sums and 8 KB
// of roots, a half of the 32 KB level-1 data cache, so no round reaches
// beyond it.
inline constexpr std::size_t rule_cells = 2048;

// Seconds that `threads` threads take at once, each applying the vector rule
// `rounds` times over its own rule_cells sums (half of them wrapped past
// 2^31 - 1) from a common start after a warm-up round: the mean of the
// threads' own times. The mean, not the slowest, because nothing here waits
// for another thread: one that loses its core to another process for a
// scheduler slice costs the roof its own share, not the whole team's. The
// team's actual size goes to *team when it is not null.
double time_rule(int threads, std::int64_t rounds, int* team = nullptr);

// Wall seconds of `sweeps` read+write sweeps over every cell of table by
// `threads` threads, each on the same static block every sweep (one
// parallel region for all of them).
double time_stream(data_table& table, int threads, std::int64_t sweeps);

// Sweeps over n * n cells that make a measurement of the memory roof last
// long enough to read (about 64 M cells, a few in quick runs), at least one.
std::int64_t stream_sweeps(std::uint32_t n, bool quick);

// Roofs measured at first need and kept for the process, so a run that
// selects a few benchmarks measures only the roofs those need.
struct roofs {
  bool quick = false;                                      // shorter measurements, for the smoke run
  std::map<int, double> compute;                           // cells per second, by thread count
  std::map<std::pair<std::uint32_t, int>, double> memory;  // cells per second, by (n, thread count)
};

// The compute roof at a thread count: the best of a few runs of time_rule.
double compute_roof(roofs& r, int threads);
// The compute roof measured once more, in full (a quick roof's few rounds
// can fall short, as under an emulator that is still translating the rule's
// code), keeping the better of the two.
double compute_roof_again(roofs& r, int threads);

// The memory roof for an n * n table at a thread count, in cells per second
// (bytes per second / bytes_per_cell): the best of a few runs of time_stream.
double memory_roof(roofs& r, std::uint32_t n, int threads);

}  // namespace roofline
