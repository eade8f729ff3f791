#pragma once

// The rows filter_mpi's segments exchange while they sweep. Segment s needs,
// for pass p, the last row of segment s - 1 after pass p and the first row
// of segment s + 1 before pass p, handed over as soon as the sweep has
// finished them, so that segment s starts pass p while segment s - 1 is
// still in it and consecutive passes overlap: no barrier per pass. Every
// segment boundary is a rank boundary (with one rank there is one segment).
//
// Two ways across a boundary, chosen per side:
//  - Ranks on one node (MPI_COMM_TYPE_SHARED) share a window (unless the
//    backing directory, /dev/shm, cannot hold it: then messages, the rows
//    in the ranks' own memory): the sender
//    copies each block's new cells straight into the receiver's row and
//    publishes the count, which the receiver's thread polls, as the threads
//    of one process poll each other's progress. No MPI call in the sweep,
//    and a row is usable a block after it is made (as a strip boundary in
//    one process), where a message waits for a whole chunk: at 3 x 5, n =
//    3000, the chunks' lag and their calls cost a quarter of the threads'
//    time. WB_HALO=messages on any rank makes every side use messages.
//  - Otherwise point-to-point messages of chunk_columns_of(n) cells.
//
// With messages the sweep's threads call MPI themselves (from run_links'
// functions), so no thread is set aside to relay messages, which would cost
// a core per rank. With MPI_THREAD_MULTIPLE they send at once; with
// MPI_THREAD_SERIALIZED they take turns under a mutex. Taking turns for the
// sends too cost a third of a rank's thread time at 2 x 3 (n = 3000): the
// senders waited for threads that were looking for arrived messages.
//
// Messages are not matched against receives posted in advance: with
// thousands posted per rank, matching each message searched them in turn
// (measured a third slower). A thread that
// waits for a row takes whatever has arrived, any source, any tag, and
// files each message by its tag. Why it cannot hang: every send is
// non-blocking (a shared row is a copy and a store), and every rank takes
// its items in the one global wave order, each waiting only on items of
// earlier waves. The earliest unfinished item of the whole job has been
// taken (its rank's threads would otherwise all hold earlier unfinished
// items), everything it waits on is finished and sent, and its thread polls
// until it arrives; so it finishes, and so on. A thread that waits also
// drives the progress of its rank's sends, which rendezvous-sized messages
// need.
//
// A shared row is written into one of two sets of rows by the call's parity
// and its count carries the call's number, so nothing is reset between
// calls: a rank writes its neighbour's rows of call k + 1 only after its own
// call k read the neighbour's rows of call k, which the neighbour hands over
// only once it has finished call k - 1, the last to read that set.

#include <mpi.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "distributed/filter_bands.h"
#include "distributed/mpi_support.h"
#include "filter/filter_tiled_band.h"

namespace distributed {

// Cells per halo message: the segment below may start a pass one chunk of
// the bottom row after the segment above has finished it, so each message
// is a step of the pipeline between them (in the deal's simulation,
// reff_advanced_deal_bound, the schedule loses more the longer the chunk),
// while every message costs its sender and its receiver a few microseconds
// of a thread that would sweep (measured: 512 cells faster than 256 at
// n = 3000).
//
// Wide tables take chunks of 1,024 cells: a chunk's lag is then still a
// small part of a strip's pass, and every message saved is a system call on
// both sides over TCP (measured faster than 512 cells over the loopback at
// n = 12,000).
inline std::int32_t chunk_columns_of(std::int64_t n) { return n >= 8192 ? 1024 : 512; }

// One side of a segment with a rank across it: the rows received (after
// pass p from above, before pass p from below) and, with messages, the
// copies of this segment's row being sent, one row per pass of a call. Its
// rows lie in the rank's window: max_passes rows received and max_passes
// being sent (messages), or two sets of max_passes rows received (shared).
struct halo_side {
  int rank = MPI_PROC_NULL;  // across the boundary; MPI_PROC_NULL at the table's edge
  int send_tag = 0;          // the receiving side's tag of chunk 0; chunk c has tag + c
  bool shared = false;       // the rank across shares this node's window
  std::uint32_t* rows = nullptr;
  // Shared: cells in place of each received row, (call << 32) | cells, by
  // parity and pass; and where this segment's rows go, the peer's own.
  std::int64_t* counts = nullptr;
  std::uint32_t* peer_rows = nullptr;
  std::int64_t* peer_counts = nullptr;
  // Chunks of pass p's row in place, counted in order: one sender sends a
  // row's chunks in order, and MPI keeps the order of one sender's messages
  // taken by one kind of receive (any tag).
  std::unique_ptr<std::atomic<std::int32_t>[]> arrived;
  std::vector<std::int32_t> copied;  // cells per pass copied for sending
};

struct halo_exchange {
  std::int32_t n = 0;
  std::int32_t chunk_columns = 512;  // chunk_columns_of(n)
  std::int32_t chunks = 0;
  std::uint32_t passes = 0;  // of the current call
  std::uint32_t max_passes = 0;
  std::int64_t call = 0;     // calls so far, this one included
  MPI_Comm comm = MPI_COMM_NULL;
  MPI_Comm node = MPI_COMM_NULL;  // the ranks of this node (of comm)
  node_window window;
  std::unique_ptr<std::int64_t[]> own_memory;  // the sides' rows where there is no window
  bool messages = false;  // some side uses them
  watchdog* dog = nullptr;  // watches the waits for rows (null: none)
  // Side 2 k of this rank's segment k is above it, side 2 k + 1 below; a
  // message's tag is its receiving side's number times chunks plus its chunk.
  std::vector<halo_side> sides;
  std::vector<std::int32_t> next_pass;  // by side and chunk: the pass its next message belongs to
  // MPI_THREAD_MULTIPLE granted: threads send without taking turns, and
  // only the taking of arrived messages goes one thread at a time (under
  // `mpi`); otherwise every MPI call does.
  bool concurrent = false;
  // Written by the threads that poll and send, apart from the fields above,
  // which every block reads.
  alignas(64) std::mutex mpi;
  alignas(64) std::mutex books;  // send_requests and sent
  std::vector<MPI_Request> send_requests;
  traffic sent;
};

// The largest tag the exchange of deal d uses, for a check against the
// MPI's MPI_TAG_UB.
std::int64_t largest_tag(const deal& d, std::int32_t n);

// Sets up the exchange of this rank's segments with their neighbours for
// calls of up to max_passes passes, on x.comm (which the caller makes);
// only_messages: no shared windows (WB_HALO=messages on some rank). A node
// whose window the backing directory cannot hold uses messages, its rows in
// each rank's own memory; one that some rank cannot map is a failure. ready: this
// rank's other allocations succeeded. Throws std::bad_alloc on every rank
// when some rank is not ready or cannot allocate its rows. Collective over
// x.comm.
void prepare_exchange(halo_exchange& x, const deal& d, int rank, std::uint32_t max_passes, bool only_messages,
                      bool ready = true);

// True on every rank when all of comm's ranks share one node, the sides
// then all shared (unless only messages are asked for). Collective.
bool on_one_node(MPI_Comm comm);

// A chunk of `cells` cells' trip from rank to rank around comm, in seconds:
// every rank sends to the next and takes from the one before, a few dozen
// times; the slowest rank's average, on every rank. Zero for one rank.
// Collective; no other messages on comm meanwhile.
double hop_seconds(MPI_Comm comm, std::int32_t cells);

// Frees what prepare_exchange made (not x.comm). Collective.
void close_exchange(halo_exchange& x);

// One call of the sweep over the rank's segments (runs[k] the k-th), of at
// most max_passes passes: sends every segment's first row as it stands (the
// segment above's row below for pass 0), sweeps `passes` passes with the
// rank's OpenMP team, then completes every send.
void sweep_segments_exchanging(halo_exchange& x, const std::vector<strip_run>& runs, std::uint32_t passes,
                               const band_order& order = {});

}  // namespace distributed
