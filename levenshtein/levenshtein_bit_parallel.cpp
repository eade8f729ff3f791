// The bit-parallel search: the group kernel compiled once per SIMD target
// (bit_parallel_group-inl.h, which foreach_target.h includes again for each),
// the plan and the schedule once (bit_parallel_plan.h), joined by a function
// pointer that the dispatch chooses.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "levenshtein/levenshtein_bit_parallel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "levenshtein/bit_parallel_group-inl.h"

#if HWY_ONCE

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "common/cost_split.h"
#include "common/simd_dispatch.h"
#include "common/simd_table.h"
#include "levenshtein/bit_parallel_plan.h"
#include "levenshtein/levenshtein_bit_parallel.h"

namespace bit_parallel {

HWY_EXPORT(group_width);
HWY_EXPORT(target_name);
HWY_EXPORT(text_against_group);

namespace {

using kernel_fn = void (*)(const group_view&, const std::uint8_t*, std::size_t, std::uint64_t*, std::uint32_t*);

// Smallest share of work worth a chunk of its own, in pass steps: a few
// microseconds, so tiny sets do not pay for scheduling.
constexpr std::uint64_t min_chunk_cost = 512;
// Chunks per thread: enough to even out a busy machine, few enough to keep
// each chunk on one group's masks for a while.
constexpr std::uint64_t chunks_per_thread = 8;

// The maximum rule of every search: larger distance, then smaller index, for
// the pair of set indices a and b of a set of n strings. Most pairs fall short
// of the maximum and return before their index is formed.
void record(row_search_result& r, std::uint32_t d, std::uint32_t a, std::uint32_t b, std::uint32_t n) {
  r.total += d;
  if (d < r.max_distance) return;
  // 64 bits, so sets past 65,536 strings order their pairs too.
  const std::uint64_t p = std::uint64_t{std::min(a, b)} * n + std::max(a, b);
  if (d > r.max_distance || p < r.max_index) {
    r.max_distance = d;
    r.max_index = p;
  }
}

// The passes from ... to - 1 of the plan's rows, their pairs recorded;
// masks_ready(g) before the first pass of each group g.
template <typename masks_ready_fn>
void run_passes(const search_plan& plan, pass from, pass to, kernel_fn kernel, std::uint64_t* scratch,
                row_search_result& result, masks_ready_fn&& masks_ready) {
  std::array<std::uint32_t, max_width> out{};
  while (from < to && from.group < plan.groups.size()) {
    const group_info& info = plan.groups[from.group];
    const std::uint32_t begin_text = std::max(from.text, plan.row_begin);
    const std::uint32_t end = std::min(from.group == to.group ? to.text : info.text_count, plan.row_end);
    if (begin_text < end) masks_ready(from.group);
    for (std::uint32_t s = begin_text; s < end; ++s) {
      const std::size_t begin = plan.text_begin[s];
      kernel(view_of(plan, from.group, s), plan.codes.get() + begin, plan.text_begin[s + 1] - begin, scratch,
             out.data());
      const std::uint32_t a = plan.order[s];
      // Live lanes: inside the group only the later patterns.
      const std::size_t first = info.first;
      const std::size_t live_begin = std::max<std::size_t>(first, std::size_t{s} + 1) - first;
      for (std::size_t k = live_begin; k < info.size; ++k) record(result, out[k], a, plan.order[first + k], plan.n);
    }
    from = {from.group + 1, 0};
  }
}

// Waits until groups 0 ... need - 1 are prepared; prepared counts the ones
// this thread has already seen. The passes of a group read the codes of all
// earlier positions, so a chunk needs every group up to its last one.
void wait_prepared(const std::vector<std::atomic<std::uint8_t>>& group_prepared, std::size_t& prepared,
                   std::size_t need) {
  for (; prepared < need; ++prepared)
    while (group_prepared[prepared].load(std::memory_order_acquire) == 0) std::this_thread::yield();
}

// Makes group g's masks ready (state[g] == 2) on every thread that calls it:
// the first to find none (0) builds them (1 meanwhile), the others wait.
void ensure_masks(search_plan& plan, std::vector<std::atomic<std::uint8_t>>& state, std::size_t g) {
  std::uint8_t seen = state[g].load(std::memory_order_acquire);
  if (seen == 2) return;
  if (seen == 0 && state[g].compare_exchange_strong(seen, 1, std::memory_order_acquire)) {
    prepare_masks(plan, g);
    state[g].store(2, std::memory_order_release);
    return;
  }
  while (state[g].load(std::memory_order_acquire) != 2) std::this_thread::yield();
}

// One thread's scratch, or null when it needs none (single-word groups only).
// Null too when the allocation fails: the caller tells the two apart by
// scratch_words.
hwy::AlignedFreeUniquePtr<std::uint64_t[]> make_scratch(const search_plan& plan) {
  const std::size_t words = scratch_words(plan.width, plan.max_blocks);
  return words == 0 ? nullptr : hwy::AllocateAligned<std::uint64_t>(words);
}

}  // namespace
}  // namespace bit_parallel

std::uint32_t refl_bit_parallel_distance(std::string_view a, std::string_view b) {
  using namespace bit_parallel;
  const std::int64_t target = common::kernel_simd_target(common::simd_kernel::search);
  const std::size_t width = common::simd_table_entry(HWY_DISPATCH_TABLE(group_width), target)();
  const kernel_fn kernel = common::simd_table_entry(HWY_DISPATCH_TABLE(text_against_group), target);
  const std::vector<std::string_view> strings{a, b};
  search_plan plan = plan_search(strings, width);
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    prepare_codes(plan, strings, g);
    prepare_masks(plan, g);
  }
  const auto scratch = make_scratch(plan);
  if (!scratch && scratch_words(plan.width, plan.max_blocks) > 0) throw std::bad_alloc();
  row_search_result result;
  run_passes(plan, {0, 0}, {plan.groups.size(), 0}, kernel, scratch.get(), result, [](std::size_t) {});
  return static_cast<std::uint32_t>(result.total);
}

row_search_result refl_bit_parallel_rows(const string_set& set, std::uint32_t row_begin, std::uint32_t row_end,
                                         const shared_chunks* shared, const allocation_vote* vote) {
  using namespace bit_parallel;
  // One choice of target for the width and the kernel.
  const std::int64_t target = common::kernel_simd_target(common::simd_kernel::search);
  const std::size_t width = common::simd_table_entry(HWY_DISPATCH_TABLE(group_width), target)();
  const kernel_fn kernel = common::simd_table_entry(HWY_DISPATCH_TABLE(text_against_group), target);
  std::vector<std::string_view> strings;
  search_plan plan;
  // A flag per prepared group instead of a barrier after the preparation: on
  // a busy machine a barrier waits for the team's last thread to be scheduled,
  // often a whole time slice; only the region's end must still wait for it.
  std::vector<std::atomic<std::uint8_t>> group_prepared;
  std::vector<std::atomic<std::uint8_t>> masks_state;
  bool allocated = true;
  try {
    strings.assign(set.begin(), set.end());
    plan = plan_search(strings, width, row_begin, row_end);
    group_prepared = std::vector<std::atomic<std::uint8_t>>(plan.groups.size());
    masks_state = std::vector<std::atomic<std::uint8_t>>(plan.groups.size());
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (vote != nullptr && vote->agree != nullptr) allocated = vote->agree(vote->context, allocated);
  if (!allocated) throw std::bad_alloc();
  const auto group_count = static_cast<std::int64_t>(plan.groups.size());
  const std::uint64_t total_cost = plan.group_cost.back();
  row_search_result result;
  // No exception may leave the region: a thread that cannot allocate its
  // scratch says so here, takes no work, and the call throws after the join.
  std::atomic<bool> out_of_memory{false};
  // Alone, the team builds every group's masks up front, each once. Sharing
  // the chunks with other teams, it builds only the masks of the chunks it
  // takes, when it takes them: the other teams take the rest.
  const bool all_masks = shared == nullptr;
  std::uint64_t own_next = 0;
  std::uint64_t* const next = shared ? shared->next : &own_next;
#pragma omp parallel
  {
    // Dynamic and in order: a thread that starts late finds the groups done,
    // and the first groups, which the first chunks need, are done first.
#pragma omp for schedule(dynamic, 1) nowait
    for (std::int64_t g = 0; g < group_count; ++g) {
      // Groups wholly before the rows are neither texts nor patterns there.
      const auto k = static_cast<std::size_t>(g);
      const group_info& info = plan.groups[k];
      if (info.first + info.size > plan.row_begin) {
        prepare_codes(plan, strings, k);
        if (all_masks) {
          prepare_masks(plan, k);
          masks_state[k].store(2, std::memory_order_relaxed);
        }
      }
      group_prepared[k].store(1, std::memory_order_release);
    }
    std::size_t prepared = 0;

    // Each thread's own, from its own arena, as before the search was split.
    const auto scratch = make_scratch(plan);
    const bool usable = scratch || scratch_words(plan.width, plan.max_blocks) == 0;
    if (!usable) out_of_memory.store(true, std::memory_order_relaxed);
    row_search_result mine;
    // Contiguous chunks of equal cost in the order (group, text), so a row's
    // price follows its strings' lengths and word counts, not its position;
    // taken in order from one counter, so a thread (or a team) held up by the
    // machine takes fewer.
    const auto threads = shared ? std::uint64_t{shared->team_threads} : static_cast<std::uint64_t>(omp_get_num_threads());
    const std::uint64_t chunks = std::clamp<std::uint64_t>(total_cost / min_chunk_cost, 1, chunks_per_thread * threads);
    while (usable) {
      const std::uint64_t k = std::atomic_ref<std::uint64_t>(*next).fetch_add(1, std::memory_order_relaxed);
      if (k >= chunks) break;
      const pass from = first_pass_from(plan, common::share_of(total_cost, k, chunks));
      const pass to = k + 1 == chunks ? pass{plan.groups.size(), 0}
                                      : first_pass_from(plan, common::share_of(total_cost, k + 1, chunks));
      wait_prepared(group_prepared, prepared, std::min(plan.groups.size(), to.text == 0 ? to.group : to.group + 1));
      run_passes(plan, from, to, kernel, scratch.get(), mine,
                 [&](std::size_t g) { ensure_masks(plan, masks_state, g); });
    }
#pragma omp critical(refl_bit_parallel_merge)
    result = refl_bit_parallel_merged(result, mine);
  }
  if (out_of_memory.load()) throw std::bad_alloc();
  return result;
}

std::int64_t refl_bit_parallel(const string_set& set, std::uint32_t& max_index) {
  const row_search_result r = refl_bit_parallel_rows(set, 0, static_cast<std::uint32_t>(set.size()));
  // Deliberate truncation to the 32-bit index, exact up to 65,536 strings.
  max_index = static_cast<std::uint32_t>(r.max_index);
  return r.total;
}

row_search_result refl_bit_parallel_merged(const row_search_result& a, const row_search_result& b) {
  row_search_result r = a;
  r.total += b.total;
  if (b.max_distance > a.max_distance || (b.max_distance == a.max_distance && b.max_index < a.max_index)) {
    r.max_distance = b.max_distance;
    r.max_index = b.max_index;
  }
  return r;
}

std::vector<std::uint64_t> refl_bit_parallel_row_costs(const string_set& set) {
  return bit_parallel::row_costs_before(std::vector<std::string_view>(set.begin(), set.end()));
}

std::size_t refl_bit_parallel_lanes() {
  const std::int64_t target = common::kernel_simd_target(common::simd_kernel::search);
  return common::simd_table_entry(HWY_DISPATCH_TABLE(bit_parallel::group_width), target)();
}

const char* refl_bit_parallel_target() {
  const std::int64_t target = common::kernel_simd_target(common::simd_kernel::search);
  return common::simd_table_entry(HWY_DISPATCH_TABLE(bit_parallel::target_name), target)();
}

#endif  // HWY_ONCE
