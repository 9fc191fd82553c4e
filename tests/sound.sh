#!/bin/bash
# twinpair law and check on matrices that cannot give a twin law, and twin and stats on domains
# that are not one lattice: each is refused with status 1 and its message, before any output,
# so that no file and no temporary file is left; --no-lattice-check takes such domains; the
# domains of a real twin are taken, also where their reduced cells take different forms; and
# law, check O1 O2 and check -t describe one law in the same words.
# usage: sound.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$1 src=$2
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"

fixtures=$work/fixtures
mkdir "$fixtures"
cp "$src"/examples/domain1.dat "$src"/examples/domain2.dat "$src"/tests/fourfold/ub1.dat \
  "$src"/tests/fourfold/ub2.dat "$src"/tests/fourfold/refl.hkl "$fixtures"
cd "$fixtures" || exit 1
# Orientation matrices made from cells and rotations: columns a*, b*, c* in Å⁻¹.
python3 - << 'EOF'
import math

def read(name):
    return [[float(x) for x in line.split()] for line in open(name) if line.strip()]

def write(name, m):
    with open(name, "w") as f:
        for r in m:
            f.write("".join("%14.8f" % x for x in r) + "\n")

def mul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]

def rotation(axis, degrees):  # about a Cartesian axis
    n = math.sqrt(sum(x * x for x in axis))
    u = [x / n for x in axis]
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    k = [[0, -u[2], u[1]], [u[2], 0, -u[0]], [-u[1], u[0], 0]]
    return [[c * (i == j) + s * k[i][j] + (1 - c) * u[i] * u[j] for j in range(3)]
            for i in range(3)]

def orientation(a, b, c, al, be, ga):  # a along x, b in the xy plane
    al, be, ga = map(math.radians, (al, be, ga))
    va = [a, 0, 0]
    vb = [b * math.cos(ga), b * math.sin(ga), 0]
    cx = c * math.cos(be)
    cy = c * (math.cos(al) - math.cos(be) * math.cos(ga)) / math.sin(ga)
    vc = [cx, cy, math.sqrt(c * c - cx * cx - cy * cy)]
    cross = lambda u, v: [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                          u[0] * v[1] - u[1] * v[0]]
    vol = sum(x * y for x, y in zip(va, cross(vb, vc)))
    cols = [cross(vb, vc), cross(vc, va), cross(va, vb)]
    return [[cols[j][i] / vol for j in range(3)] for i in range(3)]

o1 = read("domain1.dat")
write("transposed.dat", [[o1[j][i] for j in range(3)] for i in range(3)])
write("apart.dat", mul(rotation([0.3, 1, 0.2], 1.4), o1))
write("zero_row.dat", [o1[0], [0, 0, 0], o1[2]])
# c* = a* + b*, exactly in binary.
write("singular.dat", [[0.125, 0, 0.125], [0, 0.25, 0.25], [0.0625, 0.0625, 0.125]])
# c* = a* + b* and a thousandth of the old c*: nearly in the plane of a* and b*.
flat = [r[:] for r in o1]
for r in range(3):
    flat[r][2] = o1[r][0] + o1[r][1] + 0.001 * o1[r][2]
write("flat.dat", flat)
with open("huge.dat", "w") as f:
    f.write(open("domain2.dat").read().replace("0.11690208", "1e400", 1))

# Monoclinic domains 180° apart about a, with the noise of refinement: the angles near 90° and
# the near-equal lengths b and c make the two reduced cells take different forms.
for name, beta in (("mono", 90.6), ("wide", 95.0)):
    write(name + "1.dat", orientation(7.1000, 9.3040, 9.3000, 89.98, beta, 90.02))
    write(name + "2.dat", mul(rotation([1, 0, 0], 180),
                              orientation(7.1003, 9.2990, 9.3030, 90.02, beta, 90.02)))
# Rotations of the tetragonal ub1.dat about c, proper and improper, for the names of the
# orders: a refined two-fold may be 178.4°.
u = read("ub1.dat")
for angle in (178.4, 176.5, 121.0, 92.0, 93.5, 61.5):
    r = rotation([0, 0, 1], angle)
    write("rot%g.dat" % angle, mul(r, u))
    write("inv%g.dat" % angle, [[-x for x in row] for row in mul(r, u)])
EOF
printf '0 0 0\n0 0 0\n0 0 0\n' > zero_t.dat
printf '2 0 0\n0 2 0\n0 0 2\n' > double_t.dat
printf '1 0 0\n0 nan 0\n0 0 1\n' > nan_t.dat
printf '1 0 0\n0 -1 0\n0 0 -1e400\n' > inf_t.dat
printf '1 0 0\n0 1 0\n0 0 1\n' > unit_t.dat
printf '1 0 0\n0 -1 0\n0 0 -1\n' > two_a.dat
cd "$work" || exit 1

# ---- refusals: status 1, the one message, nothing on standard output, no file left
# matches TEXT PATTERN: PATTERN literal but for %, any text.
matches() {
  python3 -c 'import re, sys
sys.exit(not re.fullmatch(".*".join(map(re.escape, sys.argv[2].split("%"))), sys.argv[1]))' "$1" "$2"
}
refused() {  # MESSAGE ARGS...: twinpair ARGS in a fresh copy of the fixtures
  local want=$1 dir
  shift
  dir=$(mktemp -d "$work/case.XXXXXX")
  cp -a "$fixtures"/. "$dir"
  (cd "$dir" && "$bin"/twinpair "$@" > out.txt 2> err.txt)
  local status=$? err
  err=$(cat "$dir/err.txt")
  if [ $status -eq 1 ] && matches "$err" "$want" && [ ! -s "$dir/out.txt" ]; then pass; else
    fail "twinpair $*: status $status, '$err' where '$want' was due"
  fi
  rm "$dir/out.txt" "$dir/err.txt"
  check diff -r "$fixtures" "$dir"  # no output and no temporary file .NAME.XXXXXX
}
lattice_tail='differ by more than 3 % in a length or the volume or 3° in an angle, whatever the choice of axes; --no-lattice-check takes them as one crystal'
refused 'twinpair: singular.dat: the matrix is singular: |det O| / (|a*|·|b*|·|c*|) = %: a*, b*, c* lie in one plane' \
  law singular.dat domain2.dat
refused 'twinpair: zero_row.dat: the matrix has a row of zeros: it is singular' \
  law domain1.dat zero_row.dat
refused 'twinpair: flat.dat: the matrix is nearly singular: |det O| / (|a*|·|b*|·|c*|) = 0.00064, below 0.001: a*, b*, c* lie nearly in one plane' \
  check flat.dat domain2.dat
refused 'twinpair: huge.dat: row 1, column 1 is not a finite number (inf): not an orientation matrix' \
  law domain1.dat huge.dat
refused 'twinpair: huge.dat: row 1, column 1 is not a finite number (inf): not an orientation matrix' \
  law domain1.dat huge.dat --no-lattice-check
refused "twinpair: domain1.dat, ub1.dat: not one lattice: the reduced cells 6.9200 9.7250 14.5750 Å, 90.00 90.00 90.64° (domain1.dat) and 5.0000 5.0000 7.0000 Å, 90.00 90.00 90.00° (ub1.dat) $lattice_tail" \
  law domain1.dat ub1.dat
refused 'twinpair: domain1.dat, ub1.dat: det T = 5.604532: a twin law keeps the volume of the cell, so |det T| must lie within 0.03 of 1' \
  law domain1.dat ub1.dat --no-lattice-check
refused "twinpair: domain1.dat, transposed.dat: not one lattice: the reduced cells % (domain1.dat) and % (transposed.dat) $lattice_tail" \
  check domain1.dat transposed.dat
refused 'twinpair: domain1.dat, apart.dat: one lattice, 1.40° apart: no twin (T rounds to the identity: every reflection would be its own twin)' \
  law domain1.dat apart.dat
refused 'twinpair: domain1.dat, apart.dat: one lattice, 1.40° apart: no twin (T rounds to the identity: every reflection would be its own twin)' \
  check domain1.dat apart.dat --no-lattice-check
refused 'twinpair: zero_t.dat: det T = 0.000000: a twin law keeps the volume of the cell, so |det T| must lie within 0.03 of 1' \
  check -t zero_t.dat
refused 'twinpair: double_t.dat: det T = 8.000000: a twin law keeps the volume of the cell, so |det T| must lie within 0.03 of 1' \
  check -t double_t.dat
refused 'twinpair: unit_t.dat: one lattice, 0.00° apart: no twin (T rounds to the identity: every reflection would be its own twin)' \
  check -t unit_t.dat --o1 domain1.dat
refused 'twinpair: inf_t.dat: T holds a number that is not finite (row 3, column 3: -inf): not a twin law' \
  check -t inf_t.dat
refused 'twinpair: nan_t.dat:2:3: not a number (row 2 of the matrix)' check -t nan_t.dat
refused 'twinpair: singular.dat: the matrix is singular: %' check -t ub1.dat --o1 singular.dat
# The distances of twin and stats need the domains of one crystal; each further domain is
# checked against the first.
not_one="twinpair: domain1.dat, ub1.dat: not one lattice: the reduced cells 6.9200 9.7250 14.5750 Å, 90.00 90.00 90.64° (domain1.dat) and 5.0000 5.0000 7.0000 Å, 90.00 90.00 90.00° (ub1.dat) $lattice_tail"
refused "$not_one" twin refl.hkl -t two_a.dat -o out.hkl --distance 0.01 --o1 domain1.dat \
  --o2 ub1.dat
refused "$not_one" twin refl.hkl -t two_a.dat -t two_a.dat -o out.hkl --distance 0.01 \
  --o1 domain1.dat --o2 domain2.dat --o3 ub1.dat
refused "$not_one" stats refl.hkl -t two_a.dat --o1 domain1.dat --o2 ub1.dat
refused "$not_one" stats refl.hkl -t two_a.dat -t two_a.dat --o1 domain1.dat --o2 domain2.dat \
  --o3 ub1.dat
# --no-lattice-check takes them: the file and the table are written.
dir=$(mktemp -d "$work/case.XXXXXX")
cp "$fixtures"/domain1.dat "$fixtures"/ub1.dat "$fixtures"/two_a.dat "$fixtures"/refl.hkl "$dir"
(cd "$dir" && "$bin"/twinpair twin refl.hkl -t two_a.dat -o out.hkl --distance 0.01 \
  --o1 domain1.dat --o2 ub1.dat --no-lattice-check > twin.txt 2> err.txt)
check test $? -eq 0
check grep -qx '147 reflections read from refl.hkl' "$dir/twin.txt"
check test -s "$dir/out.hkl"
(cd "$dir" && "$bin"/twinpair stats refl.hkl -t two_a.dat --o1 domain1.dat --o2 ub1.dat \
  --no-lattice-check > stats.txt 2>> err.txt)
check test $? -eq 0
check grep -q '^refl.hkl: 147 reflections in 10 resolution shells' "$dir/stats.txt"
check test "$(grep -c 'not one lattice' "$dir/err.txt")" -eq 0

# ---- accepted: domains whose reduced cells take different forms
# The reduced cells, as the refusal against an unrelated crystal shows them: domain 1's in the
# all-acute form with b and c exchanged (β 180° − 90.6° as its third angle), domain 2's in the
# all-obtuse form.
reduced() {  # FILE: its reduced cell, from the message of check FILE against ub1.dat
  (cd "$fixtures" && "$bin"/twinpair check "$1" ub1.dat 2>&1) |
    sed -n "s/.*the reduced cells \(.*\) ($1) and .*/\1/p"
}
check test "$(reduced mono1.dat)" = '7.1000 9.3000 9.3040 Å, 89.98 89.98 89.40°'
check test "$(reduced mono2.dat)" = '7.1003 9.2990 9.3030 Å, 90.02 90.60 90.02°'
check test "$(reduced wide1.dat)" = '7.1000 9.3000 9.3040 Å, 89.98 89.98 85.00°'
check test "$(reduced wide2.dat)" = '7.1003 9.2990 9.3030 Å, 90.02 95.00 90.02°'
for name in mono wide; do
  dir=$(mktemp -d "$work/case.XXXXXX")
  cp "$fixtures/${name}1.dat" "$fixtures/${name}2.dat" "$dir"
  (cd "$dir" && "$bin"/twinpair law "${name}1.dat" "${name}2.dat" > law.txt 2> err.txt)
  check test $? -eq 0
  check test ! -s "$dir/err.txt"
  check test -s "$dir/brelk.dat"
  check grep -qx 'twin law: two-fold rotation (180.00°)' "$dir/law.txt"
  (cd "$dir" && "$bin"/twinpair check "${name}1.dat" "${name}2.dat" > /dev/null 2>&1)
  check test $? -eq 0
done

# ---- the names of the orders, with 3° to spare
named() {  # O2 NAME: the first line of check ub1.dat O2
  local got
  got=$(cd "$fixtures" && "$bin"/twinpair check ub1.dat "$1" 2>&1 | head -n 1)
  check test "$got" = "twin law: $2"
}
named rot178.4.dat 'two-fold rotation (178.40°)'
named rot176.5.dat 'rotation by 176.50°'
named rot121.dat 'three-fold rotation (121.00°)'
named rot92.dat 'four-fold rotation (92.00°)'
named rot93.5.dat 'rotation by 93.50°'
named rot61.5.dat 'six-fold rotation (61.50°)'
named inv178.4.dat 'mirror (a plane normal to the axis)'
named inv176.5.dat 'inversion with a rotation by 176.50°'
named inv121.dat 'inversion with a three-fold rotation (121.00°)'
named inv92.dat 'inversion with a four-fold rotation (92.00°)'

# ---- one description: law, check O1 O2 and check -t T --o1 O1 print the same lines
for pair in "domain1.dat domain2.dat" "ub1.dat ub2.dat" "ub2.dat ub1.dat" "mono1.dat mono2.dat"; do
  read -r o1 o2 <<< "$pair"
  dir=$(mktemp -d "$work/case.XXXXXX")
  cp "$fixtures/$o1" "$fixtures/$o2" "$dir"
  cd "$dir" || exit 1
  "$bin"/twinpair law "$o1" "$o2" | sed -n '/^twin law: /,/^wrote /p' | sed '$d' > law.txt
  "$bin"/twinpair check "$o1" "$o2" > check.txt
  "$bin"/twinpair check -t brelk.dat --o1 "$o1" > check_t.txt
  "$bin"/twinpair check -t brelk.dat > index.txt
  check test "$(wc -l < law.txt)" -ge 4
  check cmp -s law.txt check.txt
  check cmp -s law.txt check_t.txt
  # Without the cell the same law, its axis in index space.
  check grep -qx '        (angles in index space: the cell is not known)' index.txt
  check test "$(head -n 1 index.txt)" = "$(head -n 1 law.txt)"
  check test "$(grep -v 'index space\|vector\|direction' index.txt)" = \
    "$(grep -v 'vector\|direction' law.txt)"
  cd "$work" || exit 1
done

summary
