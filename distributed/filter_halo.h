#pragma once

// The rows filter_mpi's bands exchange while they sweep. Rank q's band needs,
// for pass p, the last row of band q - 1 after pass p and the first row of
// band q + 1 before pass p; both travel as point-to-point messages of
// `chunk_columns` cells, sent as soon as the sweep has finished them, so
// that band q starts pass p while band q - 1 is still in it and consecutive
// passes overlap: no barrier per pass.
//
// The sweep's threads call MPI themselves (from band_links' functions),
// one at a time under a mutex: at most the band's first and last strips
// talk, so MPI_THREAD_SERIALIZED suffices and no thread is set aside to
// relay messages, which would cost a core per rank.

#include <mpi.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "distributed/mpi_support.h"
#include "filter/filter_tiled_band.h"

namespace distributed {

// Cells per halo message: small enough that the band below may start a
// pass soon after the band above (each message is a step of the pipeline),
// large enough that the messages' fixed cost stays small beside the sweep
// of a chunk's columns, and under the shared-memory and TCP transports'
// eager limits (4 kB, 64 kB), which spares a rendezvous round trip. Safety
// does not rest on it: every send is non-blocking from a copy kept until
// the call's end, every receive is posted before the sweep, and waits poll.
constexpr std::int32_t chunk_columns = 256;

struct halo_exchange {
  std::int32_t n = 0;
  std::int32_t chunks = 0;
  std::uint32_t passes = 0;  // of the current call
  int up = MPI_PROC_NULL;    // rank owning the band above
  int down = MPI_PROC_NULL;  // rank owning the band below
  // One row per pass of a call: rows received from above (after pass p) and
  // below (before pass p), and the copies of this band's rows being sent.
  std::vector<std::uint32_t> from_above, from_below, to_above, to_below;
  std::vector<MPI_Request> above_requests, below_requests, send_requests;
  std::vector<std::int32_t> above_arrived, below_arrived;  // chunks per pass known complete
  std::vector<std::int32_t> up_copied, down_copied;        // cells per pass copied for sending
  std::mutex mpi;
  traffic sent;
};

// Sets up the exchange of a band with its neighbours (MPI_PROC_NULL where
// the band is the table's edge), for calls of up to max_passes passes.
void prepare_exchange(halo_exchange& x, std::int32_t n, int up, int down, std::uint32_t max_passes);

// One call of the sweep: posts its receives, sends the band's first row as
// it stands (the band above's row below for pass 0), sweeps `passes` passes
// over the band with its own OpenMP team, then completes every message.
void sweep_band_exchanging(halo_exchange& x, std::uint32_t* band, std::int32_t rows, std::uint32_t passes);

}  // namespace distributed
