// The filter program run as a process: its exact output, its independence of
// the thread count, and its handling of sizes it cannot index or allocate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "filter/data_table.h"
#include "filter/filter_reference.h"
#include "test_support.h"

namespace {

using test_support::sanitized;

const std::string usage =
    "You can provide additional parameters when testing: [SEED] [SIZE]\n"
    "  [SEED] - seed used for generating numbers in the table\n"
    "  [SIZE] - dimension of the square table\n"
    "\n";

// The line of one batch with its time masked.
std::string batch_line(std::int64_t checksum) {
  return "Checksum " + std::to_string(checksum) + " computed in Tms\n";
}

// The first `batches` lines the program must print for this seed and size;
// the checksums come from the serial sweep in this process.
std::string expected_runs(std::uint32_t seed, std::uint32_t size, int batches = 10) {
  data_table table{size, std::vector<std::uint32_t>(std::size_t{size} * size, 0)};
  std::srand(seed);
  generate_data(table);
  std::string out;
  for (int batch = 0; batch < batches; ++batch) {
    reff_sequential(table, 10);
    out += batch_line(generate_checksum(table.values));
  }
  return out;
}

std::string repeated(const std::string& line, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += line;
  return out;
}

test_support::process_result run(const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return test_support::run_program(FILTER_PROGRAM, args, env);
}

#ifndef TEST_SUPPORT_SANITIZED
// Runs the program through the shell with its address space limited to
// `kib` KiB, so that a table larger than that fails to allocate.
test_support::process_result run_limited(std::uint64_t kib, const std::vector<std::string>& args) {
  std::vector<std::string> shell_args{"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                                      FILTER_PROGRAM};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  return test_support::run_program("/bin/sh", shell_args);
}
#endif

using test_support::label_of;

TEST(filter_program, prints_exactly_for_every_argument_form) {
  struct row {
    std::vector<std::string> args;
    std::string expected;
    std::string err = "";  // warnings for what strtol read only in part, or ignored
  };
  const row cases[] = {
      {{"3", "17"}, expected_runs(3, 17)},
      {{"9", "0"}, repeated(batch_line(0), 10)},   // an empty table
      {{"9", "1"}, repeated(batch_line(17), 10)},  // index 0 contributes 17 whatever the cell holds
      {{"abc", "def"}, repeated(batch_line(0), 10),  // words read as 0: no usage block
       "filter: warning: SEED \"abc\" is not a whole number; read as 0\n"
       "filter: warning: SIZE \"def\" is not a whole number; read as 0\n"},
      {{"-5", "12"}, expected_runs(static_cast<std::uint32_t>(-5), 12)},  // two's complement seed
      {{"7x", "12y"}, expected_runs(7, 12),  // a leading number counts
       "filter: warning: SEED \"7x\" is not a whole number; read as 7\n"
       "filter: warning: SIZE \"12y\" is not a whole number; read as 12\n"},
      {{"2", "11", "extra", "args"}, expected_runs(2, 11),
       "filter: warning: ignoring extra argument \"extra\"\n"
       "filter: warning: ignoring extra argument \"args\"\n"},
      {{"1e3", "1e1"}, expected_runs(1, 1),  // no exponents: 1e3 is 1
       "filter: warning: SEED \"1e3\" is not a whole number; read as 1\n"
       "filter: warning: SIZE \"1e1\" is not a whole number; read as 1\n"},
      {{"+3", " 17"}, expected_runs(3, 17),  // a sign is a number's, a blank is not
       "filter: warning: SIZE \" 17\" is not a whole number; read as 17\n"},
      {{"-", "10.5"}, expected_runs(0, 10), "filter: warning: SEED \"-\" is not a whole number; read as 0\n"
       "filter: warning: SIZE \"10.5\" is not a whole number; read as 10\n"},
      {{"4", "512"}, expected_runs(4, 512)},  // above 501: the program's sweep forks teams
  };
  for (const row& r : cases) {
    const auto result = run(r.args);
    EXPECT_EQ(result.exit_status, 0) << label_of(r.args);
    EXPECT_EQ(test_support::mask_times(result.out), r.expected) << label_of(r.args);
    EXPECT_EQ(result.err, r.err) << label_of(r.args);
  }
}

TEST(filter_program, times_are_milliseconds) {
  const std::string out = run({"1", "40"}).out;
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const auto in = line.find(" computed in ");
    ASSERT_NE(in, std::string::npos) << line;
    ASSERT_GE(line.size(), in + 15) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "ms") << line;
    const std::string number = line.substr(in + 13, line.size() - 2 - (in + 13));
    char* end = nullptr;
    const double ms = std::strtod(number.c_str(), &end);
    EXPECT_EQ(*end, '\0') << line;
    EXPECT_GE(ms, 0.0) << line;  // monotonic clock
  }
  EXPECT_EQ(count, 10);
}

TEST(filter_program, fewer_than_two_arguments_print_the_usage_and_run_the_defaults) {
  // The default run is a 3000 x 3000 table. Read its usage block and first
  // batch, then close the pipe, which ends the program at its next line; on
  // one thread, since thousands of forks per pass would dominate on a small
  // machine (the thread count is tested on its own below). Instrumented, a
  // batch takes tens of seconds: there only the usage block is read, and a
  // CPU-time limit ends the program.
  const std::string expected = sanitized ? usage : usage + expected_runs(0, 3000, 1);
  const std::string script = sanitized ? "ulimit -t 2; \"$0\" \"$@\" | head -n 4" : "\"$0\" \"$@\" | head -n 5";
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"42"}}) {
    std::vector<std::string> shell_args{"-c", script, FILTER_PROGRAM};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    const auto result = test_support::run_program("/bin/sh", shell_args, {{"OMP_NUM_THREADS", "1"}});
    EXPECT_EQ(test_support::mask_times(result.out), expected) << label_of(args);
    // Under the CPU-time limit the shell reports the program's kill.
    if (!sanitized) {
      EXPECT_EQ(result.err, "") << label_of(args);
    }
  }
}

TEST(filter_program, results_do_not_depend_on_thread_count) {
  const auto one = run({"11", "520"}, {{"OMP_NUM_THREADS", "1"}});
  const auto four = run({"11", "520"}, {{"OMP_NUM_THREADS", "4"}});
  ASSERT_EQ(one.exit_status, 0);
  ASSERT_EQ(four.exit_status, 0);
  EXPECT_EQ(test_support::mask_times(one.out), test_support::mask_times(four.out));
  EXPECT_EQ(test_support::mask_times(one.out), expected_runs(11, 520));
}

TEST(filter_program, rejects_sizes_it_cannot_index) {
  for (const char* size : {"65536", "-1", "-65536", "4294967296", "99999999999999999999"}) {
    const auto result = run({"0", size});
    EXPECT_NE(result.exit_status, 0) << size;
    EXPECT_EQ(result.out, "") << size;
    // One line that names what was given and the allowed range.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // As typed, not as strtol clamped it.
    EXPECT_NE(result.err.find(std::string("SIZE ") + size + " is out of range"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("0 to 65535"), std::string::npos) << result.err;
  }
  for (const char* size : {"65536", "-1"}) {
    const auto result = run({"0", size});
    EXPECT_NE(result.err.find(std::string("SIZE ") + size + " "), std::string::npos) << result.err;
  }
}

TEST(filter_program, largest_size_passes_the_range_check_and_a_failed_allocation_is_reported) {
#ifdef TEST_SUPPORT_SANITIZED
  GTEST_SKIP() << "needs a limited address space, which the sanitizers' start-up cannot live with";
#else
  // 65,535 is in range, but its 17 GB table cannot be had in 1 GiB of
  // address space: the program must get as far as allocating and say so.
  struct row {
    const char* size;
    const char* bytes;
  };
  const row cases[] = {{"65535", "17179344900"}, {"40000", "6400000000"}};
  for (const row& r : cases) {
    const auto result = run_limited(1024 * 1024, {"0", r.size});
    EXPECT_NE(result.exit_status, 0) << r.size;
    EXPECT_EQ(result.out, "") << r.size;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.find("out of range"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(r.size), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(r.bytes), std::string::npos) << result.err;
  }
  // The same limit leaves a small table alone: the failure above is the allocation's.
  const auto small = run_limited(1024 * 1024, {"3", "17"});
  EXPECT_EQ(small.exit_status, 0);
  EXPECT_EQ(test_support::mask_times(small.out), expected_runs(3, 17));
#endif
}

}  // namespace
