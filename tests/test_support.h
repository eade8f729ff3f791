#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test_support {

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
