#!/bin/sh
# Runs the worked example: dorvane on the two orientation matrices, then brelk_r in both modes.
# usage: run-example.sh [DIR]
# In the source tree it first builds the two programs alone (release preset; no tests, no
# twinpair, so that neither GoogleTest nor twinpair's libraries are needed) and writes
# into DIR, by default examples/output. Installed with the package, it runs dorvane and brelk_r
# from the PATH and needs DIR. With TWIN_BIN set it runs the programs of that folder instead.
# The outputs of an earlier run in DIR are replaced; nothing else there is touched.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=
[ ! -f "$here/../CMakePresets.json" ] || root=$(cd "$here/.." && pwd)
if [ -n "${TWIN_BIN:-}" ]; then
  bin=$(cd "$TWIN_BIN" && pwd)/
elif [ -n "$root" ]; then
  "$root"/scripts/deps.sh build
  echo "Building dorvane and brelk_r in build/release/bin"
  (cd "$root" && cmake --preset release -DTWIN_TESTS=OFF -DTWIN_TWINPAIR=OFF > /dev/null &&
    cmake --build --preset release --target dorvane brelk_r > /dev/null)
  bin=$root/build/release/bin/
else
  command -v dorvane > /dev/null && command -v brelk_r > /dev/null ||
    { echo "run-example: dorvane and brelk_r are not on the PATH" >&2; exit 1; }
  bin=
fi
if [ $# -ge 1 ]; then
  out=$1
elif [ -n "$root" ]; then
  out=$here/output
else
  echo "usage: $0 DIR   (the folder to run the example in; it is created if need be)" >&2
  exit 2
fi
mkdir -p "$out"
cp "$here"/domain1.dat "$here"/domain2.dat "$here"/thpp.hkl "$out"
cd "$out"

# dorvane asks before it replaces a file, and that question would take the next answer as
# its own: remove the outputs of an earlier run so that every run meets the same questions.
rm -f brelk.dat dorvane.out thpp_perfect.hkl thpp_distance.hkl dorvane.log perfect.log \
  distance.log

# Answers, one per line: the twin-matrix file (Enter: brelk.dat), the two orientation
# matrices (.dat is added), the listing (Enter: dorvane.out).
"${bin}dorvane" > dorvane.log 2>&1 <<'ANSWERS'

domain1
domain2

ANSWERS
# The reflection files (.hkl is added), Enter for the perfect-overlap mode, Enter for brelk.dat.
"${bin}brelk_r" > perfect.log 2>&1 <<'ANSWERS'
thpp
thpp_perfect


ANSWERS
# N for the distance mode, Enter for the default distance, the two orientation matrices.
"${bin}brelk_r" > distance.log 2>&1 <<'ANSWERS'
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

echo "Outputs in $(pwd):"
echo "  listing of dorvane:        dorvane.out ($(wc -l < dorvane.out) lines)"
echo "  twin matrix:               brelk.dat"
sed 's/^/      /' brelk.dat
for mode in perfect distance; do
  echo "  $mode-overlap twinned file: thpp_$mode.hkl ($(wc -l < thpp_$mode.hkl) records)"
  grep "Number" $mode.log | sed 's/^ */      /'
done
echo "First records of thpp_perfect.hkl (component -2: twin record, 1: base record):"
head -6 thpp_perfect.hkl | sed 's/^/  /'
