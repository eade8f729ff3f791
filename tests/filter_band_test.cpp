// The tiled sweep on runs of rows: a table cut into bands of any rows, each
// band the one run of its own thread and OpenMP team, the rows between bands
// handed over in shared memory through the runs' links, must end as the
// whole table swept serially, and so must the table dealt to teams in
// segments of whole strips (as filter_mpi deals it to ranks); and a thin
// band of a table too wide for one process, fed its neighbouring rows, must
// end as the rule written out over it.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "filter/data_table.h"
#include "filter/filter_reference.h"
#include "filter/filter_tiled.h"
#include "filter/filter_tiled_band.h"
#include "test_support.h"

namespace {

using test_support::on_every_target;
using test_support::random_table;
using values = test_support::table_values;

// One row handed across a band boundary, one slot per pass of a call, each
// with the count of its leading cells in place.
struct row_feed {
  std::vector<std::vector<std::uint32_t>> slots;
  std::unique_ptr<std::atomic<std::int32_t>[]> ready;
  row_feed(std::uint32_t passes, std::int32_t n)
      : slots(passes, std::vector<std::uint32_t>(static_cast<std::size_t>(n), 0xdead'beefu)),
        ready(new std::atomic<std::int32_t>[passes]) {
    for (std::uint32_t p = 0; p < passes; ++p) ready[p].store(0);
  }
};

// A team's view of the feeds around its runs, by run; null at the table's
// edges. from_above[k]: the last row of the rows above run k, slot p after
// pass p; from_below[k]: the first row of the rows below it, slot p before
// pass p. The team writes the feeds the other way: to_above[k], run k's
// first row (from slot 1), and to_below[k], its last row.
struct team_context {
  std::uint32_t passes = 0;
  std::vector<row_feed*> from_above, from_below, to_above, to_below;
  std::atomic<bool>* failed = nullptr;
};

const std::uint32_t* wait_row(row_feed& feed, std::int64_t slot, std::int32_t columns) {
  while (feed.ready[slot].load(std::memory_order_acquire) < columns) std::this_thread::yield();
  return feed.slots[static_cast<std::size_t>(slot)].data();
}

void hand_over(const team_context& c, row_feed* feed, std::int64_t slot, const std::uint32_t* row,
               std::int32_t columns) {
  if (feed == nullptr || slot >= static_cast<std::int64_t>(c.passes)) return;
  std::atomic<std::int32_t>& ready = feed->ready[slot];
  const std::int32_t before = ready.load(std::memory_order_relaxed);
  // The counts only grow: the kernel must never report fewer cells.
  if (columns < before) c.failed->store(true);
  std::copy(row + before, row + std::max(before, columns), feed->slots[static_cast<std::size_t>(slot)].begin() + before);
  ready.store(std::max(before, columns), std::memory_order_release);
}

run_links links_of(team_context& c) {
  run_links links;
  links.context = &c;
  links.above = [](void* x, std::int32_t run, std::int64_t p, std::int32_t columns) -> const std::uint32_t* {
    row_feed* feed = static_cast<team_context*>(x)->from_above[static_cast<std::size_t>(run)];
    return feed ? wait_row(*feed, p, columns) : nullptr;
  };
  links.below = [](void* x, std::int32_t run, std::int64_t p, std::int32_t columns) -> const std::uint32_t* {
    row_feed* feed = static_cast<team_context*>(x)->from_below[static_cast<std::size_t>(run)];
    return feed ? wait_row(*feed, p, columns) : nullptr;
  };
  links.first_done = [](void* x, std::int32_t run, std::int64_t p, const std::uint32_t* row, std::int32_t columns) {
    const auto& c = *static_cast<team_context*>(x);
    hand_over(c, c.to_above[static_cast<std::size_t>(run)], p + 1, row, columns);
  };
  links.last_done = [](void* x, std::int32_t run, std::int64_t p, const std::uint32_t* row, std::int32_t columns) {
    const auto& c = *static_cast<team_context*>(x);
    hand_over(c, c.to_below[static_cast<std::size_t>(run)], p, row, columns);
  };
  return links;
}

// The feeds at the boundaries of consecutive pieces of the table (bands or
// segments) starting at rows first_row: up[s] the first row of piece s,
// down[s] its last. Before the first pass, up holds each piece's first row
// as it stands.
struct boundary_feeds {
  std::vector<std::unique_ptr<row_feed>> up, down;
};

boundary_feeds feeds_of(const data_table& table, const std::vector<std::int32_t>& first_row, std::uint32_t passes) {
  const auto n = static_cast<std::int32_t>(table.dimension);
  boundary_feeds f;
  for (const std::int32_t row : first_row) {
    f.up.push_back(std::make_unique<row_feed>(passes, n));
    f.down.push_back(std::make_unique<row_feed>(passes, n));
    const std::uint32_t* first = table.values.data() + static_cast<std::size_t>(row) * n;
    std::copy(first, first + n, f.up.back()->slots[0].begin());
    f.up.back()->ready[0].store(n);
  }
  return f;
}

// Piece s of the table (rows of `run`) to the team that holds it, with its
// feeds.
void add_piece(team_context& c, std::vector<strip_run>& runs, boundary_feeds& f, std::size_t s, const strip_run& run) {
  const std::size_t pieces = f.up.size();
  c.from_above.push_back(s > 0 ? f.down[s - 1].get() : nullptr);
  c.from_below.push_back(s + 1 < pieces ? f.up[s + 1].get() : nullptr);
  c.to_above.push_back(s > 0 ? f.up[s].get() : nullptr);
  c.to_below.push_back(s + 1 < pieces ? f.down[s].get() : nullptr);
  runs.push_back(run);
}

// body(k) for every team k at once, each a nested team of `threads`, as
// ranks run: OpenMP teams rather than threads of our own, so that the race
// checker sees the runtime's synchronisation. Sets failed when the runtime
// gives fewer teams, which would wait on each other for ever.
template <class body_t>
void at_once(int teams, int threads, std::atomic<bool>& failed, const body_t& body) {
  const int saved_levels = omp_get_max_active_levels();
  omp_set_max_active_levels(2);
#pragma omp parallel num_threads(teams)
  {
    if (omp_get_num_threads() != teams) {
      failed.store(true);
    } else {
      omp_set_num_threads(threads);
      body(static_cast<std::size_t>(omp_get_thread_num()));
    }
  }
  omp_set_max_active_levels(saved_levels);
}

// Sweeps the table band by band, `passes` in one call of every band, all
// bands at once, each the one run of its own team of `threads`, its items
// in waves of pass_weight (0: the order for linked bands).
void sweep_in_bands(data_table& table, const std::vector<std::int32_t>& heights, std::uint32_t passes, int threads,
                    std::atomic<bool>& failed, std::int64_t pass_weight = 0) {
  const auto n = static_cast<std::int32_t>(table.dimension);
  const std::size_t bands = heights.size();
  std::vector<std::int32_t> first_row(bands, 0);
  std::partial_sum(heights.begin(), heights.end() - 1, first_row.begin() + 1);
  boundary_feeds feeds = feeds_of(table, first_row, passes);
  std::vector<team_context> contexts(bands);
  std::vector<std::vector<strip_run>> runs(bands);
  const std::int32_t strip_rows = reff_advanced_strip_rows();
  for (std::size_t b = 0; b < bands; ++b) {
    contexts[b].passes = passes;
    contexts[b].failed = &failed;
    // A band's strips are its own, from its first row: the strip index only
    // orders the team's items, and a band is its team's only run.
    add_piece(
        contexts[b], runs[b], feeds, b,
        {table.values.data() + static_cast<std::size_t>(first_row[b]) * n, heights[b], first_row[b] / strip_rows});
  }
  at_once(static_cast<int>(bands), threads, failed, [&](std::size_t b) {
    const run_links links = links_of(contexts[b]);
    const band_order order = pass_weight > 0 ? band_order{pass_weight}
                                             : linked_band_order((heights[b] + strip_rows - 1) / strip_rows, threads);
    reff_advanced_runs(runs[b].data(), 1, n, passes, links, order);
  });
}

struct band_case {
  std::uint32_t n;
  std::vector<std::int32_t> heights;  // rows of each band, top to bottom
};

// Bands of one row, bands thinner than a strip (8 vectors: 8 to 128 rows by
// target) beside thick ones, odd sizes, and a band boundary inside what one
// process would take as one strip.
const std::vector<band_case> band_cases{
    {1, {1}},
    {2, {1, 1}},
    {5, {1, 1, 1, 1, 1}},
    {9, {4, 5}},
    {70, {3, 64, 3}},
    {150, {1, 129, 20}},
    {200, {67, 66, 67}},
    {257, {100, 1, 156}},
};

TEST(filter_band, bands_swept_at_once_equal_the_serial_sweep_across_calls) {
  // Two calls: the wrap of the sums lies in the first (pass 12), and the
  // second starts from the rows the first left.
  const std::uint32_t calls[] = {13, 3};
  on_every_target([&](const std::string&) {
    for (const band_case& bc : band_cases)
      for (const int threads : {1, 3}) {
        SCOPED_TRACE("n " + std::to_string(bc.n) + " bands " + std::to_string(bc.heights.size()) + " threads " +
                     std::to_string(threads));
        ASSERT_EQ(std::accumulate(bc.heights.begin(), bc.heights.end(), 0), static_cast<std::int32_t>(bc.n));
        const data_table start = random_table(bc.n, 31 * bc.n + 7, values::fresh);
        data_table expected = start;
        data_table got = start;
        std::atomic<bool> failed{false};
        for (const std::uint32_t passes : calls) {
          reff_sequential(expected, passes);
          sweep_in_bands(got, bc.heights, passes, threads, failed);
          ASSERT_EQ(got.values, expected.values) << "after a call of " << passes;
        }
        EXPECT_FALSE(failed.load()) << "a band reported fewer finished cells than before, or bands ran short";
      }
  });
}

// The caller chooses the order of a band's items: from pass by pass to the
// one-process order, every weight leaves the same bands.
TEST(filter_band, every_item_order_the_caller_chooses_gives_the_same_bands) {
  const band_case cases[] = {{70, {3, 64, 3}}, {200, {67, 66, 67}}, {257, {100, 1, 156}}};
  for (const band_case& bc : cases)
    for (const std::int64_t weight : {1, 2, 3, 50})
      for (const int threads : {1, 4}) {
        SCOPED_TRACE("n " + std::to_string(bc.n) + " weight " + std::to_string(weight) + " threads " +
                     std::to_string(threads));
        const data_table start = random_table(bc.n, 5 * bc.n + 1, values::fresh);
        data_table expected = start;
        reff_sequential(expected, 7);
        data_table got = start;
        std::atomic<bool> failed{false};
        sweep_in_bands(got, bc.heights, 7, threads, failed, weight);
        EXPECT_EQ(got.values, expected.values);
        EXPECT_FALSE(failed.load());
      }
}

// The table cut into segments of `strips` strips each (the last one
// shorter), dealt round robin to `teams` teams as filter_mpi deals them to
// ranks; every team sweeps its segments as runs with one call per call of
// the table, all teams at once, each of `threads` threads, the rows at every
// segment boundary handed over in shared memory.
void sweep_dealt(data_table& table, std::int32_t strips, int teams, std::uint32_t passes, int threads,
                 std::atomic<bool>& failed) {
  const auto n = static_cast<std::int32_t>(table.dimension);
  const std::int32_t H = reff_advanced_strip_rows();
  const std::int32_t segment_rows = strips * H;
  const std::int32_t segments = (n + segment_rows - 1) / segment_rows;
  std::vector<std::int32_t> first_row;
  for (std::int32_t s = 0; s < segments; ++s) first_row.push_back(s * segment_rows);
  boundary_feeds feeds = feeds_of(table, first_row, passes);
  std::vector<team_context> contexts(static_cast<std::size_t>(teams));
  std::vector<std::vector<strip_run>> runs(static_cast<std::size_t>(teams));
  for (std::int32_t s = 0; s < segments; ++s) {
    const auto q = static_cast<std::size_t>(s % teams);
    contexts[q].passes = passes;
    contexts[q].failed = &failed;
    add_piece(contexts[q], runs[q], feeds, static_cast<std::size_t>(s),
              {table.values.data() + static_cast<std::size_t>(first_row[s]) * n,
               std::min(segment_rows, n - s * segment_rows), static_cast<std::int64_t>(s) * strips});
  }
  at_once(teams, threads, failed, [&](std::size_t q) {
    const run_links links = links_of(contexts[q]);
    reff_advanced_runs(runs[q].data(), static_cast<std::int32_t>(runs[q].size()), n, passes, links);
  });
}

struct deal_case {
  const char* what;
  std::int32_t strips_per_segment;
  std::int32_t teams;
  // n as whole strips plus extra rows (negative: fewer), so that the case
  // means the same on every target.
  std::int32_t strips;
  std::int32_t extra_rows;
};

const std::vector<deal_case> deal_cases{
    {"fewer strips than teams", 1, 4, 1, 3},
    {"one row", 1, 2, 0, 1},
    {"one strip per team", 1, 3, 3, 0},
    {"a last strip shorter than the others", 1, 2, 4, -5},
    {"several strips per team, a last strip of one row", 1, 3, 7, 1},
    {"segments of two strips, the last one short", 2, 2, 5, -1},
    {"one team", 1, 1, 3, 7},
};

TEST(filter_band, dealt_segments_swept_at_once_equal_the_serial_sweep_across_calls) {
  const std::uint32_t calls[] = {13, 3};
  on_every_target([&](const std::string&) {
    const std::int32_t H = reff_advanced_strip_rows();
    for (const deal_case& c : deal_cases)
      for (const int threads : {1, 3}) {
        const auto n = static_cast<std::uint32_t>(c.strips * H + c.extra_rows);
        SCOPED_TRACE(std::string(c.what) + ": n " + std::to_string(n) + " teams " + std::to_string(c.teams) +
                     " threads " + std::to_string(threads));
        const data_table start = random_table(n, 17 * n + 3, values::fresh);
        data_table expected = start;
        data_table got = start;
        std::atomic<bool> failed{false};
        for (const std::uint32_t passes : calls) {
          reff_sequential(expected, passes);
          sweep_dealt(got, c.strips_per_segment, c.teams, passes, threads, failed);
          ASSERT_EQ(got.values, expected.values) << "after a call of " << passes;
        }
        EXPECT_FALSE(failed.load()) << "a segment reported fewer finished cells than before, or teams ran short";
      }
  });
}

TEST(filter_band, values_that_wrap_at_once) {
  for (const band_case& bc : {band_case{65, {33, 32}}, band_case{130, {2, 64, 64}}}) {
    const data_table start = random_table(bc.n, bc.n, values::wrapping);
    data_table expected = start;
    reff_sequential(expected, 2);
    data_table got = start;
    std::atomic<bool> failed{false};
    sweep_in_bands(got, bc.heights, 2, 2, failed);
    EXPECT_EQ(got.values, expected.values) << "n " << bc.n;
  }
}

// A thin band near the bottom of a 70,000-wide table, whose cell indices pass
// 2^32: its cells from the jump-ahead, one pass with given rows around it,
// against the rule applied row by row to the same rows.
TEST(filter_band, thin_band_of_a_table_wider_than_one_process_allows) {
  constexpr std::int32_t n = 70'000;
  constexpr std::int32_t rows = 3;
  constexpr std::uint64_t first_row = 69'995;  // rows 69,995 (above) ... 69,999 (below)
  std::vector<std::uint32_t> block(static_cast<std::size_t>(rows + 2) * n);
  generate_cells(block.data(), 17, first_row * n, block.size(), true);
  const std::vector<std::uint32_t> start = block;
  // The rule row-major over the band's rows, the outer rows fixed: the row
  // above is taken as already swept this pass, the row below as not yet.
  for (std::int64_t r = 1; r <= rows; ++r)
    for (std::int64_t c = 0; c < n; ++c) {
      auto square = [&](std::int64_t rr, std::int64_t cc) -> std::uint64_t {
        if (cc < 0 || cc >= n) return 0;
        const std::uint64_t x = block[static_cast<std::size_t>(rr * n + cc)];
        return x * x;
      };
      block[static_cast<std::size_t>(r * n + c)] = test_support::oracle_rule(
          square(r, c) + square(r - 1, c) + square(r, c - 1) + square(r + 1, c) + square(r, c + 1));
    }
  std::vector<std::uint32_t> band(start.begin() + n, start.begin() + (rows + 1) * n);
  struct rows_around {
    const std::uint32_t* above;
    const std::uint32_t* below;
  } around{start.data(), start.data() + static_cast<std::size_t>(rows + 1) * n};
  run_links links;
  links.context = &around;
  links.above = [](void* x, std::int32_t, std::int64_t, std::int32_t) { return static_cast<rows_around*>(x)->above; };
  links.below = [](void* x, std::int32_t, std::int64_t, std::int32_t) { return static_cast<rows_around*>(x)->below; };
  const test_support::thread_count_guard team(2);
  const strip_run run{band.data(), rows, 0};
  reff_advanced_runs(&run, 1, n, 1, links);
  EXPECT_TRUE(std::equal(band.begin(), band.end(), block.begin() + n));
}

}  // namespace
