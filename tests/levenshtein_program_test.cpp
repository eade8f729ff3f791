// The levenshtein program run as a process: its exact output, its rejection
// of sizes it cannot index, and its independence of the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "levenshtein/levenshtein_reference.h"
#include "levenshtein/strings.h"
#include "test_support.h"

namespace {

const std::string usage =
    "You can provide additional parameters when testing: [SEED] [SIZE]\n"
    "  [SEED] - seed used for generating the set of strings\n"
    "  [SIZE] - number of strings generated\n"
    "\n";

// What the program must print for this seed and size, times masked; the
// results come from the serial reference search in this process.
std::string expected_runs(std::uint32_t seed, std::uint32_t size) {
  string_set set;
  std::srand(seed);
  generate_strings(set, size);
  std::uint32_t index = 0;
  const std::int64_t total = refl_sequential(set, index);
  std::ostringstream out;
  for (int run = 1; run <= 5; ++run)
    out << "Solution of " << run << ". instance generated in Tms\n"
        << "   Distance:     " << total << "\n"
        << "   Max distance idx:     " << index << "\n";
  return out.str();
}

test_support::process_result run(const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return test_support::run_program(LEVENSHTEIN_PROGRAM, args, env);
}

TEST(levenshtein_program, prints_exactly_for_every_argument_form) {
  struct row {
    std::vector<std::string> args;
    std::string expected;
    std::string err = "";  // warnings for what strtol read only in part, or ignored
  };
  const std::string defaults = usage + expected_runs(0, 200);
  const row cases[] = {
      {{}, defaults},
      {{"42"}, defaults},                              // a lone seed is ignored
      {{"3", "17"}, expected_runs(3, 17)},
      {{"abc", "def"}, expected_runs(0, 0),  // words read as 0: no usage block
       "levenshtein: warning: SEED \"abc\" is not a whole number; read as 0\n"
       "levenshtein: warning: SIZE \"def\" is not a whole number; read as 0\n"},
      {{"9", "0"}, expected_runs(9, 0)},
      {{"9", "1"}, expected_runs(9, 1)},
      {{"-5", "12"}, expected_runs(static_cast<std::uint32_t>(-5), 12)},  // two's complement seed
      {{"7x", "12y"}, expected_runs(7, 12),  // a leading number counts
       "levenshtein: warning: SEED \"7x\" is not a whole number; read as 7\n"
       "levenshtein: warning: SIZE \"12y\" is not a whole number; read as 12\n"},
      {{"2", "11", "extra", "args"}, expected_runs(2, 11),
       "levenshtein: warning: ignoring extra argument \"extra\"\n"
       "levenshtein: warning: ignoring extra argument \"args\"\n"},
      {{"1e3", "1e1"}, expected_runs(1, 1),  // no exponents: 1e3 is 1
       "levenshtein: warning: SEED \"1e3\" is not a whole number; read as 1\n"
       "levenshtein: warning: SIZE \"1e1\" is not a whole number; read as 1\n"},
      {{"+3", " 17"}, expected_runs(3, 17),  // a sign is a number's, a blank is not
       "levenshtein: warning: SIZE \" 17\" is not a whole number; read as 17\n"},
      {{"-", "10.5"}, expected_runs(0, 10), "levenshtein: warning: SEED \"-\" is not a whole number; read as 0\n"
       "levenshtein: warning: SIZE \"10.5\" is not a whole number; read as 10\n"},
  };
  for (const row& r : cases) {
    const auto result = run(r.args);
    const std::string label = test_support::label_of(r.args);
    EXPECT_EQ(result.exit_status, 0) << label;
    EXPECT_EQ(test_support::mask_times(result.out), r.expected) << label;
    EXPECT_EQ(result.err, r.err) << label;
  }
}

TEST(levenshtein_program, sizes_zero_and_one_report_zero) {
  for (const char* size : {"0", "1"}) {
    const std::string out = test_support::mask_times(run({"5", size}).out);
    EXPECT_NE(out.find("   Distance:     0\n   Max distance idx:     0\n"), std::string::npos) << size;
  }
}

TEST(levenshtein_program, results_do_not_depend_on_thread_count) {
  const auto one = run({"11", "60"}, {{"OMP_NUM_THREADS", "1"}});
  const auto four = run({"11", "60"}, {{"OMP_NUM_THREADS", "4"}});
  ASSERT_EQ(one.exit_status, 0);
  ASSERT_EQ(four.exit_status, 0);
  EXPECT_EQ(test_support::mask_times(one.out), test_support::mask_times(four.out));
  EXPECT_EQ(test_support::mask_times(one.out), expected_runs(11, 60));
}

TEST(levenshtein_program, rejects_sizes_it_cannot_index) {
  for (const char* size : {"65537", "-1", "-65536", "4294967296", "99999999999999999999"}) {
    const auto result = run({"0", size});
    EXPECT_NE(result.exit_status, 0) << size;
    EXPECT_EQ(result.out, "") << size;
    // One line that names what was given and the allowed range.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find("0 to 65536"), std::string::npos) << result.err;
    // As typed, not as strtol clamped it.
    EXPECT_NE(result.err.find(std::string("SIZE ") + size + " is out of range"), std::string::npos) << result.err;
  }
  const auto negative = run({"0", "-1"});
  EXPECT_NE(negative.err.find("-1"), std::string::npos) << negative.err;
}

}  // namespace
