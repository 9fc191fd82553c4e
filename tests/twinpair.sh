#!/bin/bash
# twinpair against the classic programs and on its own: the very same files as dorvane and
# brelk_r for the same inputs, the description of known laws, its file safety, its completion
# and the options its manual page names.
# usage: twinpair.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$1 src=$2
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"

# A fresh folder holding copies of the given files.
fresh() {
  local d
  d=$(mktemp -d "$work/case.XXXXXX")
  cp "$@" "$d"
  echo "$d"
}

# ---- twinpair law writes dorvane's two files
law_same() {  # O1 O2 (paths)
  local a b
  a=$(fresh "$1" "$2")
  b=$(fresh "$1" "$2")
  local n1 n2
  n1=$(basename "$1") n2=$(basename "$2")
  (cd "$a" && printf 'law.dat\n%s\n%s\nlist.out\n' "$n1" "$n2" | "$bin"/dorvane > /dev/null 2>&1)
  (cd "$b" && "$bin"/twinpair law "$n1" "$n2" -o law.dat --listing list.out > out.txt 2> err.txt)
  check cmp -s "$a/law.dat" "$b/law.dat"
  check cmp -s "$a/list.out" "$b/list.out"
}
law_same "$src/examples/domain1.dat" "$src/examples/domain2.dat"
law_same "$src/tests/fourfold/ub1.dat" "$src/tests/fourfold/ub2.dat"
law_same "$src/tests/fourfold/ub2.dat" "$src/tests/fourfold/ub1.dat"
# (The cubic pair of tests/cases/brelk_r/distance is one lattice, T rounding to the identity,
# which law refuses: tests/sound.sh.)

# ---- twinpair twin writes brelk_r's file
# twin_same [--classic LAW] FOLDER REFLECTIONS TWIN [DISTANCE O1 O2]: all names inside FOLDER,
# with extensions. twinpair writes T⁻¹·h, brelk_r T·h: for a law that is its own inverse, or
# with brelk_r given the inverse law LAW, the two files are the same but for reflections within
# 1e-5 of the criterion, where the rounding of the law may decide either way (listed). For any
# other law brelk_r's file is no measure: twinpair's is compared with the reference instead.
ref=$src/tests/laws/reference.py
twin_same() {
  local classic=
  if [ "$1" = --classic ]; then
    classic=$2
    shift 2
  fi
  local dir=$1 refl=$2 twin=$3 a b mode=()
  [ $# -eq 6 ] && mode=(--distance "$4" --o1 "$5" --o2 "$6")
  a=$(fresh "$dir"/*)
  b=$(fresh "$dir"/*)
  rm -f "$a/out.hkl" "$b/out.hkl"
  if [ $# -eq 3 ]; then
    (cd "$a" && printf '%s\nout.hkl\n\n%s\n' "$refl" "${classic:-$twin}" |
      "$bin"/brelk_r > /dev/null 2>&1)
  else
    (cd "$a" && printf '%s\nout.hkl\nN\n%s\n%s\n%s\n%s\n' "$refl" "$4" "$5" "$6" \
      "${classic:-$twin}" | "$bin"/brelk_r > /dev/null 2>&1)
  fi
  # brelk_r's reading of the lines; twinpair's file ends with the end record of SHELX files,
  # which brelk_r's does not have.
  (cd "$b" && "$bin"/twinpair twin "$refl" -t "$twin" -o out.hkl "${mode[@]}" --format classic \
    > out.txt 2> err.txt)
  last=$b
  local what="twin $dir $refl $twin ${4:-perfect}"
  if [ ! -s "$b/out.hkl" ]; then
    fail "$what: no output: $(cat "$b/err.txt")"
    return
  fi
  if [ "$(tail -n 1 "$b/out.hkl")" != "   0   0   0    0.00    0.00   0" ]; then
    fail "$what: no end record"
    return
  fi
  head -n -1 "$b/out.hkl" > "$b/data.hkl" && mv "$b/data.hkl" "$b/out.hkl"
  local own=1
  (cd "$b" && python3 "$ref" involution "$twin") || own=0
  if [ $own = 0 ]; then
    if (cd "$b" && python3 "$ref" check out.hkl "$refl" -t "$twin" "${mode[@]}"); then pass; else
      fail "$what: against the reference"
    fi
    [ -z "$classic" ] && return
  fi
  if [ ! -s "$a/out.hkl" ]; then
    fail "$what: no output from brelk_r"
  elif cmp -s "$a/out.hkl" "$b/out.hkl"; then
    pass
  elif (cd "$b" && python3 "$ref" pair out.hkl "$a/out.hkl" -t "$twin" \
    ${classic:+--classic "$classic"} "${mode[@]}"); then
    pass
  else
    fail "$what: against brelk_r${classic:+ with $classic}"
  fi
}

ex=$(fresh "$src/examples/thpp.hkl" "$src/examples/domain1.dat" "$src/examples/domain2.dat")
(cd "$ex" && "$bin"/twinpair law domain1.dat domain2.dat > /dev/null)
twin_same "$ex" thpp.hkl brelk.dat
check grep -q '^14205 reflections read from thpp.hkl$' "$last/out.txt"
check grep -q '^1103 additional reflections written to out.hkl$' "$last/out.txt"
twin_same "$ex" thpp.hkl brelk.dat 0.005 domain1.dat domain2.dat
twin_same "$ex" thpp.hkl brelk.dat 0.01 domain1.dat domain2.dat
check grep -q '^7489 additional' "$last/out.txt"
twin_same "$ex" thpp.hkl brelk.dat 1.0d-2 domain1.dat domain2.dat  # the classic reader's forms
# (The laws of the cases wide_indices, residual_limit and identity are no twin laws, which
# twinpair refuses: tests/sound.sh.)
for c in no_terminator cut_old; do
  twin_same "$src/tests/cases/brelk_r/$c/in" in.hkl brelk.dat
done
# Wrong-format lines, each named by its file and line; the identity of that case is no law.
binary=$(fresh "$src/tests/cases/brelk_r/binary_reflections/in/in.hkl" \
  "$src/tests/cases/brelk_r/no_terminator/in/brelk.dat")
twin_same "$binary" in.hkl brelk.dat
check grep -q '^twinpair: in.hkl:[0-9]*: wrong reflection format: ' "$last/err.txt"
twin_same "$src/tests/cases/brelk_r/worked/in" refl.hkl twin
# A generated file: both layouts, wrong-format lines, every kind of field.
gen=$(fresh "$src/examples/domain1.dat" "$src/examples/domain2.dat")
"$bin"/refgen 20000 9 "$gen/gen.hkl"
printf '1 0 0\n0 1 0\n0.5 0 -1\n' > "$gen/half.dat"
twin_same "$gen" gen.hkl half.dat
twin_same "$gen" gen.hkl half.dat 0.02 domain1.dat domain2.dat
# A four-fold law: twinpair takes the law itself, brelk_r the inverse law.
four=$(fresh "$src"/tests/fourfold/*)
(cd "$four" && "$bin"/twinpair law ub1.dat ub2.dat -o law.dat > /dev/null 2>&1 &&
  "$bin"/twinpair law ub2.dat ub1.dat -o inverse.dat --listing inverse.out > /dev/null 2>&1)
twin_same --classic inverse.dat "$four" refl.hkl law.dat 0.01 ub1.dat ub2.dat
check grep -q '^147 additional' "$last/out.txt"
twin_same --classic inverse.dat "$four" refl.hkl law.dat

# ---- twinpair check describes known laws
describe() {  # expected-pattern... : standard output and error of check "$@" after --
  local out
  out=$(cd "$desc" && "$bin"/twinpair check "${args[@]}" 2>&1)
  for p in "$@"; do
    if grep -q -- "$p" <<< "$out"; then pass; else fail "check ${args[*]}: no '$p' in: $out"; fi
  done
}
desc=$(fresh "$src/examples/domain1.dat" "$src/examples/domain2.dat" "$src"/tests/fourfold/*)
(cd "$desc" && "$bin"/twinpair law domain1.dat domain2.dat > /dev/null)
printf '0.1 0 0\n0 0.1 0\n0 0 0.1\n' > "$desc/cube.dat"
printf '0.1 0 0\n0 0.1 0\n0 0 -0.1\n' > "$desc/mirror.dat"
args=(domain1.dat domain2.dat)
describe 'two-fold rotation' 'direction \[1 0 0\] (0.000° off)' 'vector (1 0 0) (0.637° off)' \
  'proper operation' 'T is up to 0.0312 from an integer matrix' 'T is its own inverse'
args=(-t brelk.dat)
describe 'two-fold rotation' 'direction \[1 0 0\]' 'angles in index space'
args=(-t brelk.dat --o1 domain1.dat)
describe 'two-fold rotation' 'vector (1 0 0) (0.637° off)'
args=(ub1.dat ub2.dat)
describe 'four-fold rotation (90.00°)' 'direction \[0 0 1\] (0.000° off)'
args=(cube.dat mirror.dat)
describe 'mirror' 'direction \[0 0 1\]' 'improper operation: det T = -1.000000' \
  'T is an integer matrix'
# A law that is not its own inverse is described, not warned about: twin and stats use T⁻¹.
for pair in "ub1.dat ub2.dat" "ub2.dat ub1.dat"; do
  # shellcheck disable=SC2086
  check test -z "$(cd "$desc" && "$bin"/twinpair check $pair 2>&1 > /dev/null)"
done

# ---- check --json: every number of the description, and its lines
json=$(cd "$desc" && "$bin"/twinpair check domain1.dat domain2.dat --json)
check python3 -c '
import json, sys
j = json.loads(sys.argv[1])
assert abs(j["angle_deg"] - 180) < 0.1 and j["proper"] and j["own_inverse"], j
assert j["axis"]["direct"]["integers"] == [1, 0, 0], j["axis"]
assert any("two-fold" in line for line in j["lines"]), j["lines"]
' "$json"

# ---- --json holds T as the twin-matrix file has it
json=$(cd "$desc" && "$bin"/twinpair law domain1.dat domain2.dat -o j.dat --listing j.out --json)
check python3 -c '
import json, sys
j = json.loads(sys.argv[1])
rows = [[float(x) for x in line.split()] for line in open(sys.argv[2])]
t = j["twin_matrix"]
assert all(abs(t[r][c] - rows[r][c]) < 5e-10 for r in range(3) for c in range(3)), (t, rows)
assert j["description"]["own_inverse"] and abs(j["description"]["angle_deg"] - 180) < 0.1
assert abs(j["cells"]["domain1"]["beta"] - 90.637) < 1e-3
' "$json" "$desc/j.dat"

# ---- files: --force, inputs never replaced, no partial or temporary file
f=$(fresh "$src/examples/thpp.hkl" "$src/examples/domain1.dat" "$src/examples/domain2.dat")
cd "$f"
"$bin"/twinpair law domain1.dat domain2.dat > /dev/null
echo old > out.hkl
"$bin"/twinpair twin thpp.hkl -t brelk.dat -o out.hkl > /dev/null 2> err.txt
check test $? -eq 1
check grep -q '^twinpair: out.hkl: exists; use --force to replace it$' err.txt
check test "$(cat out.hkl)" = old
"$bin"/twinpair twin thpp.hkl -t brelk.dat -o out.hkl --force > /dev/null
check test "$(wc -l < out.hkl)" -eq 15309
"$bin"/twinpair twin thpp.hkl -t brelk.dat -o thpp.hkl --force > /dev/null 2> err.txt
check test $? -eq 1
check grep -q 'the output would replace the input thpp.hkl' err.txt
check test "$(wc -l < thpp.hkl)" -eq 14206
"$bin"/twinpair law domain1.dat domain2.dat -o brelk.dat --listing brelk.dat --force \
  > /dev/null 2>&1
check test $? -eq 1
# A read error names file, line and column, and leaves no output.
printf '   1   2   3    1.25    0.75\n   1   2   3    1.2a    0.75\n' > bad.hkl
"$bin"/twinpair twin bad.hkl -t brelk.dat -o bad_tw.hkl > /dev/null 2> err.txt
check test $? -eq 1
check grep -q "^twinpair: bad.hkl:2:20: 'a' is not part of a number$" err.txt
check test ! -e bad_tw.hkl
"$bin"/twinpair twin thpp.hkl -t missing.dat -o x.hkl > /dev/null 2> err.txt
check test $? -eq 1
check grep -q '^twinpair: missing.dat: No such file or directory$' err.txt
# Usage errors have status 2.
for a in "" "law domain1.dat" "twin thpp.hkl -t brelk.dat -o y.hkl --distance" \
  "twin thpp.hkl -t brelk.dat -o y.hkl --distance 0.01" "check" "law --bogus a b"; do
  # shellcheck disable=SC2086
  "$bin"/twinpair $a > /dev/null 2>&1
  check test $? -eq 2
done
check test -z "$(ls -A | grep '^\.')"  # no temporary file left by any of these

# An interrupt in the middle of a run leaves the old output as it was and no temporary file.
# The reflections come through a pipe, so the run is surely still reading when the signal
# comes; job control keeps SIGINT from being ignored in the background.
cp out.hkl old.hkl
mkfifo slow.hkl
set -m
"$bin"/twinpair twin slow.hkl -t brelk.dat -o out.hkl --force > /dev/null 2> err.txt &
pid=$!
set +m
exec 3> slow.hkl
head -n 1000 thpp.hkl >&3
# The output is a file without a name (O_TMPFILE), or a temporary .out.hkl.tp-XXXXXX where
# the system has none; either is open in the process once its output has begun.
started() { ls -l /proc/$pid/fd 2> /dev/null | grep -q -e '(deleted)' -e '\.out\.hkl\.tp-'; }
for _ in $(seq 200); do
  started && break
  sleep 0.05
done
check started  # the run has begun its output
kill -INT $pid
wait $pid
check test $? -eq 130
exec 3>&-
check cmp -s out.hkl old.hkl
check test -z "$(ls -A | grep '^\.')"
cd "$work"

# Help fits a terminal of 80 columns.
for c in "" law twin check; do
  # shellcheck disable=SC2086
  check python3 -c 'import sys; sys.exit(max(len(l) for l in sys.stdin.read().splitlines()) > 80)' \
    < <("$bin"/twinpair $c --help)
done

# The completion offers the subcommands, each one's options and their values, as the program
# lists them: an option of every subcommand's help is offered, a choice offers its values, a
# number offers no file name.
complete_word() {  # WORDS...: what completing the last word offers
  (cd "$work" && PATH=$bin:$PATH bash -c 'source "$0"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _twinpair; echo "${COMPREPLY[*]}"' "$src/completion/twinpair" "$@")
}
check test "$(complete_word twinpair tw)" = twin
check test "$(complete_word twinpair twin thpp.hkl --dis)" = --distance
check test "$(complete_word twinpair law --js)" = --json
check test "$(complete_word twinpair im)" = import
check test "$(complete_word twinpair import x --cr)" = --crystal
check test "$(complete_word twinpair twin x --format m)" = mtz
check test "$(complete_word twinpair import x --format "")" = "xds dials cif p4p"
check test -z "$(complete_word twinpair stats x --distances "")"
check test "$(complete_word twinpair help st)" = stats
for sub in $("$bin"/twinpair --completion-table | cut -d' ' -f1); do
  for opt in $("$bin"/twinpair "$sub" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
    [[ " $(complete_word twinpair "$sub" x --) " == *" $opt "* ]] || fail "completion of $sub lacks $opt"
  done
done

# The manual page, written by hand, names every option that the completion offers; the
# domain options beyond --o2 as the range "--o3, --o4, ... --o9".
man_names() {  # PAGE TABLE
  python3 - "$1" "$2" << 'END'
import re, sys
page = re.sub(r"\\f[BIRP]", "", open(sys.argv[1]).read().replace("\\-", "-"))
ranged = re.search(r"--o3\W+--o4\W+\.\.\.\W+--o9(?![\w-])", page) is not None
missing = []
for line in open(sys.argv[2]):
    sub, *options = line.split() or [""]
    for name in (o.split(":")[0] for o in options):
        if ranged and re.fullmatch(r"--o[3-9]", name):
            continue
        if not re.search(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])", page):
            missing.append(sub + " " + name)
if missing:
    print("not in the manual page:", ", ".join(missing))
    sys.exit(1)
END
}
"$bin"/twinpair --completion-table > "$work/table.txt"
check man_names "$src/man/twinpair.1" "$work/table.txt"

summary
