#include "filter/filter_openmp.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter/filter_reference.h"

#if defined(__SANITIZE_THREAD__)
#define FILTER_OPENMP_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FILTER_OPENMP_TSAN 1
#endif
#endif
#ifdef FILTER_OPENMP_TSAN
#include <sanitizer/tsan_interface.h>
// The race detector's own annotation, which Archer uses too.
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

// Why tiles give the serial result. In row-major order a cell sees its up and
// left neighbours already updated in this pass and its down and right ones
// not yet. Take the tiles row by row, each row-major inside: a cell's up
// neighbour lies in its own tile's row above or in tile (I - 1, J), its left
// one in its own tile or in (I, J - 1), both earlier; its down and right ones
// in its own tile later or in (I + 1, J), (I, J + 1), both later. The rule
// reads no diagonal neighbour, so the tiles (I - 1, J + 1) and (I + 1, J - 1)
// share no cell with (I, J) in either direction. So any order that runs a
// tile after its up and left neighbours of the same pass and its own, down
// and right ones of the previous pass, and before its down and right ones of
// the same pass, leaves the same table.

namespace {

// The tile grid over an n x n table: rows x cols tiles of h x w cells, the
// last ones in each direction clipped.
struct tile_grid {
  std::int32_t n, h, w, rows, cols;
};

// The tile sizes the two-argument forms use.
struct tile_size {
  std::uint32_t height;
  std::uint32_t width;
};

// A side of 0 takes the default's: a caller who leaves a side unset gets a
// tile that is fast, not one of single cells.
tile_grid make_grid(std::uint32_t dimension, std::uint32_t tile_h, std::uint32_t tile_w, tile_size fallback) {
  const auto n = static_cast<std::int32_t>(dimension);  // at most 65,535
  const std::uint32_t most = std::max(dimension, 1u);
  const auto h = static_cast<std::int32_t>(std::min(tile_h == 0 ? fallback.height : tile_h, most));
  const auto w = static_cast<std::int32_t>(std::min(tile_w == 0 ? fallback.width : tile_w, most));
  return {n, h, w, (n + h - 1) / h, (n + w - 1) / w};
}

// One flag per tile with a border of flags around the grid, so that every
// tile has four neighbours to name; nothing ever writes the flags, only
// their addresses serve, and the border ones order nothing.
struct tile_flags {
  std::ptrdiff_t stride;
  std::vector<char> flags;
};

tile_flags make_flags(const tile_grid& g) {
  const std::ptrdiff_t stride = g.cols + 2;
  return {stride, std::vector<char>(static_cast<std::size_t>((g.rows + 2) * stride), 0)};
}

std::ptrdiff_t flag_index(const tile_flags& f, std::int32_t ti, std::int32_t tj) {
  return (ti + 1) * f.stride + (tj + 1);
}

// ThreadSanitizer sees no doacross wait: libomp's flags are not instrumented
// and Archer (LLVM 14 and 16 alike) passes no sink or source on to it, so it
// reports even a one-dimensional doacross chain. Under it each tile releases
// its flag after its cells and acquires its two predecessors' after the wait:
// the same two dependences, told to the race detector, which then checks
// that they order every cell two tiles share. Nothing in other builds.
void tell_source([[maybe_unused]] tile_flags& f, [[maybe_unused]] std::ptrdiff_t k) {
#ifdef FILTER_OPENMP_TSAN
  __tsan_release(f.flags.data() + k);
#endif
}

void tell_sink([[maybe_unused]] tile_flags& f, [[maybe_unused]] std::ptrdiff_t k) {
#ifdef FILTER_OPENMP_TSAN
  __tsan_acquire(f.flags.data() + k);
#endif
}

// libomp keeps task records in pools of its own and hands a finished task's
// record to the next task created, synchronised in code the race detector
// does not see, so it reports the creator's write to a reused record against
// the old task's read of it. Under ThreadSanitizer the creator's writes while
// it creates a task are not checked; the tasks' own accesses still are.
void begin_task_creation() {
#ifdef FILTER_OPENMP_TSAN
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
}

void end_task_creation() {
#ifdef FILTER_OPENMP_TSAN
  AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
#endif
}

void sweep_tile(data_table& table, const tile_grid& g, std::int32_t ti, std::int32_t tj) {
  const std::int32_t r0 = ti * g.h, c0 = tj * g.w;
  update_rectangle(table, r0, std::min(g.h, g.n - r0), c0, std::min(g.w, g.n - c0));
}

// Default tiles, from the tile sweep of the variants benchmark (n = 3,000,
// all cores, both runtimes; wb tables' `tiles`). Doacross: 32 x 128, best on
// libgomp and near the best on libomp: the doacross loop hands out rows of
// tiles, so short tiles keep all the threads' rows in flight, and past 125
// rows each thread waits for the whole tile above.
constexpr tile_size doacross_tile{32, 128};
// Tasks: 125 x 500, the least summed over both runtimes; small tiles pay
// the task's own cost every thousand cells or so, whole-width rows leave a
// pass few tasks.
constexpr tile_size tasks_tile{125, 500};

// The task sweep hands the runtime at most this many tasks before it waits
// for them all (a taskwait, which drains the pipeline of passes). libgomp
// bounds its own queue (beyond 64 tasks per thread the creator runs each new
// task itself), but libomp keeps every task whose dependences are pending:
// 100 passes of 4 x 4 tiles at n = 300 (562,500 tasks) peak at 375 MB
// unbounded, 83 MB with 2^16, and the default tile at n = 3,000 (144 tiles
// a pass) still runs 455 passes between waits. libomp also keeps an entry
// per flag for the whole region, about 1.8 KB each, so 1 x 1 tiles at
// n = 1,000 take 1.8 GB whatever the bound.
constexpr std::int64_t max_tasks_in_flight = std::int64_t{1} << 16;

}  // namespace

void reff_doacross(data_table& table, std::uint32_t passes) {
  reff_doacross(table, passes, doacross_tile.height, doacross_tile.width);
}

void reff_doacross(data_table& table, std::uint32_t passes, std::uint32_t tile_h, std::uint32_t tile_w) {
  const tile_grid g = make_grid(table.dimension, tile_h, tile_w, doacross_tile);
  if (g.n == 0 || passes == 0) return;
  tile_flags f = make_flags(g);
  // ordered(2) without collapse shares out the rows of tiles only: a thread
  // sweeps its row left to right, so the wait for (I, J - 1) is met by its
  // own program order and the one for (I - 1, J) is the thread above's.
  // schedule(static, 1) deals the rows round-robin, a pipeline of threads one
  // tile apart; a block of rows per thread would leave each thread waiting
  // for the whole block above its own. The loop's barrier ends each pass: a
  // sink names iterations of its own loop only, so no tile of the next pass
  // could wait for the tiles below and right of it in this one.
#pragma omp parallel
  for (std::uint32_t p = 0; p < passes; ++p) {
#pragma omp for ordered(2) schedule(static, 1)
    for (std::int32_t ti = 0; ti < g.rows; ++ti)
      for (std::int32_t tj = 0; tj < g.cols; ++tj) {
#pragma omp ordered depend(sink : ti - 1, tj) depend(sink : ti, tj - 1)
        const std::ptrdiff_t k = flag_index(f, ti, tj);
        tell_sink(f, k - f.stride);
        tell_sink(f, k - 1);
        sweep_tile(table, g, ti, tj);
        tell_source(f, k);
#pragma omp ordered depend(source)
      }
  }
}

void reff_tasks(data_table& table, std::uint32_t passes) {
  reff_tasks(table, passes, tasks_tile.height, tasks_tile.width);
}

void reff_tasks(data_table& table, std::uint32_t passes, std::uint32_t tile_h, std::uint32_t tile_w) {
  const tile_grid g = make_grid(table.dimension, tile_h, tile_w, tasks_tile);
  if (g.n == 0 || passes == 0) return;
  // A task writes its tile and reads the edges of its four neighbours, and
  // names exactly those: every two tasks that touch a common cell, one of
  // them writing, share a flag that one of them has as inout, so the runtime
  // runs them in creation order, the serial order. Each pair of neighbours
  // is in fact ordered twice over (in on the up and left tiles alone would
  // do: the down tile names this one as its up); the five are the idiom's.
  tile_flags f = make_flags(g);
  const std::ptrdiff_t stride = f.stride;
  std::int64_t in_flight = 0;  // tasks created since the last wait
  // master rather than single: when single's first comer is a pool thread,
  // libgomp 12 loses the dependence table that thread grew (LeakSanitizer
  // finds 136 to 1,344 bytes a run). The region's closing barrier waits for
  // the tasks either way.
#pragma omp parallel
#pragma omp master
  for (std::uint32_t p = 0; p < passes; ++p)
    for (std::int32_t ti = 0; ti < g.rows; ++ti)
      for (std::int32_t tj = 0; tj < g.cols; ++tj) {
        if (in_flight == max_tasks_in_flight) {
#pragma omp taskwait
          in_flight = 0;
        }
        ++in_flight;
        const std::ptrdiff_t k = flag_index(f, ti, tj);
        begin_task_creation();
#pragma omp task default(none) shared(table, g) firstprivate(ti, tj) \
    depend(inout : f.flags.data()[k]) depend(in : f.flags.data()[k - stride], f.flags.data()[k - 1], \
                                           f.flags.data()[k + 1], f.flags.data()[k + stride])
        sweep_tile(table, g, ti, tj);
        end_task_creation();
      }
}
