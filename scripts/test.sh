#!/usr/bin/env bash
# Set-up, release build, then every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
ctest --preset release -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
