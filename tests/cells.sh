#!/bin/bash
# The cell and the space group from a crystallographer's files: find on a SHELX .res and .ins,
# a CIF with reflections, a .p4p and an MTZ, each named in the source line and the JSON; the
# refusals of a file without its cell; non-merohedral laws ranked by what the reflections
# overlap; twin and stats with --cell against the same run with --o1 O1 --o2 O1·T.
# usage: cells.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"

cd "$work" || exit 1
tp() { "$bin"/twinpair "$@"; }
cp "$src/tests/hklfile/merged.mtz" .

# py JSON_FILE CODE: runs CODE with the object as j; fails when CODE raises or exits non-zero.
py() {
  python3 -c 'import json, sys
j = json.load(open(sys.argv[1]))
exec(sys.argv[2])' "$1" "$2"
}

# expect STATUS WORDS ARGS...: twinpair ARGS ends with STATUS and WORDS in its message.
expect() {
  local status=$1 words=$2
  shift 2
  tp "$@" > out.txt 2> err.txt
  local got=$?
  if [ "$got" -eq "$status" ] && grep -qF -- "$words" err.txt && [ ! -s out.txt ]; then pass; else
    fail "$*: status $got, $(cat err.txt)"
  fi
}

# ---- the files, made here: P 21/c and P 31 with decimal translations, C 2 from its centring,
# and P -1 by SHELX's default LATT
cat > p21c.res << 'RES'
REM a model after refinement
TITL p21c in P2(1)/c
CELL 0.71073   7.5800  10.2880  12.0820  90.000 108.365  90.000
ZERR 4 0.001 0.001 0.001 0 0.01 0
LATT 1
SYMM -X, 0.5+Y, 0.5-Z
SFAC C H
UNIT 40 40
C1 1 0.1 0.2 0.3 11.0 0.02
HKLF 4
END
CELL 0.71 1 1 1 90 90 90
RES
cat > c2.ins << 'RES'
TITL c2
CELL 1.54178 12.5 6.25 8.75 90 97.5 90
LATT -7
SYMM -X, Y, -Z
END
RES
cat > p31.ins << 'RES'
TITL thirds as decimals
CELL 0.71073 5.0 5.0 7.0 90 90 120
LATT -1
SYMM -Y, X-Y, 0.33333+Z
SYMM -X+Y, -X, 0.66667+Z
HKLF 4
RES
cat > p1bar.res << 'RES'
TITL none
cell 0.71073 6.2620 6.8220 8.6400 67.410 80.920 62.620
hklf 4
RES
cat > data.cif << 'END'
data_small
_cell_length_a 5.4321(3)
_cell_length_b 6.5432(4)
_cell_length_c 7.6543(5)
_cell_angle_alpha 90
_cell_angle_beta 95.67(2)
_cell_angle_gamma 90
_symmetry_space_group_name_H-M 'P 1 21/c 1'
loop_
_refln_index_h
_refln_index_k
_refln_index_l
_refln_F_squared_meas
_refln_F_squared_sigma
1 0 0 12.5 1.5
0 1 1 30.25 2.5
1 1 1 8.75 1.25
2 0 -1 44.5 3.5
END
cat > cell.p4p << 'END'
FILEID SMART 5.0 a cell, no matrix
CELL     9.2063  12.5548   9.5319  90.000  99.005  90.000  1088.14
END

# file | kind of the source | a | space group
while IFS='|' read -r file kind a group; do
  tp find "$file" --json > f.json 2> err.txt
  check py f.json "
assert j['source'] == '$file' and j['source_kind'] == '$kind', (j['source'], j['source_kind'])
assert abs(j['cell']['a'] - $a) < 1e-9, j['cell']
sg = j['space_group']
want = '$group'
assert sg['name'] == want, sg
assert (sg['source'], sg['file']) == (('file', '$file') if want != 'P 1' else ('assumed', None)), sg"
  tp find "$file" > f.txt 2>> err.txt
  check grep -qF "$file ($kind): " <(head -1 f.txt)
  check test ! -s err.txt
done << 'END'
p21c.res|SHELX CELL|7.58|P 1 21/c 1
c2.ins|SHELX CELL|12.5|C 1 2 1
p31.ins|SHELX CELL|5.0|P 31
p1bar.res|SHELX CELL|6.262|P -1
data.cif|CIF _cell of data_small|5.4321|P 1 21/c 1
cell.p4p|.p4p CELL|9.2063|P 1
merged.mtz|its stated cell|10.125|P 21 21 21
END
# A CIF with reflections is the reflection file too; the .p4p names itself where it states none.
tp find data.cif > cif.txt
check grep -qxF "data.cif: 4 reflections read, 4 unique in 2/m (all centric: centrosymmetric)" cif.txt
tp find cell.p4p > p4p.txt
check grep -qF "space group: P 1 (assumed: none given, nor stated by cell.p4p;" p4p.txt

# The model's space group before the reflection file's; one that differs is said.
sed 's/P 1 21\/c 1/P 1/' data.cif > p1.cif
tp find p21c.res p1.cif --no-cell-check --json > both.json 2> err.txt
check py both.json "assert j['space_group']['name'] == 'P 1 21/c 1' and j['space_group']['file'] == 'p21c.res'"
check grep -qF "warning: P 1 21/c 1 (from p21c.res) is used, but p1.cif states P 1" err.txt
# The cell of the model is checked against the reflection file's.
expect 1 "p21c.res has the cell 7.5800 10.2880 12.0820 Å" find p21c.res data.cif

# ---- refusals: nothing is written
printf 'TITL x\nLATT -1\nSFAC C\nHKLF 4\nEND\n' > nocell.res
expect 1 "nocell.res: no CELL line" find nocell.res -o law.dat
check test ! -e law.dat
printf 'TITL x\nCELL 0.71 5 6 7 90 100\nEND\n' > short.res
expect 1 "short.res:2: CELL takes seven numbers" find short.res
printf 'TITL x\nCELL 0.71 5 6 7 90 100 90\nSYMM X, Y\nEND\n' > badsymm.res
expect 1 "badsymm.res:3: SYMM 'X, Y' is no operation" find badsymm.res
printf 'TITL x\nCELL 0.71 5 6 7 90 100 90\nLATT 9\nEND\n' > badlatt.res
expect 1 "badlatt.res:3: LATT takes one number" find badlatt.res
expect 2 "--write-o2 needs the orientation matrix O1: p21c.res gives a cell" \
  find p21c.res --write-o2 o2.dat
check test ! -e o2.dat
expect 2 "merged.mtz is a reflection file: give it alone" find merged.mtz data.cif

# ---- non-merohedral laws by overlap: only the hk0 layer, which the two-fold about [0 0 1]
# overlaps whole and the others in part
cell="7.2855 12.3954 16.4708 98.33 90.807 99.245"
python3 -c '
with open("hk0.hkl", "w") as f:
    for h in range(-6, 7):
        for k in range(-6, 7):
            if (h, k) != (0, 0):
                f.write("%4d%4d%4d%8.2f%8.2f\n" % (h, k, 0, 100 + 3 * h + k, 2))
    f.write("   0   0   0    0.00    0.00\n")'
# shellcheck disable=SC2086
tp find --cell $cell --non-merohedral --json > nodata.json
# shellcheck disable=SC2086
tp find --cell $cell hk0.hkl --non-merohedral --json > data.json
check py nodata.json '
names = [l["name"] for l in j["laws"]]
assert names.index("2-fold [0 0 1]") > 10, names.index("2-fold [0 0 1]")
assert j["further_laws_ranked_by"] == "obliquity"'
check py data.json '
laws = j["laws"]
assert laws[0]["name"] == "2-fold [0 0 1]", laws[0]["name"]
assert laws[0]["overlap"]["within"][2]["fraction"] == 1
w = [(l["overlap"]["within"][2]["count"], l["overlap"]["within"][1]["count"]) for l in laws]
assert w == sorted(w, reverse=True), w
assert j["further_laws_ranked_by"] == "overlap"
# the obliquity orders what the overlap leaves tied
assert any(a == b for a, b in zip(w, w[1:]))
for a, b in zip(laws, laws[1:]):
    if (a["overlap"]["within"], a["overlap"]["perfect"]) == (b["overlap"]["within"], b["overlap"]["perfect"]):
        assert a["obliquity_deg"] <= b["obliquity_deg"] + 1e-12, (a["name"], b["name"])'
# shellcheck disable=SC2086
tp find --cell $cell hk0.hkl --non-merohedral > data.txt
check grep -qF "its structure-factor list (.fcf) ranks them" data.txt

# ---- twin and stats: --cell is --o1 O1 --o2 O1·T of the cell's O1, byte for byte. The cell is
# orthogonal with lengths exact in binary, so its O1 is diag(1/a, 1/b, 1/c) to the last bit.
python3 -c '
import itertools
with open("r.hkl", "w") as f:
    for h, k, l in itertools.product(range(-5, 6), repeat=3):
        if (h, k, l) != (0, 0, 0):
            f.write("%4d%4d%4d%8.2f%8.2f\n" % (h, k, l, 100 + 7 * h + 3 * k + l, 2))
    f.write("   0   0   0    0.00    0.00\n")'
cell="4 4.0625 8 90 90 90"
# shellcheck disable=SC2086
tp find --cell $cell --json > q.json
four=$(python3 -c 'import json; print([l["rank"] for l in json.load(open("q.json"))["laws"]
  if l["name"] == "4-fold⁺ [0 0 1]"][0])')
# shellcheck disable=SC2086
tp find --cell $cell -o T.dat --pick "$four" > /dev/null
python3 -c '
t = [[float(x) for x in l.split()] for l in open("T.dat")]
o = [[1 / 4, 0, 0], [0, 1 / 4.0625, 0], [0, 0, 1 / 8]]
for name, m in (("O1.dat", o), ("O2.dat", [[sum(o[i][k] * t[k][j] for k in range(3))
                                            for j in range(3)] for i in range(3)])):
    open(name, "w").write("".join(" ".join(repr(x) for x in r) + "\n" for r in m))'
printf 'TITL q\nCELL 0.71 4 4.0625 8 90 90 90\nEND\n' > q.res
mkdir c m f
# shellcheck disable=SC2086
(cd c && tp twin ../r.hkl -t ../T.dat -o tw.hkl --distance 0.02 --cell $cell > twin.txt &&
  tp stats ../r.hkl -t ../T.dat --cell $cell --csv s.csv > stats.txt)
(cd m && tp twin ../r.hkl -t ../T.dat -o tw.hkl --distance 0.02 --o1 ../O1.dat --o2 ../O2.dat \
  > twin.txt && tp stats ../r.hkl -t ../T.dat --o1 ../O1.dat --o2 ../O2.dat --csv s.csv > stats.txt)
(cd f && tp twin ../r.hkl -t ../T.dat -o tw.hkl --distance 0.02 --cell ../q.res > twin.txt &&
  tp stats ../r.hkl -t ../T.dat --cell ../q.res --csv s.csv > stats.txt)
for file in tw.hkl twin.txt s.csv stats.txt; do
  check cmp "c/$file" "m/$file"
  check cmp "c/$file" "f/$file"
done
# The law twins some reflections within 0.02 Å⁻¹ and not all, so the comparison says something.
# shellcheck disable=SC2086
check py <(tp stats r.hkl -t T.dat --cell $cell --json) '
a = j["domains"][0]["all"]
assert 0 < a["within"][2]["reflections"] < a["reflections"], a'
# A law whose O1·T is not the cell's lattice is caught as with two matrices.
printf -- '-1 0.3 0\n0 -1 0\n0 0 1\n' > bad.dat
expect 1 "not one lattice" twin r.hkl -t bad.dat -o x.hkl --distance 0.01 --cell q.res
# shellcheck disable=SC2086
expect 1 "--cell has the cell 4.0000 4.0625 8.0000 Å" stats merged.mtz -t T.dat --cell $cell
# shellcheck disable=SC2086
expect 2 "--cell belongs to the distance mode" twin r.hkl -t T.dat -o x.hkl --cell $cell
expect 2 "or --cell, not both" twin r.hkl -t T.dat -o x.hkl --distance 0.01 --cell q.res \
  --o1 O1.dat
expect 2 "--cell takes a b c alpha beta gamma" stats r.hkl -t T.dat --cell 4 4 4
expect 1 "not a file that states a cell here" stats r.hkl -t T.dat --cell O1.dat
check test ! -e x.hkl

summary
