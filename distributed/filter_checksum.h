#pragma once

// filter_mpi's checksum of the whole table, exactly as one process adds it:
// its running sum goes through every cell in row order, so it is made in
// pieces at once and then chained from segment to segment, rank to rank.

#include "distributed/filter_bands.h"
#include "distributed/mpi_support.h"

namespace distributed {

// The checksum's running sum of the table whose rows the ranks own (o, this
// rank's, by deal d), on rank 0 (other ranks get their own part's). Every
// rank's threads make pieces of its segments without the running sum
// (checksum_piece), each in the binade that the exact totals before it
// give; then the running sum goes from piece to piece and segment to
// segment in row order, rank to rank, each piece adding its part in a few
// operations unless the sum left the binade there, where that piece adds
// its terms one by one. Waits watched by dog (may be null). Collective.
double checksum_sum(const world& w, const deal& d, const owned_rows& o, traffic& sent, watchdog* dog);

}  // namespace distributed
