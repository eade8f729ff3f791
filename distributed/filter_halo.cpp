#include "distributed/filter_halo.h"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <thread>

namespace distributed {

namespace {

std::size_t row_at(const halo_exchange& x, std::int64_t p) { return static_cast<std::size_t>(p) * static_cast<std::size_t>(x.n); }

// Waits until the first `columns` cells of pass p's row have arrived.
const std::uint32_t* wait_for_row(halo_exchange& x, std::vector<MPI_Request>& requests,
                                  std::vector<std::int32_t>& arrived, std::vector<std::uint32_t>& rows,
                                  std::int64_t p, std::int32_t columns) {
  const std::int32_t needed = (columns + chunk_columns - 1) / chunk_columns;
  std::int32_t& done = arrived[static_cast<std::size_t>(p)];
  while (done < needed) {
    int complete = 0;
    {
      const std::lock_guard<std::mutex> lock(x.mpi);
      MPI_Test(&requests[static_cast<std::size_t>(p * x.chunks + done)], &complete, MPI_STATUS_IGNORE);
    }
    if (complete)
      ++done;
    else
      std::this_thread::yield();  // another thread of the team, or another rank, may need the core
  }
  return rows.data() + row_at(x, p);
}

// Copies cells copied ... columns - 1 of a finished row and sends every chunk
// that is now whole (the last one may be short).
void send_finished(halo_exchange& x, int to, std::vector<std::uint32_t>& rows, std::int32_t& copied, std::int64_t p,
                   const std::uint32_t* row, std::int32_t columns) {
  if (to == MPI_PROC_NULL || columns <= copied) return;
  std::uint32_t* out = rows.data() + row_at(x, p);
  std::copy(row + copied, row + columns, out + copied);
  const std::int32_t first_chunk = copied / chunk_columns;  // the chunks before it went out whole
  const std::int32_t last_chunk = columns == x.n ? x.chunks : columns / chunk_columns;
  copied = columns;
  if (first_chunk >= last_chunk) return;
  const std::lock_guard<std::mutex> lock(x.mpi);
  for (std::int32_t c = first_chunk; c < last_chunk; ++c) {
    const std::int32_t begin = c * chunk_columns;
    const std::int32_t count = std::min(chunk_columns, x.n - begin);
    MPI_Request request;
    // The tag is the chunk; passes are told apart by order, which MPI keeps
    // between one sender and one receiver for one tag.
    MPI_Isend(out + begin, count, MPI_UINT32_T, to, c, MPI_COMM_WORLD, &request);
    x.send_requests.push_back(request);
    count_message(x.sent, static_cast<std::uint64_t>(count) * sizeof(std::uint32_t));
  }
}

void post_receives(halo_exchange& x, int from, std::vector<std::uint32_t>& rows, std::vector<MPI_Request>& requests) {
  requests.assign(static_cast<std::size_t>(x.passes) * static_cast<std::size_t>(x.chunks), MPI_REQUEST_NULL);
  if (from == MPI_PROC_NULL) return;
  for (std::uint32_t p = 0; p < x.passes; ++p)
    for (std::int32_t c = 0; c < x.chunks; ++c) {
      const std::int32_t begin = c * chunk_columns;
      MPI_Irecv(rows.data() + row_at(x, p) + begin, std::min(chunk_columns, x.n - begin), MPI_UINT32_T, from, c,
                MPI_COMM_WORLD, &requests[static_cast<std::size_t>(p) * x.chunks + c]);
    }
}

}  // namespace

void prepare_exchange(halo_exchange& x, std::int32_t n, int up, int down, std::uint32_t max_passes) {
  x.n = n;
  x.chunks = (n + chunk_columns - 1) / chunk_columns;
  x.up = up;
  x.down = down;
  const std::size_t cells = static_cast<std::size_t>(max_passes) * static_cast<std::size_t>(n);
  // Only the directions that exist take memory.
  x.from_above.assign(up == MPI_PROC_NULL ? 0 : cells, 0);
  x.to_above.assign(up == MPI_PROC_NULL ? 0 : cells, 0);
  x.from_below.assign(down == MPI_PROC_NULL ? 0 : cells, 0);
  x.to_below.assign(down == MPI_PROC_NULL ? 0 : cells, 0);
}

void sweep_band_exchanging(halo_exchange& x, std::uint32_t* band, std::int32_t rows, std::uint32_t passes) {
  if (rows <= 0 || passes == 0) return;
  x.passes = passes;
  post_receives(x, x.up, x.from_above, x.above_requests);
  post_receives(x, x.down, x.from_below, x.below_requests);
  x.above_arrived.assign(passes, 0);
  x.below_arrived.assign(passes, 0);
  x.up_copied.assign(passes, 0);
  x.down_copied.assign(passes, 0);
  x.send_requests.clear();
  // The band above reads this band's first row before its pass 0 as it stands.
  send_finished(x, x.up, x.to_above, x.up_copied[0], 0, band, x.n);

  band_links links;
  links.context = &x;
  if (x.up != MPI_PROC_NULL) {
    links.above = [](void* c, std::int64_t p, std::int32_t columns) {
      auto& h = *static_cast<halo_exchange*>(c);
      return wait_for_row(h, h.above_requests, h.above_arrived, h.from_above, p, columns);
    };
    // After pass p the first row is what the band above reads in pass p + 1;
    // after the call's last pass, the next call sends it as it stands.
    links.first_done = [](void* c, std::int64_t p, const std::uint32_t* row, std::int32_t columns) {
      auto& h = *static_cast<halo_exchange*>(c);
      if (p + 1 < h.passes) send_finished(h, h.up, h.to_above, h.up_copied[static_cast<std::size_t>(p + 1)], p + 1, row, columns);
    };
  }
  if (x.down != MPI_PROC_NULL) {
    links.below = [](void* c, std::int64_t p, std::int32_t columns) {
      auto& h = *static_cast<halo_exchange*>(c);
      return wait_for_row(h, h.below_requests, h.below_arrived, h.from_below, p, columns);
    };
    links.last_done = [](void* c, std::int64_t p, const std::uint32_t* row, std::int32_t columns) {
      auto& h = *static_cast<halo_exchange*>(c);
      send_finished(h, h.down, h.to_below, h.down_copied[static_cast<std::size_t>(p)], p, row, columns);
    };
  }
  // A band between others keeps about one item per thread in each wave (see
  // linked_band_order); one rank alone sweeps in the one-process order.
  const std::int32_t strip_rows = reff_advanced_strip_rows();
  const band_order order = x.up != MPI_PROC_NULL || x.down != MPI_PROC_NULL
                               ? linked_band_order((rows + strip_rows - 1) / strip_rows, omp_get_max_threads())
                               : band_order{};
  reff_advanced_band(band, rows, x.n, passes, links, order);

  // Every receive has completed (the sweep read every chunk); the sends of
  // the last chunks may still be in flight.
  MPI_Waitall(static_cast<int>(x.send_requests.size()), x.send_requests.data(), MPI_STATUSES_IGNORE);
  MPI_Waitall(static_cast<int>(x.above_requests.size()), x.above_requests.data(), MPI_STATUSES_IGNORE);
  MPI_Waitall(static_cast<int>(x.below_requests.size()), x.below_requests.data(), MPI_STATUSES_IGNORE);
}

}  // namespace distributed
