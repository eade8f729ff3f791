#include "distributed/mpi_support.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <omp.h>

#include "common/simd_dispatch.h"

namespace distributed {

namespace {

const char* thread_level_name(int level) {
  if (level == MPI_THREAD_SINGLE) return "MPI_THREAD_SINGLE";
  if (level == MPI_THREAD_FUNNELED) return "MPI_THREAD_FUNNELED";
  if (level == MPI_THREAD_SERIALIZED) return "MPI_THREAD_SERIALIZED";
  if (level == MPI_THREAD_MULTIPLE) return "MPI_THREAD_MULTIPLE";
  return "an unknown thread level";
}

}  // namespace

// Makes no MPI calls and prints nothing. With FUNNELED required and SINGLE provided it returns the
// message; with MULTIPLE provided it returns nothing.
std::optional<std::string> thread_level_refusal(const char* program, int required, int provided) {
  // The standard orders the levels: SINGLE < FUNNELED < SERIALIZED < MULTIPLE.
  if (provided >= required) return std::nullopt;
  return std::string(program) + ": this MPI grants " + thread_level_name(provided) + ", " + program + " needs " +
         thread_level_name(required);
}

void bound_idle_spinning(char** argv) {
  setenv("OMPI_MCA_mpi_yield_when_idle", "1", 0);
  if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT") || std::getenv("KMP_BLOCKTIME")) return;
  // With places the runtime has bound this thread to the first one as it
  // loaded; the binding would outlive the exec and confine the new team to
  // that place. Threads bound to places do not float anyway.
  if (std::getenv("OMP_PROC_BIND") || std::getenv("OMP_PLACES") || std::getenv("GOMP_CPU_AFFINITY") ||
      std::getenv("KMP_AFFINITY"))
    return;
  // The program's own path, not /proc/self/exe, which would rename the
  // process "exe" (ps, top and tools that look for a rank by name).
  std::string path(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return;
  path.resize(static_cast<std::size_t>(length));
  setenv("GOMP_SPINCOUNT", "10000", 1);
  setenv("KMP_BLOCKTIME", "0", 1);
  execv(path.c_str(), argv);
}

bool place_rank_threads(MPI_Comm world) {
  const bool placed_by_openmp = std::getenv("OMP_PROC_BIND") || std::getenv("OMP_PLACES") ||
                                std::getenv("GOMP_CPU_AFFINITY") || std::getenv("KMP_AFFINITY");
  cpu_set_t mask;
  CPU_ZERO(&mask);
  const bool known = sched_getaffinity(0, sizeof mask, &mask) == 0;
  // Every rank takes part in the collectives, whatever it decides alone.
  MPI_Comm node = node_comm(world);
  std::int32_t fields[2] = {placed_by_openmp || !known ? 1 : 0, static_cast<std::int32_t>(omp_get_max_threads())};
  int local = 0;
  int locals = 1;
  MPI_Comm_rank(node, &local);
  MPI_Comm_size(node, &locals);
  std::vector<std::int32_t> all(2 * static_cast<std::size_t>(locals));
  MPI_Allgather(fields, 2, MPI_INT32_T, all.data(), 2, MPI_INT32_T, node);
  std::vector<cpu_set_t> masks(static_cast<std::size_t>(locals));
  MPI_Allgather(&mask, sizeof mask, MPI_BYTE, masks.data(), sizeof mask, MPI_BYTE, node);
  MPI_Comm_free(&node);
  if (locals < 2) return false;
  // Either every rank's mask is this one (floating: shares by local rank) or
  // each is apart from every other (bound: this one is the rank's share).
  bool same = true;
  bool apart = true;
  std::int32_t before = 0;
  for (int r = 0; r < locals; ++r) {
    if (all[2 * static_cast<std::size_t>(r)] != 0) return false;
    cpu_set_t& other = masks[static_cast<std::size_t>(r)];
    same = same && CPU_EQUAL(&other, &mask);
    if (r != local) {
      cpu_set_t both;
      CPU_AND(&both, &other, &mask);
      apart = apart && CPU_COUNT(&both) == 0;
    }
  }
  std::int64_t threads = 0;
  if (same) {
    for (int r = 0; r < locals; ++r) {
      if (r < local) before += all[2 * static_cast<std::size_t>(r) + 1];
      threads += all[2 * static_cast<std::size_t>(r) + 1];
    }
  } else if (apart) {
    threads = all[2 * static_cast<std::size_t>(local) + 1];
  } else {
    return false;
  }
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mask)) cores.push_back(c);
  if (threads > static_cast<std::int64_t>(cores.size())) return false;
  // Each thread of the pool binds itself; libgomp and libomp keep the same
  // threads for later teams of this size, the only size the programs use.
  const int team = omp_get_max_threads();
#pragma omp parallel num_threads(team)
  {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cores[static_cast<std::size_t>(before + omp_get_thread_num())], &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  return true;
}

std::optional<world> init_world(int& argc, char**& argv, const char* program, int required, int wanted) {
  bound_idle_spinning(argv);
  int provided = MPI_THREAD_SINGLE;
  MPI_Init_thread(&argc, &argv, std::max(required, wanted), &provided);
  world w{0, 1};
  MPI_Comm_rank(MPI_COMM_WORLD, &w.rank);
  MPI_Comm_size(MPI_COMM_WORLD, &w.ranks);
  // Every rank's grant, so that all leave together even if they differ.
  int least = provided;
  MPI_Allreduce(&provided, &least, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  w.thread_level = least;
  const std::optional<std::string> refusal = thread_level_refusal(program, required, least);
  if (!refusal) {
    place_rank_threads(MPI_COMM_WORLD);
    return w;
  }
  if (w.rank == 0) {
    std::fputs((*refusal + "\n").c_str(), stderr);
    std::fflush(stderr);
  }
  return std::nullopt;
}

std::optional<checked_arguments> read_checked_arguments(const world& w, const char* program, int argc,
                                                        const char* const* argv, std::uint32_t default_size,
                                                        std::uint32_t max_size) {
  // Rank 0 reads and checks; the others take its verdict, so that exactly one
  // line is printed and every rank leaves together.
  // Fields: checked (0 or 1), given (0 or 1), seed, size.
  std::int64_t fields[4] = {0, 0, 0, 0};
  if (w.rank == 0) {
    const common::arguments args = common::read_arguments(argc, argv, default_size);
    const std::optional<std::uint32_t> size = common::checked_size(program, args, max_size);
    common::warn_about_simd_target(program);
    fields[0] = size.has_value();
    fields[1] = args.given;
    fields[2] = args.seed;
    fields[3] = size.value_or(0);
  }
  MPI_Bcast(fields, 4, MPI_INT64_T, 0, MPI_COMM_WORLD);
  if (fields[0] == 0) return std::nullopt;
  const auto seed = static_cast<std::uint32_t>(fields[2]);
  const auto size = static_cast<std::uint32_t>(fields[3]);
  return checked_arguments{{fields[1] != 0, seed, fields[3]}, size};
}

bool any_rank(bool flag, MPI_Comm comm, watchdog* d, const char* what) {
  std::int32_t any = flag ? 1 : 0;
  if (d == nullptr) {
    MPI_Allreduce(MPI_IN_PLACE, &any, 1, MPI_INT32_T, MPI_MAX, comm);
  } else {
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Iallreduce(MPI_IN_PLACE, &any, 1, MPI_INT32_T, MPI_MAX, comm, &request);
    wait_request(d, request, what, MPI_ANY_SOURCE);
  }
  return any != 0;
}

MPI_Comm node_comm(MPI_Comm comm) {
  MPI_Comm node = MPI_COMM_NULL;
  MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
  return node;
}

std::string window_backing_directory() {
  // The MPI's own value (an --mca option, the environment or a parameter
  // file), through the tools interface; then the environment; then Open
  // MPI's default.
  std::string directory;
  int provided = 0;
  if (MPI_T_init_thread(MPI_THREAD_SINGLE, &provided) == MPI_SUCCESS) {
    int index = 0;
    if (MPI_T_cvar_get_index("osc_sm_backing_directory", &index) == MPI_SUCCESS) {
      MPI_T_cvar_handle handle = nullptr;
      int count = 0;
      if (MPI_T_cvar_handle_alloc(index, nullptr, &handle, &count) == MPI_SUCCESS) {
        std::string value(static_cast<std::size_t>(std::max(count, 0)) + 4096, '\0');
        if (MPI_T_cvar_read(handle, value.data()) == MPI_SUCCESS) directory = value.c_str();
        MPI_T_cvar_handle_free(&handle);
      }
    }
    MPI_T_finalize();
  }
  if (directory.empty())
    if (const char* value = std::getenv("OMPI_MCA_osc_sm_backing_directory")) directory = value;
  return directory.empty() ? "/dev/shm" : directory;
}

node_window_result make_node_window(MPI_Comm node, std::size_t bytes, bool ready) {
  // Every rank maps the node's whole window, backed by one file.
  std::uint64_t node_bytes = bytes;
  MPI_Allreduce(MPI_IN_PLACE, &node_bytes, 1, MPI_UINT64_T, MPI_SUM, node);
  int node_ranks = 1;
  MPI_Comm_size(node, &node_ranks);
  // The worst refusal of any rank, in the enum's order.
  std::int32_t refusal = -1;
  if (!ready) refusal = static_cast<std::int32_t>(window_refusal::not_ready);
  if (refusal < 0 && node_bytes > 0) {
    void* room = mmap(nullptr, node_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED)
      refusal = static_cast<std::int32_t>(window_refusal::address_space);
    else
      munmap(room, node_bytes);
  }
  if (refusal < 0 && node_bytes > 0) {
    // The file holds every rank's part, each rounded up to pages, and the
    // window's own state: 64 kB per rank and a megabyte more are room enough.
    struct statvfs space {};
    const std::uint64_t wanted = node_bytes + static_cast<std::uint64_t>(node_ranks) * 65536 + (1u << 20);
    if (statvfs(window_backing_directory().c_str(), &space) != 0 ||
        static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize < wanted)
      refusal = static_cast<std::int32_t>(window_refusal::backing_space);
  }
  std::int32_t first = refusal < 0 ? 99 : refusal;
  MPI_Allreduce(MPI_IN_PLACE, &first, 1, MPI_INT32_T, MPI_MIN, node);
  node_window_result result;
  if (first != 99) {
    result.refusal = static_cast<window_refusal>(first);
    return result;
  }
  MPI_Comm_set_errhandler(node, MPI_ERRORS_RETURN);
  node_window w;
  const bool made =
      MPI_Win_allocate_shared(static_cast<MPI_Aint>(bytes), 8, MPI_INFO_NULL, node, &w.base, &w.window) == MPI_SUCCESS;
  if (!made) w.window = MPI_WIN_NULL;
  if (any_rank(!made, node)) {
    free_node_window(w);
    result.refusal = window_refusal::mpi_failed;
    return result;
  }
  result.window = w;
  return result;
}

void free_node_window(node_window& w) {
  if (w.window != MPI_WIN_NULL) MPI_Win_free(&w.window);
  w.window = MPI_WIN_NULL;
  w.base = nullptr;
}

namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The limit of a wait that began at `since`, in nanoseconds.
std::int64_t limit_ns(const watchdog& d, std::int64_t since) {
  if (d.fixed_seconds >= 0) return static_cast<std::int64_t>(d.fixed_seconds * 1e9);
  const std::int64_t in_step = std::max<std::int64_t>(since - d.step_start_ns.load(std::memory_order_relaxed), 0);
  return std::max(
      {std::int64_t{60'000'000'000}, 100 * d.longest_step_ns.load(std::memory_order_relaxed), 100 * in_step});
}

[[noreturn]] void end_job(const watchdog& d, double seconds, const watch_slot& slot) {
  const std::string line = watchdog_line(d.program, d.rank, seconds, slot.what.load(), slot.peer.load()) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  // From the watchdog's thread even where only the main thread may call MPI:
  // that thread is stuck inside MPI, and the job ends here either way.
  MPI_Abort(MPI_COMM_WORLD, 1);
  std::_Exit(1);
}

void watch(watchdog& d) {
  std::unique_lock<std::mutex> hold(d.lock);
  // Waits count only while this process ran: a rank that was itself
  // stopped (SIGSTOP, then the job's end sends SIGCONT and SIGTERM) must
  // not blame the ranks that waited for it. Ticks are 100 ms apart; a gap
  // of seconds means the process did not run.
  std::int64_t last_tick = steady_ns();
  std::int64_t resumed = 0;
  while (!d.wake.wait_for(hold, std::chrono::milliseconds(100), [&] { return d.stop; })) {
    const std::int64_t now = steady_ns();
    if (now - last_tick > 2'000'000'000) resumed = now;
    last_tick = now;
    for (int i = 0; i < d.slot_count; ++i) {
      const watch_slot& slot = d.slots[static_cast<std::size_t>(i)];
      const std::int64_t began = slot.since_ns.load(std::memory_order_acquire);
      if (began == 0) continue;
      const std::int64_t since = std::max(began, resumed);
      const std::int64_t limit = limit_ns(d, since);
      const std::int64_t stagger = std::min<std::int64_t>(1'000'000'000, limit / (4 * std::max(d.ranks, 1)));
      if (now - since > limit + d.rank * stagger) end_job(d, static_cast<double>(now - since) * 1e-9, slot);
    }
  }
}

}  // namespace

std::optional<double> watchdog_seconds(const char* text) {
  if (text == nullptr || *text == '\0') return -1.0;
  double seconds = 0.0;
  const char* end = text + std::strlen(text);
  const auto [at, error] = std::from_chars(text, end, seconds);
  if (error != std::errc() || at != end || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return seconds;
}

bool start_watchdog(watchdog& d, const world& w, const char* program, int threads) {
  d.program = program;
  d.rank = w.rank;
  d.ranks = w.ranks;
  d.slot_count = std::max(threads, 1);
  d.slots.reset(new watch_slot[static_cast<std::size_t>(d.slot_count)]);
  const std::optional<double> seconds = watchdog_seconds(std::getenv("WB_WATCHDOG_SECONDS"));
  if (any_rank(!seconds)) {
    if (w.rank == 0) {
      std::fputs((std::string(program) + ": WB_WATCHDOG_SECONDS must be a number of seconds from 0 up\n").c_str(),
                 stderr);
      std::fflush(stderr);
    }
    return false;
  }
  d.fixed_seconds = *seconds;
  d.step_start_ns.store(steady_ns());
  if (d.fixed_seconds == 0) return true;
  d.stop = false;
  d.thread = std::thread(watch, std::ref(d));
  return true;
}

void stop_watchdog(watchdog& d) {
  if (!d.thread.joinable()) return;
  {
    const std::lock_guard<std::mutex> hold(d.lock);
    d.stop = true;
  }
  d.wake.notify_one();
  d.thread.join();
}

void begin_step(watchdog* d) {
  if (d != nullptr) d->step_start_ns.store(steady_ns(), std::memory_order_relaxed);
}

void end_step(watchdog* d) {
  if (d == nullptr) return;
  const std::int64_t took = steady_ns() - d->step_start_ns.load(std::memory_order_relaxed);
  if (took > d->longest_step_ns.load(std::memory_order_relaxed))
    d->longest_step_ns.store(took, std::memory_order_relaxed);
}

watched_wait::watched_wait(watchdog* d, int slot_index, const char* what, int peer) {
  if (d == nullptr || slot_index < 0 || slot_index >= d->slot_count) return;
  slot = &d->slots[static_cast<std::size_t>(slot_index)];
  slot->what.store(what, std::memory_order_relaxed);
  slot->peer.store(peer, std::memory_order_relaxed);
  slot->since_ns.store(steady_ns(), std::memory_order_release);
}

watched_wait::~watched_wait() {
  if (slot != nullptr) slot->since_ns.store(0, std::memory_order_release);
}

std::string watchdog_line(const char* program, int rank, double seconds, const char* what, int peer) {
  char waited[32];
  std::snprintf(waited, sizeof waited, "%.1f", seconds);
  const std::string from = peer == MPI_ANY_SOURCE ? "every rank" : "rank " + std::to_string(peer);
  return std::string(program) + ": rank " + std::to_string(rank) + " has waited " + waited + " s for " +
         (what ? what : "a message") + " from " + from + ", no progress; ending the job";
}

void wait_request(watchdog* d, MPI_Request& request, const char* what, int peer) {
  const watched_wait waiting(d, 0, what, peer);
  for (int done = 0;;) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done) return;
    std::this_thread::yield();
  }
}

void wait_requests(watchdog* d, std::vector<MPI_Request>& requests, const char* what) {
  const watched_wait waiting(d, 0, what, MPI_ANY_SOURCE);
  for (int done = 0;;) {
    MPI_Testall(static_cast<int>(requests.size()), requests.data(), &done, MPI_STATUSES_IGNORE);
    if (done) return;
    std::this_thread::yield();
  }
}

common::clock::time_point start_run(watchdog* d) {
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Ibarrier(MPI_COMM_WORLD, &request);
  wait_request(d, request, "the start of a run", MPI_ANY_SOURCE);
  return common::clock::now();
}

double job_elapsed_ms(const world& w, common::clock::time_point start, watchdog* d) {
  const double mine = common::elapsed_ms(start, common::clock::now());
  double longest = mine;
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Ireduce(&mine, &longest, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD, &request);
  wait_request(d, request, "the end of a run", MPI_ANY_SOURCE);
  return w.rank == 0 ? longest : mine;
}

void count_message(traffic& t, std::uint64_t bytes) {
  t.bytes += bytes;
  ++t.messages;
}

bool stats_requested() {
  const char* value = std::getenv("WB_MPI_STATS");
  // Only the exact text 1 turns the report on; each rank reads its own environment.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void report_traffic(const world& w, const traffic& t, const char* steps_name) {
  if (!stats_requested()) return;
  rusage usage{};
  // The peak covers the whole process since it started, not just the counted steps.
  getrusage(RUSAGE_SELF, &usage);
  // One write per line, so that lines of different ranks do not interleave.
  const std::string line = "rank " + std::to_string(w.rank) + " of " + std::to_string(w.ranks) + ": sent " +
                           std::to_string(t.bytes) + " bytes in " + std::to_string(t.messages) +
                           " messages over " + std::to_string(t.steps) + " " + steps_name +
                           ", peak memory " + std::to_string(usage.ru_maxrss) + " kB\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace distributed
