#pragma once

// The tiled sweep's scheduler: the threads of one call taking its items in
// wave order, over a whole table or over runs. No vector code: compiled
// once, it calls the SIMD target's item through a function pointer
// (sweep_kernel, from filter_tiled.cpp's dispatch); an item is a whole pass
// over a strip, so the indirect call costs nothing measurable.

#include <cstddef>
#include <cstdint>

#include "filter/filter_tiled_band.h"
#include "filter/filter_tiled_profile.h"
#include "filter/sweep_plan.h"
#include "filter/sweep_progress.h"

namespace filter_tiled {

// The most lanes a vector of any target of this architecture has: AVX-512's
// 16, or SVE's 64 at 2,048 bits. Sizes each thread's scratch, on its stack:
// on Arm a carry for each pass of an item and the blocks' buffers after
// them, of which a call touches only what its target's length needs (some
// 310 KB on SVE at 2,048 bits); on x86 one carry, since the blocks keep
// their buffers on their own stack (sweep_block_of_strip) and items of
// several passes their carries on theirs.
#if defined(__x86_64__) || defined(__i386__)
constexpr std::size_t max_target_lanes = 16;
constexpr std::size_t scratch_cells = carry_cells_for(max_target_lanes);
#else
constexpr std::size_t max_target_lanes = 64;
constexpr std::size_t scratch_cells =
    (max_item_passes - 1) * carry_cells_for(max_target_lanes) + block_scratch_cells_for(max_target_lanes);
#endif
constexpr std::size_t scratch_alignment = 64;  // the most any target's aligned loads ask for

// Item (p, strip) of the plan on the target: values the rows of a plan
// without places, scratch the thread's (scratch_cells, aligned to
// scratch_alignment), links the runs' (null for a whole table). Returns the
// time it waited when timed, else 0.
using sweep_item_fn = clock::duration (*)(std::uint32_t* values, const sweep_plan& plan, progress_counter* progress,
                                          std::uint32_t* scratch, std::int64_t p, std::int32_t strip,
                                          const run_links* links);

// A SIMD target's side of the sweep: its lanes and its items, over a table
// (untimed, and timed for the profile) and over runs.
struct sweep_kernel {
  std::int32_t lanes = 1;
  sweep_item_fn table_item = nullptr;
  sweep_item_fn table_item_timed = nullptr;
  sweep_item_fn runs_item = nullptr;
};

// passes over the n x n cells from values, item_passes passes an item (0:
// item_passes_for's choice); profile, when not null, receives where the
// time went (and the items are timed).
void sweep_table(std::uint32_t* values, std::int32_t n, std::uint32_t passes, const sweep_kernel& kernel,
                 reff_advanced_profile* profile, std::int32_t item_passes = 0);

// reff_advanced_runs on the target of `kernel`.
void sweep_runs(const strip_run* runs, std::int32_t count, std::int32_t n, std::uint32_t passes, const run_links& links,
                const band_order& order, const sweep_kernel& kernel);

}  // namespace filter_tiled
