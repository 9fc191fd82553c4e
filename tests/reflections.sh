#!/bin/bash
# twinpair twin and stats on the reflection files and options that scripts give them: files
# without reflections, data after the terminating record, many wrong-format lines, numbers that
# are not whole, standard input and output, and several domains.
# usage: reflections.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$1 src=$2
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"

cd "$work"
cp "$src/examples/domain1.dat" "$src/examples/domain2.dat" "$src/examples/thpp.hkl" .
"$bin"/twinpair law domain1.dat domain2.dat > /dev/null
head -n 3 thpp.hkl > three.hkl
printf '   0   0   0    0.00    0.00\n' > end.hkl
cat three.hkl end.hkl > ended.hkl
cat ended.hkl ended.hkl > joined.hkl
printf 'hello\nworld\n' > words.hkl
: > empty.hkl
{ for i in $(seq 25); do echo "line $i"; done; cat three.hkl; } > noisy.hkl
# HKLF 4 lines whose points stand elsewhere in the F fields (the intensity's in its classic
# column, the sigma's not, on the last), a batch number after them, and DOS line ends:
# reflections whose records keep the text of the intensity and sigma columns (the 0 k l
# reflections of the worked example overlap 0 -k -l perfectly).
printf '%s\r\n' '   0   1   2 838.978 3.20052' '   0   2   1   12345     678   3' \
  '   0   1   1  123.45    6.78' '   1   2   3  1234.5 0.12345' '   1   0   0 1351.59 4.55608' \
  > hklf4.hkl

# expect STATUS ERRLINE CMD...: the status, the last line of standard error, and for a
# failure no output file (out.hkl) and no temporary file left.
expect() {
  local status=$1 err=$2
  shift 2
  rm -f out.hkl
  "$@" > out.txt 2> err.txt
  local got=$?
  if [ "$got" -ne "$status" ]; then fail "$* gave $got, not $status: $(cat err.txt)"; return; fi
  if [ "$(tail -n 1 err.txt)" != "$err" ]; then
    fail "$*: '$(tail -n 1 err.txt)', not '$err'"
    return
  fi
  if [ "$status" -ne 0 ] && { [ -e out.hkl ] || ls -A | grep -q '^\.'; }; then
    fail "$*: an output or a temporary file is left"
    return
  fi
  pass
}
tw() { "$bin"/twinpair twin "$@"; }
st() { "$bin"/twinpair stats "$@"; }
geo=(--o1 domain1.dat --o2 domain2.dat)
none='in the reflection format: h, k, l in columns 1-12 (3I4), the intensity and sigma in 13-28 (2F8.2 or F8.0,F8.2))'

# Reflection files that give no reflection, and data after the terminating record.
expect 1 "twinpair: words.hkl: no reflection read (2 lines, none $none" \
  tw words.hkl -t brelk.dat -o out.hkl
expect 1 "twinpair: empty.hkl: no reflection read (the file is empty)" \
  tw empty.hkl -t brelk.dat -o out.hkl
expect 1 "twinpair: end.hkl: no reflection read (the first line is the terminating record (0 0 0))" \
  tw end.hkl -t brelk.dat -o out.hkl
expect 1 "twinpair: words.hkl: no reflection read (2 lines, none $none" \
  st words.hkl -t brelk.dat "${geo[@]}"
expect 1 "twinpair: words.hkl: no reflection read (2 lines, none $none" st words.hkl -t brelk.dat
expect 0 "twinpair: warning: joined.hkl:4: 4 lines follow the terminating record (0 0 0) and are not read (--strict makes this an error)" \
  tw joined.hkl -t brelk.dat -o out.hkl
check test "$(wc -l < out.hkl)" -eq 7  # and the end record
expect 1 "twinpair: joined.hkl:4: 4 lines follow the terminating record (0 0 0) and are not read" \
  tw joined.hkl -t brelk.dat -o out.hkl --strict
expect 1 "twinpair: joined.hkl:4: 4 lines follow the terminating record (0 0 0) and are not read" \
  st joined.hkl -t brelk.dat "${geo[@]}" --strict
expect 0 "" tw ended.hkl -t brelk.dat -o out.hkl --strict
check grep -q '^3 additional reflections written to out.hkl$' out.txt
# Wrong-format lines: the first 20 one by one, then a count.
expect 0 "twinpair: noisy.hkl: 5 more wrong-format lines not shown (25 in all)" \
  tw noisy.hkl -t brelk.dat -o out.hkl
check test "$(grep -c 'wrong reflection format' err.txt)" -eq 20
check grep -q '^twinpair: noisy.hkl:20: wrong reflection format: line 20$' err.txt

rm -f out.hkl
tw hklf4.hkl -t brelk.dat -o out.hkl > out.txt 2> err.txt
check test ! -s err.txt
check test "$(cat out.hkl)" = "$(printf '%s\n' \
  '   0  -1  -2 838.978 3.20052  -2' '   0   1   2 838.978 3.20052   1' \
  '   0  -2  -1   12345     678  -2' '   0   2   1   12345     678   1' \
  '   0  -1  -1  123.45    6.78  -2' '   0   1   1  123.45    6.78   1' \
  '   1   2   3  1234.5 0.12345   1' '   1   0   0 1351.59 4.55608   1' \
  '   0   0   0    0.00    0.00   0')"
# In the classic format they are wrong-format lines, but for the one in its layout.
expect 0 "twinpair: hklf4.hkl:4: wrong reflection format:    1   2   3  1234.5 0.12345\x0d" \
  tw hklf4.hkl -t brelk.dat -o out.hkl --format classic
check test "$(grep -c 'wrong reflection format' err.txt)" -eq 3

# Laws that are no twin laws are refused before anything is written.
printf '2 0 0\n0 1 0\n0 0 -2\n' > wide.dat
printf '1 0 0\n0 1 0\n0 0 1\n' > same.dat
expect 1 "twinpair: wide.dat: det T = -4.000000: a twin law keeps the volume of the cell, so |det T| must lie within 0.03 of 1" \
  tw three.hkl -t wide.dat -o out.hkl
expect 1 "twinpair: same.dat: one lattice, 0.00° apart: no twin (T rounds to the identity: every reflection would be its own twin)" \
  st three.hkl -t brelk.dat -t same.dat

# Twin indices that do not fit the four columns of a record: an error that names the line, or
# with --skip-overflow the twin record left out and counted; by the shortcut (canonical lines)
# and by the general path (three domains) alike.
printf '1 0 2\n0 1 0\n0 0 1\n' > shear.dat
printf '%s\n' '   1   2   3   10.00    1.00' '9000   1-600   10.00    1.00' \
  '-500   1 400   10.00    1.00' > wide.hkl
expect 1 "twinpair: wide.hkl:2: the twin indices 10200 1 -600 of reflection 9000 1 -600 (domain 2) do not fit the four columns of a record; --skip-overflow leaves such twin records out" \
  tw wide.hkl -t shear.dat -o out.hkl
expect 0 "twinpair: wide.hkl:3: the twin indices -1300 1 400 of reflection -500 1 400 (domain 3) do not fit the four columns of a record" \
  tw wide.hkl -t shear.dat -t shear.dat -o out.hkl --skip-overflow
check grep -qx '4 twin records left out: the indices do not fit four columns (--skip-overflow)' out.txt
check test "$(cut -c29-32 out.hkl | tr '\n' ' ')" = "  -2   -3    1    1    1    0 "
expect 0 "twinpair: wide.hkl:3: the twin indices -1300 1 400 of reflection -500 1 400 (domain 2) do not fit the four columns of a record" \
  tw wide.hkl -t shear.dat -o out.hkl --skip-overflow
check test "$(grep -c '\*' out.hkl)" -eq 0

# Options read whole.
expect 2 "twinpair: twin: --distance: '0.01x' is not a number" \
  tw three.hkl -t brelk.dat -o out.hkl --distance 0.01x "${geo[@]}"
expect 2 "twinpair: twin: --distance: -1 is not a positive distance" \
  tw three.hkl -t brelk.dat -o out.hkl --distance -1 "${geo[@]}"
expect 2 "twinpair: twin: --distance: 0 is not a positive distance" \
  tw three.hkl -t brelk.dat -o out.hkl --distance 0 "${geo[@]}"
expect 0 "" tw three.hkl -t brelk.dat -o out.hkl --distance 1.0d-2 "${geo[@]}"
check grep -q '^3 additional reflections written to out.hkl$' out.txt
expect 2 "twinpair: stats: --distances: '0.01 0.02' is not a number (separate the numbers by commas)" \
  st three.hkl -t brelk.dat "${geo[@]}" --distances "0.01 0.02"
expect 2 "twinpair: stats: --distances: '0.01,,0.02': give the numbers separated by commas, as 0.005,0.01,0.02" \
  st three.hkl -t brelk.dat "${geo[@]}" --distances "0.01,,0.02"
expect 2 "twinpair: twin: --o3 has no domain: 1 twin-matrix file (-t) gives 2 domains" \
  tw three.hkl -t brelk.dat -o out.hkl --distance 0.01 "${geo[@]}" --o3 domain2.dat
expect 2 "twinpair: twin: --o3 is missing: 2 twin-matrix files (-t) need the orientation matrices --o1 to --o3" \
  tw three.hkl -t brelk.dat -t brelk.dat -o out.hkl --distance 0.01 "${geo[@]}"

# A law that is not the one of the matrices given is said.
expect 0 "twinpair: warning: brelk.dat is not O1⁻¹·O2 of domain1.dat and domain1.dat (an element differs by 2.0000): the twin indices come from brelk.dat, the distances from the matrices" \
  tw three.hkl -t brelk.dat -o out.hkl --distance 0.01 --o1 domain1.dat --o2 domain1.dat --no-lattice-check

# Standard input and output: the same records as the files.
tw thpp.hkl -t brelk.dat -o file.hkl > /dev/null
tw - -t brelk.dat -o - < thpp.hkl > piped.hkl 2> err.txt
check cmp -s file.hkl piped.hkl
check test "$(tail -n 1 err.txt)" = "twinpair: 1103 additional reflections written to standard output"
check test "$(head -n 1 err.txt)" = "twinpair: 14205 reflections read from standard input"
rm -f out.hkl
tw - -t brelk.dat -o out.hkl < words.hkl > /dev/null 2> err.txt
check test "$(tail -n 1 err.txt)" = "twinpair: standard input: no reflection read (2 lines, none $none"
check test ! -e out.hkl
st - -t brelk.dat < thpp.hkl > out.txt
check grep -q '^standard input: 14205 reflections$' out.txt

# Three domains: each reflection's group holds the twin records of the domains that overlap
# it in domain order, every record but the last with a negative component.
printf '0 0 1\n0 1 0\n-1 0 -1\n' > t2.dat
printf '%s\n' '-1 0 -1' '0 1 0' '1 0 0' > t3.dat
printf '%4d%4d%4d%8.2f%8.2f\n' 1 2 3 123.45 6.78 2 0 0 10 1 > drill.hkl
rm -f out.hkl
tw drill.hkl -t t2.dat -t t3.dat -o out.hkl > /dev/null
check test "$(cat out.hkl)" = "$(printf '%s\n' \
  '  -4   2   1  123.45    6.78  -2' '   3   2  -4  123.45    6.78  -3' \
  '   1   2   3  123.45    6.78   1' '  -2   0   2   10.00    1.00  -2' \
  '   0   0  -2   10.00    1.00  -3' '   2   0   0   10.00    1.00   1' \
  '   0   0   0    0.00    0.00   0')"

summary
