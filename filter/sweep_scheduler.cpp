// The tiled sweep's scheduler (sweep_scheduler.h): compiled once, with no
// vector code; the target's items come through sweep_kernel.
#include "filter/sweep_scheduler.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace filter_tiled {
namespace {

// What the threads of one call share: the next item in wave order, and,
// timed, where their time went (reff_advanced_profile), added as each leaves.
struct team_state {
  alignas(64) std::atomic<std::int64_t> next_ticket{0};
  alignas(64) std::atomic<std::int64_t> wait_ns{0};
  std::atomic<std::int64_t> work_ns{0};
  std::atomic<std::int64_t> items_done{0};
  std::atomic<std::int64_t> start_ns{0};  // from the call to each worker's first ticket
  std::atomic<std::int64_t> end_ns{0};    // from the call to each worker's leaving
};

// One thread: takes the next item in wave order until none is left.
template <bool timed>
void sweep_thread(std::uint32_t* values, const sweep_plan& plan, progress_counter* progress, team_state& team,
                  clock::time_point began, sweep_item_fn sweep_item, const run_links* links) {
  clock::time_point entered{};
  if constexpr (timed) entered = clock::now();
  // What one block hands the next, and the blocks' buffers (see
  // sweep_block_of_strip).
  alignas(scratch_alignment) std::uint32_t carry[scratch_cells];
  work_item item;
  clock::duration waited{};
  clock::duration worked{};
  std::int64_t items_done = 0;
  for (;;) {
    const std::int64_t ticket = team.next_ticket.fetch_add(1, std::memory_order_relaxed);
    if (ticket >= plan.items) break;
    std::int64_t pass = 0;
    std::int32_t strip = 0;
    if (plan.order != nullptr) {
      pass = plan.order[ticket].pass;
      strip = plan.order[ticket].strip;
    } else {
      while (item.ticket < ticket) next_item(plan, item);
      pass = item.pass;
      strip = strip_of(plan, item);
    }
    clock::time_point start{};
    if constexpr (timed) start = clock::now();
    const clock::duration item_wait = sweep_item(values, plan, progress, carry, pass, strip, links);
    if constexpr (timed) {
      worked += clock::now() - start - item_wait;
      waited += item_wait;
      items_done += passes_of_group(plan, pass);
    }
    // Between items, holding nothing, the thread lets another that shares
    // its core run: a thread the system deschedules while it holds an item
    // holds up every item after it, and yielding here makes that happen
    // less, with twice the threads as with a core shared with a spinning
    // process (wb robustness; docs/robustness.md). Measured against sleeping waits
    // on a futex, against sitting out after an item far slower than the
    // thread's fastest, and against both without this yield: none was
    // faster with a core busy or twice the threads (docs/robustness.md).
    std::this_thread::yield();
  }
  if constexpr (timed) {
    const auto ns = [](clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); };
    team.wait_ns.fetch_add(ns(waited), std::memory_order_relaxed);
    team.work_ns.fetch_add(ns(worked), std::memory_order_relaxed);
    team.items_done.fetch_add(items_done, std::memory_order_relaxed);
    team.start_ns.fetch_add(ns(entered - began), std::memory_order_relaxed);
    team.end_ns.fetch_add(ns(clock::now() - began), std::memory_order_relaxed);
  }
}

// The team's sweep of a plan (values: the rows of a plan without places) by
// the target's item, the rows around them through links (runs only);
// profile (timed only) receives where the time went.
template <bool timed>
void sweep_planned(std::uint32_t* values, const sweep_plan& plan, sweep_item_fn sweep_item, const run_links* links,
                   reff_advanced_profile* profile, clock::time_point began) {
  std::vector<progress_counter> progress(static_cast<std::size_t>(plan.ring) * static_cast<std::size_t>(plan.strips));
  team_state team;
  std::atomic<std::int32_t> arrivals{0};

#pragma omp parallel
  {
    // At most plan.threads workers, as the ring of counters requires.
    if (arrivals.fetch_add(1, std::memory_order_relaxed) < plan.threads)
      sweep_thread<timed>(values, plan, progress.data(), team, began, sweep_item, links);
  }
  if constexpr (timed) {
    profile->wall_seconds = std::chrono::duration<double>(clock::now() - began).count();
    profile->threads = std::min(plan.threads, arrivals.load(std::memory_order_relaxed));
    profile->lanes = plan.lane_count;
    profile->item_passes = plan.item_passes;
    profile->items = team.items_done.load(std::memory_order_relaxed);
    profile->wait_seconds = static_cast<double>(team.wait_ns.load(std::memory_order_relaxed)) * 1e-9;
    profile->work_seconds = static_cast<double>(team.work_ns.load(std::memory_order_relaxed)) * 1e-9;
    // Thread-seconds before a worker's first item and after its last.
    profile->start_seconds = static_cast<double>(team.start_ns.load(std::memory_order_relaxed)) * 1e-9;
    profile->end_seconds = profile->wall_seconds * profile->threads -
                           static_cast<double>(team.end_ns.load(std::memory_order_relaxed)) * 1e-9;
  }
}

}  // namespace

void sweep_table(std::uint32_t* values, std::int32_t n, std::uint32_t passes, const sweep_kernel& kernel,
                 reff_advanced_profile* profile, std::int32_t item_passes) {
  if (n <= 0 || passes == 0) return;
  const clock::time_point began = profile != nullptr ? clock::now() : clock::time_point{};
  // Planned before the team forks, so that no thread waits at a barrier for
  // threads that have no core yet. A team smaller than planned is fine: any
  // number of workers takes the items in wave order.
  const std::int32_t threads = omp_get_max_threads();
  if (item_passes <= 0) item_passes = item_passes_for(n, kernel.lanes, threads, passes, n);
  const sweep_plan plan = plan_sweep(n, kernel.lanes, threads, passes, n, wave_pass_weight, item_passes);
  if (profile != nullptr)
    sweep_planned<true>(values, plan, kernel.table_item_timed, nullptr, profile, began);
  else
    sweep_planned<false>(values, plan, kernel.table_item, nullptr, nullptr, began);
}

// The runs' strips, the items in the wave order of the table's strip index.
void sweep_runs(const strip_run* runs, std::int32_t count, std::int32_t n, std::uint32_t passes, const run_links& links,
                const band_order& order, const sweep_kernel& kernel) {
  if (count <= 0 || n <= 0 || passes == 0) return;
  const sweep_plan call = plan_sweep(n, kernel.lanes, omp_get_max_threads(), passes, 0);
  const runs_plan strips = plan_runs(runs, count, call.strip_rows, call.passes, order.pass_weight);
  if (strips.places.empty()) return;
  sweep_planned<false>(nullptr, over_runs(call, strips), kernel.runs_item, &links, nullptr, clock::time_point{});
}

}  // namespace filter_tiled
