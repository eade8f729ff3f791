#pragma once

// What the test suites share: the team-size and SIMD-target guards, the
// independent oracles of the two kernels' definitions, random workloads, and
// running a program as a process.

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "filter/data_table.h"
#include "levenshtein/strings.h"

// The sanitizers slow the sweeps tens of times and reserve terabytes of
// address space at start-up: tests trim their largest cases under them and
// skip what needs a limited address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TEST_SUPPORT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TEST_SUPPORT_SANITIZED 1
#endif
#endif

namespace test_support {

#ifdef TEST_SUPPORT_SANITIZED
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// ---- Threads and SIMD targets: guards that restore what they change, so a
// failing assertion cannot leave the next test on another setting.

// Sets the default team size for one scope, restoring the previous one.
class thread_count_guard {
 public:
  explicit thread_count_guard(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~thread_count_guard() { omp_set_num_threads(saved_); }
  thread_count_guard(const thread_count_guard&) = delete;
  thread_count_guard& operator=(const thread_count_guard&) = delete;

 private:
  int saved_;
};

// Sets the runtime schedule (schedule(runtime) loops) for one scope,
// restoring the previous one.
class schedule_guard {
 public:
  schedule_guard(omp_sched_t kind, int chunk) {
    omp_get_schedule(&saved_kind_, &saved_chunk_);
    omp_set_schedule(kind, chunk);
  }
  ~schedule_guard() { omp_set_schedule(saved_kind_, saved_chunk_); }
  schedule_guard(const schedule_guard&) = delete;
  schedule_guard& operator=(const schedule_guard&) = delete;

 private:
  omp_sched_t saved_kind_;
  int saved_chunk_;
};

// Sets the number of nested parallel regions that may fork a team for one
// scope, restoring the previous one.
class active_levels_guard {
 public:
  explicit active_levels_guard(int levels) : saved_(omp_get_max_active_levels()) { omp_set_max_active_levels(levels); }
  ~active_levels_guard() { omp_set_max_active_levels(saved_); }
  active_levels_guard(const active_levels_guard&) = delete;
  active_levels_guard& operator=(const active_levels_guard&) = delete;

 private:
  int saved_;
};

// A kernel called from inside an outer parallel region: up to `levels`
// active levels, an outer team of `outer` threads that take the calls
// 0 ... calls - 1 round-robin, all at once, each on a default team of `inner`
// threads for its own regions (with levels 1 those regions get one thread).
struct nesting {
  int levels, outer, inner;
};

inline std::string label_of(const nesting& x) {
  return std::to_string(x.levels) + " active levels, " + std::to_string(x.outer) + " outer threads of " +
         std::to_string(x.inner);
}

// Nested (levels > 1), nested inside a team of one, and concurrent calls
// with nesting off, more threads in all than two cores.
inline const std::vector<nesting> nestings{{1, 3, 4}, {2, 1, 3}, {2, 2, 3}, {2, 3, 2}, {3, 2, 2}};

template <class Fn>
void call_nested(const nesting& x, int calls, Fn fn) {
  const active_levels_guard levels(x.levels);
#pragma omp parallel for num_threads(x.outer) schedule(static, 1)
  for (int k = 0; k < calls; ++k) {
    omp_set_num_threads(x.inner);  // this outer thread's own setting, gone with the region
    fn(k);
  }
}

// Thread counts the parallel kernels are checked at: one, even, odd, a prime,
// and more than most machines' cores.
inline const std::vector<int> thread_counts{1, 2, 3, 7, 16};

// Forces one SIMD target (common/simd_dispatch.h) for one scope; 0 is the
// default dispatch.
class forced_target {
 public:
  explicit forced_target(std::int64_t bits);
  ~forced_target();
  forced_target(const forced_target&) = delete;
  forced_target& operator=(const forced_target&) = delete;
};

// Every target this build and machine run, best first, then 0 (the default).
std::vector<std::int64_t> targets_and_default();
// The target's name, "default" for 0.
std::string target_name(std::int64_t bits);

// Runs fn(target name) once per SIMD target of this build and machine, each
// forced in turn, then restores the default.
template <class Fn>
void on_every_target(Fn fn) {
  for (const std::int64_t bits : targets_and_default()) {
    if (bits == 0) continue;
    const forced_target forced(bits);
    SCOPED_TRACE("target " + target_name(bits));
    fn(target_name(bits));
  }
}

// ---- The grid filter: its definition in plain integer code sharing nothing
// with the kernels.

// The rule on the exact sum of squares: reduce it modulo 2^32, read the low
// 32 bits as two's complement, divide by 3 toward zero, and take the integer
// square root; 0 when negative.
std::uint32_t oracle_rule(std::uint64_t exact_sum);

// The new value of cell (r, c) of an n x n table given its current cells.
std::uint32_t oracle_cell(const std::vector<std::uint32_t>& v, std::int64_t n, std::int64_t r, std::int64_t c);

// The serial sweep as defined: row-major, in place, neighbours tested one by one.
void oracle_sweep(data_table& table, std::uint32_t passes);

// fresh: 0 ... 99, as the generator makes. wrapping: values whose sums wrap
// in the first pass (near 46,340, whose square is just below or above 2^31;
// near 65,535, whose square nearly wraps 2^32; near the largest root 26,754;
// and any 32-bit value) mixed with fresh ones.
enum class table_values { fresh, wrapping };
data_table random_table(std::uint32_t n, std::uint32_t seed, table_values kind);

using sweep_fn = void (*)(data_table&, std::uint32_t);
// A copy of t after `passes` passes of sweep on a team of `threads`.
data_table swept(data_table t, sweep_fn sweep, std::uint32_t passes, int threads);

// A sweep under test, by name; tiled ones bind their tile here.
struct named_sweep {
  std::string name;
  std::function<void(data_table&, std::uint32_t)> fn;
};

// Sweeps copies of start cumulatively through each pass count of checkpoints
// (increasing) with every sweep at every thread count of thread_counts, and
// checks the table at each checkpoint against reff_sequential's.
void expect_equals_serial_at_checkpoints(const data_table& start, const std::vector<std::uint32_t>& checkpoints,
                                         const std::vector<named_sweep>& sweeps, const std::string& label);

// ---- The string search.

// Random strings over the first `alphabet` letters from 'A' (small alphabets
// give many ties), or over every byte value when alphabet is 256.
std::string random_string(std::mt19937& gen, std::size_t length, int alphabet);
// count strings of 0 ... max_length such letters.
string_set random_set(std::uint32_t seed, std::size_t count, std::size_t max_length, int alphabet);

struct search_result {
  std::int64_t total;
  std::uint32_t index;
  bool operator==(const search_result&) const = default;
};
void PrintTo(const search_result& r, std::ostream* os);

using search_fn = std::int64_t (*)(const string_set&, std::uint32_t&);
// One search's total and max index; the index starts at a value every search must overwrite.
search_result run_search(search_fn fn, const string_set& set);

// ---- Programs as processes.

struct process_result {
  int exit_status;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs program with args, the environment extended by (name, value) pairs,
// and returns its exit status and everything it wrote.
process_result run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env = {});

// The arguments as one line, for failure messages.
std::string label_of(const std::vector<std::string>& args);

// Replaces every number between " in " and "ms" with "T", so that outputs
// can be compared whole with their times masked.
std::string mask_times(const std::string& out);

}  // namespace test_support
