#!/usr/bin/env bash
# Set-up, release build, then both programs with their defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
for program in levenshtein filter; do
  echo "== $program"
  "build/release/$program/$program"
done
