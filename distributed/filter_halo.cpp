#include "distributed/filter_halo.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <thread>

#include <omp.h>

namespace distributed {

namespace {

std::size_t row_at(const halo_exchange& x, std::int64_t p) { return static_cast<std::size_t>(p) * static_cast<std::size_t>(x.n); }

// A shared side's slot of pass p in this call: its row and its count.
std::size_t slot_of(const halo_exchange& x, std::int64_t p) {
  return static_cast<std::size_t>(x.call & 1) * x.max_passes + static_cast<std::size_t>(p);
}

std::int64_t count_value(const halo_exchange& x, std::int32_t cells) { return (x.call << 32) | cells; }

// Per side in the window: two rows per pass, and two counts per pass.
std::size_t side_cells(const halo_exchange& x) { return 2 * row_at(x, x.max_passes); }
std::size_t side_counts(const halo_exchange& x) { return 2 * static_cast<std::size_t>(x.max_passes); }

// Takes what has arrived if no other thread is at it.
void poll_messages(halo_exchange& x);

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
    const std::int32_t begin = c * x.chunk_columns;
    MPI_Mrecv(side.rows + row_at(x, p) + begin, std::min(x.chunk_columns, x.n - begin), MPI_UINT32_T,
              &message, MPI_STATUS_IGNORE);
    side.arrived[p].fetch_add(1, std::memory_order_release);
  }
}

void poll_messages(halo_exchange& x) {
  // One thread at a time takes messages; the others look again later.
  if (x.mpi.try_lock()) {
    take_arrived(x);
    x.mpi.unlock();
  }
}

// What a thread waiting on side waits for, in the watchdog's line: sides
// 2 k are above segment k, 2 k + 1 below.
const char* waited_for(const halo_exchange& x, const halo_side& side) {
  return (&side - x.sides.data()) % 2 == 0 ? "the row above a segment" : "the row below a segment";
}

// Waits until the first `columns` cells of pass p's row have arrived.
const std::uint32_t* wait_for_row(halo_exchange& x, halo_side& side, std::int64_t p, std::int32_t columns) {
  if (side.shared) {
    const std::int64_t wanted = count_value(x, columns);
    const std::size_t slot = slot_of(x, p);
    const std::atomic_ref<std::int64_t> count(side.counts[slot]);
    if (count.load(std::memory_order_acquire) >= wanted) return side.rows + row_at(x, static_cast<std::int64_t>(slot));
    const watched_wait waiting(x.dog, omp_get_thread_num(), waited_for(x, side), side.rank);
    while (count.load(std::memory_order_acquire) < wanted) {
      if (x.messages) poll_messages(x);
      std::this_thread::yield();  // another thread of the team, or another rank, may need the core
    }
    return side.rows + row_at(x, static_cast<std::int64_t>(slot));
  }
  const std::int32_t needed = (columns + x.chunk_columns - 1) / x.chunk_columns;
  const std::atomic<std::int32_t>& arrived = side.arrived[p];
  if (arrived.load(std::memory_order_acquire) >= needed) return side.rows + row_at(x, p);
  const watched_wait waiting(x.dog, omp_get_thread_num(), waited_for(x, side), side.rank);
  while (arrived.load(std::memory_order_acquire) < needed) {
    poll_messages(x);
    if (arrived.load(std::memory_order_acquire) < needed) std::this_thread::yield();
  }
  return side.rows + row_at(x, p);
}

// Copies cells copied ... columns - 1 of a finished row and sends every chunk
// that is now whole (the last one may be short).
void send_finished(halo_exchange& x, halo_side& side, std::int64_t p, const std::uint32_t* row, std::int32_t columns) {
  std::int32_t& copied = side.copied[static_cast<std::size_t>(p)];
  if (side.rank == MPI_PROC_NULL || columns <= copied) return;
  if (side.shared) {
    // Straight into the peer's row, then the count that lets it read them.
    const std::size_t slot = slot_of(x, p);
    std::copy(row + copied, row + columns, side.peer_rows + row_at(x, static_cast<std::int64_t>(slot)) + copied);
    copied = columns;
    std::atomic_ref<std::int64_t>(side.peer_counts[slot]).store(count_value(x, columns), std::memory_order_release);
    return;
  }
  std::uint32_t* out = side.rows + row_at(x, x.max_passes) + row_at(x, p);  // the sending half
  std::copy(row + copied, row + columns, out + copied);
  const std::int32_t first_chunk = copied / x.chunk_columns;  // the chunks before it went out whole
  const std::int32_t last_chunk = columns == x.n ? x.chunks : columns / x.chunk_columns;
  copied = columns;
  if (first_chunk >= last_chunk) return;
  std::unique_lock<std::mutex> turn(x.mpi, std::defer_lock);
  if (!x.concurrent) turn.lock();
  for (std::int32_t c = first_chunk; c < last_chunk; ++c) {
    const std::int32_t begin = c * x.chunk_columns;
    const std::int32_t count = std::min(x.chunk_columns, x.n - begin);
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
  const std::int64_t chunks = (n + chunk_columns_of(n) - 1) / chunk_columns_of(n);
  const auto most = static_cast<std::int64_t>((d.segments + static_cast<std::uint64_t>(d.ranks) - 1) /
                                              static_cast<std::uint64_t>(d.ranks));
  return 2 * most * chunks - 1;
}

void prepare_exchange(halo_exchange& x, const deal& d, int rank, std::uint32_t max_passes, bool only_messages,
                      bool ready) {
  x.n = static_cast<std::int32_t>(d.n);
  x.chunk_columns = chunk_columns_of(x.n);
  x.chunks = std::max(1, (x.n + x.chunk_columns - 1) / x.chunk_columns);
  x.max_passes = max_passes;
  x.call = 0;
  x.messages = false;
  const std::uint64_t mine = segments_of(d, rank);
  const auto P = static_cast<std::uint64_t>(d.ranks);
  // Segment t's side facing the segment below (from_above) or above it.
  const auto place = [&](std::uint64_t t, bool from_above) { return 2 * (t / P) + (from_above ? 1 : 0); };
  // Every side with a rank across it takes its rows in its rank's window,
  // in side order; the table's edges take none. SIZE_MAX: an edge.
  const auto slots_of = [&](int q) {
    std::vector<std::size_t> slot;
    for (std::uint64_t k = 0, at = 0; k < segments_of(d, q); ++k) {
      const std::uint64_t s = segment_at(d, q, k);
      slot.push_back(s > 0 ? at++ : SIZE_MAX);
      slot.push_back(s + 1 < d.segments ? at++ : SIZE_MAX);
    }
    return slot;
  };
  const auto used = [](const std::vector<std::size_t>& slot) {
    return static_cast<std::size_t>(std::count_if(slot.begin(), slot.end(), [](std::size_t i) { return i != SIZE_MAX; }));
  };

  // The node's ranks. Segment s +- 1 belongs to rank q +- 1 (mod P): those
  // two are the only peers.
  x.node = node_comm(x.comm);
  const int before = (rank + d.ranks - 1) % d.ranks;
  const int after = (rank + 1) % d.ranks;
  int node_rank[2] = {MPI_UNDEFINED, MPI_UNDEFINED};
  {
    MPI_Group everyone = MPI_GROUP_NULL;
    MPI_Group here = MPI_GROUP_NULL;
    MPI_Comm_group(x.comm, &everyone);
    MPI_Comm_group(x.node, &here);
    const int peers[2] = {before, after};
    MPI_Group_translate_ranks(everyone, 2, peers, here, node_rank);
    MPI_Group_free(&everyone);
    MPI_Group_free(&here);
  }

  // Memory that one rank cannot have ends the call on every rank alike.
  std::vector<std::size_t> my_slots, peer_slots[2];
  bool failed = !ready;
  try {
    x.sides.clear();
    x.sides.resize(2 * mine);
    x.next_pass.assign(2 * mine * static_cast<std::size_t>(x.chunks), 0);
    for (halo_side& side : x.sides) {
      side.arrived.reset(new std::atomic<std::int32_t>[max_passes]);
      side.copied.assign(max_passes, 0);
    }
    my_slots = slots_of(rank);
    peer_slots[0] = slots_of(before);
    peer_slots[1] = slots_of(after);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  if (any_rank(failed, x.comm)) {
    close_exchange(x);
    throw std::bad_alloc();
  }
  const std::size_t bytes =
      used(my_slots) * (side_counts(x) * sizeof(std::int64_t) + side_cells(x) * sizeof(std::uint32_t));
  // The node's window, unless only messages are asked for or the node
  // cannot hold it; else each rank's own memory, for messages.
  int node_ranks = 1;
  MPI_Comm_size(x.node, &node_ranks);
  bool windowed = false;
  if (!only_messages && node_ranks > 1) {
    const node_window_result made = make_node_window(x.node, bytes);
    if (made.window) {
      x.window = *made.window;
      windowed = true;
    } else if (made.refusal != window_refusal::backing_space) {
      // A rank whose address space cannot map the node's window is one
      // whose limit the job's memory is beyond; only a full backing
      // directory (a container's small /dev/shm) leaves messages to use.
      failed = true;
    }
  }
  void* base = x.window.base;
  if (!windowed && !failed && bytes > 0) {
    try {
      x.own_memory.reset(new std::int64_t[(bytes + sizeof(std::int64_t) - 1) / sizeof(std::int64_t)]);
      base = x.own_memory.get();
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  }
  if (any_rank(failed, x.comm)) {
    close_exchange(x);
    throw std::bad_alloc();
  }

  // A slot: its counts (8-byte aligned, all slots' first), then its rows.
  const auto counts_at = [&](void* b, std::size_t slot) { return static_cast<std::int64_t*>(b) + slot * side_counts(x); };
  const auto rows_at = [&](void* b, std::size_t slots, std::size_t slot) {
    return reinterpret_cast<std::uint32_t*>(static_cast<std::int64_t*>(b) + slots * side_counts(x)) +
           slot * side_cells(x);
  };
  for (std::uint64_t k = 0; k < mine; ++k) {
    const std::uint64_t s = segment_at(d, rank, k);
    // This segment's first row goes to the side below of the segment above,
    // its last row to the side above of the segment below.
    for (const bool up : {true, false}) {
      halo_side& side = x.sides[2 * k + (up ? 0 : 1)];
      if (up ? s == 0 : s + 1 >= d.segments) continue;
      const std::uint64_t t = up ? s - 1 : s + 1;
      const std::size_t facing = place(t, up);
      const int which = up ? 0 : 1;  // the rank before or after this one
      side.rank = owner_of(d, t);
      side.send_tag = static_cast<int>(facing * static_cast<std::uint64_t>(x.chunks));
      const std::size_t slot = my_slots[2 * k + (up ? 0 : 1)];
      side.counts = counts_at(base, slot);
      side.rows = rows_at(base, used(my_slots), slot);
      std::fill(side.counts, side.counts + side_counts(x), 0);
      side.shared = windowed && node_rank[which] != MPI_UNDEFINED;
      x.messages = x.messages || !side.shared;
      if (!side.shared) continue;
      MPI_Aint size = 0;
      int unit = 0;
      void* peer_base = nullptr;
      MPI_Win_shared_query(x.window.window, node_rank[which], &size, &unit, &peer_base);
      const std::vector<std::size_t>& theirs = peer_slots[which];
      side.peer_counts = counts_at(peer_base, theirs[facing]);
      side.peer_rows = rows_at(peer_base, used(theirs), theirs[facing]);
    }
  }
  // Every count is zero before any rank writes one.
  MPI_Barrier(x.comm);
}

bool on_one_node(MPI_Comm comm) {
  MPI_Comm node = node_comm(comm);
  int here = 0;
  int all = 0;
  MPI_Comm_size(node, &here);
  MPI_Comm_size(comm, &all);
  MPI_Comm_free(&node);
  return !any_rank(here != all, comm);
}

double hop_seconds(MPI_Comm comm, std::int32_t cells) {
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  if (size < 2) return 0.0;
  std::vector<std::uint32_t> out(static_cast<std::size_t>(cells), 0), in(static_cast<std::size_t>(cells), 0);
  const int next = (rank + 1) % size;
  const int before = (rank + size - 1) % size;
  const auto trip = [&] {
    MPI_Sendrecv(out.data(), cells, MPI_UINT32_T, next, 0, in.data(), cells, MPI_UINT32_T, before, 0, comm,
                 MPI_STATUS_IGNORE);
  };
  for (int i = 0; i < 4; ++i) trip();  // connections made, buffers touched
  MPI_Barrier(comm);
  constexpr int trips = 32;
  const auto start = common::clock::now();
  for (int i = 0; i < trips; ++i) trip();
  double seconds = common::elapsed_ms(start, common::clock::now()) * 1e-3 / trips;
  MPI_Allreduce(MPI_IN_PLACE, &seconds, 1, MPI_DOUBLE, MPI_MAX, comm);
  return seconds;
}

void close_exchange(halo_exchange& x) {
  x.sides.clear();
  free_node_window(x.window);
  x.own_memory.reset();
  if (x.node != MPI_COMM_NULL) MPI_Comm_free(&x.node);
}

void sweep_segments_exchanging(halo_exchange& x, const std::vector<strip_run>& runs, std::uint32_t passes,
                               const band_order& order) {
  if (runs.empty() || passes == 0) return;
  x.passes = passes;
  ++x.call;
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
  reff_advanced_runs(runs.data(), static_cast<std::int32_t>(runs.size()), x.n, x.passes, links, order);

  // Every message to this rank has been taken (the sweep read every chunk);
  // the sends of the last chunks may still be in flight.
  wait_requests(x.dog, x.send_requests, "its rows to be taken");
  // Every shared side's rows went whole, one per pass (not counted as they
  // go: a counter that the team's threads share costs them the sweep's time).
  for (const halo_side& side : x.sides)
    if (side.shared) x.sent.bytes += static_cast<std::uint64_t>(passes) * static_cast<std::uint64_t>(x.n) * sizeof(std::uint32_t);
}

}  // namespace distributed
