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
#include <vector>

#include "filter/filter_tiled_band.h"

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

// Kernel strips per segment for `strips` strips on `ranks` ranks of
// `threads` threads, whose boundaries are shared rows (shared) or messages.
// Each boundary between segments costs the items on both sides: a copy of
// the row for shared rows, messages and a chunk's lag for messages (one
// strip a segment measured far slower than four, with messages most).
// Larger segments balance worse, and a segment is a band of its own: its
// team reaches its last strip, which the next rank waits for, only after
// k / threads - 1 items of the ones above it (at 15 x 1, four strips a
// segment measured far slower than one; wb mpi-grid).
// So k is at most the threads of a rank, and with shared rows and under
// four strips per thread of the job it is one (the pass's fill dominates:
// n = 3000 at 3 x 5, 1.16 with one, 1.38 with four). Otherwise the rule
// weighs the most strips a rank gets by (1 + cost / k), cost 0.15 for shared
// rows and 0.5 for messages, and takes the least of k = 1, 2, 4 (the
// smaller k when equal).
inline std::uint64_t strips_per_segment(std::uint64_t strips, int ranks, int threads, bool shared) {
  const auto P = static_cast<std::uint64_t>(std::max(1, ranks));
  const auto T = static_cast<std::uint64_t>(std::max(1, threads));
  if (P == 1 || (shared && strips < 4 * P * T)) return 1;
  const double cost = shared ? 0.15 : 0.5;
  std::uint64_t best = 1;
  double best_weight = 0.0;
  for (const std::uint64_t k : {1u, 2u, 4u}) {
    if (k > T) break;
    const std::uint64_t segments = (strips + k - 1) / k;
    const std::uint64_t most = (segments + P - 1) / P * k;
    const double weight = static_cast<double>(most) * (1.0 + cost / static_cast<double>(k));
    if (k == 1 || weight < best_weight) {
      best = k;
      best_weight = weight;
    }
  }
  return best;
}

// Where rows travel as messages, what a batch costs by the model that the
// emulated cluster checked (docs/distributed.md): a pass's front crosses
// each of the G - 1 segment boundaries once a batch, every pass waits for a
// round trip across one, and every message costs a thread of the two ranks
// its system calls. hop_seconds: a chunk's one-way trip, measured by the
// caller; a message's cost to its thread is taken as that trip, at most
// 20 us (the emulated cluster's TCP: 17 us); cell_seconds: one thread's
// time per cell of the sweep.
struct link_model {
  std::uint64_t n = 0;
  std::uint64_t strip_rows = 128;
  std::uint64_t chunk_columns = 512;
  std::uint64_t passes = 10;
  double hop_seconds = 0.0;
  double cell_seconds = 5e-10;  // a thread's rate at n = 3000 (reff_advanced at one thread), rounded
};

// The batch of segments of k strips on `ranks` ranks of `threads` threads,
// items in waves of strip + w pass, w = max(2, ceil(k / threads)) (the
// order filter_mpi gives them, linked_band_order). A segment of more strips
// than threads is a band: its team reaches the last strip, which the next
// segment waits for, only after the items above it in that order, while
// the next band's threads have nothing else to do (a rank's dealt segments
// lie at every height of the table, so its threads have).
inline double batch_seconds(const link_model& m, std::uint64_t strips, int ranks, int threads, std::uint64_t k) {
  const auto P = static_cast<std::uint64_t>(std::max(1, ranks));
  const auto T = static_cast<std::uint64_t>(std::max(1, threads));
  k = std::max<std::uint64_t>(k, 1);
  const std::uint64_t segments = (strips + k - 1) / k;
  const std::uint64_t mine = (segments + P - 1) / P;  // the busiest rank's
  const double strip = static_cast<double>(m.strip_rows * m.n) * m.cell_seconds;
  const double chunk = static_cast<double>(m.strip_rows * m.chunk_columns) * m.cell_seconds;
  const double pass = static_cast<double>(mine * k) * strip / static_cast<double>(T);
  const std::uint64_t chunks = (m.n + m.chunk_columns - 1) / std::max<std::uint64_t>(m.chunk_columns, 1);
  // Two rows a segment, sent and taken, by the rank's threads.
  const double message = std::min(m.hop_seconds, 20e-6);
  const double messages = static_cast<double>(4 * chunks * mine) * message / static_cast<double>(T);
  double lag = 0.0;
  if (k > T) {
    // Items before the band's last strip of pass 0, that one's own excluded.
    const std::uint64_t weight = (k + T - 1) / T;
    std::uint64_t before = 0;
    for (std::uint64_t w = 0; w < k; ++w) before += std::min<std::uint64_t>(w / weight + 1, m.passes);
    lag = static_cast<double>(before - 1) * strip / static_cast<double>(T);
  }
  const double crossing = m.hop_seconds + chunk;
  return static_cast<double>(segments - 1) * (lag + crossing) +
         static_cast<double>(m.passes) * std::max(pass + messages, 2 * crossing);
}

// Kernel strips per segment where rows travel as messages: the rule's
// (strips_per_segment), or one band of ceil(strips / ranks) strips per rank
// when the model puts the bands' batch lower (links of high latency or
// costly messages, such as 2 nodes of one thread over the emulated
// cluster's TCP, where bands measured a third of the dealt time).
inline std::uint64_t strips_per_message_segment(const link_model& m, std::uint64_t strips, int ranks, int threads) {
  const std::uint64_t dealt = strips_per_segment(strips, ranks, threads, false);
  const auto P = static_cast<std::uint64_t>(std::max(1, ranks));
  const std::uint64_t band = std::max<std::uint64_t>((strips + P - 1) / P, 1);
  if (P == 1 || band <= dealt) return dealt;
  return batch_seconds(m, strips, ranks, threads, band) < batch_seconds(m, strips, ranks, threads, dealt) ? band
                                                                                                             : dealt;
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

// The whole decomposition of filter_mpi: the deal, and the order in which
// every rank's team takes its items.
struct filter_plan {
  deal rows;
  std::uint64_t segment_strips = 1;
  band_order order;
};

// The plan of an n x n table on `ranks` ranks of teams of at most `team`
// threads, in the kernel's strips of strip_rows rows, every rank's the same
// for the same arguments (so every rank takes its items in one global
// order). shared: the boundaries are rows in the node's shared window;
// otherwise messages of chunk_columns cells, each crossing in hop_seconds
// (measured), whose model may choose one band per rank instead of dealt
// segments. Bands of more strips than threads take their items in waves of
// strips / threads (linked_band_order).
inline filter_plan plan_filter(std::uint32_t n, std::uint64_t strip_rows, int ranks, int team, std::uint32_t passes,
                               bool shared, double hop_seconds, std::uint64_t chunk_columns) {
  filter_plan plan;
  strip_rows = std::max<std::uint64_t>(strip_rows, 1);
  const std::uint64_t strips = (std::uint64_t{n} + strip_rows - 1) / strip_rows;
  plan.segment_strips = strips_per_segment(strips, ranks, team, true);
  if (!shared) {
    link_model links;
    links.n = n;
    links.strip_rows = strip_rows;
    links.chunk_columns = chunk_columns;
    links.passes = passes;
    links.hop_seconds = hop_seconds;
    plan.segment_strips = strips_per_message_segment(links, strips, ranks, team);
  }
  plan.order = linked_band_order(static_cast<std::int32_t>(plan.segment_strips), team);
  plan.rows = deal_rows(n, strip_rows * plan.segment_strips, ranks);
  return plan;
}

// A rank's segments as the kernel sweeps them (runs, the k-th segment's
// run k), and where their cells lie: back to back in one vector, in row
// order.
struct owned_rows {
  std::vector<std::uint32_t> cells;
  std::vector<strip_run> runs;
  std::vector<std::uint64_t> segment;     // global index of each
  std::vector<std::uint64_t> first_cell;  // of the table, of each
  std::vector<std::uint64_t> offset;      // in cells, of each
  std::vector<std::uint64_t> count;       // cells of each
};

// Rank rank's rows of deal d, zero; throws std::bad_alloc when they cannot
// be allocated.
inline owned_rows own_rows(const deal& d, int rank, std::uint64_t strip_rows) {
  owned_rows o;
  const std::uint64_t mine = segments_of(d, rank);
  std::uint64_t total = 0;
  for (std::uint64_t k = 0; k < mine; ++k) {
    const std::uint64_t s = segment_at(d, rank, k);
    o.segment.push_back(s);
    o.first_cell.push_back(first_row_of(d, s) * d.n);
    o.offset.push_back(total);
    o.count.push_back(rows_of(d, s) * d.n);
    total += o.count.back();
  }
  o.cells.assign(total, 0);
  for (std::uint64_t k = 0; k < mine; ++k)
    o.runs.push_back({o.cells.data() + o.offset[k], static_cast<std::int32_t>(o.count[k] / d.n),
                      static_cast<std::int64_t>(first_row_of(d, o.segment[k]) / strip_rows)});
  return o;
}

}  // namespace distributed
