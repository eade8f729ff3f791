// The tiled sweep. Compiled once per SIMD target by Highway's foreach_target:
// everything between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE exists once
// per target, the rest once.
//
// Why it gives reff_sequential's table: within a pass a cell needs the new
// values of its up and left neighbours and the old values of its down and
// right ones, and pass p + 1 may touch a cell once pass p has finished it and
// both of those. Every cell of an anti-diagonal d = r + c needs only diagonals
// d - 1 (new) and d + 1 (old), so the table is kept skewed, one contiguous
// array per anti-diagonal, and a vector holds consecutive rows of one
// diagonal: independent cells whose neighbours are plain (unaligned) vector
// loads from the diagonals before and after.
#include "filter/filter_tiled.h"

#ifndef FILTER_FILTER_TILED_SHARED
#define FILTER_FILTER_TILED_SHARED

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace filter_tiled {

// The largest value the rule can give: floor(sqrt((2^31 - 1) / 3)).
constexpr std::int32_t max_root = 26754;

// Tuning, measured on n = 1,000 and 3,000 at 1 ... 15 threads (see the
// variants benchmark). A strip thinner than this spends more on hand-overs
// than on cells.
constexpr std::int32_t min_strip_rows = 32;
// Cells (rows times diagonals) a strip sweeps between two hand-overs: enough
// to hide the cost of a counter's cache line moving to the next core.
constexpr std::int32_t cells_per_hand_over = 2048;
// Bytes of skewed table the passes in flight over one strip may span, so
// that a diagonal stays in the core's own cache from its first pass to its
// last: half of a typical 512 KiB to 2 MiB level-2 cache.
constexpr std::int64_t passes_in_flight_bytes = 256 * 1024;

// The skewed copy of the table: diagonal d (-1 ... 2n - 1) holds the cells
// (r, d - r) of rows first_row(d) ... end_row(d) - 1, with pad zero cells on
// each side standing for the missing neighbours at the table's edges; row r of
// diagonal d is at origin[d + 1] + r. Each origin is a multiple of the vector
// length so a vector of rows starting at a multiple of it is aligned.
//
// The copy holds squares (wrapping) rather than values: every use of a value
// is its square, and every value the rule writes (at most max_root) comes back
// exactly from its square.
struct skewed_layout {
  std::int32_t n = 0;
  std::int32_t pad = 0;
  std::vector<std::ptrdiff_t> origin;
  std::size_t size = 0;
};

inline std::int32_t first_row(std::int32_t n, std::int32_t d) { return std::clamp(d - n + 1, 0, n); }
inline std::int32_t end_row(std::int32_t n, std::int32_t d) { return std::clamp(d + 1, 0, n); }

inline std::ptrdiff_t round_up(std::ptrdiff_t x, std::ptrdiff_t m) { return (x + m - 1) / m * m; }

inline skewed_layout make_layout(std::int32_t n, std::int32_t lanes) {
  skewed_layout layout;
  layout.n = n;
  // A vector starting below a diagonal's first row reads up to lanes + 1 rows
  // beyond either end of the neighbouring diagonals.
  layout.pad = 2 * lanes + 2;
  layout.origin.resize(2 * static_cast<std::size_t>(n) + 1);
  std::ptrdiff_t end = 0;
  for (std::int32_t d = -1; d <= 2 * n - 1; ++d) {
    const std::ptrdiff_t origin = round_up(end + layout.pad - first_row(n, d), lanes);
    layout.origin[static_cast<std::size_t>(d + 1)] = origin;
    end = origin + end_row(n, d) + layout.pad;
  }
  layout.size = static_cast<std::size_t>(end);
  return layout;
}

inline std::ptrdiff_t origin_of(const skewed_layout& layout, std::int32_t d) {
  return layout.origin[static_cast<std::size_t>(d + 1)];
}

// How one call divides the work: strip s owns rows bounds[s] ... bounds[s + 1]
// - 1 (multiples of the vector length but the last); each strip runs the
// passes in groups of up to `group` passes in flight, pass i of a group lag
// diagonals behind pass i - 1, and publishes its progress every `chunk` steps.
struct sweep_plan {
  std::int32_t strips = 1;
  std::vector<std::int32_t> bounds;
  std::int32_t group = 1;
  std::int32_t groups = 1;
  std::int32_t lag = 1;
  std::int32_t chunk = 1;
  std::int64_t stride = 0;  // progress units per group: more than any step number
};

inline sweep_plan make_plan(std::int32_t n, std::int32_t lanes, std::int32_t threads,
                            std::uint32_t passes) {
  sweep_plan plan;
  const std::int32_t blocks = (n + lanes - 1) / lanes;
  const std::int32_t min_blocks = std::max(1, min_strip_rows / lanes);
  plan.strips = std::clamp(blocks / min_blocks, 1, std::max(1, threads));
  plan.bounds.resize(static_cast<std::size_t>(plan.strips) + 1);
  for (std::int32_t s = 0; s < plan.strips; ++s)
    plan.bounds[static_cast<std::size_t>(s)] =
        static_cast<std::int32_t>(static_cast<std::int64_t>(blocks) * s / plan.strips) * lanes;
  plan.bounds.back() = n;
  const std::int32_t height = (n + plan.strips - 1) / plan.strips;
  plan.chunk = std::clamp(cells_per_hand_over / height, 2, 64);
  // A strip alone needs a pass only one diagonal behind the one before; with
  // neighbours, the strip below must be able to fall a chunk behind and still
  // leave this one a chunk of slack.
  plan.lag = plan.strips == 1 ? 1 : 2 * plan.chunk + 2;
  const std::int64_t per_pass = 4 * static_cast<std::int64_t>(height) * plan.lag;
  const std::int64_t fit = std::max<std::int64_t>(1, (passes_in_flight_bytes - 12 * height) / per_pass + 1);
  const std::int64_t wanted = std::min<std::int64_t>(fit, passes);
  plan.groups = static_cast<std::int32_t>((passes + wanted - 1) / wanted);
  plan.group = static_cast<std::int32_t>((passes + plan.groups - 1) / plan.groups);
  plan.stride = 2 * static_cast<std::int64_t>(n) + 2 * static_cast<std::int64_t>(plan.lag) * plan.group + 16;
  return plan;
}

// Passes in group g when passes are spread evenly over plan.groups.
inline std::int32_t group_size(const sweep_plan& plan, std::uint32_t passes, std::int32_t g) {
  const auto groups = static_cast<std::uint32_t>(plan.groups);
  const auto gu = static_cast<std::uint32_t>(g);
  return static_cast<std::int32_t>(passes / groups + (gu < passes % groups ? 1 : 0));
}

// A strip's progress: group * stride + the first step of that group it has
// not finished. Alone on its cache line so that spinning on one strip's
// counter does not slow the writer of the next.
struct alignas(64) progress_counter {
  std::atomic<std::int64_t> value{0};
};

inline void wait_for(const progress_counter& counter, std::int64_t at_least) {
  std::int32_t spins = 0;
  while (counter.value.load(std::memory_order_acquire) < at_least) {
    // With more threads than cores the writer may need this core.
    if (++spins > 64) std::this_thread::yield();
  }
}

}  // namespace filter_tiled

#endif  // FILTER_FILTER_TILED_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filter/filter_tiled.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/aligned_allocator.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace filter_tiled {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using du32 = hn::ScalableTag<std::uint32_t>;

// The rule on sums of squares: floor(sqrt(q)) for q = S / 3 with S read as
// signed, 0 for negative S. A float estimate biased up by a quarter lies within
// [k, k + 1.26) of the true root k, so truncating it gives k or k + 1, and
// one exact integer test (3 k^2 > S) takes the extra one back. Checked against
// the integer rule for every S by tests/rule_exhaustive.cpp.
HWY_INLINE hn::Vec<du32> rule_root(hn::Vec<du32> sum) {
  const du32 du;
  const hn::RebindToSigned<du32> di;
  const hn::RebindToFloat<du32> df;
  // Negative sums (the wrap past 2^31 - 1) give 0, as a sum of 0 does.
  const auto s = hn::Max(hn::BitCast(di, sum), hn::Zero(di));
  const auto estimate = hn::Add(hn::Sqrt(hn::Mul(hn::ConvertTo(df, s), hn::Set(df, 1.0f / 3.0f))),
                                hn::Set(df, 0.25f));
  const auto k = hn::BitCast(du, hn::Min(hn::ConvertTo(di, estimate), hn::Set(di, max_root)));
  // 3 k^2 <= 3 * 26754^2 < 2^31, so the signed compare is exact.
  const auto squared = hn::Mul(k, k);
  const auto tripled = hn::BitCast(di, hn::Add(squared, hn::ShiftLeft<1>(squared)));
  const auto over = hn::RebindMask(du, hn::Gt(tripled, s));
  return hn::Sub(k, hn::IfThenElseZero(over, hn::Set(du, 1u)));
}

// Recomputes rows lo ... hi - 1 of diagonal d (at offset cur) from diagonals
// d - 1 (prev, this pass) and d + 1 (next, previous pass), squares in and out.
// Vectors start at multiples of the vector length inside the strip; their
// lanes outside lo ... hi - 1 are padding and are written as the 0 they hold.
HWY_INLINE void update_diagonal(std::uint32_t* HWY_RESTRICT cells, std::ptrdiff_t prev,
                                std::ptrdiff_t cur, std::ptrdiff_t next, std::int32_t lo,
                                std::int32_t hi) {
  const du32 du;
  const hn::RebindToSigned<du32> di;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(du));
  const std::int32_t first = lo / lanes * lanes;
  const std::int32_t last = (hi + lanes - 1) / lanes * lanes;
  for (std::int32_t r = first; r < last; r += lanes) {
    const auto up = hn::LoadU(du, cells + prev + r - 1);
    const auto left = hn::Load(du, cells + prev + r);
    const auto self = hn::Load(du, cells + cur + r);
    const auto right = hn::Load(du, cells + next + r);
    const auto down = hn::LoadU(du, cells + next + r + 1);
    // Wrapping modulo 2^32, as the rule's sum is defined.
    const auto sum = hn::Add(hn::Add(hn::Add(up, left), hn::Add(self, right)), down);
    const auto root = rule_root(sum);
    auto square = hn::Mul(root, root);
    if (r < lo || r + lanes > hi) {
      const auto rows = hn::Iota(di, r);
      const auto inside = hn::And(hn::Gt(rows, hn::Set(di, lo - 1)), hn::Lt(rows, hn::Set(di, hi)));
      square = hn::IfThenElseZero(hn::RebindMask(du, inside), square);
    }
    hn::Store(square, du, cells + cur + r);
  }
}

// Strip s's share of the sweep. At step j of a group, pass i of the group
// recomputes diagonal j - lag * i, so the passes in flight touch a band of
// diagonals that stays in cache. Before a chunk of steps it waits until
//  - the strip above has done the same steps but the chunk's last (this
//    strip's top row needs its bottom row new, one diagonal back), and
//  - the strip below has done every pass one behind ours far enough (our
//    bottom row needs its top row old, one diagonal ahead, and must not be
//    overwritten before it read it).
void sweep_strip(std::uint32_t* HWY_RESTRICT cells, const skewed_layout& layout,
                 const sweep_plan& plan, progress_counter* progress, std::int32_t s,
                 std::uint32_t passes) {
  const std::int32_t n = layout.n;
  const std::int32_t top = plan.bounds[static_cast<std::size_t>(s)];
  const std::int32_t bottom = plan.bounds[static_cast<std::size_t>(s) + 1];
  const bool above = s > 0;
  const bool below = s + 1 < plan.strips;
  const std::int64_t stride = plan.stride;
  for (std::int32_t g = 0; g < plan.groups; ++g) {
    const std::int32_t in_flight = group_size(plan, passes, g);
    const std::int32_t before = g > 0 ? group_size(plan, passes, g - 1) : 0;
    const std::int32_t steps_end = bottom - 1 + n - 1 + plan.lag * (in_flight - 1) + 1;
    for (std::int32_t j0 = top; j0 < steps_end;) {
      const std::int32_t j1 = std::min(steps_end, (j0 / plan.chunk + 1) * plan.chunk);
      if (above) wait_for(progress[s - 1], g * stride + j1 - 1);
      if (below) {
        std::int64_t need = 0;
        if (in_flight > 1) need = g * stride + j1 - plan.lag + 1;
        if (g > 0) need = std::max<std::int64_t>(need, (g - 1) * stride + j1 + 1 + plan.lag * (before - 1));
        wait_for(progress[s + 1], need);
      }
      for (std::int32_t j = j0; j < j1; ++j) {
        for (std::int32_t i = 0; i < in_flight; ++i) {
          const std::int32_t d = j - plan.lag * i;
          const std::int32_t lo = std::max(top, d - n + 1);
          const std::int32_t hi = std::min(bottom, d + 1);
          if (lo < hi)
            update_diagonal(cells, origin_of(layout, d - 1), origin_of(layout, d),
                            origin_of(layout, d + 1), lo, hi);
        }
      }
      progress[s].value.store(g * stride + j1, std::memory_order_release);
      j0 = j1;
    }
    // Every later step of this group is done, and the steps of the next one
    // above this strip's rows have nothing to do.
    progress[s].value.store((g + 1) * stride + top, std::memory_order_release);
  }
}

void sweep(data_table& table, std::uint32_t passes) {
  const auto n = static_cast<std::int32_t>(table.dimension);
  if (n <= 0 || passes == 0) return;
  const du32 du;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(du));
  const skewed_layout layout = make_layout(n, lanes);
  auto storage = hwy::AllocateAligned<std::uint32_t>(layout.size);
  std::uint32_t* cells = storage.get();
  std::uint32_t* values = table.values.data();
  const auto un = static_cast<std::size_t>(n);
  // Row blocks for copying in and out: 16 rows read 16 streams of the table
  // while writing runs of 16 cells of each diagonal.
  constexpr std::int32_t copy_rows = 16;
  const std::int32_t copy_blocks = (n + copy_rows - 1) / copy_rows;
  sweep_plan plan;
  std::vector<progress_counter> progress(static_cast<std::size_t>(std::max(1, omp_get_max_threads())));

#pragma omp parallel
  {
#pragma omp for schedule(static)
    for (std::int32_t d = -1; d <= 2 * n - 1; ++d) {
      const std::ptrdiff_t origin = origin_of(layout, d);
      std::fill_n(cells + origin + first_row(n, d) - layout.pad, layout.pad, 0u);
      std::fill_n(cells + origin + end_row(n, d), layout.pad, 0u);
    }
#pragma omp for schedule(static)
    for (std::int32_t b = 0; b < copy_blocks; ++b) {
      const std::int32_t r0 = b * copy_rows;
      const std::int32_t r1 = std::min(n, r0 + copy_rows);
      for (std::int32_t d = r0; d <= r1 - 1 + n - 1; ++d) {
        std::uint32_t* diagonal = cells + origin_of(layout, d);
        for (std::int32_t r = std::max(r0, d - n + 1); r < std::min(r1, d + 1); ++r) {
          const std::uint32_t v = values[static_cast<std::size_t>(r) * un + static_cast<std::size_t>(d - r)];
          diagonal[r] = v * v;  // wraps, as the rule's squares do
        }
      }
    }
#pragma omp single
    {
      plan = make_plan(n, lanes, omp_get_num_threads(), passes);
      for (std::int32_t s = 0; s < plan.strips; ++s)
        progress[static_cast<std::size_t>(s)].value.store(plan.bounds[static_cast<std::size_t>(s)],
                                                           std::memory_order_relaxed);
    }
    const std::int32_t t = omp_get_thread_num();
    if (t < plan.strips) sweep_strip(cells, layout, plan, progress.data(), t, passes);
#pragma omp barrier
#pragma omp for schedule(static)
    for (std::int32_t b = 0; b < copy_blocks; ++b) {
      const std::int32_t r0 = b * copy_rows;
      const std::int32_t r1 = std::min(n, r0 + copy_rows);
      for (std::int32_t d = r0; d <= r1 - 1 + n - 1; ++d) {
        const std::uint32_t* diagonal = cells + origin_of(layout, d);
        for (std::int32_t r = std::max(r0, d - n + 1); r < std::min(r1, d + 1); ++r) {
          // An exact square below 2^30: its double square root is exact.
          values[static_cast<std::size_t>(r) * un + static_cast<std::size_t>(d - r)] =
              static_cast<std::uint32_t>(std::sqrt(static_cast<double>(diagonal[r])));
        }
      }
    }
  }
}

const char* target_name() { return hwy::TargetName(HWY_TARGET); }

void rule(const std::uint32_t* sums, std::uint32_t* roots, std::size_t count) {
  const du32 du;
  const std::size_t lanes = hn::Lanes(du);
  std::size_t k = 0;
  for (; k + lanes <= count; k += lanes) hn::StoreU(rule_root(hn::LoadU(du, sums + k)), du, roots + k);
  if (k < count) {
    HWY_ALIGN std::uint32_t in[HWY_MAX_BYTES / sizeof(std::uint32_t)] = {};
    HWY_ALIGN std::uint32_t out[HWY_MAX_BYTES / sizeof(std::uint32_t)] = {};
    std::copy(sums + k, sums + count, in);
    hn::Store(rule_root(hn::Load(du, in)), du, out);
    std::copy(out, out + (count - k), roots + k);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace filter_tiled
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace filter_tiled {
HWY_EXPORT(sweep);
HWY_EXPORT(target_name);
HWY_EXPORT(rule);
}  // namespace filter_tiled

void reff_advanced(data_table& table, std::uint32_t passes) {
  HWY_DYNAMIC_DISPATCH(filter_tiled::sweep)(table, passes);
}

const char* reff_advanced_target() { return HWY_DYNAMIC_DISPATCH(filter_tiled::target_name)(); }

void reff_advanced_rule(const std::uint32_t* sums, std::uint32_t* roots, std::size_t count) {
  HWY_DYNAMIC_DISPATCH(filter_tiled::rule)(sums, roots, count);
}

#endif  // HWY_ONCE
