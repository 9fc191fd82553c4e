#!/bin/bash
# The twinned file as SHELXL reads it, and the instructions of twin --ins: the file read back by
# a SHELX reader of its own (cctbx's iotbx.shelx, from Debian's python3-cctbx) as HKLF 5, every
# group, component and the end record; the BASF and TWIN lines worked out from their definitions.
# usage: shelxl.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$1 src=$2
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"

# Debian's cctbx is a module of Debian's own Python.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
have_cctbx=1
"$py" -c 'import iotbx.shelx.hklf' 2> /dev/null || have_cctbx=0

cd "$work"
cp "$src/examples/domain1.dat" "$src/examples/domain2.dat" "$src/examples/thpp.hkl" .
"$bin"/twinpair law domain1.dat domain2.dat > /dev/null
printf '0 0 1\n0 1 0\n-1 0 -1\n' > t2.dat            # a three-fold: T2 and T3 = T2²
printf '%s\n' '-1 0 -1' '0 1 0' '1 0 0' > t3.dat
printf '0 1 0\n1 0 0\n0 0 -1\n' > swap.dat           # a two-fold that swaps a and b
printf '1 0 0\n0 -1 0\n0 0 -1\n' > two_a.dat          # two-folds about a and about b: their
printf '%s\n' '-1 0 0' '0 1 0' '0 0 -1' > two_b.dat   # product is no power of either
{ for h in $(seq -3 3); do for k in $(seq -2 2); do for l in 0 1 2; do
  [ "$h$k$l" = 000 ] || printf '%4d%4d%4d%8.2f%8.2f\n' "$h" "$k" "$l" "$((100 + h))" 2
done; done; done; } > small.hkl

# hklf5 FILE REFLECTIONS DOMAINS: the SHELX reader takes FILE as HKLF 5 up to its end record;
# every group is twin records of negative components from -2 to -DOMAINS in rising order, then
# the reflection of REFLECTIONS (the next one, in order) with component 1 and its intensity.
hklf5() {
  "$py" - "$@" <<'PY'
import sys
import iotbx.shelx.hklf as hklf
out, refl, domains = sys.argv[1], sys.argv[2], int(sys.argv[3])
r = hklf.reader(file_name=out)
hkl, i, s, m = list(r.indices()), list(r.data()), list(r.sigmas()), list(r.alphas())
lines = open(out).read().splitlines()
assert lines[-1] == "   0   0   0    0.00    0.00   0", "no end record"
assert len(hkl) == len(lines) - 1, (len(hkl), len(lines))
base = []
for line in open(refl):
    h = (int(line[0:4]), int(line[4:8]), int(line[8:12]))
    if h == (0, 0, 0):
        break
    base.append((h, float(line[12:20]), float(line[20:28])))
groups, group = [], []
for rec in zip(hkl, i, s, m):
    group.append(rec)
    if rec[3] > 0:
        groups.append(group)
        group = []
assert not group, "a group without its last record"
assert len(groups) == len(base), (len(groups), len(base))
for g, (h, fi, fs) in zip(groups, base):
    *twins, last = g
    assert last[0] == h and last[3] == 1, (g, h)
    comps = [t[3] for t in twins]
    assert comps == sorted(comps, reverse=True) and all(-domains <= c <= -2 for c in comps), g
    assert len(set(comps)) == len(comps), g
    assert all(abs(t[1] - fi) < 1e-6 and abs(t[2] - fs) < 1e-6 for t in g), (g, fi, fs)
print(f"{out}: {len(groups)} groups, {len(hkl) - len(groups)} twin records")
PY
}

if [ $have_cctbx = 1 ]; then
  "$bin"/twinpair twin thpp.hkl -t brelk.dat -o thpp_tw.hkl > /dev/null
  check hklf5 thpp_tw.hkl thpp.hkl 2
  "$bin"/twinpair twin thpp.hkl -t brelk.dat -o thpp_d.hkl --distance 0.01 \
    --o1 domain1.dat --o2 domain2.dat > /dev/null
  check hklf5 thpp_d.hkl thpp.hkl 2
  "$bin"/twinpair twin small.hkl -t t2.dat -t t3.dat -o drill_tw.hkl > /dev/null
  check hklf5 drill_tw.hkl small.hkl 3
  check test "$(grep -c '  -3$' drill_tw.hkl)" -eq 104
else
  echo "skipped: the SHELX reader of python3-cctbx is not installed (apt-get install python3-cctbx)"
fi

# --ins: HKLF 5 and a start value for BASF; for integer laws TWIN on the HKLF 4 data, HKLF 5
# the alternative.
ins_is() {  # INS EXPECTED-LINES...
  local ins=$1
  shift
  if [ "$(cat "$ins")" = "$(printf '%s\n' "$@")" ]; then pass; else
    fail "$ins: $(cat "$ins")"
  fi
}
head_lines() {  # HKL5 DOMAINS BASF
  printf '%s\n' "REM SHELXL instructions for an HKLF 5 file of $2 domains, written by twinpair:" \
    "REM $1" "REM BASF: start values, no twin fraction being known." \
    "REM BASF goes with the refinement instructions; HKLF 5 ends the file." "BASF $3" "HKLF 5"
}
# twin_lines HKL5 DOMAINS HKL4 TWIN-LINE BASF S [CONVERT]: TWIN on the HKLF 4 data, HKLF 5 the
# alternative; S is "" or "s" for the number of laws.
twin_lines() {
  local law=" is an integer matrix"
  [ "$6" = s ] && law="s are integer matrices"
  printf '%s\n' "REM SHELXL instructions for a twin of $2 domains, written by twinpair." \
    "REM The law$law: the lattices of the domains coincide" \
    "REM (twinning by merohedry or pseudo-merohedry), and SHELXL refines" \
    "REM against the HKLF 4 data with a TWIN matrix that is the inverse of" \
    "REM the twin matrix (it takes one domain's indices to the next domain's)."
  if [ $# -ge 7 ]; then
    printf '%s\n' "REM The HKLF 4 file, which this command writes from the reflections:" "REM $7"
  else
    printf '%s\n' "REM The HKLF 4 file:"
  fi
  printf '%s\n' "REM $3" "REM BASF: start values, no twin fraction being known." \
    "REM TWIN and BASF go with the refinement instructions; HKLF 4 ends the" "REM file." \
    "$4" "BASF $5" "HKLF 4" "REM Or against the HKLF 5 file, in place of the three lines above:" \
    "REM $1" "REM BASF $5" "REM HKLF 5"
}
"$bin"/twinpair twin thpp.hkl -t brelk.dat -o a.hkl --ins a.ins > out.txt
mapfile -t expected < <(head_lines a.hkl 2 0.3)
ins_is a.ins "${expected[@]}"
check grep -q '^SHELXL instructions (HKLF 5, BASF) written to a.ins$' out.txt

# The TWIN matrix is the inverse of the twin matrix, worked out here from the file: for the
# three-fold law they differ, and its square is the third domain's inverse law.
twin_line() {  # T2 [T3]: the TWIN line from the definitions
  "$py" - "$@" <<'PY'
import sys
from fractions import Fraction as F
def read(p):
    return [[F(x) for x in line.split()] for line in open(p)]
def inverse(m):
    d = (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
         + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]))
    c = lambda i, j: (m[(j + 1) % 3][(i + 1) % 3] * m[(j + 2) % 3][(i + 2) % 3]
                      - m[(j + 1) % 3][(i + 2) % 3] * m[(j + 2) % 3][(i + 1) % 3])
    return [[c(i, j) / d for j in range(3)] for i in range(3)]
def mul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]
laws = [read(p) for p in sys.argv[1:]]
r = inverse(laws[0])
if len(laws) == 2:
    assert mul(r, r) == inverse(laws[1]), "the third domain is not the square"
assert len(laws) > 1 or r != laws[0] or mul(r, r) == [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
print("TWIN " + " ".join(str(int(x)) for row in r for x in row) + f" {len(laws) + 1}")
PY
}
"$bin"/twinpair twin small.hkl -t t2.dat -o b.hkl --ins b.ins > /dev/null
line=$(twin_line t2.dat)
check test "$line" = "TWIN -1 0 -1 0 1 0 1 0 0 2"   # T2⁻¹ = T3, not T2
mapfile -t expected < <(twin_lines b.hkl 2 small.hkl "$line" 0.3 "")
ins_is b.ins "${expected[@]}"
check grep -q '^SHELXL instructions (TWIN, BASF, HKLF 4) written to b.ins$' <(
  "$bin"/twinpair twin small.hkl -t t2.dat -o b.hkl --ins b.ins --force)
"$bin"/twinpair twin small.hkl -t t2.dat -t t3.dat -o c.hkl --ins c.ins > /dev/null
line=$(twin_line t2.dat t3.dat)
check test "$line" = "TWIN -1 0 -1 0 1 0 1 0 0 3"
mapfile -t expected < <(twin_lines c.hkl 3 small.hkl "$line" "0.3 0.3" s)
ins_is c.ins "${expected[@]}"
"$bin"/twinpair twin small.hkl -t swap.dat -o d.hkl --ins d.ins > /dev/null
mapfile -t expected < <(twin_lines d.hkl 2 small.hkl "TWIN 0 1 0 1 0 0 0 0 -1 2" 0.3 "")
ins_is d.ins "${expected[@]}"
# A reflection file that SHELXL cannot read is named by the HKLF 4 file that convert writes
# from it, in the current folder, and the command; XDS_ASCII.HKL's own name is not taken.
mkdir -p data
{ printf 'data_x\nloop_\n_refln_index_h\n_refln_index_k\n_refln_index_l\n'
  printf '_refln_F_squared_meas\n_refln_F_squared_sigma\n'
  awk '{print $1, $2, $3, $4, $5}' small.hkl; } > data/x.cif
"$bin"/twinpair twin data/x.cif -t swap.dat -o x_tw.hkl --ins x.ins --json > x.json
mapfile -t expected < <(twin_lines x_tw.hkl 2 x.hkl "TWIN 0 1 0 1 0 0 0 0 -1 2" 0.3 "" \
  "twinpair convert data/x.cif -o x.hkl")
ins_is x.ins "${expected[@]}"
check "$py" -c '
import json, sys
s = json.load(open(sys.argv[1]))["shelxl"]
assert s["hklf"] == 4 and s["twin"]["line"] == "TWIN 0 1 0 1 0 0 0 0 -1 2", s
assert s["hklf4_file"] == "x.hkl" and s["convert_command"] == "twinpair convert data/x.cif -o x.hkl"
' x.json
# Two two-folds are no powers of one matrix: HKLF 5 only; four domains share the fractions.
"$bin"/twinpair twin small.hkl -t two_a.dat -t two_b.dat -t swap.dat -o e.hkl --ins e.ins \
  --json > e.json
mapfile -t expected < <(head_lines e.hkl 4 "0.25 0.25 0.25")
ins_is e.ins "${expected[@]}"
check "$py" -c '
import json, sys
j = json.load(open(sys.argv[1]))
assert j["shelxl"]["basf"] == [0.25, 0.25, 0.25] and j["shelxl"]["twin"] is None
assert j["shelxl"]["hklf"] == 5
assert j["shelxl"]["file"] == "e.ins" and j["domains"] == 4 and j["reflections"]["read"] == 104
' e.json

# --basf: fractions known from elsewhere, one a further domain.
"$bin"/twinpair twin small.hkl -t t2.dat -t t3.dat -o f.hkl --ins f.ins --basf 0.2,0.1 > /dev/null
check test "$(grep -E '^(REM )?BASF' f.ins)" = "$(printf '%s\n' \
  'REM BASF: the twin fractions given (twin --basf).' 'BASF 0.2 0.1' 'REM BASF 0.2 0.1')"
"$bin"/twinpair twin small.hkl -t t2.dat -o g.hkl --ins g.ins --basf 0.2,0.1 > /dev/null 2> err.txt
check test "$(cat err.txt)" = "twinpair: twin: --basf gives 2 fractions for 1 further domains"

summary
