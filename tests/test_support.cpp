/*
 * Backs the test suites with reference results, repeatable random inputs and a way to run a
 * program and capture what it prints. The grid oracle builds up from a rule on one sum, through
 * one cell, to whole in-place passes, using none of the kernels' code. The checkpoint comparison
 * takes its expected tables from the serial kernel instead, then runs the given sweeps at several
 * team sizes. Random tables and string sets depend only on their arguments, seed included, so a
 * failing case can be repeated. Process output goes through temporary files that are read once the
 * child has ended.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/simd_dispatch.h"
#include "filter/filter_reference.h"

extern char** environ;

namespace test_support {

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// mkstemp creates the file and overwrites the six X characters in place, so the path must be a
// writable buffer. Only the name is kept; the caller removes the file.
std::string temp_path(const char* tag) {
  std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                     "/wb_" + tag + "_XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return path;
}

}  // namespace

// The destructor goes back to 0, not to the target forced before, so these guards do not nest:
// once an inner one ends, the outer scope runs on the default.
forced_target::forced_target(std::int64_t bits) { common::force_simd_target(bits); }
forced_target::~forced_target() { common::force_simd_target(0); }

std::vector<std::int64_t> targets_and_default() {
  std::vector<std::int64_t> out;
  for (const common::simd_target& t : common::simd_targets()) out.push_back(t.bits);
  out.push_back(0);
  return out;
}

std::string target_name(std::int64_t bits) {
  for (const common::simd_target& t : common::simd_targets())
    if (t.bits == bits) return t.name;
  return "default";
}

namespace {

// floor(sqrt(q)) by bisection in 64 bits.
std::uint32_t oracle_isqrt(std::uint64_t q) {
  // Invariant: lo * lo <= q < hi * hi. When the two are adjacent, lo is the root.
  std::uint64_t lo = 0, hi = 65536;  // hi * hi > any q below 2^32
  while (hi - lo > 1) {
    const std::uint64_t mid = (lo + hi) / 2;
    (mid * mid <= q ? lo : hi) = mid;
  }
  return static_cast<std::uint32_t>(lo);
}

}  // namespace

// The sum of five squares may wrap 2^64, which is harmless: 2^32 divides 2^64, so the low 32 bits
// stay right. A low part of 2^32 - 1 reads as -1 and gives 0; the largest, 2^31 - 1, gives
// 715,827,882 after the division and a root of 26,754.
std::uint32_t oracle_rule(std::uint64_t exact_sum) {
  const std::int64_t low = static_cast<std::int64_t>(exact_sum % (std::uint64_t{1} << 32));
  const std::int64_t s = low >= (std::int64_t{1} << 31) ? low - (std::int64_t{1} << 32) : low;
  if (s < 0) return 0;
  return oracle_isqrt(static_cast<std::uint64_t>(s / 3));
}

std::uint32_t oracle_cell(const std::vector<std::uint32_t>& v, std::int64_t n, std::int64_t r, std::int64_t c) {
  // Cells outside the table count as 0, so borders need no separate case. For a 1 x 1 table
  // holding 5, the sum is 25, 25 / 3 is 8 and the result is 2.
  auto square = [&](std::int64_t rr, std::int64_t cc) -> std::uint64_t {
    if (rr < 0 || cc < 0 || rr >= n || cc >= n) return 0;
    const std::uint64_t x = v[static_cast<std::size_t>(rr * n + cc)];
    return x * x;  // exact: below 2^64
  };
  return oracle_rule(square(r, c) + square(r - 1, c) + square(r, c - 1) + square(r + 1, c) + square(r, c + 1));
}

// Results are written straight back, so a cell sees the upper and left neighbours of this pass but
// the lower and right ones of the pass before. The loop order is thus part of the definition.
void oracle_sweep(data_table& table, std::uint32_t passes) {
  const auto n = static_cast<std::int64_t>(table.dimension);
  for (std::uint32_t p = 0; p < passes; ++p)
    for (std::int64_t r = 0; r < n; ++r)
      for (std::int64_t c = 0; c < n; ++c)
        table.values[static_cast<std::size_t>(r * n + c)] = oracle_cell(table.values, n, r, c);
}

data_table random_table(std::uint32_t n, std::uint32_t seed, table_values kind) {
  data_table t{n, std::vector<std::uint32_t>(static_cast<std::size_t>(n) * n)};
  std::mt19937 gen(seed);
  for (std::uint32_t& v : t.values) {
    if (kind == table_values::fresh) {
      v = gen() % 100;
      continue;
    }
    // Each wrapping value takes one draw to choose its range and another for the value, so
    // neighbouring cells mix small, near-limit and arbitrary numbers.
    switch (gen() % 5) {
      case 0: v = gen() % 100; break;
      case 1: v = 46'300 + gen() % 80; break;
      case 2: v = 65'535 - gen() % 40; break;
      case 3: v = 26'700 + gen() % 60; break;
      default: v = static_cast<std::uint32_t>(gen()); break;
    }
  }
  return t;
}

data_table swept(data_table t, sweep_fn sweep, std::uint32_t passes, int threads) {
  const thread_count_guard team(threads);
  sweep(t, passes);
  return t;
}

void expect_equals_serial_at_checkpoints(const data_table& start, const std::vector<std::uint32_t>& checkpoints,
                                         const std::vector<named_sweep>& sweeps, const std::string& label) {
  std::vector<std::vector<std::uint32_t>> expected;
  data_table serial = start;
  std::uint32_t done = 0;
  // Each step runs only the passes still missing: checkpoints 1, 3, 8 run 1, 2 and 5. The
  // subtraction is unsigned, so a decreasing list would wrap to a huge count.
  for (const std::uint32_t passes : checkpoints) {
    reff_sequential(serial, passes - done);
    done = passes;
    expected.push_back(serial.values);
  }
  for (const int threads : thread_counts) {
    const thread_count_guard team(threads);
    for (const named_sweep& s : sweeps) {
      data_table table = start;
      done = 0;
      for (std::size_t i = 0; i < checkpoints.size(); ++i) {
        s.fn(table, checkpoints[i] - done);
        done = checkpoints[i];
        ASSERT_EQ(table.values, expected[i])
            << s.name << " at " << threads << " threads, " << label << ", after " << done << " passes";
      }
    }
  }
}

std::string random_string(std::mt19937& gen, std::size_t length, int alphabet) {
  std::uniform_int_distribution<int> byte(0, alphabet - 1);
  std::string s(length, ' ');
  for (char& c : s) c = static_cast<char>(alphabet == 256 ? byte(gen) : 'A' + byte(gen));
  return s;
}

string_set random_set(std::uint32_t seed, std::size_t count, std::size_t max_length, int alphabet) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<std::size_t> length(0, max_length);
  string_set set;
  // The length is drawn before the string's bytes, from the same generator. Length 0 is possible,
  // so sets can hold empty strings.
  for (std::size_t k = 0; k < count; ++k) set.push_back(random_string(gen, length(gen), alphabet));
  return set;
}

void PrintTo(const search_result& r, std::ostream* os) {
  *os << "{total " << r.total << ", index " << r.index << "}";
}

search_result run_search(search_fn fn, const string_set& set) {
  std::uint32_t index = 12345;
  const std::int64_t total = fn(set, index);
  return {total, index};
}

std::string label_of(const std::vector<std::string>& args) {
  std::string label;
  for (const auto& a : args) label += " " + a;
  return label;
}

process_result run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_store, which must not grow or change from here until the spawn;
  // env_store and envp follow the same rule.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool overridden = false;
    // Including the "=" in the prefix keeps an override of PATH from dropping a variable such as
    // PATH_EXTRA.
    for (const auto& [name, value] : env) overridden |= entry.rfind(name + "=", 0) == 0;
    if (!overridden) env_store.push_back(entry);
  }
  for (const auto& [name, value] : env) env_store.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out_path = temp_path("out");
  const std::string err_path = temp_path("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input is empty, and output goes to files rather than pipes, so a child that prints a lot
  // cannot block waiting for a reader. temp_path has already created both files, hence no O_CREAT.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_TRUNC, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  waitpid(pid, &status, 0);

  process_result result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_path),
                        read_file(err_path)};
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return result;
}

std::string mask_times(const std::string& out) {
  // A scan rather than std::regex, whose g++ 12 headers warn under the sanitizers.
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto in_number = [&](char c) { return is_digit(c) || c == '.' || c == 'e' || c == '+' || c == '-'; };
  std::string masked;
  std::size_t at = 0;
  for (std::size_t found; (found = out.find(" in ", at)) != std::string::npos;) {
    std::size_t k = found + 4;
    if (k < out.size() && out[k] == '-') ++k;
    const bool starts = k < out.size() && is_digit(out[k]);
    while (k < out.size() && in_number(out[k])) ++k;
    // Without a leading digit or a directly following "ms", the text is kept and the scan resumes
    // after " in ". So "done in 1.5e-3ms" becomes "done in Tms", while "in 12 ms" stays.
    if (starts && out.compare(k, 2, "ms") == 0) {
      masked.append(out, at, found - at).append(" in Tms");
      at = k + 2;
    } else {
      masked.append(out, at, found + 4 - at);
      at = found + 4;
    }
  }
  return masked.append(out, at, std::string::npos);
}

}  // namespace test_support
