#!/bin/bash
# twinpair find on cells whose laws are known: the worked example's two-fold about a against
# the law of its two orientation matrices, and the twinned file and table of the route through
# find's files against the route through both matrices; a pseudo-merohedral monoclinic cell, a
# cell with a law of twin index 2, a cell where a product of good two-folds is a bad one, the
# laws and lattice points of centred cells; every number of the text in the JSON object; the
# refusals; the help.
# usage: find.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"

cd "$work" || exit 1
cp "$src/examples/domain1.dat" "$src/examples/domain2.dat" "$src/examples/thpp.hkl" .
tp() { "$bin"/twinpair "$@"; }

# py JSON_FILE CODE: runs CODE with the object as j; fails when CODE raises or exits non-zero.
py() {
  python3 -c 'import json, sys
j = json.load(open(sys.argv[1]))
exec(sys.argv[2])' "$1" "$2"
}

# ---- the worked example: the two-fold about a is twinpair law's T for the two domains
tp law domain1.dat domain2.dat -o brelk.dat --listing dorvane.out > /dev/null
tp find domain1.dat --json > ex.json
check py ex.json '
laws = [l for l in j["laws"] if l["name"] == "2-fold [1 0 0]"]
assert len(laws) == 1, [l["name"] for l in j["laws"]]
t = [[float(x) for x in r.split()] for r in open("brelk.dat")]
assert all(abs(a - b) <= 1e-5 for ra, rb in zip(laws[0]["matrix"], t) for a, b in zip(ra, rb))
assert abs(laws[0]["obliquity_deg"] - 0.637) < 5e-4 and laws[0]["kind"] == "pseudo-merohedral"
# P 1: the lattice is pseudo-orthorhombic, three two-folds; b is the exact one
assert [l["name"] for l in j["laws"]] == ["2-fold [0 1 0]", "2-fold [1 0 0]", "2-fold [0 0 1]"]'
about_a=$(python3 -c 'import json; j = json.load(open("ex.json"))
print([l["rank"] for l in j["laws"] if l["name"] == "2-fold [1 0 0]"][0])')
# With its space group the two are one law, a coset whose other two-fold is told.
tp find domain1.dat --space-group 'P 1 21/n 1' --json > sg.json
check py sg.json '
assert [l["name"] for l in j["laws"]] == ["2-fold [1 0 0]"]
assert [a["direct"] for a in j["laws"][0]["also"]] == [[0, 0, 1]]
assert j["space_group"]["name"] == "P 1 21/n 1" and j["lattice"]["rotations"] == 4'

# ---- one indexed domain: find's law and O2 give what the two matrices give
check tp find domain1.dat -o law.dat --write-o2 O2.dat --pick "$about_a" > pick.txt
# find describes the law as check describes the file it wrote.
check cmp <(awk -v want="law $about_a:" 'index($0, want) == 1 {on = 1} on && /^twin law:/ {out = 1}
  out && $0 == "" {exit} out' pick.txt) <(tp check -t law.dat --o1 domain1.dat)
tp twin thpp.hkl -t law.dat -o a.hkl > /dev/null
tp twin thpp.hkl -t brelk.dat -o b.hkl > /dev/null
check cmp a.hkl b.hkl
tp twin thpp.hkl -t law.dat -o ad.hkl --distance 0.01 --o1 domain1.dat --o2 O2.dat > /dev/null
tp twin thpp.hkl -t brelk.dat -o bd.hkl --distance 0.01 --o1 domain1.dat --o2 domain2.dat \
  > /dev/null
check cmp ad.hkl bd.hkl
check test "$(wc -l < ad.hkl)" -gt "$(wc -l < a.hkl)"  # the distance mode does twin more
tp stats thpp.hkl -t law.dat --o1 domain1.dat --o2 O2.dat > as.txt
tp stats thpp.hkl -t brelk.dat --o1 domain1.dat --o2 domain2.dat > bs.txt
check cmp as.txt bs.txt
# The files are the formats the other subcommands write: 3F20.9 rows, three-number rows.
check grep -qxE '( +-?[0-9]+\.[0-9]{9}){3}' law.dat
check test "$(grep -cE '^-?[0-9.e-]+ -?[0-9.e-]+ -?[0-9.e-]+$' O2.dat)" -eq 3
# The printed command is the one that uses them.
tp find domain1.dat thpp.hkl -o law.dat --write-o2 O2.dat --pick "$about_a" --force > run.txt
check grep -qx '  twinpair twin thpp.hkl -t law.dat -o thpp_tw.hkl --distance 0.01 --o1 domain1.dat --o2 O2.dat' run.txt

# ---- the overlap of the law, counted by the indices, is stats' count of the same law: with
# indices beyond -128..127 (which the counts of both take another way) and a reflection read
# a thousand times
python3 - <<'PY'
import random
random.seed(11)
with open("far.hkl", "w") as f:
    for n in range(3000):
        r = 300 if n % 7 == 0 else 30
        h, k, l = (random.randint(-r, r) for _ in range(3))
        if (h, k, l) != (0, 0, 0):
            f.write("%4d%4d%4d%8.2f%8.2f\n" % (h, k, l, random.uniform(1, 900), 1.0))
    f.write("   4  -2   6  100.00    1.00\n" * 1000)
PY
tp find domain1.dat far.hkl --space-group 'P 1 21/n 1' -o far_law.dat --write-o2 far_O2.dat \
  --json > far_find.json
tp stats far.hkl -t far_law.dat --o1 domain1.dat --o2 far_O2.dat --distances 0.005,0.01,0.02 \
  --json > far_stats.json
check python3 -c 'import json, sys
f = json.load(open("far_find.json"))["laws"][0]["overlap"]
s = json.load(open("far_stats.json"))["domains"][0]["all"]
assert f["points"] == s["reflections"] == 4000, (f, s)
assert f["perfect"] == s["perfect"] and f["perfect"] > 0, (f, s)
assert [w["count"] for w in f["within"]] == [w["reflections"] for w in s["within"]], (f, s)'

# ---- cells with known laws
# Monoclinic with β 0.3° from 90°: the two-fold about a, δ = 0.3°, pseudo-merohedral.
tp find --cell 7 9 11 90 90.3 90 --space-group 'P 1 21/c 1' --json > mono.json
check py mono.json '
l = j["laws"]
assert len(l) == 1 and l[0]["kind"] == "pseudo-merohedral", l
assert abs(l[0]["obliquity_deg"] - 0.3) < 1e-6 and l[0]["twin_index"] == 1
assert abs(l[0]["matrix"][2][0] - 2 * 11 / 7 * __import__("math").cos(90.3 / 180 * 3.141592653589793)) < 1e-9'
# c·cos β = −a/2: a sublattice of index 2 has a two-fold; not listed without --max-index 2.
tp find --cell 5 8 10 90 104.4775 90 --space-group 'P 1 2/m 1' --max-index 2 --json > ret.json
check py ret.json '
r = [l for l in j["laws"] if l["twin_index"] == 2]
assert r and all(l["kind"] == "reticular" and l["obliquity_deg"] < 0.01 for l in r), r
assert any(l["name"] == "2-fold [2 0 -1]" and l["axis"]["reciprocal"] == [1, 0, -2] for l in r)
assert all(0.45 < l["overlap"]["perfect_fraction"] < 0.55 for l in r)'
tp find --cell 5 8 10 90 104.4775 90 --space-group 'P 1 2/m 1' --json > ret1.json
check py ret1.json 'assert all(l["twin_index"] == 1 for l in j["laws"])'
# Two good two-folds whose product is a bad one: gemmi 0.5.7 closes them into 432 (23 laws,
# one two-fold at δ 3.9°); every law here lies within the limit.
tp find --cell 10.244 10.246 10.012 88.286 86.431 89.067 --json > bad.json
check py bad.json '
assert len(j["laws"]) == 5 and all(l["obliquity_deg"] <= 3 for l in j["laws"]), j["laws"]
assert j["lattice"]["two_folds_left_out"] == 2'
# A tetragonal crystal in a metrically cubic lattice: merohedral and pseudo-merohedral laws.
tp find --cell 10 10 10.01 90 90 90 --space-group 'P 4' --json > cub.json
check py cub.json '
kinds = sorted(l["kind"] for l in j["laws"])
assert kinds.count("merohedral") == 1 and kinds.count("pseudo-merohedral") == 4, kinds
assert j["lattice"]["rotations"] == 24'
# A centred cell: the laws act on the indices of its own axes.
tp find --cell 6 6 30 90 90 120 --space-group 'R 3' --json > r3.json
check py r3.json '
assert j["space_group"]["name"] == "R 3:H"
names = [l["name"] for l in j["laws"]]
assert names == ["2-fold [1 0 0]", "inversion -1"], names
assert j["laws"][0]["kind"] == "merohedral"'
# A C-centred cell with b = a·√3 is metrically hexagonal: its two-folds about [1 -1 0] and
# [1 1 0], whose integer laws hold halves, map every lattice point that the centring leaves
# (h + k even) onto another one. The overlap is counted over those points alone.
tp find --cell 6 10.392 8 90 90 90 --space-group 'C 2 2 2' --json > c222.json
check py c222.json '
assert [l["name"] for l in j["laws"]] == ["2-fold [1 -1 0]", "2-fold [1 1 0]", "inversion -1"]
j["laws"].pop()
assert all(l["kind"] == "merohedral" and l["twin_index"] == 1 for l in j["laws"])  # b = a·√3 to 3e-5
assert all(any(abs(x - round(x)) == 0.5 for x in sum(l["integer_matrix"], [])) for l in j["laws"])
o = [l["overlap"] for l in j["laws"]]
assert all(x["perfect"] == x["points"] == j["overlap_over"]["lattice_points"] for x in o), o'
# lattice_points ARGS CONDITION: the points of find ARGS are those within 1/d Å⁻¹ (d = 0.8 Å)
# that the centring leaves, CONDITION on h, k and l, counted here from the cell.
lattice_points() {
  # shellcheck disable=SC2086
  tp find $1 --json > points.json
  python3 - points.json "$2" << 'END'
import json, math, sys
j = json.load(open(sys.argv[1]))
c = j["cell"]
a, b, cc = c["a"], c["b"], c["c"]
ca, cb, cg = (math.cos(math.radians(c[k])) for k in ("alpha", "beta", "gamma"))
g = [[a * a, a * b * cg, a * cc * cb], [a * b * cg, b * b, b * cc * ca],
     [a * cc * cb, b * cc * ca, cc * cc]]
det = (g[0][0] * (g[1][1] * g[2][2] - g[1][2] * g[2][1]) -
       g[0][1] * (g[1][0] * g[2][2] - g[1][2] * g[2][0]) +
       g[0][2] * (g[1][0] * g[2][1] - g[1][1] * g[2][0]))
# G* = G⁻¹, by cofactors (G is symmetric)
gs = [[(g[(i + 1) % 3][(j + 1) % 3] * g[(i + 2) % 3][(j + 2) % 3] -
        g[(i + 1) % 3][(j + 2) % 3] * g[(i + 2) % 3][(j + 1) % 3]) / det for j in range(3)]
      for i in range(3)]
s = 1 / 0.8
r = [int(x * s) + 1 for x in (a, b, cc)]
n = 0
for h in range(-r[0], r[0] + 1):
    for k in range(-r[1], r[1] + 1):
        for l in range(-r[2], r[2] + 1):
            v = (h, k, l)
            if v == (0, 0, 0) or not eval(sys.argv[2]):
                continue
            s2 = sum(v[p] * gs[p][q] * v[q] for p in range(3) for q in range(3))
            n += s2 <= s * s
got = j["overlap_over"]
assert got == {"lattice_points": n, "d_min_A": 0.8}, (got, n)
END
}
check lattice_points "--cell 6 10.392 8 90 90 90 --space-group C222" "(h + k) % 2 == 0"
check lattice_points "--cell 8 8 8.04 90 90 90 --space-group I4" "(h + k + l) % 2 == 0"
check lattice_points "--cell 9 9 9 90 90 90 --space-group F222" "h % 2 == k % 2 == l % 2"
check lattice_points "--cell 6 6 30 90 90 120 --space-group R3" "(-h + k + l) % 3 == 0"
check lattice_points "--cell 7 9 11 90 90.3 90" "True"
# A cubic cell of 8 Å: the points out to 0.8 Å are those with h² + k² + l² ≤ 100, exactly in
# binary; the 30 of (10 0 0) and (6 8 0) and their images lie on the sphere and count.
check lattice_points "--cell 8 8 8 90 90 90" "True"
check lattice_points "--cell 8 8 8 90 90 90" "h * h + k * k + l * l <= 100"
# --non-merohedral: two-folds about short rows and normals, whatever their obliquity.
tp find domain1.dat --non-merohedral --json > nm.json
check py nm.json '
nm = [l for l in j["laws"] if l["kind"] == "non-merohedral"]
assert len(nm) > 20 and any(l["obliquity_deg"] > 10 for l in nm)
assert all(l["name"] != "2-fold [0 1 0]" for l in nm)'

# ---- the kind of a law: merohedral where the lattice has it within what a refined cell tells
# (0.01°), whatever the space group says
for case in "90 merohedral" "90.005 merohedral" "90.05 pseudo-merohedral"; do
  set -- $case
  tp find --cell 7 9 11 90 100 "$1" --space-group 'P -1' --json > kind.json
  check py kind.json "assert [l['kind'] for l in j['laws']] == ['$2'], j['laws']"
done

# ---- the inversion: a law of every non-centrosymmetric crystal, with no evidence, written
# only when picked; none where the space group is centrosymmetric or not known
tp find --cell 5 6 7 90 90 90 --space-group 'P 21 21 21' thpp.hkl --no-cell-check --json \
  > inv.json
check py inv.json '
[l] = j["laws"]
assert l["name"] == "inversion -1" and l["kind"] == "inversion" and l["evidence"] is None, l
assert l["integer_matrix"] == [[-1, 0, 0], [0, -1, 0], [0, 0, -1]]
assert j["picked"] is None and j["twin_command"] is None and j["tied_laws"] == []
assert j["verdict"].startswith("no law of twin index 1"), j["verdict"]'
tp find --cell 5 6 7 90 90 90 --space-group 'P 21 21 21' > inv.txt
check grep -q "refines it as the Flack parameter" inv.txt
for sg in 'P 21/c' ''; do
  tp find --cell 5 6 7 90 90.5 90 ${sg:+--space-group "$sg"} --json > noinv.json
  check py noinv.json 'assert all(l["kind"] != "inversion" for l in j["laws"]), j["laws"]'
done
expect_inv() {
  tp find --cell 5 6 7 90 90 90 --space-group 'P 21 21 21' "$@" 2> err.txt
}
expect_inv -o inv.dat > /dev/null
check test $? -eq 1 -a ! -e inv.dat
check grep -q "no twin law to write but the inversion" err.txt
expect_inv -o inv.dat --pick 1 > inv_pick.txt
check test "$(tp check -t inv.dat --json | python3 -c 'import json, sys
print(json.load(sys.stdin)["proper"])')" = False
check grep -qx '  TWIN -1 0 0 0 -1 0 0 0 -1 2' inv_pick.txt

# ---- a pseudo-merohedral law whose spots all coincide within the overlap distance (c·cos β
# ≈ −a/2, δ 0.08°): the integer law as SHELXL's TWIN, and an HKLF 5 file by the distances,
# which pairs what the table says; the perfect-overlap test would pair a third
python3 - <<'PY'
import math, random
a, b, c, beta = 7.58, 10.288, 12.082, math.radians(108.365)
# B, the reciprocal axes as columns, of the direct axes a = (a,0,0), b = (0,b,0), c in xz
ax, cz, cx = a, c * math.sin(beta), c * math.cos(beta)
rows = [[1 / ax, 0, 0], [0, 1 / b, 0], [-cx / (ax * cz), 0, 1 / cz]]
with open("mono.dat", "w") as f:
    for j in range(3):
        f.write(" ".join("%.9f" % x for x in rows[j]) + "\n")
# Untwinned intensities of a centrosymmetric crystal: one centric draw per orbit of 2/m.
random.seed(5)
drawn = {}
with open("mono.hkl", "w") as f:
    for h in range(-6, 7):
        for k in range(0, 8):
            for l in range(-9, 10):
                if (h, k, l) != (0, 0, 0):
                    key = min((h, k, l), (-h, k, -l), (-h, -k, -l), (h, -k, l))
                    i = drawn.setdefault(key, 300 * random.gauss(0, 1) ** 2)
                    f.write("%4d%4d%4d%8.2f%8.2f\n" % (h, k, l, i, 1.0))
    f.write("   0   0   0    0.00    0.00\n")
PY
mkdir -p sub && cp mono.hkl sub/
tp find mono.dat sub/mono.hkl --space-group 'P 1 21/c 1' -o mono_law.dat --write-o2 mono_o2.dat \
  --pick 1 > mono.txt
tp find mono.dat sub/mono.hkl --space-group 'P 1 21/c 1' --json > mono.json
command=$(sed -n 's/^  twinpair twin /twin /p' mono.txt)
check test "$command" = "twin sub/mono.hkl -t mono_law.dat -o mono_tw.hkl --distance 0.01 --o1 mono.dat --o2 mono_o2.dat"
check grep -qx '  TWIN 1 0 0 0 -1 0 -1 0 -1 2' mono.txt
check grep -qx '  with sub/mono.hkl as the HKLF 4 file' mono.txt
# shellcheck disable=SC2086
tp $command > /dev/null
tp twin sub/mono.hkl -t mono_law.dat -o mono_perfect.hkl > /dev/null
check test -e mono_tw.hkl -a ! -e sub/mono_tw.hkl
check python3 - mono.json mono_tw.hkl mono_perfect.hkl <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
o = j["laws"][0]["overlap"]
within = [w["count"] for w in o["within"] if w["distance"] == 0.01][0]
paired = [sum(1 for line in open(f) if line[28:32].strip().startswith("-")) for f in sys.argv[2:]]
assert within == o["points"] and paired[0] == within, (within, paired)
assert paired[1] < 0.5 * within, paired  # what the perfect-overlap test would have paired
PY
# With --cell, no orientation matrices: the distance mode takes the cell.
tp find --cell 7.58 10.288 12.082 90 108.365 90 --space-group 'P 1 21/c 1' > monocell.txt
check grep -q -- "--distance 0.01 --cell 7.58 10.288 12.082 90 108.365 90" monocell.txt
check grep -qx '  TWIN 1 0 0 0 -1 0 -1 0 -1 2' monocell.txt

# ---- every number printed is in the JSON object
numbers_in_json() {  # TEXT JSON
  python3 - "$1" "$2" << 'END'
import json, re, sys
text = open(sys.argv[1]).read()
j = json.load(open(sys.argv[2]))
nums, strings = [], []
def walk(x):
    if isinstance(x, bool): return
    if isinstance(x, (int, float)): nums.append(x)
    elif isinstance(x, str): strings.append(x)
    elif isinstance(x, list):
        for y in x: walk(y)
    elif isinstance(x, dict):
        for y in x.values(): walk(y)
walk(j)
def shown(v, d):
    s = "%.*f" % (d, v)
    return s[1:] if s.startswith("-") and set(s[1:]) <= set("0.") else s
missing = []
for m in re.finditer(r"(?<![\w.\-])-?\d+(\.\d+)?(e[-+]?\d+)?(?![\w])", text):
    tok = m.group(0)
    d = len(m.group(1)) - 1 if m.group(1) else 0
    if m.group(2):  # a number of two significant digits
        if any(abs(v - float(tok)) <= 0.05 * abs(float(tok)) for v in nums): continue
    elif any(shown(v, d) == tok for v in nums): continue
    if d == 0 and any(re.search(r"(?<!\d)" + re.escape(tok) + r"(?!\d)", s) for s in strings):
        continue
    missing.append(tok)
if missing:
    print("not in the JSON:", sorted(set(missing)))
    sys.exit(1)
END
}
for args in "domain1.dat" "domain1.dat thpp.hkl --space-group P21/n" "domain1.dat thpp.hkl" \
  "domain1.dat --non-merohedral" \
  "--cell 10.244 10.246 10.012 88.286 86.431 89.067" \
  "--cell 5 8 10 90 104.4775 90 --max-index 2"; do
  # shellcheck disable=SC2086
  tp find $args > n.txt && tp find $args --json > n.json
  check numbers_in_json n.txt n.json
done

# ---- refusals: usage errors 2, data and files 1, nothing written
expect() {  # STATUS WORDS ARGS...: the status, and WORDS in the message
  local status=$1 words=$2
  shift 2
  tp find "$@" > /dev/null 2> err.txt
  local got=$?
  if [ "$got" -eq "$status" ] && grep -qF -- "$words" err.txt; then pass; else
    fail "find $*: status $got, $(cat err.txt)"
  fi
}
expect 2 "names no space group" domain1.dat --space-group 'Q 9'
expect 2 "not both" domain1.dat --cell 5 5 5 90 90 90 thpp.hkl
expect 2 "give the orientation matrix O1, a file that states the cell" --space-group P1
expect 2 "--write-o2 needs the orientation matrix" --cell 5 5 5 90 90 90 --write-o2 x.dat
# --o2, its former name, still writes O2 for the scripts that use it.
expect 2 "--write-o2 needs the orientation matrix" --cell 5 5 5 90 90 90 --o2 x.dat
expect 2 "--pick 9: there are 3 laws" domain1.dat -o x.dat --pick 9
expect 2 "--pick chooses the law" domain1.dat --pick 1
expect 2 "not an angle up to 90" domain1.dat --max-obliquity 100
expect 2 "--cell: 0 is not a positive length" --cell 5 5 0 90 90 90
expect 2 "--cell: -90 is not a positive angle" --cell 5 5 5 -90 90 90
expect 2 "--max-obliquity: 0 is not a positive angle" domain1.dat --max-obliquity 0
expect 1 "does not have the symmetry of P 4" --cell 5 6 7 90 90 90 --space-group P4
expect 1 "exists; use --force" domain1.dat -o law.dat
expect 1 "no twin law to write" --cell 5 6 7 80 70 100 -o x.dat
check test ! -e x.dat
echo keep > keep.dat
expect 1 "No such file" missing.dat -o keep.dat --force
check test "$(cat keep.dat)" = keep
# A reflection file without reflections is refused as twin refuses it.
printf 'not a reflection\n' > none.hkl
expect 1 "no reflection read" domain1.dat none.hkl

# ---- the help fits 80 columns; the completion offers the subcommand and its options
check python3 -c 'import sys; sys.exit(max(len(l) for l in sys.stdin.read().splitlines()) > 80)' \
  < <(tp find --help)
completion=$(PATH=$bin:$PATH bash -c 'source "$0"; COMP_WORDS=(twinpair find --no); COMP_CWORD=2; _twinpair
  echo "${COMPREPLY[*]}"' "$src/completion/twinpair")
check test "$completion" = "--non-merohedral --no-cell-check"

summary
