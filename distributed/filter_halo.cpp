#include "distributed/filter_halo.h"

#include <algorithm>
#include <cstddef>
#include <thread>

namespace distributed {

namespace {

std::size_t row_at(const halo_exchange& x, std::int64_t p) { return static_cast<std::size_t>(p) * static_cast<std::size_t>(x.n); }

// Files every message that has arrived under its side, chunk and pass.
// One thread at a time (under the mutex), which next_pass needs.
void take_arrived(halo_exchange& x) {
  for (;;) {
    int flag = 0;
    MPI_Message message;
    MPI_Status status;
    MPI_Improbe(MPI_ANY_SOURCE, MPI_ANY_TAG, x.comm, &flag, &message, &status);
    if (!flag) return;
    const auto side_index = static_cast<std::size_t>(status.MPI_TAG / x.chunks);
    const std::int32_t c = status.MPI_TAG % x.chunks;
    halo_side& side = x.sides[side_index];
    const std::int32_t p = x.next_pass[side_index * static_cast<std::size_t>(x.chunks) + static_cast<std::size_t>(c)]++;
    const std::int32_t begin = c * chunk_columns;
    MPI_Mrecv(side.received.data() + row_at(x, p) + begin, std::min(chunk_columns, x.n - begin), MPI_UINT32_T,
              &message, MPI_STATUS_IGNORE);
    side.arrived[p].fetch_add(1, std::memory_order_release);
  }
}

// Waits until the first `columns` cells of pass p's row have arrived.
const std::uint32_t* wait_for_row(halo_exchange& x, halo_side& side, std::int64_t p, std::int32_t columns) {
  const std::int32_t needed = (columns + chunk_columns - 1) / chunk_columns;
  const std::atomic<std::int32_t>& arrived = side.arrived[p];
  while (arrived.load(std::memory_order_acquire) < needed) {
    // One thread at a time takes messages; the others look again later.
    if (x.mpi.try_lock()) {
      take_arrived(x);
      x.mpi.unlock();
    }
    if (arrived.load(std::memory_order_acquire) < needed)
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
  std::unique_lock<std::mutex> turn(x.mpi, std::defer_lock);
  if (!x.concurrent) turn.lock();
  for (std::int32_t c = first_chunk; c < last_chunk; ++c) {
    const std::int32_t begin = c * chunk_columns;
    const std::int32_t count = std::min(chunk_columns, x.n - begin);
    MPI_Request request;
    MPI_Isend(out + begin, count, MPI_UINT32_T, side.rank, side.send_tag + c, x.comm, &request);
    const std::lock_guard<std::mutex> books(x.books);
    x.send_requests.push_back(request);
    count_message(x.sent, static_cast<std::uint64_t>(count) * sizeof(std::uint32_t));
  }
}

halo_exchange& exchange_of(void* context) { return *static_cast<halo_exchange*>(context); }

}  // namespace

// Side numbers: segment k of a rank (global s = rank + k P) has sides 2 k
// (above) and 2 k + 1 (below); its neighbour's local number is (s ± 1) / P.
std::int64_t largest_tag(const deal& d, std::int32_t n) {
  const std::int64_t chunks = (n + chunk_columns - 1) / chunk_columns;
  const auto most = static_cast<std::int64_t>((d.segments + static_cast<std::uint64_t>(d.ranks) - 1) /
                                              static_cast<std::uint64_t>(d.ranks));
  return 2 * most * chunks - 1;
}

void prepare_exchange(halo_exchange& x, const deal& d, int rank, std::uint32_t max_passes) {
  x.n = static_cast<std::int32_t>(d.n);
  x.chunks = std::max(1, (x.n + chunk_columns - 1) / chunk_columns);
  x.max_passes = max_passes;
  const std::size_t cells = static_cast<std::size_t>(max_passes) * static_cast<std::size_t>(x.n);
  const std::uint64_t mine = segments_of(d, rank);
  const auto P = static_cast<std::uint64_t>(d.ranks);
  x.sides.clear();
  x.sides.resize(2 * mine);
  x.next_pass.assign(2 * mine * static_cast<std::size_t>(x.chunks), 0);
  for (std::uint64_t k = 0; k < mine; ++k) {
    const std::uint64_t s = segment_at(d, rank, k);
    halo_side& above = x.sides[2 * k];
    halo_side& below = x.sides[2 * k + 1];
    // Only the sides that exist take memory. This segment's first row goes
    // to the side below of the segment above, its last row to the side
    // above of the segment below.
    if (s > 0) {
      above.rank = owner_of(d, s - 1);
      above.send_tag = static_cast<int>((2 * ((s - 1) / P) + 1) * static_cast<std::uint64_t>(x.chunks));
      above.received.assign(cells, 0);
      above.sending.assign(cells, 0);
    }
    if (s + 1 < d.segments) {
      below.rank = owner_of(d, s + 1);
      below.send_tag = static_cast<int>(2 * ((s + 1) / P) * static_cast<std::uint64_t>(x.chunks));
      below.received.assign(cells, 0);
      below.sending.assign(cells, 0);
    }
    for (halo_side* side : {&above, &below}) {
      side->arrived.reset(new std::atomic<std::int32_t>[max_passes]);
      side->copied.assign(max_passes, 0);
    }
  }
}

void sweep_segments_exchanging(halo_exchange& x, const std::vector<strip_run>& runs, std::uint32_t passes) {
  if (runs.empty() || passes == 0) return;
  x.passes = passes;
  for (halo_side& side : x.sides) {
    for (std::uint32_t p = 0; p < x.passes; ++p) side.arrived[p].store(0, std::memory_order_relaxed);
    std::fill(side.copied.begin(), side.copied.end(), 0);
  }
  std::fill(x.next_pass.begin(), x.next_pass.end(), 0);
  x.send_requests.clear();
  // The segment above reads this segment's first row before its pass 0 as
  // it stands.
  for (std::size_t k = 0; k < runs.size(); ++k) send_finished(x, x.sides[2 * k], 0, runs[k].values, x.n);

  run_links links;
  links.context = &x;
  links.above = [](void* c, std::int32_t run, std::int64_t p, std::int32_t columns) -> const std::uint32_t* {
    halo_exchange& h = exchange_of(c);
    halo_side& side = h.sides[2 * static_cast<std::size_t>(run)];
    return side.rank == MPI_PROC_NULL ? nullptr : wait_for_row(h, side, p, columns);
  };
  links.below = [](void* c, std::int32_t run, std::int64_t p, std::int32_t columns) -> const std::uint32_t* {
    halo_exchange& h = exchange_of(c);
    halo_side& side = h.sides[2 * static_cast<std::size_t>(run) + 1];
    return side.rank == MPI_PROC_NULL ? nullptr : wait_for_row(h, side, p, columns);
  };
  // After pass p the first row is what the segment above reads in pass
  // p + 1; after the call's last pass, the next call sends it as it stands.
  links.first_done = [](void* c, std::int32_t run, std::int64_t p, const std::uint32_t* row, std::int32_t columns) {
    halo_exchange& h = exchange_of(c);
    if (p + 1 < h.passes) send_finished(h, h.sides[2 * static_cast<std::size_t>(run)], p + 1, row, columns);
  };
  links.last_done = [](void* c, std::int32_t run, std::int64_t p, const std::uint32_t* row, std::int32_t columns) {
    halo_exchange& h = exchange_of(c);
    send_finished(h, h.sides[2 * static_cast<std::size_t>(run) + 1], p, row, columns);
  };
  reff_advanced_runs(runs.data(), static_cast<std::int32_t>(runs.size()), x.n, x.passes, links);

  // Every message to this rank has been taken (the sweep read every chunk);
  // the sends of the last chunks may still be in flight.
  MPI_Waitall(static_cast<int>(x.send_requests.size()), x.send_requests.data(), MPI_STATUSES_IGNORE);
}

}  // namespace distributed
