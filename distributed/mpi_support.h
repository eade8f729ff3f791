#pragma once

// What the MPI programs share: the command line read once and checked on
// every rank, the job's wall time of one run, and the per-rank traffic
// statistics. Rank 0 alone prints the programs' lines.

#include <mpi.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/arguments.h"
#include "common/timing.h"

namespace distributed {

// This process's place in MPI_COMM_WORLD.
struct world {
  int rank;
  int ranks;
  int thread_level = MPI_THREAD_SINGLE;  // granted on every rank (the least of their grants)
};

// Where threads float (no binding per rank), a rank's thread that wakes
// finds every core held by threads that spin: the other ranks' idle OpenMP
// threads (libgomp spins some 300,000 rounds before it sleeps, LLVM's
// libomp 200 ms) and their MPI waits. A woken thread does not preempt a
// spinner within the scheduler's wakeup granularity, so it waits for the
// next scheduler tick, longer than a whole run of the search. So the programs bound the
// OpenMP runtime's idle spin (GOMP_SPINCOUNT=10000, KMP_BLOCKTIME=0) unless
// OMP_WAIT_POLICY, GOMP_SPINCOUNT or KMP_BLOCKTIME is set already, or the
// threads are bound to places (OMP_PROC_BIND, OMP_PLACES, GOMP_CPU_AFFINITY,
// KMP_AFFINITY: the runtime binds the first thread as it loads, which
// would outlive the exec), by
// executing the program once more with them set (the runtimes read them
// only as they load), and make Open MPI's own waits yield
// (mpi_yield_when_idle, unless set); their own waits poll and yield
// (wait_request). Returns when nothing was to be done or the re-execution
// failed. Before MPI_Init.
void bound_idle_spinning(char** argv);

// MPI_Init_thread asking for the thread level the program needs
// (MPI_THREAD_FUNNELED: only the thread that opened MPI calls it, OpenMP teams
// compute in between; MPI_THREAD_SERIALIZED: any thread, one at a time), or
// for `wanted` when the program can use a higher one if granted, then the
// world's shape; or nothing on every rank when MPI grants less than
// required, after rank 0 alone has printed thread_level_refusal's line on
// standard error. MPI stays initialised either way: the caller finalizes.
// Calls bound_idle_spinning first and place_rank_threads last.
// Collective.
std::optional<world> init_world(int& argc, char**& argv, const char* program, int required,
                                int wanted = MPI_THREAD_SINGLE);

// Binds each OpenMP thread of this rank to one core of a share of its own,
// where the node's ranks either float on the same cores (Open MPI's default
// binding past two ranks, a whole socket, or --bind-to none: local rank i
// takes the cores after the threads of ranks 0 ... i - 1, in the order of
// the mask) or are bound apart (the rank's own cores). Floating, two
// ranks' threads meet on one core now and then, and a rank's threads do so
// within its own cores, and the wavefront waits for the slower (filter_mpi
// at 5 x 3: batches of up to 1.4 times those of one process, against 1.14
// at most with one core a thread). Nothing is done for a rank alone on its
// node, where the masks overlap otherwise, where the threads outnumber the
// cores, or where OpenMP's own placement is asked for (OMP_PROC_BIND,
// OMP_PLACES, GOMP_CPU_AFFINITY, KMP_AFFINITY: OMP_PROC_BIND=false keeps
// the threads floating). Returns whether the threads were bound.
// Collective over MPI_COMM_WORLD; called by init_world.
bool place_rank_threads(MPI_Comm world);

// "PROGRAM: this MPI grants MPI_THREAD_X, PROGRAM needs MPI_THREAD_Y", or
// nothing when provided covers required.
std::optional<std::string> thread_level_refusal(const char* program, int required, int provided);

// The program's [SEED] [SIZE] as rank 0 reads them (given, seed and size; its
// warnings and the size's text stay on rank 0, which prints them), on every
// rank alike; or nothing on every rank after rank 0 alone has printed
// checked_size's line on standard error for a SIZE outside 0 ... max_size.
// Collective.
struct checked_arguments {
  common::arguments args;
  std::uint32_t size;
};
std::optional<checked_arguments> read_checked_arguments(const world& w, const char* program, int argc,
                                                        const char* const* argv, std::uint32_t default_size,
                                                        std::uint32_t max_size);

struct watchdog;

// True on every rank of comm when flag is set on some rank; with d, the
// wait for the others is watched as one for `what`. Collective.
bool any_rank(bool flag, MPI_Comm comm = MPI_COMM_WORLD, watchdog* d = nullptr, const char* what = nullptr);

// The ranks of comm that share this node's memory (MPI_COMM_TYPE_SHARED).
// Collective; the caller frees it.
MPI_Comm node_comm(MPI_Comm comm);

// Where Open MPI backs shared windows: its osc_sm_backing_directory as this
// rank's MPI reads it, else /dev/shm.
std::string window_backing_directory();

// A window that the ranks of `node` share, this rank's part `bytes` long.
struct node_window {
  MPI_Win window = MPI_WIN_NULL;
  void* base = nullptr;  // this rank's part
};

// Why a node's window was not made.
enum class window_refusal {
  not_ready,      // some rank of the node was not ready
  address_space,  // some rank cannot map the whole window (every rank maps all of it)
  backing_space,  // the backing directory's free space cannot hold it
  mpi_failed,     // the MPI's creation failed
};

// The node's shared window, on every rank of the node or on none, or why
// not, agreed by the node's ranks before any enters the window's creation:
// Open MPI's creation does not fail collectively (a rank whose backing file
// cannot be made returns while the others wait for it forever). ready: this
// rank's own preparation succeeded. Collective over node.
struct node_window_result {
  std::optional<node_window> window;
  window_refusal refusal = window_refusal::not_ready;  // when there is no window
};
node_window_result make_node_window(MPI_Comm node, std::size_t bytes, bool ready = true);

// Frees the window made by make_node_window. Collective over its node.
void free_node_window(node_window& w);

// The watchdog: ends the job when some wait of this rank has seen no
// progress for far longer than a healthy run's waits take (a rank that
// stopped answering: a frozen process, a cut link), where MPI itself would
// wait forever or until TCP's keepalive gives up minutes later. One line on
// standard error names the rank and what it waited for, then MPI_Abort
// (status 1). The limit: WB_WATCHDOG_SECONDS when set (0 turns the watchdog
// off), else the most of 60 s, 100 times the longest step so far (a batch
// or a run) and 100 times the current step's time before the wait began
// (which covers the first step, before any is known). Rank r fires r
// staggers later than rank 0, a stagger min(1 s, limit / (4 ranks)), so that
// the ranks that all wait on one lost rank print one line, not one each.
// A wait counts only while the rank itself runs: a rank that was stopped
// does not blame, once resumed, the ranks it waited for.
struct watch_slot {
  alignas(64) std::atomic<std::int64_t> since_ns{0};  // steady clock; 0: not waiting
  std::atomic<const char*> what{nullptr};
  std::atomic<std::int32_t> peer{-1};  // MPI_ANY_SOURCE: every rank
};

struct watchdog {
  const char* program = "";
  int rank = 0;
  int ranks = 1;
  double fixed_seconds = -1.0;  // WB_WATCHDOG_SECONDS, or -1
  std::atomic<std::int64_t> step_start_ns{0};
  std::atomic<std::int64_t> longest_step_ns{0};
  std::unique_ptr<watch_slot[]> slots;  // one per thread that waits
  int slot_count = 0;
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;
};

// The watchdog's limit from WB_WATCHDOG_SECONDS's text (null: unset): the
// seconds given, or -1 for the default rule; nothing for text that is not a
// number of seconds from 0 up.
std::optional<double> watchdog_seconds(const char* text);

// Starts the watchdog of a rank whose `threads` threads may wait (slots 0
// ... threads - 1; slot 0 is the thread that calls MPI between the teams'
// regions), unless WB_WATCHDOG_SECONDS is 0. False, after one line on
// standard error from rank 0, when WB_WATCHDOG_SECONDS is not a number of
// seconds. Collective.
bool start_watchdog(watchdog& d, const world& w, const char* program, int threads);

// Stops the watchdog's thread; its slots stay usable (no waits are watched).
void stop_watchdog(watchdog& d);

// A step (a batch, a run) begins or ends: the limit follows the longest.
// Before the first step, the time since start_watchdog counts as the
// current step's.
void begin_step(watchdog* d);
void end_step(watchdog* d);

// Marks the slot's thread as waiting for `what` (static text) from rank
// `peer` (MPI_ANY_SOURCE: from every rank) while it lives. d may be null.
struct watched_wait {
  watched_wait(watchdog* d, int slot, const char* what, int peer);
  ~watched_wait();
  watched_wait(const watched_wait&) = delete;
  watched_wait& operator=(const watched_wait&) = delete;
  watch_slot* slot = nullptr;
};

// The line the watchdog prints: "PROGRAM: rank R has waited S s for WHAT
// from rank Q (from every rank), no progress; ending the job".
std::string watchdog_line(const char* program, int rank, double seconds, const char* what, int peer);

// Completes request by polling it (yielding the core between polls, so that
// a rank's waiting thread never holds a core that a woken thread needs),
// watched by d (slot 0) as a wait for `what` from `peer`.
void wait_request(watchdog* d, MPI_Request& request, const char* what, int peer);
void wait_requests(watchdog* d, std::vector<MPI_Request>& requests, const char* what);

// A run's start: every rank leaves the barrier, then reads the clock.
common::clock::time_point start_run(watchdog* d = nullptr);

// The job's time of a run in milliseconds, from start_run's barrier to the
// last rank's end: the largest of every rank's elapsed_ms, on rank 0 (other
// ranks get their own). Collective.
double job_elapsed_ms(const world& w, common::clock::time_point start, watchdog* d = nullptr);

// What one rank handed to MPI for sending: every point-to-point message and
// every contribution to a collective counts as one message of its bytes.
struct traffic {
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
  std::uint64_t steps = 0;  // passes or runs, as the program counts them
};

void count_message(traffic& t, std::uint64_t bytes);

// True when WB_MPI_STATS=1 is set.
bool stats_requested();

// With WB_MPI_STATS=1, one line on standard error from every rank:
// "rank R of P: sent B bytes in M messages over K <steps>, peak memory X kB",
// steps_name "passes" or "runs", the peak from getrusage's ru_maxrss.
void report_traffic(const world& w, const traffic& t, const char* steps_name);

}  // namespace distributed
