#!/bin/bash
# The reflection files that people have, in twin, stats and convert: XDS_ASCII.HKL, MTZ, CIF
# loops and the HKLF 4 file that a CIF embeds give the reflections of the classic file made
# from them by hand; convert and then twin is twin on the original; a damaged or wrongly named
# file is refused with its name and nothing written.
# usage: formats.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$1 src=$2
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
cd "$work"
cp "$src"/tests/hklfile/*.HKL "$src"/tests/hklfile/*.mtz "$src"/tests/hklfile/*.cif .
cp "$src/examples/domain1.dat" "$src/examples/domain2.dat" .
tp() { "$bin"/twinpair "$@"; }
tp law domain1.dat domain2.dat > /dev/null
# A law under which the 0 0 l and 0 k 0 reflections of the fixtures overlap their twins.
printf '1 0 0\n0 -1 0\n0 0 -1\n' > two_a.dat

# same_twin FILE CLASSIC: twin on FILE writes what twin writes on the classic file CLASSIC.
same_twin() {
  tp twin "$1" -t two_a.dat -o from_file.hkl --force > out.txt 2> err.txt ||
    { fail "twin $1: $(cat err.txt)"; return; }
  tp twin "$2" -t two_a.dat -o from_hand.hkl --force > /dev/null 2>&1
  if cmp -s from_file.hkl from_hand.hkl; then pass; else fail "twin $1 is not twin $2"; fi
}

# XDS_ASCII.HKL: IOBS and SIGMA(IOBS) by the header's columns, the two of negative sigma left
# out (XDS's mark of a rejected reflection).
printf '%s\n' '   0   0   3    3.09    0.62' '   0   0  -416580.00  555.20' \
  '   0   0   416090.00  538.70' '   0   0  -5    1.14    0.77' '   0   0   5    0.05    0.79' \
  '   0   0  -6    0.68    0.94' '   0   0   6   -0.66    0.88' '   0   0  -7    0.94    0.92' \
  '   0   0   7    0.29    1.03' '   0   0  -9    3.29    1.24' '   0   0   9    2.63    1.35' \
  > xds_hand.hkl
same_twin XDS_ASCII.HKL xds_hand.hkl
check grep -qx 'read XDS_ASCII.HKL (unmerged, IOBS and SIGMA(IOBS)) from XDS_ASCII.HKL; 2 reflections without a usable intensity or sigma left out' out.txt
# The merged MTZ and the mmCIF it was written from: IMEAN and SIGIMEAN, one power of ten down
# so that 250000.5 fits F8.2, a reflection without an intensity left out.
printf '%s\n' '   1   0   0   12.05    0.25' '   0   2   0   -0.35    0.15' \
  '   0   0   325000.05   40.05' '   2   1   0    4.50    0.05' '  -1   2   3  999.95    1.00' \
  > merged_hand.hkl
same_twin merged.mtz merged_hand.hkl
check grep -q 'multiplied by 0.1 to fit the F8.2 fields$' out.txt
same_twin refln.cif merged_hand.hkl
# The unmerged MTZ: the measured indices, turned back from the asymmetric unit by M/ISYM, as
# the mmCIF of the observations gives them.
printf '%s\n' '   1   2   3  100.50    1.50' '  -1   2  -3  110.50    1.50' \
  '  -1  -2  -3   95.50    2.50' '   2   0   1   -4.50    3.00' '  -2  -1   4 5000.50   50.50' \
  '   3  -1  -2   12.00    0.50' > unmerged_hand.hkl
same_twin unmerged.mtz unmerged_hand.hkl
same_twin diffrn.cif unmerged_hand.hkl
# The HKLF 4 file inside a CIF: its lines as SHELXL reads them, their text kept.
tp twin shelx_hkl.cif -t two_a.dat -o embedded.hkl > out.txt
check grep -qx '10 reflections read from shelx_hkl.cif (its _shelx_hkl_file)' out.txt
check grep -qx '   2   0   0 838.978 3.20052   1' embedded.hkl
check grep -qx '   0   0  -1 10123.4 15.0321  -2' embedded.hkl
# Its wrong lines, and the lines after its end record, named by the CIF's line numbers: the
# embedded text begins on line 4.
printf '%s\n' data_x _shelx_hkl_file ';' '   1   0   0   12.05    0.25' '   1   0   x' \
  '   0   0   3  604.03    9.34' '   0   0   0    0.00    0.00' 'TITL after the end' ';' \
  > lines.cif
tp convert lines.cif -o lines.hkl > /dev/null 2> err.txt
check grep -qx 'twinpair: lines.cif:5 (its _shelx_hkl_file): wrong reflection format:    1   0   x' err.txt
check grep -qx 'twinpair: warning: lines.cif:7 (its _shelx_hkl_file): 1 line follows the terminating record (0 0 0) and is not read (--strict makes this an error)' err.txt

# convert, then twin: twin on the original, for every format whose values fit two decimals.
for f in XDS_ASCII.HKL merged.mtz unmerged.mtz refln.cif diffrn.cif corecif.cif; do
  tp convert "$f" -o "converted_$f.hkl" > /dev/null
  check test "$(tail -n 1 "converted_$f.hkl")" = "   0   0   0    0.00    0.00"
  tp twin "converted_$f.hkl" -t two_a.dat -o a.hkl --force > /dev/null
  tp twin "$f" -t two_a.dat -o b.hkl --force > /dev/null
  if cmp -s a.hkl b.hkl; then pass; else fail "convert $f, then twin, is not twin $f"; fi
done
# The classic programs read what convert writes.
printf '%s\n' converted_merged.mtz.hkl c_tw.hkl '' brelk.dat | "$bin"/brelk_r > brelk.txt
check grep -q 'Number reflections read from file: *5$' brelk.txt
# stats reads them too.
tp stats XDS_ASCII.HKL -t two_a.dat > out.txt
check grep -q '^XDS_ASCII.HKL: 11 reflections$' out.txt

# refused STATUS MESSAGE CMD...: nothing written, no temporary file.
refused() {
  local status=$1 msg=$2
  shift 2
  rm -f none.hkl
  "$@" > /dev/null 2> err.txt
  local got=$?
  if [ "$got" -ne "$status" ] || [ "$(tail -n 1 err.txt)" != "$msg" ]; then
    fail "$*: status $got, [$(cat err.txt)]"
  elif [ -e none.hkl ] || ls -A | grep -q '^\.'; then
    fail "$*: an output is left"
  else
    pass
  fi
}
head -c 300 merged.mtz > cut.mtz
printf 'hello\n' > words.mtz
refused 1 "twinpair: cut.mtz: the MTZ file is cut short or damaged: its headers should begin at byte 344, and the file has 300 bytes" \
  tp twin cut.mtz -t two_a.dat -o none.hkl
refused 1 "twinpair: xds_hand.hkl: not an MTZ file: it does not begin with 'MTZ '" \
  tp twin xds_hand.hkl --format mtz -t two_a.dat -o none.hkl
refused 1 "twinpair: words.mtz: no reflection read (1 line, not in the reflection format: h, k, l in columns 1-12 (3I4), the intensity and sigma in 13-28 (2F8.2 or F8.0,F8.2))" \
  tp twin words.mtz -t two_a.dat -o none.hkl
refused 1 "twinpair: merged.mtz: the MTZ file has no column 'NOSUCH'; its intensities: IMEAN, I(+), I(-); its sigmas: SIGIMEAN, SIGI(+), SIGI(-), SIGFP" \
  tp twin merged.mtz --columns NOSUCH,SIGI -t two_a.dat -o none.hkl
refused 1 "twinpair: standard input: --format mtz reads a file: name it" \
  tp twin - --format mtz -t two_a.dat -o none.hkl
refused 1 "twinpair: refln.cif: the CIF has no data block 'nosuch'; its blocks: r1tstsf" \
  tp convert refln.cif --block nosuch -o none.hkl
refused 1 "twinpair: cut.mtz: the MTZ file is cut short or damaged: its headers should begin at byte 344, and the file has 300 bytes" \
  tp convert cut.mtz -o none.hkl

# An HKLF 5 file, a twinned file's groups of records (a negative component on every record of
# a group but its last), is no domain's reflections: every command that reads reflections
# refuses it, naming the first twin record, and --format shelx reads it as HKLF 4 all the same.
printf '%s\n' '   1   0   0   12.05    0.25   1' '   0   0   3  604.03    9.34  -2' \
  '   0   0   3  604.03    9.34   1' '   0   1   2   19.48    5.60   1' > twinned5.hkl
hklf5="twinpair: twinned5.hkl:2: an HKLF 5 file (a twin record: a negative component in columns 29-32), not the reflections of one domain: give its HKLF 4 file"
tail5=", or make one of the reflections of its domain with twinpair convert --format hklf5 (--format shelx reads it as HKLF 4 all the same)"
refused 1 "$hklf5$tail5" tp twin twinned5.hkl -t two_a.dat -o none.hkl
refused 1 "$hklf5$tail5" tp stats twinned5.hkl -t two_a.dat
refused 1 "$hklf5$tail5" tp find domain1.dat twinned5.hkl
refused 1 "$hklf5, or --format hklf5 to write the reflections of its domain as HKLF 4 (--format shelx reads it as HKLF 4 all the same)" \
  tp convert twinned5.hkl -o none.hkl
for sub in "twin twinned5.hkl -t two_a.dat -o none.hkl" "stats twinned5.hkl -t two_a.dat"; do
  # shellcheck disable=SC2086
  refused 1 "twinpair: twinned5.hkl: --format hklf5 names a twinned file, which twinpair convert reads: it writes the reflections of the file's domain as HKLF 4" \
    tp $sub --format hklf5
done
tp convert twinned5.hkl --format shelx -o as4.hkl > /dev/null 2>&1
check test "$(wc -l < as4.hkl)" -eq 5
rm -f as4.hkl

# convert --format hklf5: the last record of each group that ends with the component most
# groups end with, its values as the record gives them; a group of another component alone
# (in that domain's frame) left out and counted, a record without a component reported, and
# the records of a last group that never ends left out.
printf '%s\n' '   1   0   0   12.05    0.25  -2' '   1   0   0   12.05    0.25   1' \
  '   2   0   0  268870    3060   1' '  -3   1   0    7.50    1.25   2' \
  '   0   1   2   19.48    5.60' '   0   0   3  604.03    9.34  -3' '   0   0   3  604.03    9.34  -2' \
  '   0   0   3  604.03    9.34   1' '   4   0   0    1.00    2.00  -2' > groups5.hkl
tp convert groups5.hkl --format hklf5 -o from5.hkl > out.txt 2> err.txt
check test $? -eq 0
printf '%s\n' '   1   0   0   12.05    0.25' '   2   0   0 2688.70   30.60' '   0   0   3  604.03    9.34' \
  '   0   0   0    0.00    0.00' > want5.hkl
check cmp from5.hkl want5.hkl
printf '%s\n' 'read SHELX HKLF 5 from groups5.hkl: 4 groups of records, 2 of them overlaps of several domains' \
  "written: the last record of each of the 3 groups that end with component 1, the reflections of its domain; an overlap's intensity is that of all its domains together" \
  "1 group of another domain alone left out, its indices in that domain's frame (component 2: 1)" \
  '1 record of a last group that no record of positive component ends left out' \
  '3 reflections written to from5.hkl (3I4,2F8.2)' > want5.txt
check diff want5.txt out.txt
check grep -qx 'twinpair: groups5.hkl:5: wrong reflection format:    0   1   2   19.48    5.60' err.txt

summary
