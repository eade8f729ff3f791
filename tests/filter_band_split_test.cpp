// filter_mpi's split of the table into bands of rows, and the checksum's
// running sum carried from band to band.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "distributed/filter_bands.h"
#include "filter/data_table.h"

namespace {

// Every row in exactly one band, in rank order, bands as even as whole rows
// allow, and no band at all on ranks past the rows.
TEST(filter_band_split, bands_cover_the_rows_once_and_evenly) {
  for (const std::uint32_t n : {0u, 1u, 2u, 3u, 7u, 100u, 65'535u, 1u << 20})
    for (const int ranks : {1, 2, 3, 4, 5, 15, 64}) {
      std::uint64_t next = 0;
      std::uint64_t fewest = n, most = 0;
      for (int q = 0; q < ranks; ++q) {
        const distributed::band b = distributed::band_of(q, ranks, n);
        if (q >= distributed::active_ranks(ranks, n)) {
          EXPECT_EQ(b.rows, 0u) << "n " << n << " rank " << q;
          continue;
        }
        EXPECT_EQ(b.first, next) << "n " << n << " ranks " << ranks << " rank " << q;
        EXPECT_GE(b.rows, 1u);
        next = b.first + b.rows;
        fewest = std::min(fewest, b.rows);
        most = std::max(most, b.rows);
      }
      EXPECT_EQ(next, n) << "n " << n << " ranks " << ranks;
      if (n > 0) {
        EXPECT_LE(most - fewest, 1u) << "n " << n << " ranks " << ranks;
      }
      EXPECT_EQ(distributed::active_ranks(ranks, n), static_cast<int>(std::min<std::uint64_t>(n, ranks)));
    }
}

}  // namespace
