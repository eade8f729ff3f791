#include "bench_support.h"

#include <omp.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/simd_dispatch.h"
#include "filter/filter_tiled.h"
#include "levenshtein/levenshtein_bit_parallel.h"

namespace bench_support {

namespace {

std::vector<registration>& registrations() {
  static std::vector<registration> fns;
  return fns;
}

// Google Benchmark 1.7 marks a run that stopped with an error by
// error_occurred; later releases replaced it with skipped, which also holds
// runs skipped without an error.
template <typename Run>
bool stopped_with_error(const Run& run) {
  if constexpr (requires { run.skipped; }) {
    using skip = std::remove_cvref_t<decltype(run.skipped)>;
    return run.skipped == skip::SkippedWithError;
  } else {
    return run.error_occurred;
  }
}

// Hands everything to the reporter that --benchmark_format chose and counts
// the runs that stopped with an error, so a mismatch fails the program and
// not only shows as a line of the report.
class error_counting_reporter : public benchmark::BenchmarkReporter {
 public:
  explicit error_counting_reporter(benchmark::BenchmarkReporter& display) : display_(display) {}
  bool ReportContext(const Context& context) override { return display_.ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) errors += stopped_with_error(run) ? 1 : 0;
    display_.ReportRuns(runs);
  }
  void Finalize() override { display_.Finalize(); }
  int errors = 0;

 private:
  benchmark::BenchmarkReporter& display_;
};

}  // namespace

std::vector<int> thread_list(const char* text) {
  std::vector<int> counts;
  const char* p = text;
  for (;;) {
    int t = 0;
    const auto [end, ec] = std::from_chars(p, p + std::strlen(p), t);
    if (ec != std::errc() || t < 1) return {};
    counts.push_back(t);
    if (*end == '\0') return counts;
    if (*end != ',') return {};
    p = end + 1;
  }
}

int add_registration(registration fn) {
  registrations().push_back(fn);
  return 0;
}

std::vector<int> thread_counts(const options& opts) {
  if (!opts.threads.empty()) return opts.threads;
  if (opts.quick) return {1, 2};
  const int cores = omp_get_num_procs();
  std::vector<int> counts;
  for (int t = 1; t < cores; t *= 2) counts.push_back(t);
  counts.push_back(cores);
  return counts;
}

bool check(benchmark::State& state, bool ok, const char* what) {
  if (!ok) state.SkipWithError((std::string("result differs from the serial reference: ") + what).c_str());
  return ok;
}

}  // namespace bench_support

namespace {

// --help: our own flag first, then the library's.
void print_help() {
  std::printf(
      "variants_bench: every variant of the pair search and the grid sweep, side by side, at each\n"
      "thread count, checked against its serial reference before it is timed.\n"
      "\n"
      "variants_bench [--quick] [--threads=LIST] [Google Benchmark's flags below]\n"
      "  --quick         tiny workloads and thread counts 1 and 2: a run of seconds (the CI smoke run);\n"
      "                  without it, everything took 630 s on a quiet 15-core machine\n"
      "  --threads=LIST  the thread counts to run, such as 5,10, instead of 1, 2, 4, ... up to\n"
      "                  the cores (the last one stands for all cores; scripts/robustness.py)\n"
      "\n");
  benchmark::PrintDefaultHelp();
}

}  // namespace

int main(int argc, char** argv) {
  bench_support::options opts;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      opts.quick = true;
    } else if (std::strncmp(argv[i], "--threads=", 10) == 0) {
      opts.threads = bench_support::thread_list(argv[i] + 10);
      if (opts.threads.empty()) {
        std::fprintf(stderr, "variants_bench: --threads wants a list of positive counts, such as 5,10: %s\n", argv[i]);
        return 1;
      }
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  for (const auto fn : bench_support::registrations()) fn(opts);
  benchmark::Initialize(&count, args.data(), print_help);
  // The SIMD targets in the run's context: the CPU's best, the one each fast
  // kernel dispatches to (they differ where an SVE form is no faster than
  // NEON, or when WB_SIMD_TARGET picks one), and the one asked for.
  const auto targets = common::simd_targets();
  benchmark::AddCustomContext("simd_target", targets.empty() ? "none" : targets.front().name);
  benchmark::AddCustomContext("simd_target_sweep", reff_advanced_target());
  benchmark::AddCustomContext("simd_target_search", refl_bit_parallel_target());
  const std::string requested = common::requested_simd_target();
  benchmark::AddCustomContext(common::simd_target_variable, requested.empty() ? "(not set)" : requested);
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  common::warn_about_simd_target("variants_bench");
  // The library's own choice for the flags given (console, json or csv; the
  // console's colour and tabular options); the library keeps it, not we.
  bench_support::error_counting_reporter reporter(*benchmark::CreateDefaultDisplayReporter());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.errors == 0 ? 0 : 1;
}
