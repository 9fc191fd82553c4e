#!/bin/bash
# twinpair twin with laws that are not their own inverse, and with more than one extra domain:
# the second domain's reflection on h is T⁻¹·h, T = O1⁻¹·O2 the law twinpair law writes. Every
# twinned file is compared group by group with tests/laws/reference.py, which works the rules
# out apart from the engine; brelk_r (T·h) first shows that the reference is right.
# usage: laws.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$1 src=$2
ref=$src/tests/laws/reference.py
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"

cd "$work" || exit 1
if ! python3 "$src/tests/laws/fixtures.py" .; then
  echo "FAIL: the fixtures"
  exit 1
fi
cp "$src/tests/fourfold/ub1.dat" "$src/tests/fourfold/ub2.dat" .
cp "$src/tests/fourfold/refl.hkl" ub.hkl  # with a terminating record
cp "$src/examples/domain1.dat" "$src/examples/domain2.dat" "$src/examples/thpp.hkl" .

# made_law O1 OK: twinpair law of the two domains (once), its file's name in $made.
made_law() {
  made="law_${1%.dat}_${2%.dat}.dat"
  [ -e "$made" ] && return
  if ! "$bin"/twinpair law "$1" "$2" -o "$made" --listing "${made%.dat}.out" > /dev/null \
    2> law.err; then
    fail "twinpair law $1 $2: $(cat law.err)"
  fi
}

# ---- the fixtures' laws are the lattice operations they stand for
made_law drill_o1.dat drill_o2.dat
t2=$made
made_law drill_o1.dat drill_o3.dat
t3=$made
made_law four_o1.dat four_o2.dat
t4=$made
integer_law() {  # FILE ROWS...: the file's matrix within 1e-6 of the integer rows
  python3 - "$@" << 'END'
import sys
got = [[float(x) for x in line.split()] for line in open(sys.argv[1])]
want = [[float(x) for x in row.split(",")] for row in sys.argv[2:]]
sys.exit(not all(abs(g - w) <= 1e-6 for gr, wr in zip(got, want) for g, w in zip(gr, wr)))
END
}
check integer_law "$t2" 0,0,1 0,1,0 -1,0,-1
check integer_law "$t3" -1,0,-1 0,1,0 1,0,0
check integer_law "$t4" 0,-1,0 1,0,0 0,0,1

# ---- the reference against brelk_r, which writes T·h
# brelk_run REFLECTIONS LAW [DISTANCE O1 O2]: brelk_r's twinned file in b.hkl.
brelk_run() {
  rm -f b.hkl
  if [ $# -eq 2 ]; then
    printf '%s\nb.hkl\n\n%s\n' "$1" "$2" | "$bin"/brelk_r > /dev/null 2>&1
  else
    printf '%s\nb.hkl\nN\n%s\n%s\n%s\n%s\n' "$1" "$3" "$4" "$5" "$2" |
      "$bin"/brelk_r > /dev/null 2>&1
  fi
  [ -s b.hkl ] || fail "brelk_r $*: no output"
}
# A two-fold law is its own inverse: T·h is the rule's twin.
for c in domain1.dat,domain2.dat,refl.hkl domain1.dat,domain2.dat,thpp.hkl \
  mixed_o1.dat,mixed_o3.dat,refl.hkl; do
  IFS=, read -r o1 o2 refl <<< "$c"
  made_law "$o1" "$o2"
  brelk_run "$refl" "$made"
  check python3 "$ref" check b.hkl "$refl" -t "$made"
  for d in 0.003 0.01; do
    brelk_run "$refl" "$made" "$d" "$o1" "$o2"
    check python3 "$ref" check b.hkl "$refl" -t "$made" --distance "$d" --o1 "$o1" --o2 "$o2"
  done
done
# Any other law: brelk_r follows the reference's --forward (T·h), and the rule tells it apart.
for c in drill_o1.dat,drill_o2.dat,0.01 four_o1.dat,four_o2.dat,0.01 \
  near_o1.dat,near_o2.dat,0.003 mixed_o1.dat,mixed_o2.dat,0.003 ub1.dat,ub2.dat,0.01; do
  IFS=, read -r o1 o2 d <<< "$c"
  refl=refl.hkl
  [ "$o1" = ub1.dat ] && refl=ub.hkl
  made_law "$o1" "$o2"
  for mode in perfect distance; do
    args=(-t "$made")
    if [ $mode = perfect ]; then
      brelk_run "$refl" "$made"
    else
      brelk_run "$refl" "$made" "$d" "$o1" "$o2"
      args+=(--distance "$d" --o1 "$o1" --o2 "$o2")
    fi
    check python3 "$ref" check b.hkl "$refl" "${args[@]}" --forward
    python3 "$ref" check b.hkl "$refl" "${args[@]}" > /dev/null
    if [ $? -eq 1 ]; then pass; else fail "brelk_r's T·h passes for T⁻¹·h: ${args[*]}"; fi
  done
done

# ---- the worked group of the drilling: h = (1 2 3) with its two twins
hand2='  -4   2   1  123.45    6.78  -2
   1   2   3  123.45    6.78   1'
hand3='  -4   2   1  123.45    6.78  -2
   3   2  -4  123.45    6.78  -3
   1   2   3  123.45    6.78   1'
opening() {  # FILE LINES: the file's first lines are these
  local got
  got=$(head -n "$(wc -l <<< "$2")" "$1" 2> /dev/null)
  if [ "$got" = "$2" ]; then pass; else
    fail "$1 begins"$'\n'"${got:-(no file)}"$'\n'"instead of"$'\n'"$2"
  fi
}
for mode in perfect distance; do
  two=() three=()
  if [ $mode = distance ]; then
    two=(--distance 0.01 --o1 drill_o1.dat --o2 drill_o2.dat)
    three=("${two[@]}" --o3 drill_o3.dat)
  fi
  python3 "$ref" records refl.hkl -t "$t2" "${two[@]}" > r2.hkl
  opening r2.hkl "$hand2"
  python3 "$ref" records refl.hkl -t "$t2" -t "$t3" "${three[@]}" > r3.hkl
  opening r3.hkl "$hand3"
  rm -f h2.hkl h3.hkl
  "$bin"/twinpair twin refl.hkl -t "$t2" -o h2.hkl "${two[@]}" > /dev/null 2>&1
  opening h2.hkl "$hand2"
  "$bin"/twinpair twin refl.hkl -t "$t2" -t "$t3" -o h3.hkl "${three[@]}" > /dev/null 2>&1
  opening h3.hkl "$hand3"
done

# ---- twinpair twin against the reference
# twin_case REFLECTIONS DISTANCE O1 OK...: twinpair twin of the reflections of the domain O1,
# with the law of O1 and each further domain in turn: the perfect-overlap test for DISTANCE -,
# else the distance test with the domains' orientation matrices.
twin_case() {
  local refl=$1 dist=$2 first=$3 k=2 o st
  shift 3
  local laws=() orient=(--o1 "$first") mode=()
  for o in "$@"; do
    made_law "$first" "$o"
    laws+=(-t "$made")
    orient+=("--o$k" "$o")
    k=$((k + 1))
  done
  [ "$dist" != - ] && mode=(--distance "$dist" "${orient[@]}")
  local name="twin $refl ${laws[*]}${mode[*]:+ ${mode[*]}}"
  rm -f out.hkl
  "$bin"/twinpair twin "$refl" "${laws[@]}" -o out.hkl "${mode[@]}" > out.txt 2> err.txt
  st=$?
  if [ $st -ne 0 ]; then
    fail "$name: status $st: $(grep -v ': warning: ' err.txt)"
  elif python3 "$ref" check out.hkl "$refl" "${laws[@]}" "${mode[@]}"; then
    pass
  else
    fail "$name"
  fi
}
for d in - 0.01; do
  # a three-fold law, both ways round
  twin_case refl.hkl "$d" drill_o1.dat drill_o2.dat
  twin_case refl.hkl "$d" drill_o2.dat drill_o1.dat
  # four-fold ones
  twin_case refl.hkl "$d" four_o1.dat four_o2.dat
  twin_case refl.hkl "$d" four_o2.dat four_o1.dat
  twin_case ub.hkl "$d" ub1.dat ub2.dat
  twin_case ub.hkl "$d" ub2.dat ub1.dat
  # the drilling's three domains, from the first and from the last
  twin_case refl.hkl "$d" drill_o1.dat drill_o2.dat drill_o3.dat
  twin_case refl.hkl "$d" drill_o3.dat drill_o2.dat drill_o1.dat
done
for d in - 0.003; do
  # only some reflections overlap
  twin_case refl.hkl "$d" near_o1.dat near_o2.dat
  twin_case refl.hkl "$d" near_o2.dat near_o1.dat
  # either twin, both or neither
  twin_case refl.hkl "$d" mixed_o1.dat mixed_o2.dat mixed_o3.dat
  twin_case refl.hkl "$d" mixed_o3.dat mixed_o1.dat mixed_o2.dat
done

summary
