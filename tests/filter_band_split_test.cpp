// filter_mpi's deal of the table's rows: segments of whole strips dealt
// round robin to the ranks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "distributed/filter_bands.h"

namespace {

// Every row in exactly one segment, segments in row order, all of
// segment_rows rows but the last, segment s on rank s mod P, each rank's
// list of segments exactly those, and no segment on ranks past the
// segments (fewer segments than ranks); one rank takes the whole table as
// one segment.
TEST(filter_band_split, segments_cover_the_rows_once_dealt_round_robin) {
  for (const std::uint32_t n : {0u, 1u, 2u, 7u, 64u, 127u, 128u, 129u, 1000u, 3000u, 65'535u, 1u << 20})
    for (const std::uint64_t segment_rows : {1u, 8u, 64u, 128u, 256u})
      for (const int ranks : {1, 2, 3, 5, 15, 64}) {
        SCOPED_TRACE("n " + std::to_string(n) + " segment rows " + std::to_string(segment_rows) + " ranks " +
                     std::to_string(ranks));
        const distributed::deal d = distributed::deal_rows(n, segment_rows, ranks);
        if (ranks == 1) {
          EXPECT_EQ(d.segments, n > 0 ? 1u : 0u);
        } else {
          EXPECT_EQ(d.segments, (n + segment_rows - 1) / segment_rows);
        }
        std::uint64_t next = 0;
        for (std::uint64_t s = 0; s < d.segments; ++s) {
          EXPECT_EQ(distributed::first_row_of(d, s), next);
          const std::uint64_t rows = distributed::rows_of(d, s);
          EXPECT_GE(rows, 1u);
          if (s + 1 < d.segments) {
            EXPECT_EQ(rows, d.segment_rows);
          }
          EXPECT_LE(rows, d.segment_rows);
          EXPECT_EQ(distributed::owner_of(d, s), static_cast<int>(s % static_cast<std::uint64_t>(ranks)));
          next += rows;
        }
        EXPECT_EQ(next, n);
        std::vector<int> seen(d.segments, 0);
        int active = 0;
        for (int q = 0; q < ranks; ++q) {
          const std::uint64_t mine = distributed::segments_of(d, q);
          if (mine > 0) ++active;
          for (std::uint64_t k = 0; k < mine; ++k) {
            const std::uint64_t s = distributed::segment_at(d, q, k);
            ASSERT_LT(s, d.segments);
            EXPECT_EQ(distributed::owner_of(d, s), q);
            ++seen[s];
          }
        }
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; }));
        EXPECT_EQ(distributed::active_ranks(d), active);
        EXPECT_EQ(active, static_cast<int>(std::min<std::uint64_t>(d.segments, ranks)));
      }
}

// The segment size: one strip where shared rows meet few strips per thread
// or one rank holds everything, never more strips than a rank's threads;
// otherwise the rule's least weight, which must never give a rank more than
// one segment's worth beyond the fewest strips any deal gives it.
TEST(filter_band_split, strips_per_segment_follows_the_boundaries_cost) {
  struct case_t {
    std::uint64_t strips;
    int ranks, threads;
    bool shared;
    std::uint64_t expected;
  };
  const case_t cases[] = {
      // n = 3000 and 12,000 at 128-row strips (24 and 94), the splits of 15 cores
      {24, 3, 5, true, 1},  {24, 5, 3, true, 1},  {24, 15, 1, true, 1},
      {94, 3, 5, true, 4},  {94, 5, 3, true, 2},  {94, 15, 1, true, 1},
      {24, 3, 5, false, 4}, {94, 3, 5, false, 4}, {94, 15, 1, false, 1},
      {24, 5, 3, false, 1},
      // one rank, no strips, a single strip, fewer strips than ranks
      {94, 1, 15, true, 1}, {94, 1, 15, false, 1}, {0, 3, 5, false, 1},
      {1, 4, 1, false, 1},  {3, 8, 1, false, 1},   {20, 2, 2, true, 2},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.strips) + " strips " + std::to_string(c.ranks) + " x " + std::to_string(c.threads) +
                 (c.shared ? " shared" : " messages"));
    EXPECT_EQ(distributed::strips_per_segment(c.strips, c.ranks, c.threads, c.shared), c.expected);
  }
  for (std::uint64_t strips = 0; strips < 300; ++strips)
    for (const int ranks : {2, 3, 5, 15})
      for (const int threads : {1, 2, 3, 8})
      for (const bool shared : {true, false}) {
        const std::uint64_t k = distributed::strips_per_segment(strips, ranks, threads, shared);
        ASSERT_TRUE(k == 1 || k == 2 || k == 4);
        EXPECT_LE(k, static_cast<std::uint64_t>(threads));
        const auto P = static_cast<std::uint64_t>(ranks);
        const std::uint64_t most = ((strips + k - 1) / k + P - 1) / P * k;
        EXPECT_LE(most, (strips + P - 1) / P + k) << strips << " strips on " << ranks;
      }
}

// Over messages the model picks the dealt segments where messages are cheap
// and the links short, one band per rank where they are not: shared memory's
// messages at 15 x 1 and 3 x 5 dealt; an emulated cluster's TCP and its
// delayed links in bands; the loopback's TCP at 3 x 5, n = 12,000, dealt
// (the trips are of the order the start-up timing finds on such links).
TEST(filter_band_split, messages_take_bands_where_the_links_cost_more_than_the_deal_saves) {
  struct case_t {
    std::uint64_t n;
    int ranks, threads;
    double hop;
    std::uint64_t expected;
  };
  const case_t cases[] = {
      {3000, 15, 1, 3e-6, 1},  {3000, 3, 5, 3e-6, 4},   {12000, 3, 5, 15e-6, 4},
      {3000, 2, 1, 40e-6, 12}, {3000, 3, 2, 40e-6, 8},  {3000, 3, 1, 11e-3, 8},
      {3000, 1, 4, 40e-6, 1},  {100, 2, 1, 11e-3, 1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " " + std::to_string(c.ranks) + " x " + std::to_string(c.threads) +
                 " hop " + std::to_string(c.hop));
    distributed::link_model m;
    m.n = c.n;
    m.strip_rows = 128;
    m.chunk_columns = c.n >= 8192 ? 1024 : 512;
    m.hop_seconds = c.hop;
    const std::uint64_t strips = (c.n + 127) / 128;
    EXPECT_EQ(distributed::strips_per_message_segment(m, strips, c.ranks, c.threads), c.expected);
  }
  // The model's batch grows with the hop and never falls below the work.
  distributed::link_model m;
  m.n = 3000;
  double last = 0.0;
  for (const double hop : {0.0, 1e-6, 1e-5, 1e-4, 1e-3}) {
    m.hop_seconds = hop;
    const double t = distributed::batch_seconds(m, 24, 3, 2, 1);
    EXPECT_GE(t, last);
    EXPECT_GE(t, 10.0 * 8 * 128 * 3000 * m.cell_seconds / 2);
    last = t;
  }
}

}  // namespace
