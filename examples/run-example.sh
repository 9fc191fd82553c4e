#!/bin/bash
# Runs the worked example: dorvane on the two orientation matrices, then brelk_r in both modes.
# usage: examples/run-example.sh [DIR]   (DIR: where dorvane and brelk_r are; default: build
# them with the release preset)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ge 1 ]; then
  bin=$(cd "$1" && pwd)
else
  (cd "$here/.." && cmake --preset release >/dev/null && cmake --build --preset release \
    --target dorvane brelk_r >/dev/null)
  bin=$here/../build/release/bin
fi
out=$here/output
rm -rf "$out"
mkdir -p "$out"
cp "$here"/domain1.dat "$here"/domain2.dat "$here"/thpp.hkl "$out"
cd "$out"

# Answers, one per line: the twin-matrix file (Enter: brelk.dat), the two orientation
# matrices (.dat is added), the listing (Enter: dorvane.out).
"$bin"/dorvane > dorvane.log 2>&1 <<'ANSWERS'

domain1
domain2

ANSWERS
# The reflection files (.hkl is added), Enter for the perfect-overlap mode, Enter for brelk.dat.
"$bin"/brelk_r > perfect.log 2>&1 <<'ANSWERS'
thpp
thpp_perfect


ANSWERS
# N for the distance mode, Enter for the default distance, the two orientation matrices.
"$bin"/brelk_r > distance.log 2>&1 <<'ANSWERS'
thpp
thpp_distance
N

domain1
domain2

ANSWERS

# dorvane's error stop ends with status 0 too: check that every file is there.
for f in dorvane.out brelk.dat thpp_perfect.hkl thpp_distance.hkl; do
  [ -s "$f" ] || { echo "run-example: $f was not written" >&2; exit 1; }
done

echo "Outputs in $out:"
echo "  listing of dorvane:        dorvane.out ($(wc -l < dorvane.out) lines)"
echo "  twin matrix:               brelk.dat"
sed 's/^/      /' brelk.dat
for mode in perfect distance; do
  echo "  $mode-overlap twinned file: thpp_$mode.hkl ($(wc -l < thpp_$mode.hkl) records)"
  grep "Number" $mode.log | sed 's/^ */      /'
done
echo "First records of thpp_perfect.hkl (component -2: twin record, 1: base record):"
head -6 thpp_perfect.hkl | sed 's/^/  /'
