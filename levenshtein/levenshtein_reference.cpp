#include "levenshtein/levenshtein_reference.h"

#include <omp.h>

#include <algorithm>
#include <vector>

std::uint32_t refl_trimin(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  // Deliberate: the minimum of the first two keeps only its low 16 bits.
  const std::uint32_t m = std::min(a, b) & 0xFFFFu;
  return m <= c ? m : c;
}

namespace {

// Cells stay below 65,535 while both lengths are, so refl_trimin's reduction
// never fires and each row can be filled in two passes. The up and diagonal
// terms have no dependence along the row and vectorise. The left term is a
// serial chain, cell = min(t, left + 1); it is taken four cells at a time, the
// group's own prefix minimum computed off the chain, so the chain costs one
// add and one min per four cells.
void fill_rows_fast(std::uint16_t* m, std::string_view s1, std::string_view s2) {
  constexpr std::size_t group = 4;
  const std::size_t cols = s1.size() + 1;
  const auto* a = reinterpret_cast<const unsigned char*>(s1.data());
  for (std::size_t j = 0; j < s2.size(); ++j) {
    const std::uint16_t* __restrict up = m + j * cols;
    std::uint16_t* __restrict row = m + (j + 1) * cols;
    const auto b = static_cast<unsigned char>(s2[j]);
    for (std::size_t i = 0; i < s1.size(); ++i) {
      const auto from_up = static_cast<std::uint16_t>(up[i + 1] + 1);
      const auto from_diag = static_cast<std::uint16_t>(up[i] + (a[i] != b));
      row[i + 1] = std::min(from_up, from_diag);
    }
    std::uint32_t left = row[0];
    std::size_t i = 1;
    for (; i + group <= cols; i += group) {
      std::uint32_t p[group];
      p[0] = row[i];
      for (std::size_t k = 1; k < group; ++k) {
        const std::uint32_t t = row[i + k];
        p[k] = t < p[k - 1] + 1 ? t : p[k - 1] + 1;
      }
      for (std::size_t k = 0; k < group; ++k) {
        const std::uint32_t l = left + static_cast<std::uint32_t>(k) + 1;
        row[i + k] = static_cast<std::uint16_t>(p[k] < l ? p[k] : l);
      }
      const std::uint32_t l = left + group;
      left = p[group - 1] < l ? p[group - 1] : l;
    }
    for (; i < cols; ++i) {
      const std::uint32_t t = row[i];
      left = t < left + 1 ? t : left + 1;
      row[i] = static_cast<std::uint16_t>(left);
    }
  }
}

// The rule cell by cell, for strings long enough that 16-bit cells wrap.
void fill_rows_exact(std::uint16_t* m, std::string_view s1, std::string_view s2) {
  const std::size_t cols = s1.size() + 1;
  for (std::size_t j = 0; j < s2.size(); ++j) {
    for (std::size_t i = 0; i < s1.size(); ++i) {
      const std::uint32_t up = m[j * cols + i + 1];
      const std::uint32_t left = m[(j + 1) * cols + i];
      const std::uint32_t diag = m[j * cols + i];
      const std::uint32_t cost = s1[i] == s2[j] ? 0 : 1;
      // Deliberate: the cell keeps 16 bits, as the matrix is defined.
      m[(j + 1) * cols + i + 1] = static_cast<std::uint16_t>(refl_trimin(up + 1, left + 1, diag + cost));
    }
  }
}

}  // namespace

std::uint32_t refl_string_distance(std::string_view s1, std::string_view s2) {
  // The cell count in size_t: a 32-bit count wraps for two strings of 65,535
  // bytes and would leave the matrix smaller than the loops that fill it.
  const std::size_t cols = s1.size() + 1;
  const std::size_t rows = s2.size() + 1;
  std::vector<std::uint16_t> matrix(rows * cols);
  std::uint16_t* m = matrix.data();
  // Deliberate 16-bit truncation of the border, as in every other cell.
  for (std::size_t i = 0; i < cols; ++i) m[i] = static_cast<std::uint16_t>(i);
  for (std::size_t j = 0; j < rows; ++j) m[j * cols] = static_cast<std::uint16_t>(j);
  if (s1.size() < 0xFFFF && s2.size() < 0xFFFF)
    fill_rows_fast(m, s1, s2);
  else
    fill_rows_exact(m, s1, s2);
  return m[rows * cols - 1];
}

namespace {

// Deterministic maximum: the largest distance, then the smallest pair index.
// The unlocked pre-test reads max_distance (acquire) before max_index, and
// writers store max_index before max_distance (release), so a stale read can
// only let a pair through needlessly, never turn away a winner.
void record_pair(pair_search_state& state, std::uint32_t d, std::uint32_t p) {
  const auto beats = [&] {
    const std::uint32_t best = state.max_distance.load(std::memory_order_acquire);
    const std::uint32_t index = state.max_index.load(std::memory_order_relaxed);
    return d > best || (d == best && p < index);
  };
  if (!beats()) return;
#pragma omp critical
  {
    if (beats()) {
      state.max_index.store(p, std::memory_order_relaxed);
      state.max_distance.store(d, std::memory_order_release);
    }
  }
}

// Row i of the search: pairs (i, j) for j = i + 1 ... n - 1, in order.
void visit_row(pair_search_state& state, std::int32_t i, std::int64_t& sum) {
  const string_set& set = state.string_set;
  const auto n = static_cast<std::uint32_t>(set.size());
  const auto ui = static_cast<std::uint32_t>(i);
  for (std::uint32_t j = ui + 1; j < n; ++j) {
    const std::uint32_t d = refl_string_distance(set[ui], set[j]);
    sum += d;
    // Deliberate unsigned 32-bit pair index; sets are limited to 65,536 strings.
    record_pair(state, d, ui * n + j);
  }
}

std::int32_t row_count(const string_set& set) { return static_cast<std::int32_t>(set.size()); }

std::int64_t finish(pair_search_state& state, std::uint32_t& max_index) {
  max_index = state.max_index.load(std::memory_order_relaxed);
  return state.total.load(std::memory_order_relaxed);
}

}  // namespace

std::int64_t refl_sequential(const string_set& set, std::uint32_t& max_index) {
  const auto n = static_cast<std::uint32_t>(set.size());
  std::int64_t total = 0;
  std::uint32_t best = 0;
  std::uint32_t index = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t j = i + 1; j < n; ++j) {
      const std::uint32_t d = refl_string_distance(set[i], set[j]);
      total += d;
      if (d > best) {
        best = d;
        index = i * n + j;
      }
    }
  }
  max_index = index;
  return total;
}

namespace {

// One parallel region; take_rows hands this thread its rows and visits them
// into a private sum, which reaches the shared total with one atomic addition.
template <typename TakeRows>
std::int64_t parallel_search(const string_set& set, std::uint32_t& max_index, TakeRows take_rows) {
  pair_search_state state{set};
#pragma omp parallel
  {
    std::int64_t sum = 0;
    take_rows(state, row_count(set), sum);
    state.total.fetch_add(sum, std::memory_order_relaxed);
  }
  return finish(state, max_index);
}

}  // namespace

std::int64_t refl_naive(const string_set& set, std::uint32_t& max_index) {
  return parallel_search(set, max_index, [](pair_search_state& state, std::int32_t rows, std::int64_t& sum) {
    // One contiguous block per thread: the first rows % T threads take one more.
    const std::int32_t threads = omp_get_num_threads();
    const std::int32_t t = omp_get_thread_num();
    const std::int32_t q = rows / threads;
    const std::int32_t r = rows % threads;
    const std::int32_t begin = t < r ? t * (q + 1) : t * q + r;
    const std::int32_t end = begin + (t < r ? q + 1 : q);
    for (std::int32_t i = begin; i < end; ++i) visit_row(state, i, sum);
  });
}

std::int64_t refl_basic(const string_set& set, std::uint32_t& max_index) {
  return parallel_search(set, max_index, [](pair_search_state& state, std::int32_t rows, std::int64_t& sum) {
#pragma omp for schedule(dynamic, 1) nowait
    for (std::int32_t i = 0; i < rows; ++i) visit_row(state, i, sum);
  });
}

std::int64_t refl_advanced(const string_set& set, std::uint32_t& max_index) {
  return parallel_search(set, max_index, [](pair_search_state& state, std::int32_t rows, std::int64_t& sum) {
#pragma omp for schedule(guided, 1) nowait
    for (std::int32_t i = 0; i < rows; ++i) visit_row(state, i, sum);
  });
}

std::int64_t refl_scheduled(const string_set& set, std::uint32_t& max_index) {
  return parallel_search(set, max_index, [](pair_search_state& state, std::int32_t rows, std::int64_t& sum) {
#pragma omp for schedule(runtime) nowait
    for (std::int32_t i = 0; i < rows; ++i) visit_row(state, i, sum);
  });
}

std::int64_t refl_taskloop(const string_set& set, std::uint32_t& max_index, std::int32_t grainsize) {
  const std::int32_t grain = std::max<std::int32_t>(grainsize, 1);
  return parallel_search(set, max_index, [grain](pair_search_state& state, std::int32_t rows, std::int64_t&) {
    // libomp 14 never returns from a grainsize taskloop of no iterations.
    if (rows == 0) return;
    // One thread creates the tasks; the team runs them, the others at the
    // region's closing barrier. A task's rows are not visible as a group, so
    // each row adds its sum to the total (one atomic addition per row, against
    // a row's hundreds of distances); a taskloop reduction would combine per
    // thread, but Archer does not see its combination ordered after the tasks.
    // An unsigned row number: clang 14 compares a signed taskloop variable
    // with its unsigned iteration count and warns (-Wsign-compare).
    const auto urows = static_cast<std::uint32_t>(rows);
#pragma omp single nowait
#pragma omp taskloop shared(state) grainsize(grain)
    for (std::uint32_t i = 0; i < urows; ++i) {
      std::int64_t row_sum = 0;
      visit_row(state, static_cast<std::int32_t>(i), row_sum);
      state.total.fetch_add(row_sum, std::memory_order_relaxed);
    }
  });
}

std::int64_t refl_taskloop(const string_set& set, std::uint32_t& max_index) {
  return refl_taskloop(set, max_index, refl_taskloop_grainsize);
}

std::span<const loop_schedule> refl_schedules() {
  // The modifier is a bit or'ed into the kind; the or of two enumerators is an
  // integer, turned back into omp_sched_t (both headers' range holds it).
  const auto monotonic = [](omp_sched_t kind) {
    return static_cast<omp_sched_t>(static_cast<std::uint32_t>(kind) |
                                    static_cast<std::uint32_t>(omp_sched_monotonic));
  };
  static const loop_schedule schedules[] = {
      {"static", omp_sched_static, 0},
      {"static,1", omp_sched_static, 1},
      {"static,4", omp_sched_static, 4},
      {"static,16", omp_sched_static, 16},
      {"dynamic,1", omp_sched_dynamic, 1},
      {"dynamic,4", omp_sched_dynamic, 4},
      {"dynamic,16", omp_sched_dynamic, 16},
      {"guided,1", omp_sched_guided, 1},
      {"guided,4", omp_sched_guided, 4},
      {"auto", omp_sched_auto, 0},
      {"monotonic:dynamic,1", monotonic(omp_sched_dynamic), 1},
      {"monotonic:dynamic,4", monotonic(omp_sched_dynamic), 4},
  };
  return schedules;
}

std::int64_t distances(const string_set& set, std::uint32_t& max_index) {
  return refl_advanced(set, max_index);
}
