// core_latency: how long a cache line takes to go from one core to another,
// for every pair of the cores this process may run on. Two threads pinned to
// cores a and b hand one atomic back and forth; half a round trip is the
// one-way latency. Cores that share a last-level cache hand lines over
// several times faster than cores that do not, and a virtual machine may
// report one shared cache where the host has several: the fast sweep's
// items, which read what other cores just wrote, pay the difference
// (docs/roofline.md).
//
// Usage: core_latency [round_trips]  (default 20000 per pair)
// Prints the matrix in ns (row: the core that starts each round trip), then
// groups of cores whose latency to one another (the mean of both ways) is
// below 0.6 of the median pair's: on a shared last level a line moves in
// about half the time it takes between two.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

bool pin_to(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// The cores in this process's affinity mask.
std::vector<int> allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  return cores;
}

// One-way latency in ns between cores a and b.
double one_way_ns(int a, int b, std::int64_t round_trips) {
  alignas(64) std::atomic<std::int64_t> flag{0};
  std::thread partner([&] {
    pin_to(b);
    for (std::int64_t i = 0; i < round_trips; ++i) {
      while (flag.load(std::memory_order_acquire) != 2 * i + 1) {
      }
      flag.store(2 * i + 2, std::memory_order_release);
    }
  });
  pin_to(a);
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < round_trips; ++i) {
    flag.store(2 * i + 1, std::memory_order_release);
    while (flag.load(std::memory_order_acquire) != 2 * i + 2) {
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  partner.join();
  return ns / static_cast<double>(round_trips) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t round_trips = 20000;
  if (argc > 2 || (argc == 2 && (round_trips = std::strtoll(argv[1], nullptr, 10)) <= 0)) {
    std::fprintf(stderr, "usage: core_latency [round_trips]\n");
    return 2;
  }
  const std::vector<int> cores = allowed_cores();
  const std::size_t n = cores.size();
  if (n < 2) {
    std::fprintf(stderr, "core_latency: fewer than two cores to run on\n");
    return 1;
  }
  std::vector<double> ns(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (i != j) ns[i * n + j] = one_way_ns(cores[i], cores[j], round_trips);
  std::printf("one-way latency in ns, %lld round trips a pair\ncore", static_cast<long long>(round_trips));
  for (const int c : cores) std::printf("%6d", c);
  std::printf("\n");
  std::vector<double> all;  // of pairs, both ways' mean
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) all.push_back((ns[i * n + j] + ns[j * n + i]) / 2);
  for (std::size_t i = 0; i < n; ++i) {
    std::printf("%4d", cores[i]);
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) {
        std::printf("%6s", "-");
      } else {
        std::printf("%6.0f", ns[i * n + j]);
      }
    }
    std::printf("\n");
  }
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
  const double median = all[all.size() / 2];
  // Groups: each core joins the first group one of whose members is near it.
  const double near = 0.6 * median;
  const auto pair = [&](std::size_t i, std::size_t j) { return (ns[i * n + j] + ns[j * n + i]) / 2; };
  std::vector<int> group(n, -1);
  int groups = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i && group[i] < 0; ++j)
      if (pair(i, j) < near) group[i] = group[j];
    if (group[i] < 0) group[i] = groups++;
  }
  std::printf("median %.0f ns; %d groups of cores (a member within %.0f ns):", median, groups, near);
  for (int g = 0; g < groups; ++g) {
    std::string members;
    for (std::size_t i = 0; i < n; ++i)
      if (group[i] == g) {
        if (!members.empty()) members.push_back(',');
        members.append(std::to_string(cores[i]));
      }
    std::printf(" {%s}", members.c_str());
  }
  std::printf("\n");
  return 0;
}
