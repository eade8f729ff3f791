#!/usr/bin/env bash
# Set-up, release build, then both programs with their defaults; at the end,
# where the programs are and whether their results are the known ones.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# The result lines of the default runs (seed 0: 200 strings, a 3000 table),
# times left out, as the serial references (refl_sequential, reff_sequential)
# compute them: five runs of the same search, then the table's checksum after
# each of ten batches of ten passes.
known_levenshtein=$(for run in 1 2 3 4 5; do printf 'Distance: 1075847\nMax distance idx: 406\n'; done)
known_filter='19311512066208508
13530818929297280
13671409902429332
13674550512626894
13676765532090000
13673792092715354
13680130012788856
13677979498247998
13682222225270344
13672474696571426'

out=$(mktemp)
trap 'rm -f "$out"' EXIT
mismatched=()
for program in levenshtein filter; do
  echo "== $program"
  status=0
  "build/release/$program/$program" | tee "$out" || status=$?
  if [ "$status" -ne 0 ]; then
    mismatched+=("$program (exit status $status)")
    continue
  fi
  # The result lines as the wb tools read them (scripts/wb/output.py), times left out.
  got=$(PYTHONPATH=scripts python3 -m wb.output results "$program" <"$out" | sed 's/^Checksum //') || true
  if [ "$program" = levenshtein ]; then
    want=$known_levenshtein
  else
    want=$known_filter
  fi
  [ "$got" = "$want" ] || mismatched+=("$program")
done

echo
echo "The programs: $PWD/build/release/levenshtein/levenshtein and $PWD/build/release/filter/filter"
if [ ${#mismatched[@]} -eq 0 ]; then
  echo "Results match the known values for the defaults (seed 0): levenshtein's distance sum and farthest pair, filter's ten checksums."
else
  echo "Results DIFFER from the known values for the defaults (seed 0): ${mismatched[*]}" >&2
  exit 1
fi
