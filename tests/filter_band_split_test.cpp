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

}  // namespace
