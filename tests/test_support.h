#pragma once

#include <omp.h>

#include <string>
#include <utility>
#include <vector>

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

// Thread counts the parallel kernels are checked at: one, even, odd, a prime,
// and more than most machines' cores.
inline const std::vector<int> thread_counts{1, 2, 3, 7, 16};

struct process_result {
  int exit_status;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs program with args, the environment extended by (name, value) pairs,
// and returns its exit status and everything it wrote.
process_result run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env = {});

// Replaces every number between " in " and "ms" with "T", so that outputs
// can be compared whole with their times masked.
std::string mask_times(const std::string& out);

}  // namespace test_support
