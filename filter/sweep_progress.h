#pragma once

// The tiled sweep's progress counters, one per (pass mod ring, strip), and
// the waits on them (acquire/release). No vector code: compiled once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "filter/sweep_plan.h"

namespace filter_tiled {

// Empty polls of a counter before the thread yields the core: the item it
// waits for is a chunk away, a few microseconds, well within that, and one
// whose thread has lost its core to another process needs the core back.
constexpr std::int32_t spins_before_yield = 1024;

// A strip's progress in one pass. Alone on its cache line so that polling
// one counter does not slow the writer of the next.
struct alignas(64) progress_counter {
  std::atomic<std::int64_t> value{0};
};

inline progress_counter& counter_of(const sweep_plan& plan, progress_counter* progress, std::int64_t pass,
                                    std::int32_t strip) {
  return progress[static_cast<std::size_t>(pass % plan.ring) * static_cast<std::size_t>(plan.strips) +
                  static_cast<std::size_t>(strip)];
}

using clock = std::chrono::steady_clock;

// Waits until the counter reaches `need`, polling, then yielding the core.
// Timed: returns the time it waited (0 when the first look was enough);
// untimed (every call but the profile's) reads no clock and returns 0.
template <bool timed>
inline clock::duration wait_for(const progress_counter& counter, std::int64_t need) {
  if (counter.value.load(std::memory_order_acquire) >= need) return {};
  clock::time_point start{};
  if constexpr (timed) start = clock::now();
  std::int32_t polls = 0;
  while (counter.value.load(std::memory_order_acquire) < need)
    if (++polls > spins_before_yield) std::this_thread::yield();
  if constexpr (timed) return clock::now() - start;
  return {};
}

}  // namespace filter_tiled
