#include "distributed/filter_halo.h"

#include <algorithm>
#include <cstddef>
#include <thread>

namespace distributed {

namespace {

std::size_t row_at(const halo_exchange& x, std::int64_t p) { return static_cast<std::size_t>(p) * static_cast<std::size_t>(x.n); }

// Boundary b lies between segments b and b + 1. Between two ranks the
// boundaries of one direction are those with b mod P fixed, so b / P tells
// them apart; rows going down take the even multiples of the chunk count,
// rows going up the odd ones. Passes are told apart by order, which MPI
// keeps between one sender and one receiver for one tag.
int down_tag(const deal& d, std::uint64_t b, std::int32_t chunks) {
  return static_cast<int>(2 * (b / static_cast<std::uint64_t>(d.ranks)) * static_cast<std::uint64_t>(chunks));
}
int up_tag(const deal& d, std::uint64_t b, std::int32_t chunks) { return down_tag(d, b, chunks) + chunks; }

// Waits until the first `columns` cells of pass p's row have arrived.
const std::uint32_t* wait_for_row(halo_exchange& x, halo_side& side, std::int64_t p, std::int32_t columns) {
  const std::int32_t needed = (columns + chunk_columns - 1) / chunk_columns;
  std::int32_t& done = side.arrived[static_cast<std::size_t>(p)];
  while (done < needed) {
    int complete = 0;
    {
      const std::lock_guard<std::mutex> lock(x.mpi);
      MPI_Test(&side.requests[static_cast<std::size_t>(p * x.chunks + done)], &complete, MPI_STATUS_IGNORE);
    }
    if (complete)
      ++done;
    else
      std::this_thread::yield();  // another thread of the team, or another rank, may need the core
  }
  return side.received.data() + row_at(x, p);
}

// Copies cells copied ... columns - 1 of a finished row and sends every chunk
// that is now whole (the last one may be short).
void send_finished(halo_exchange& x, halo_side& side, std::int64_t p, const std::uint32_t* row, std::int32_t columns) {
  std::int32_t& copied = side.copied[static_cast<std::size_t>(p)];
  if (side.rank == MPI_PROC_NULL || columns <= copied) return;
  std::uint32_t* out = side.sending.data() + row_at(x, p);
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
    MPI_Isend(out + begin, count, MPI_UINT32_T, side.rank, side.send_tag + c, x.comm, &request);
    x.send_requests.push_back(request);
    count_message(x.sent, static_cast<std::uint64_t>(count) * sizeof(std::uint32_t));
  }
}

void start_side(halo_exchange& x, halo_side& side) {
  side.requests.assign(static_cast<std::size_t>(x.passes) * static_cast<std::size_t>(x.chunks), MPI_REQUEST_NULL);
  side.arrived.assign(x.passes, 0);
  side.copied.assign(x.passes, 0);
  if (side.rank == MPI_PROC_NULL) return;
  for (std::uint32_t p = 0; p < x.passes; ++p)
    for (std::int32_t c = 0; c < x.chunks; ++c) {
      const std::int32_t begin = c * chunk_columns;
      MPI_Irecv(side.received.data() + row_at(x, p) + begin, std::min(chunk_columns, x.n - begin), MPI_UINT32_T,
                side.rank, side.receive_tag + c, x.comm, &side.requests[static_cast<std::size_t>(p) * x.chunks + c]);
    }
}

void finish_side(halo_side& side) {
  MPI_Waitall(static_cast<int>(side.requests.size()), side.requests.data(), MPI_STATUSES_IGNORE);
}

halo_exchange& exchange_of(void* context) { return *static_cast<halo_exchange*>(context); }

}  // namespace

std::int64_t largest_tag(const deal& d, std::int32_t n) {
  if (d.segments < 2) return 0;
  const std::int64_t chunks = (n + chunk_columns - 1) / chunk_columns;
  const auto last_boundary = static_cast<std::int64_t>(d.segments - 2);
  return (2 * (last_boundary / d.ranks) + 2) * chunks - 1;
}

void prepare_exchange(halo_exchange& x, const deal& d, int rank, std::uint32_t max_passes) {
  x.n = static_cast<std::int32_t>(d.n);
  x.chunks = (x.n + chunk_columns - 1) / chunk_columns;
  // A communicator of its own, so that no other message of the program can
  // match a halo receive.
  MPI_Comm_dup(MPI_COMM_WORLD, &x.comm);
  const std::size_t cells = static_cast<std::size_t>(max_passes) * static_cast<std::size_t>(x.n);
  const std::uint64_t mine = segments_of(d, rank);
  x.segments.assign(mine, {});
  for (std::uint64_t k = 0; k < mine; ++k) {
    const std::uint64_t s = segment_at(d, rank, k);
    segment_halo& h = x.segments[k];
    // Only the sides that exist take memory.
    if (s > 0) {
      h.above.rank = owner_of(d, s - 1);
      h.above.receive_tag = down_tag(d, s - 1, x.chunks);
      h.above.send_tag = up_tag(d, s - 1, x.chunks);
      h.above.received.assign(cells, 0);
      h.above.sending.assign(cells, 0);
    }
    if (s + 1 < d.segments) {
      h.below.rank = owner_of(d, s + 1);
      h.below.receive_tag = up_tag(d, s, x.chunks);
      h.below.send_tag = down_tag(d, s, x.chunks);
      h.below.received.assign(cells, 0);
      h.below.sending.assign(cells, 0);
    }
  }
}

void free_exchange(halo_exchange& x) {
  if (x.comm != MPI_COMM_NULL) MPI_Comm_free(&x.comm);
}

void sweep_segments_exchanging(halo_exchange& x, const std::vector<strip_run>& runs, std::uint32_t passes) {
  if (runs.empty() || passes == 0) return;
  x.passes = passes;
  for (segment_halo& h : x.segments) {
    start_side(x, h.above);
    start_side(x, h.below);
  }
  x.send_requests.clear();
  // The segment above reads this segment's first row before its pass 0 as
  // it stands.
  for (std::size_t k = 0; k < runs.size(); ++k) send_finished(x, x.segments[k].above, 0, runs[k].values, x.n);

  run_links links;
  links.context = &x;
  links.above = [](void* c, std::int32_t run, std::int64_t p, std::int32_t columns) -> const std::uint32_t* {
    halo_exchange& h = exchange_of(c);
    halo_side& side = h.segments[static_cast<std::size_t>(run)].above;
    return side.rank == MPI_PROC_NULL ? nullptr : wait_for_row(h, side, p, columns);
  };
  links.below = [](void* c, std::int32_t run, std::int64_t p, std::int32_t columns) -> const std::uint32_t* {
    halo_exchange& h = exchange_of(c);
    halo_side& side = h.segments[static_cast<std::size_t>(run)].below;
    return side.rank == MPI_PROC_NULL ? nullptr : wait_for_row(h, side, p, columns);
  };
  // After pass p the first row is what the segment above reads in pass
  // p + 1; after the call's last pass, the next call sends it as it stands.
  links.first_done = [](void* c, std::int32_t run, std::int64_t p, const std::uint32_t* row, std::int32_t columns) {
    halo_exchange& h = exchange_of(c);
    if (p + 1 < h.passes) send_finished(h, h.segments[static_cast<std::size_t>(run)].above, p + 1, row, columns);
  };
  links.last_done = [](void* c, std::int32_t run, std::int64_t p, const std::uint32_t* row, std::int32_t columns) {
    halo_exchange& h = exchange_of(c);
    send_finished(h, h.segments[static_cast<std::size_t>(run)].below, p, row, columns);
  };
  reff_advanced_runs(runs.data(), static_cast<std::int32_t>(runs.size()), x.n, passes, links);

  // Every receive has completed (the sweep read every chunk); the sends of
  // the last chunks may still be in flight.
  MPI_Waitall(static_cast<int>(x.send_requests.size()), x.send_requests.data(), MPI_STATUSES_IGNORE);
  for (segment_halo& h : x.segments) {
    finish_side(h.above);
    finish_side(h.below);
  }
}

}  // namespace distributed
