// Placeholder so the benchmark program links until the string benchmarks land.
#include "bench_support.h"
