#!/bin/bash
# The cell that a reflection file states against O1's: the same cell runs, a file of another
# crystal, one in another setting and a matrix with rows for columns are refused with nothing
# written, each told for what it is, and --no-cell-check takes them; every reader's stated cell
# is checked. find's space group: the file's taken and said, P 1 said to be assumed, a given one
# that differs from the file's warned of, and one whose lattice system the cell lacks refused
# (--force-space-group takes it) at the limits of 0.1° and 0.15 %.
# usage: cellcheck.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"

cd "$work" || exit 1
cp "$src/examples/domain1.dat" "$src/examples/domain2.dat" "$src/examples/thpp.hkl" .
tp() { "$bin"/twinpair "$@"; }
tp law domain1.dat domain2.dat -o law.dat > /dev/null
# domain1.dat with rows for columns: another lattice, whose transpose is domain1's.
awk '{for (i = 1; i <= 3; i++) m[NR, i] = $i}
  END {for (i = 1; i <= 3; i++) print m[1, i], m[2, i], m[3, i]}' domain1.dat > rows.dat

# cif NAME A B C ALPHA BETA GAMMA [SPACE_GROUP]: a core CIF of five reflections of the cell.
cif() {
  {
    printf 'data_%s\n' "${1%.cif}"
    printf '_cell_length_a %s\n_cell_length_b %s\n_cell_length_c %s\n' "$2" "$3" "$4"
    printf '_cell_angle_alpha %s\n_cell_angle_beta %s\n_cell_angle_gamma %s\n' "$5" "$6" "$7"
    [ $# -ge 8 ] && printf "_symmetry_space_group_name_H-M '%s'\n" "$8"
    printf 'loop_\n_refln_index_h\n_refln_index_k\n_refln_index_l\n'
    printf '_refln_F_squared_meas\n_refln_F_squared_sigma\n'
    printf '%s\n' '1 0 0 120.5 3.1' '0 2 0 88.0 2.5' '0 0 2 301.2 6.0' '1 1 -1 45.7 1.9' \
      '2 1 1 12.3 1.1'
  } > "$1"
}
# domain1.dat's cell as its refinement states it, another crystal's, and domain1's lattice in
# the axes b, c, a.
cif same.cif 6.920 14.575 9.725 90 90.64 90 'P 1 21/n 1'
cif other.cif 20.623 20.544 20.458 90 91.243 90 'P 1 2/c 1'
cif setting.cif 14.575 9.725 6.920 90.64 90 90 'P 1 1 21/n'
cif unknown.cif 6.920 14.575 9.725 90 90.64 90 'Q 9'

# run STATUS WORDS OUTPUT SUB ARGS...: the status, WORDS in the message (none: no message), and
# OUTPUT written only on success.
run() {
  local status=$1 words=$2 out=$3
  shift 3
  rm -f "$out"
  tp "$@" > /dev/null 2> err.txt
  local got=$?
  if [ "$got" -ne "$status" ]; then
    fail "$*: status $got, $(cat err.txt)"
  elif [ -n "$words" ] && ! grep -qF -- "$words" err.txt; then
    fail "$*: no '$words' in: $(cat err.txt)"
  elif [ -z "$words" ] && [ -s err.txt ]; then
    fail "$*: $(cat err.txt)"
  elif [ "$status" -eq 0 ] && [ "$out" != - ] && [ ! -s "$out" ]; then
    fail "$*: $out not written"
  elif [ "$status" -ne 0 ] && [ -e "$out" ]; then
    fail "$*: $out written"
  else
    pass
  fi
}
geometry=(-t law.dat --o1 domain1.dat --o2 domain2.dat)
mismatch='has the cell 6.9200 14.5750 9.7250 Å, 90.000 90.637 90.000°, but other.cif states 20.6230 20.5440 20.4580 Å, 90.000 91.243 90.000° (off by a 66.4 %, b 29.1 %, c 52.5 %; the limits are 3 % and 3°): not one crystal'
setting='one lattice (the reduced cells agree), but the indices of setting.cif are in another setting than the axes of'
rows='the matrix fits the file'"'"'s cell read as its transpose: rows for columns (so read, its cell is 6.9200 14.5750 9.7250 Å, 90.000 90.637 90.000°)'
run 0 "" out.hkl twin same.cif "${geometry[@]}" --distance 0.01 -o out.hkl
run 1 "twin: O1 (domain1.dat) $mismatch" out.hkl twin other.cif "${geometry[@]}" --distance 0.01 \
  -o out.hkl
run 0 "" out.hkl twin other.cif "${geometry[@]}" --distance 0.01 -o out.hkl --no-cell-check
run 1 "twin: O1 (domain1.dat) has the cell" out.hkl twin setting.cif "${geometry[@]}" \
  --distance 0.01 -o out.hkl
run 1 "$setting O1 (domain1.dat): give the matrix" out.hkl twin setting.cif "${geometry[@]}" \
  --distance 0.01 -o out.hkl
run 1 "twin: O1 (rows.dat) has the cell 9.3468 12.9940 9.9341 Å, 76.075 92.059 122.536°, but same.cif states 6.9200 14.5750 9.7250 Å, 90.000 90.640 90.000°: $rows" \
  out.hkl twin same.cif -t law.dat --o1 rows.dat --o2 domain2.dat --no-lattice-check \
  --distance 0.01 -o out.hkl
# Without the orientation matrices there is no cell to compare.
run 0 "" out.hkl twin other.cif -t law.dat -o out.hkl
run 0 "" out.csv stats same.cif "${geometry[@]}" --csv out.csv
run 1 "stats: O1 (domain1.dat) $mismatch" out.csv stats other.cif "${geometry[@]}" --csv out.csv
run 0 "" out.csv stats other.cif "${geometry[@]}" --csv out.csv --no-cell-check
run 1 "find: O1 (domain1.dat) $mismatch" law2.dat find domain1.dat other.cif -o law2.dat
run 1 "find: O1 (rows.dat)" law2.dat find rows.dat same.cif -o law2.dat
run 1 "$rows" law2.dat find rows.dat same.cif -o law2.dat
run 1 "find: --cell has the cell" - find --cell 6.92 14.575 9.725 90 90.637 90 setting.cif
run 1 "$setting --cell: give the cell" - find --cell 6.92 14.575 9.725 90 90.637 90 setting.cif
run 0 "" - find --cell 6.92 14.575 9.725 90 90.637 90 setting.cif --no-cell-check \
  --force-space-group

# Every reader's stated cell: each file runs with its own cell and is refused with a cell 5 %
# longer in a.
while read -r file cell; do
  read -r a rest <<< "$cell"
  long=$(awk -v a="$a" 'BEGIN {printf "%.4f", a * 1.05}')
  # shellcheck disable=SC2086
  run 0 "" - find --cell $cell "$src/tests/hklfile/$file"
  # shellcheck disable=SC2086
  run 1 "(off by a 5 %; the limits are 3 % and 3°)" - find --cell "$long" $rest \
    "$src/tests/hklfile/$file"
done << 'END'
XDS_ASCII.HKL 57.967 57.967 150.137 90 90 90
refln.cif 10.125 11.25 12.375 90 90 90
merged.mtz 10.125 11.25 12.375 90 90 90
diffrn.cif 8.5 9.5 10.5 90 101.5 90
unmerged.mtz 8.5 9.5 10.5 90 101.5 90
corecif.cif 7.3456 9.8765 12.3456 90 102.345 90
shelx_hkl.cif 5.4321 6.5432 7.6543 90 95.67 90
END

# ---- find's space group: where it comes from, in the text and in the JSON
tp find domain1.dat same.cif > from.txt 2> err.txt
check grep -qxF 'space group: P 1 21/n 1 (from same.cif; Laue class 2/m, monoclinic, 2 rotations)' from.txt
check test ! -s err.txt
tp find domain1.dat same.cif --json > from.json
tp find domain1.dat thpp.hkl --json > none.json
tp find domain1.dat --space-group P21/n --json > given.json
check python3 - << 'END'
import json
got = [(j["space_group"]["name"], j["space_group"]["source"], j["space_group"]["file"])
       for j in (json.load(open(f)) for f in ("from.json", "none.json", "given.json"))]
assert got == [("P 1 21/n 1", "file", "same.cif"), ("P 1", "assumed", None),
               ("P 1 21/n 1", "option", None)], got
END
tp find domain1.dat thpp.hkl > none.txt
check grep -qF 'space group: P 1 (assumed: none given, nor stated by thpp.hkl; ' none.txt
tp find domain1.dat > alone.txt
check grep -qF 'space group: P 1 (assumed: none given; ' alone.txt
# A given space group is used; where the file states another, a warning names both.
tp find domain1.dat same.cif --space-group P1 > given.txt 2> err.txt
check grep -qF 'space group: P 1 (from --space-group; ' given.txt
check grep -qxF 'twinpair: warning: --space-group P 1 is used, but same.cif states P 1 21/n 1' err.txt
tp find domain1.dat same.cif --space-group 'P 1 21/n 1' > /dev/null 2> err.txt
check test ! -s err.txt
run 1 "find: unknown.cif states the space group 'Q 9', which names no space group known here" - \
  find domain1.dat unknown.cif
run 0 "twinpair: warning: --space-group P 1 is used, but unknown.cif states Q 9" - \
  find domain1.dat unknown.cif --space-group P1

# ---- a space group that the cell cannot have: the rule at its limits
system() {  # STATUS WORDS SPACE_GROUP CELL...
  local status=$1 words=$2 sg=$3
  shift 3
  run "$status" "$words" - find --cell "$@" --space-group "$sg"
}
system 1 'find: the cell 6.9200 14.5750 9.7250 Å, 90.000 90.637 90.000° does not have the symmetry of P m m m (orthorhombic; given by --space-group): its symmetrised cell is 6.9200 14.5750 9.7250 Å, 90.000 90.000 90.000° (off by beta 0.637°; the limits are 0.15 % and 0.1°); --force-space-group' \
  Pmmm 6.92 14.575 9.725 90 90.637 90
system 0 "" Pmmm 7 9 11 90 90.09 90
system 1 "(off by beta 0.11°; " Pmmm 7 9 11 90 90.11 90
system 0 "" P4 10 10.029 7 90 90 90
system 1 "(off by a 0.155 %, b 0.155 %; " P4 10 10.031 7 90 90 90
system 1 "(off by gamma 5°; " 'P 1 21/c 1' 7 9 11 90 90 95
system 0 "" 'P 1 1 21/n' 7 9 11 90 90 95
system 0 "" R3 6 6 30 90 90 120
system 1 "(off by gamma 0.2°; " R3 6 6 30 90 90 120.2
system 0 "" Fm-3m 9 9 9.02 90 90 90
system 1 "P m -3 m (cubic; given by --space-group)" Pm-3m 9 9 9.04 90 90 90
# --force-space-group: then only the obliquity limit applies.
run 0 "" - find domain1.dat --space-group Pmmm --force-space-group
run 1 "does not have the symmetry of P 4 (tetragonal; given by --space-group) within the obliquity limit of 3°" \
  - find --cell 5 6 7 90 90 90 --space-group P4 --force-space-group
# The file's space group is held to the same rule, and named as the file's.
cif ortho.cif 6.920 14.575 9.725 90 90.64 90 'P m m m'
run 1 "P m m m (orthorhombic; as ortho.cif states)" - find domain1.dat ortho.cif
run 0 "" - find domain1.dat ortho.cif --force-space-group

summary
