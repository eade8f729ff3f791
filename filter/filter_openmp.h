#pragma once

#include <cstdint>

#include "filter/data_table.h"

// The sweep by tiles with OpenMP's own ordering mechanisms: passes times over
// every cell, in place, leaving exactly the table reff_sequential leaves, for
// every table, pass count, tile size and thread count. A tile is tile_h rows
// by tile_w columns (clipped at the table's edge; a size of 0 takes the
// two-argument form's), its cells updated as row-major order updates them, by
// update_rectangle (filter_reference.h), the serial sweep's own cell work:
// both sweeps do the same work per tile as reff_sequential per table, so
// their times differ from it and from each other only by the idiom that
// orders the tiles.
//
// A sensible tile holds thousands of cells, so that its work (some 3 ns a
// cell) dwarfs what ordering it costs (a task with its dependences up to
// 2 us, a doacross wait and signal tens of ns, plus the cache lines its edges
// share with its neighbours' threads), and is short enough that a row of
// tiles keeps every thread busy: the variants benchmark's tile sweep
// (reff_doacross, reff_tasks by tile_h and tile_w) shows a broad optimum.
// Small tiles stay exact but only cost time: 1 x 1 tiles take a thousand
// times the defaults' time.

// Per pass, a worksharing loop over the tile grid with ordered(2): tile (I, J)
// waits for (I - 1, J) and (I, J - 1) with depend(sink) and signals with
// depend(source); the loop's barrier separates passes. One parallel region.
void reff_doacross(data_table& table, std::uint32_t passes);
void reff_doacross(data_table& table, std::uint32_t passes, std::uint32_t tile_h, std::uint32_t tile_w);

// The master thread creates a task per (pass, tile) in serial order, inout on its
// tile and in on its four neighbours, so later passes start as soon as the
// dependences allow; after every 2^16 tasks it waits for all of them, which
// bounds the runtime's memory. One parallel region.
void reff_tasks(data_table& table, std::uint32_t passes);
void reff_tasks(data_table& table, std::uint32_t passes, std::uint32_t tile_h, std::uint32_t tile_w);
