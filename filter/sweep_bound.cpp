#include "filter/sweep_bound.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <queue>
#include <vector>

namespace {

// The tiled sweep's geometry and waits (filter_tiled.cpp): strips of eight
// vectors' height, wave of item (p, I) = I + 2 p, progress published every
// four blocks and at an item's end, a pass two blocks behind the one before.
constexpr std::int32_t strip_vectors = 8;
constexpr std::int32_t chunk_blocks = 4;
constexpr std::int64_t pass_weight = 2;
constexpr std::int32_t pass_lead_blocks = 2;

std::int32_t strip_blocks(std::int32_t n, std::int32_t rows, std::int32_t lanes) {
  const std::int32_t padded = (rows + lanes - 1) / lanes * lanes;
  return (n + padded - 1 + lanes - 1) / lanes;
}

}  // namespace

sweep_bound reff_advanced_bound(std::int32_t n, std::int32_t lanes, std::int32_t threads, std::uint32_t passes,
                                double item_seconds) {
  sweep_bound bound;
  if (n <= 0 || passes == 0 || lanes <= 0) return bound;
  threads = std::max(1, threads);
  const std::int32_t H = strip_vectors * lanes;
  const std::int32_t strips = (n + H - 1) / H;
  const std::int32_t full_blocks = strip_blocks(n, H, lanes);
  const std::int32_t last_blocks = strip_blocks(n, n - (strips - 1) * H, lanes);
  const auto blocks_of = [&](std::int32_t strip) { return strip + 1 == strips ? last_blocks : full_blocks; };
  const std::int64_t items = static_cast<std::int64_t>(passes) * strips;
  // Blocks of one pass; item_seconds is the mean over the call's items.
  const std::int64_t pass_blocks = static_cast<std::int64_t>(strips - 1) * full_blocks + last_blocks;
  const double block_seconds = item_seconds * strips / static_cast<double>(pass_blocks);
  const auto un = static_cast<std::size_t>(full_blocks);
  // End time of every block of every item, by (pass, strip).
  std::vector<double> end(static_cast<std::size_t>(items) * un, 0.0);
  const auto ends_of = [&](std::int64_t p, std::int32_t strip) {
    return end.data() + (static_cast<std::size_t>(p) * static_cast<std::size_t>(strips) + static_cast<std::size_t>(strip)) * un;
  };
  // When item (p, strip)'s published progress first reaches `need` blocks.
  const auto published = [&](std::int64_t p, std::int32_t strip, std::int32_t need) {
    const std::int32_t blocks = blocks_of(strip);
    const std::int32_t at = std::min((need + chunk_blocks - 1) / chunk_blocks * chunk_blocks, blocks);
    return ends_of(p, strip)[at - 1];
  };
  const std::int32_t above_lead = 1 + (lanes + H - 2) / lanes;
  // Free times of the workers; the earliest free one takes the next item.
  std::priority_queue<double, std::vector<double>, std::greater<>> free_at;
  for (std::int32_t t = 0; t < threads; ++t) free_at.push(0.0);
  const std::int64_t waves = strips + pass_weight * (static_cast<std::int64_t>(passes) - 1);
  for (std::int64_t w = 0; w < waves; ++w) {
    const std::int64_t over = w - (strips - 1);
    const std::int64_t first_pass = over > 0 ? (over + pass_weight - 1) / pass_weight : 0;
    const std::int64_t last_pass = std::min<std::int64_t>(passes - 1, w / pass_weight);
    for (std::int64_t p = first_pass; p <= last_pass; ++p) {
      const auto strip = static_cast<std::int32_t>(w - pass_weight * p);
      const std::int32_t blocks = blocks_of(strip);
      double t = free_at.top();
      free_at.pop();
      double* mine = ends_of(p, strip);
      for (std::int32_t b = 0; b < blocks; ++b) {
        if (strip > 0) t = std::max(t, published(p, strip - 1, std::min(b + above_lead, full_blocks)));
        if (p > 0 && strip + 1 < strips) {
          const std::int32_t need = std::min(b + 2 - strip_vectors, blocks_of(strip + 1));
          if (need > 0) t = std::max(t, published(p - 1, strip + 1, need));
        }
        if (p > 0) t = std::max(t, published(p - 1, strip, std::min(b + pass_lead_blocks, blocks)));
        t += block_seconds;
        mine[b] = t;
      }
      free_at.push(t);
      bound.seconds = std::max(bound.seconds, t);
    }
  }
  bound.items = items;
  bound.serial_seconds = block_seconds * static_cast<double>(pass_blocks) * passes;
  return bound;
}
