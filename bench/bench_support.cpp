#include "bench_support.h"

#include <omp.h>

#include <cstring>
#include <string>

namespace bench_support {

namespace {

std::vector<registration>& registrations() {
  static std::vector<registration> fns;
  return fns;
}

// Counts runs that stopped with an error, so a mismatch fails the program
// and not only shows as a line in the table.
class error_counting_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) errors += run.error_occurred ? 1 : 0;
    ConsoleReporter::ReportRuns(runs);
  }
  int errors = 0;
};

}  // namespace

int add_registration(registration fn) {
  registrations().push_back(fn);
  return 0;
}

std::vector<int> thread_counts(const options& opts) {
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

int main(int argc, char** argv) {
  bench_support::options opts;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      opts.quick = true;
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  for (const auto fn : bench_support::registrations()) fn(opts);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  bench_support::error_counting_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.errors == 0 ? 0 : 1;
}
