#!/bin/bash
# twinpair import and the imported matrices in law, check and twin: every sample file imports,
# a damaged one writes nothing, the twin matrix of a two-crystal file is one brelk_r reads, and
# a plain matrix file still goes to the classic reader.
# usage: import.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$1 src=$2
samples=$src/tests/import
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
cd "$work" || exit 1

# ---- every sample file: the matrix file written, and the same three lines printed without -o
for f in xds/XPARM.XDS xds/example-xparm.xds xds/NEW_XPARM.XDS dials/poly_refined_2img.expt@1 \
  dials/poly_refined_2img.expt@2 dials/experiments_thaum_0500.json dials/split_00.expt \
  cif/1515019.cif cif/4021477-with-extra-tags.cif cif/7227613.cif p4p/DK_Zucker2_0m.p4p \
  p4p/cu_BruecknerJK_153F40_0m.p4p; do
  rm -f out.dat
  if "$bin"/twinpair import "$samples/$f" -o out.dat > said.txt 2> err.txt; then pass; else
    fail "import $f: $(cat err.txt)"
  fi
  check test "$(wc -l < out.dat)" -eq 3
  check test ! -s err.txt
  check grep -q '^wrote out.dat$' said.txt
  "$bin"/twinpair import "$samples/$f" > printed.txt
  check cmp -s <(head -n 3 printed.txt) out.dat
done
# What the output says for the one whose UB is scaled.
"$bin"/twinpair import "$samples/cif/7227613.cif" > said.txt
check grep -q '^scale: UB/0.70930: UB is λ·O with λ the Mo Kα1 wavelength 0.70930 Å' said.txt
check grep -q '^direct cell (Å, °): 13.8026 11.4494 12.1272 90.039 96.805 90.013, volume 1902.97 Å³$' said.txt
check grep -q '^declared cell:      13.7987(5) 11.4490(5) 12.1306(6) 90 96.794(4) 90 (agrees)$' said.txt

# --json: the matrix as the file of -o holds it, and the cells.
"$bin"/twinpair import "$samples/xds/XPARM.XDS" -o json.dat --json > said.json
check python3 -c '
import json, sys
j = json.load(open(sys.argv[1]))
rows = [[float(x) for x in line.split()] for line in open(sys.argv[2])]
assert j["matrix"] == rows, (j["matrix"], rows)
assert j["declared_cell"]["check"] == "agrees" and j["output"] == "json.dat" and j["crystals"] == 1
assert abs(j["cell"][0] - 39.7964) < 1e-4
' said.json json.dat

# Help fits a terminal of 80 columns.
check python3 -c 'import sys; sys.exit(max(len(l) for l in sys.stdin.read().splitlines()) > 80)' \
  < <("$bin"/twinpair import --help)

# The completion offers every option of the help.
for opt in $("$bin"/twinpair import --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  offered=$(PATH=$bin:$PATH bash -c 'source "$0"; COMP_WORDS=(twinpair import x "$1"); COMP_CWORD=3
    _twinpair; echo "${COMPREPLY[*]}"' "$src/completion/twinpair" "$opt")
  if [[ " $offered " == *" $opt "* ]]; then pass; else fail "completion lacks $opt"; fi
done

# ---- damaged files: status 1, the file and what is wrong, nothing written
printf '\x7fELF\x02\x01\x01\x00\x00\x00\x00' > binary.cif
: > empty.expt
sed '/_diffrn_orient_matrix_UB_23/d' "$samples/cif/1515019.cif" > key.cif
sed 's/102\.9627/106.9627/' "$samples/p4p/DK_Zucker2_0m.p4p" > cell.p4p
head -n 9 "$samples/xds/XPARM.XDS" > short.xds
damaged() {  # FILE MESSAGE
  rm -f out.dat
  "$bin"/twinpair import "$1" -o out.dat > said.txt 2> err.txt
  local status=$?
  check test "$status" -eq 1
  check test ! -e out.dat
  check test "$(ls -A | grep -c '^\.out\.dat')" -eq 0  # no temporary file left
  if [ "$(cat err.txt)" = "twinpair: $2" ]; then pass; else fail "$1: $(cat err.txt)"; fi
}
damaged binary.cif "binary.cif: binary data (a NUL byte at byte 8), not a text file"
damaged empty.expt "empty.expt: the file is empty"
damaged key.cif "key.cif: no _diffrn_orient_matrix_UB_23 in data_1515019"
damaged short.xds "short.xds: the file ends after line 9, but the old layout of XPARM.XDS has 11 lines"
unchecked="; to use the matrix as it is, write it to a plain matrix file with twinpair import --no-cell-check"
damaged cell.p4p "cell.p4p: derived cell 7.7133 8.6559 10.8082 90.0000 102.9627 90.0000 does not match the declared cell 7.7133 8.6559 10.8082 90.0000 106.9627 90.0000 (beta is off by 4°, more than the limit of 3°)$unchecked"
damaged "$samples/dials/poly_refined_2img.expt@3" \
  "$samples/dials/poly_refined_2img.expt: there is no crystal 3: the file holds 2 crystals"
damaged missing.expt "missing.expt: No such file or directory"
# An existing output is kept without --force.
echo keep > out.dat
"$bin"/twinpair import "$samples/xds/XPARM.XDS" -o out.dat > /dev/null 2> err.txt
check test $? -eq 1
check test "$(cat out.dat)" = keep
check grep -qx 'twinpair: out.dat: exists; use --force to replace it' err.txt
"$bin"/twinpair import "$samples/xds/XPARM.XDS" -o out.dat --force > /dev/null
check test "$(wc -l < out.dat)" -eq 3

# A left-handed matrix: written, with a warning. ORT3 reversed turns c* round.
awk '/^ORT3/ { printf "ORT3 %s %s %s\n", -$2, -$3, -$4; next } { print }' \
  "$samples/p4p/DK_Zucker2_0m.p4p" > left.p4p
rm -f out.dat
"$bin"/twinpair import left.p4p -o out.dat > /dev/null 2> err.txt
check test $? -eq 0
check test -s out.dat
check grep -qx 'twinpair: warning: left.p4p: the orientation matrix is left-handed (its determinant is negative); written as it is' err.txt

# ---- the cell check. Copies of the samples whose declared cell was moved as in real files: a
# cell within 3 % and 3° is taken with a warning and the very matrix of the file; past that it
# is refused, and --no-cell-check takes it unchecked.
cif1=$samples/cif/1515019.cif cif7=$samples/cif/7227613.cif p4p=$samples/p4p/DK_Zucker2_0m.p4p
sed 's/12\.1306(6)/12.1369(6)/' "$cif7" > c.cif                      # c 0.08 % off
sed 's/^\(_cell_angle_alpha  *\)90$/\190.1/' "$cif1" > alpha.cif      # alpha 0.1°
sed '0,/16\.8566(2)/s//16.9105(2)/' "$cif1" > a.cif                   # a 0.32 %, the scale 0.11 %
sed 's/102\.9627/103.9627/' "$p4p" > beta.p4p                         # beta 1°
sed '0,/16\.8566(2)/s//17.6994(2)/' "$cif1" > a5.cif                  # a 5 %: no scale fits
sed 's/^CELL\( *\)7\.7133/CELL\18.1000/' "$p4p" > a5.p4p                # a 4.8 %
for f in "$cif1" "$cif7" "$p4p" "$samples/xds/XPARM.XDS"; do "$bin"/twinpair import "$f" -o "$(basename "$f").dat" > /dev/null; done
d1="16.8566 16.8566 14.5819 90.000 90.000 90.000" d7="13.8026 11.4494 12.1272 90.039 96.805 90.013"
dp="7.7133 8.6559 10.8082 90.0000 102.9627 90.0000"
# The inverted lattice -O of a matrix file: a twin law (T = -I) of any crystal, so that law and
# check have two domains of one lattice.
negate() {  # IN OUT
  python3 -c '
import sys
rows = [line.split() for line in open(sys.argv[1])]
print("\n".join(" ".join(x[1:] if x.startswith("-") else "-" + x for x in r) for r in rows))
' "$1" > "$2"
}
near() {  # FILE SAMPLE DERIVED DECLARED DEVIATION
  rm -f out.dat
  "$bin"/twinpair import "$1" -o out.dat > said.txt 2> err.txt
  check test $? -eq 0
  check cmp -s out.dat "$2.dat"
  local what="derived cell $3 differs from the declared cell $4 (largest deviation: $5; the limits are 3 % and 3°); the matrix is used as it is"
  if [ "$(cat err.txt)" = "twinpair: warning: $1: $what" ]; then pass; else fail "$1: $(cat err.txt)"; fi
  check grep -qxF "declared cell:      $4 (differs: $5, within the limits of 3 % and 3°)" said.txt
  # Read where a matrix is read: the same warning, and the same law as from the written copy.
  negate out.dat neg.dat
  (mkdir -p law_file law_plain && cd law_file && "$bin"/twinpair law "../$1" ../neg.dat > /dev/null 2> err.txt)
  check test $? -eq 0
  check test "$(grep -cxF "twinpair: warning: ../$1: $what" law_file/err.txt)" -eq 1
  check test "$(grep -vcxF "twinpair: warning: ../$1: $what" law_file/err.txt)" -eq 0
  (cd law_plain && "$bin"/twinpair law ../out.dat ../neg.dat > /dev/null 2>&1)
  check cmp -s law_file/brelk.dat law_plain/brelk.dat
  rm -rf law_file law_plain
  # check reads in double precision, law in single: the same warning.
  "$bin"/twinpair check "$1" neg.dat > /dev/null 2> err.txt
  check test "$(cat err.txt)" = "twinpair: warning: $1: $what"
}
near c.cif 7227613.cif "$d7" "13.7987(5) 11.4490(5) 12.1369(6) 90 96.794(4) 90" "c 0.08 %"
near alpha.cif 1515019.cif "$d1" "16.8566(2) 16.8566(2) 14.5819(3) 90.1 90 90" "alpha 0.1°"
near a.cif 1515019.cif "$d1" "16.9105(2) 16.8566(2) 14.5819(3) 90 90 90" "a 0.32 %"
near beta.p4p DK_Zucker2_0m.p4p "$dp" "7.7133 8.6559 10.8082 90.0000 103.9627 90.0000" "beta 1°"
check grep -q '^scale: UB as written, in Å⁻¹ (scale 1); the declared cell.s volume gives 1.00106, 0.11 % from it$' \
  < <("$bin"/twinpair import a.cif 2> /dev/null)
# Past the limits: refused, by import and wherever the file is read, nothing written.
damaged a5.cif "a5.cif: the UB matrix is 1.01640 times the reciprocal axes of the declared cell (from its volume), and no rule explains that scale (_diffrn_orient_matrix_type 'by Bruker AXS Collect from scalepack cell'): known scales are 1, 0.70930, 0.71073 (Å⁻¹, or λ·O for the wavelengths of the file) and it lies more than 1 % from each: the cell or the matrix is wrong$unchecked"
damaged a5.p4p "a5.p4p: derived cell $dp does not match the declared cell 8.1000 8.6559 10.8082 90.0000 102.9627 90.0000 (a is off by 4.77 %, more than the limit of 3 %)$unchecked"
"$bin"/twinpair law a5.p4p "$p4p" -o t.dat > /dev/null 2> err.txt
check test $? -eq 1
check test ! -e t.dat
check grep -qxF "twinpair: a5.p4p: derived cell $dp does not match the declared cell 8.1000 8.6559 10.8082 90.0000 102.9627 90.0000 (a is off by 4.77 %, more than the limit of 3 %)$unchecked" err.txt
# --no-cell-check: taken as it is, both cells printed, nothing compared, no warning.
unchecked_import() {  # FILE SAMPLE DECLARED
  rm -f out.dat
  "$bin"/twinpair import "$1" --no-cell-check -o out.dat > said.txt 2> err.txt
  check test $? -eq 0
  check test ! -s err.txt
  check cmp -s out.dat "$2.dat"
  check grep -q '^direct cell (Å, °): ' said.txt
  check grep -qxF "declared cell:      $3 (not checked)" said.txt
}
unchecked_import a5.cif 1515019.cif "17.6994(2) 16.8566(2) 14.5819(3) 90 90 90"
unchecked_import a5.p4p DK_Zucker2_0m.p4p "8.1000 8.6559 10.8082 90.0000 102.9627 90.0000"
unchecked_import c.cif 7227613.cif "13.7987(5) 11.4490(5) 12.1369(6) 90 96.794(4) 90"
unchecked_import "$samples/xds/XPARM.XDS" XPARM.XDS "39.7964 42.3646 42.4588 90.152 90.123 89.985"
check grep -q 'volume gives 1.01640, 1.6 % from it, not checked$' \
  < <("$bin"/twinpair import a5.cif --no-cell-check)
# Its file faults are told as without it.
"$bin"/twinpair import missing.cif --no-cell-check > /dev/null 2> err.txt
check test $? -eq 1
check grep -qxF 'twinpair: missing.cif: No such file or directory' err.txt
"$bin"/twinpair import key.cif --no-cell-check > /dev/null 2> err.txt
check grep -qxF 'twinpair: key.cif: no _diffrn_orient_matrix_UB_23 in data_1515019' err.txt
"$bin"/twinpair import "$samples/dials/poly_refined_2img.expt@3" --no-cell-check > /dev/null 2> err.txt
check grep -qxF "twinpair: $samples/dials/poly_refined_2img.expt: there is no crystal 3: the file holds 2 crystals" err.txt

# Usage errors: status 2.
usage() {
  "$bin"/twinpair "$@" > /dev/null 2>&1
  if [ $? -eq 2 ]; then pass; else fail "not a usage error: $*"; fi
}
usage import "$samples/xds/XPARM.XDS" --crystal 0
usage import "$samples/xds/XPARM.XDS" --format mtz
usage import "$samples/dials/poly_refined_2img.expt@2" --crystal 1
usage import "$samples/dials/poly_refined_2img.expt@0"
# --format forces a reader: a CIF read as .p4p has no ORT lines.
"$bin"/twinpair import "$samples/cif/1515019.cif" --format p4p > /dev/null 2> err.txt
check grep -qx "twinpair: $samples/cif/1515019.cif: no ORT1 line: no orientation matrix" err.txt

# ---- twinpair law on the two crystals of one file, and brelk_r on its twin matrix
# The file's two crystals are one lattice 1.36° apart: no twin, refused by law and check alike.
two=$samples/dials/poly_refined_2img.expt
"$bin"/twinpair import "$two@1" -o o1.dat > /dev/null
"$bin"/twinpair import "$two@2" -o o2.dat > /dev/null
for args in "$two@1 $two@2" "o1.dat o2.dat"; do
  for sub in law check; do
    # shellcheck disable=SC2086
    (mkdir -p none && cd none && "$bin"/twinpair $sub ${args//o[12].dat/../&} > /dev/null 2> err.txt)
    check test $? -eq 1
    check grep -q ': one lattice, 1.36° apart: no twin' none/err.txt
    check test -z "$(ls -A none | grep -v err.txt)"
    rm -rf none
  done
done
# Crystal 1 and the inverted lattice of crystal 2 are a twin (T = -R): FILE@N reads as its copy.
negate o2.dat n2.dat
mkdir from_file from_plain from_dorvane
(cd from_file && "$bin"/twinpair law "$two@1" ../n2.dat > out.txt 2> err.txt)
check test $? -eq 0
(cd from_plain && "$bin"/twinpair law ../o1.dat ../n2.dat > /dev/null 2>&1)
(cd from_dorvane && printf 'brelk.dat\n../o1.dat\n../n2.dat\ndorvane.out\n' |
  "$bin"/dorvane > /dev/null 2>&1)
# The imported matrices in full precision make the same files as their written copies do
# through the classic reader, which are dorvane's.
check cmp -s from_file/brelk.dat from_plain/brelk.dat
check cmp -s from_file/dorvane.out from_plain/dorvane.out
check cmp -s from_file/brelk.dat from_dorvane/brelk.dat
check cmp -s from_file/dorvane.out from_dorvane/dorvane.out
# brelk_r reads it: its echo of the law shows T as the file holds it, to three decimals (a
# negative number that rounds to zero without its sign, as brelk_r writes it).
cp "$src/examples/thpp.hkl" .
printf 'thpp.hkl\ntwinned.hkl\n\nfrom_file/brelk.dat\n' | "$bin"/brelk_r > brelk.txt 2>&1
check test $? -eq 0
check test -s twinned.hkl
row() {  # LINE of brelk.dat: the three fields as brelk_r echoes them
  sed -n "${1}p" from_file/brelk.dat | awk '
    function f(x,  s) { s = sprintf("%6.3f", x); return s == "-0.000" ? " 0.000" : s }
    { printf "(%s * h)  +  (%s * k)  +  (%s * l)", f($1), f($2), f($3) }'
}
for r in 1 2 3; do
  name=$(echo h k l | cut -d' ' -f$r)
  check grep -qF "$name(twin) =  $(row $r)" brelk.txt
done

# ---- check and twin take imported files too
"$bin"/twinpair check "$two@1" n2.dat > check.txt 2> /dev/null
check grep -q '^twin law: inversion through a centre$' check.txt
"$bin"/twinpair check o1.dat n2.dat > check_plain.txt 2> /dev/null
check cmp -s check.txt check_plain.txt
"$bin"/twinpair twin thpp.hkl -t from_file/brelk.dat -o d1.hkl --distance 0.01 --o1 "$two@1" \
  --o2 n2.dat > /dev/null 2>&1
check test $? -eq 0
"$bin"/twinpair twin thpp.hkl -t from_file/brelk.dat -o d2.hkl --distance 0.01 --o1 o1.dat \
  --o2 n2.dat > /dev/null 2>&1
check cmp -s d1.hkl d2.hkl
# A plain matrix file holds one matrix.
"$bin"/twinpair check o1.dat@2 o2.dat > /dev/null 2> err.txt
check test $? -eq 1
check grep -qx 'twinpair: o1.dat: there is no crystal 2: a plain matrix file holds one matrix' err.txt
# An output may not replace the file an input@N names.
cp "$two" two.expt
"$bin"/twinpair law two.expt@1 two.expt@2 -o two.expt --force > /dev/null 2> err.txt
check test $? -eq 1
check cmp -s two.expt "$two"

# ---- the format from the content. A plain matrix file is read as the classic programs read
# it whatever follows its nine numbers, also the lines of a .p4p.
cp "$src/examples/domain1.dat" "$src/examples/domain2.dat" .
ort='ORT1 1 0 0\nORT2 0 1 0\nORT3 0 0 1\nCELL 1 1 1 90 90 90 1\n'
{ cat domain1.dat; printf "$ort"; } > d1ort.dat
mkdir plain withort
(cd plain && "$bin"/twinpair law ../domain1.dat ../domain2.dat > /dev/null 2>&1)
(cd withort && "$bin"/twinpair law ../d1ort.dat ../domain2.dat > /dev/null 2>&1)
check test -s plain/brelk.dat
check cmp -s plain/brelk.dat withort/brelk.dat
check cmp -s plain/dorvane.out withort/dorvane.out
damaged d1ort.dat "d1ort.dat: a plain orientation-matrix file (three lines that begin with three numbers), which law, check and twin read as it is; --format F reads it as format F"
"$bin"/twinpair import d1ort.dat --format p4p > said.txt 2> /dev/null
check grep -qx '1 0 0' said.txt
# A file that begins as one format and holds the lines of another is refused, naming both; import
# chooses with --format, the others say how to make a plain file.
# Here the lines of a .p4p stand in a CIF's text field, as a note.
{ cat "$cif1"; printf "_x_note\n;\n$ort;\n"; } > both.cif
lines=$(wc -l < "$cif1")
both="both.cif: both a CIF (data_ on line 13) and a Bruker .p4p file (ORT1 on line $((lines + 3)))"
damaged both.cif "$both; say which with --format cif or --format p4p"
"$bin"/twinpair import both.cif --format cif -o out.dat > /dev/null
check cmp -s out.dat 1515019.cif.dat
"$bin"/twinpair law both.cif domain2.dat -o t.dat > /dev/null 2> err.txt
check test $? -eq 1
check test ! -e t.dat
check grep -qxF "twinpair: $both; make a plain matrix file of the one meant with twinpair import --format cif|p4p both.cif -o MATRIX" err.txt

# ---- numbers and names told in words, with the file and the line
sed '0,/14.433483388513496/s//1e400/' "$two" > big.expt
damaged big.expt "big.expt:379:9: '1e400' lies outside the range of numbers (1e-308 to 1e308 in size)"
"$bin"/twinpair import "$two@99999999999999999999" > /dev/null 2> err.txt
check test $? -eq 2
check grep -qxF "twinpair: $two@99999999999999999999: the crystal number 99999999999999999999 is too large" err.txt

# ---- what is read: at most 64 MiB, ended by a NUL byte or by a request. Memory and time are
# bounded here, so that a reader without these bounds fails rather than filling the machine;
# not the memory of a sanitizer build, which reserves terabytes of address space at its start.
if sanitized "$bin/twinpair"; then
  bounded() { timeout 20 "$@"; }
else
  bounded() { (ulimit -v 4000000 && timeout 20 "$@"); }
fi
bounded "$bin"/twinpair import /dev/zero > /dev/null 2> err.txt
check test $? -eq 1
check grep -qxF 'twinpair: /dev/zero: binary data (a NUL byte at byte 1), not a text file' err.txt
yes 0.1 | bounded "$bin"/twinpair import /dev/stdin > /dev/null 2> err.txt
check test $? -eq 1
check grep -qxF 'twinpair: /dev/stdin: larger than 64 MiB, the most that is read of a file of orientation matrices' err.txt
# A regular file tells its size, and one over the limit is refused before it is read.
{ echo data_x; yes '_x 1' | head -c 100000000; } > huge.cif
bounded "$bin"/twinpair law huge.cif domain2.dat > /dev/null 2> err.txt
check test $? -eq 1
check grep -qxF 'twinpair: huge.cif: larger than 64 MiB, the most that is read of a file of orientation matrices' err.txt
# A run ended with SIGNAL after DELAY seconds, and killed if it outlives the request by 20 s.
# timeout sends both and ends with the run: a guard of its own in the background would leave
# its sleep behind, holding the test's output open, and ctest waiting, for the 20 s. Its
# status in $status: the run's own, not timeout's 124.
terminated() {  # SIGNAL DELAY COMMAND...
  local sig=$1 delay=$2
  shift 2
  timeout --preserve-status -s "$sig" -k 20 "$delay" "$@" > /dev/null 2> err.txt
  status=$?
}
# A pipe without a writer: the wait for it ends on a request, as 128 + the signal; a hangup as
# a termination request does, with its own number.
mkfifo nobody.expt
for request in INT:130 TERM:143 HUP:129; do
  terminated "${request%:*}" 0.3 "$bin"/twinpair import nobody.expt
  check test "$status" -eq "${request#*:}"
  check grep -qx 'twinpair: interrupted' err.txt
done
# A large CIF: the parser hears a request. Interrupted a tenth of a second in, the run ends long
# before a whole run would; timed against that, so that a slower machine (or a sanitizer
# build) does not decide.
python3 -c '
import sys
sys.stdout.write("data_big\nloop_\n_big_value\n" + "1.2345\n" * (4 << 20))' > large.cif
now() { date +%s.%N; }
start=$(now)
"$bin"/twinpair import large.cif > /dev/null 2>&1
whole=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
start=$(now)
terminated TERM 0.1 "$bin"/twinpair import large.cif
cut=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
check test $status -eq 143
if awk -v c="$cut" -v w="$whole" 'BEGIN { exit !(c < 0.1 + w / 2) }'; then pass; else
  fail "an interrupted import took ${cut} s, a whole one ${whole} s"
fi

summary
