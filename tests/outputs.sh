#!/bin/bash
# twinpair's outputs all or none: several outputs of a run placed only when all are complete
# and the summary is out, one run's files never beside another's, no replacing without --force
# even of a file that appears during the run, names that cannot collide, and nothing left by a
# run that is killed.
# usage: outputs.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$1 src=$2
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"

cd "$work"
cp "$src/examples/domain1.dat" "$src/examples/domain2.dat" "$src/examples/thpp.hkl" .
tp() { "$bin"/twinpair "$@"; }
tp law domain1.dat domain2.dat > /dev/null
cp brelk.dat law12.dat
tp law domain2.dat domain1.dat -o law21.dat --listing list21.out > /dev/null
no_hidden() { test -z "$(ls -A | grep '^\.')"; }

# refused STATUS MESSAGE CMD...: the status and message, and the folder as it was.
snapshot() { ls -lA --time-style=+%s.%N | grep -v -e ' err.txt$' -e '^total '; }
refused() {
  local status=$1 msg=$2 before
  shift 2
  before=$(snapshot)
  "$@" > /dev/null 2> err.txt
  local got=$?
  if [ "$got" -ne "$status" ] || [ "$(cat err.txt)" != "$msg" ]; then
    fail "$*: status $got, [$(cat err.txt)]"
  elif [ "$(snapshot)" != "$before" ]; then
    fail "$*: the folder changed"
  else
    pass
  fi
}

# ---- one file under two names, and names that are not regular files
refused 1 "twinpair: ./brelk.dat: the twin-matrix file and the listing are the same file" \
  tp law domain1.dat domain2.dat -o ./brelk.dat --listing brelk.dat --force
refused 2 "twinpair: stats: ./s is named for two outputs" \
  tp stats thpp.hkl -t brelk.dat --o1 domain1.dat --o2 domain2.dat --csv s --svg ./s
refused 2 "twinpair: twin: ./t is named for two outputs" \
  tp twin thpp.hkl -t brelk.dat -o t --ins ./t
ln -s /dev/null null.hkl
refused 1 "twinpair: null.hkl: is a symbolic link; name the file it leads to" \
  tp twin thpp.hkl -t brelk.dat -o null.hkl --force
refused 1 "twinpair: nodir/s.png: there is no folder nodir" \
  tp stats thpp.hkl -t brelk.dat --o1 domain1.dat --o2 domain2.dat --csv s.csv --png nodir/s.png --force
rm null.hkl

# ---- several outputs: a later one that fails leaves the earlier ones as they were
cp law21.dat brelk.dat
cp list21.out dorvane.out
(ulimit -f 2; tp law domain1.dat domain2.dat --force > /dev/null 2> err.txt)
check test $? -eq 1
check grep -qx 'twinpair: dorvane.out: File too large' err.txt
check cmp -s brelk.dat law21.dat
check cmp -s dorvane.out list21.out
check no_hidden
echo old > s.csv
(ulimit -f 20; tp stats thpp.hkl -t law12.dat --o1 domain1.dat --o2 domain2.dat --csv s.csv \
  --png s.png --force > /dev/null 2> err.txt)
check test $? -eq 1
check test "$(cat s.csv)" = old
check test ! -e s.png
check no_hidden

# ---- a summary that cannot be written, to a full device or to a pipe whose reader has gone:
# every subcommand that writes files leaves the old ones as they were, with status 1 and a
# message that says so. The reader of fd 3 has ended before any run writes to it.
to_full() { "$@" > /dev/full; }
to_gone() { "$@" >&3; }
exec 3> >(:)
wait $!
head -n 20 thpp.hkl > few.hkl
cp "$src/tests/import/xds/XPARM.XDS" .
for f in sl.dat sl.out sj.dat sj.out tw.hkl tw.ins few.ins conv.hkl st.csv st.svg st.png \
  found.dat found2.dat imp.dat; do
  echo "old $f" > "$f"
done
unsaid=(
  "sl.dat and sl.out were|law domain1.dat domain2.dat -o sl.dat --listing sl.out"
  "sj.dat and sj.out were|law domain1.dat domain2.dat -o sj.dat --listing sj.out --json"
  "tw.hkl and tw.ins were|twin thpp.hkl -t law12.dat -o tw.hkl --ins tw.ins"
  # The twinned records on standard output, short enough to wait in its buffer until then;
  # the summary goes to standard error.
  "few.ins was|twin few.hkl -t law12.dat -o - --ins few.ins"
  "conv.hkl was|convert thpp.hkl -o conv.hkl"
  "st.csv, st.svg and st.png were|stats thpp.hkl -t law12.dat --o1 domain1.dat --o2 domain2.dat
    --csv st.csv --svg st.svg --png st.png"
  "found.dat and found2.dat were|find domain1.dat -o found.dat --write-o2 found2.dat"
  "imp.dat was|import XPARM.XDS -o imp.dat"
)
for sink in "to_full:No space left on device" "to_gone:Broken pipe"; do
  for c in "${unsaid[@]}"; do
    read -rd '' -a args <<< "${c#*|}"
    refused 1 "twinpair: standard output: ${sink#*:}; ${c%%|*} not written" \
      "${sink%%:*}" tp "${args[@]}" --force
  done
done
exec 3>&-
check no_hidden

# ---- two runs at once: each run's two files together, never one of each
# The listing holds T in its lines 39 to 41 as the twin-matrix file does.
mixed=0
for _ in $(seq 50); do
  tp law domain1.dat domain2.dat --force > /dev/null 2>&1 &
  tp law domain2.dat domain1.dat --force > /dev/null 2>&1 &
  wait
  [ "$(sed -n 39,41p dorvane.out)" = "$(cat brelk.dat)" ] || mixed=$((mixed + 1))
done
check test "$mixed" -eq 0
check no_hidden

# ---- without --force nothing is replaced, not even a file that appears during the run
rm -f out.hkl
mkfifo slow.hkl
timeout 20 "$bin"/twinpair twin slow.hkl -t law12.dat -o out.hkl > /dev/null 2> err.txt &
pid=$!
exec 3> slow.hkl
head -n 100 thpp.hkl >&3
sleep 0.2
echo mine > out.hkl
tail -n +101 thpp.hkl >&3
exec 3>&-
wait $pid
check test $? -eq 1
check grep -qx 'twinpair: out.hkl: exists; use --force to replace it' err.txt
check test "$(cat out.hkl)" = mine
check no_hidden
# Two runs to one new name: one writes it, the other is refused.
rm -f out.hkl
tp twin thpp.hkl -t law12.dat -o out.hkl > /dev/null 2> err1.txt &
tp twin thpp.hkl -t law12.dat -o out.hkl > /dev/null 2> err2.txt &
wait
check test "$(cat err1.txt err2.txt | grep -c 'exists; use --force')" -le 1
check test "$(wc -l < out.hkl)" -eq 15309
check no_hidden

# ---- a run killed outright leaves no file at all
rm -f out.hkl
tp twin slow.hkl -t law12.dat -o out.hkl > /dev/null 2>&1 &
pid=$!
exec 3> slow.hkl
head -n 1000 thpp.hkl >&3
for _ in $(seq 100); do
  ls -l /proc/$pid/fd 2> /dev/null | grep -q -e '(deleted)' -e 'out\.hkl' && break
  sleep 0.02
done
kill -KILL $pid
wait $pid 2> /dev/null
exec 3>&-
check test ! -e out.hkl
check no_hidden

# ---- a name as long as the system allows
long=$(printf 'x%.0s' $(seq 251)).hkl
tp twin thpp.hkl -t law12.dat -o "$long" > /dev/null
check test "$(wc -l < "$long")" -eq 15309
tp twin thpp.hkl -t law12.dat -o "$long" --force > /dev/null
check test $? -eq 0
check no_hidden

# ---- a run without the memory it needs: "out of memory" with status 1 and the folder as it
# was, whatever the allocation that fails, from the buffers of the standard streams on. Limits
# of the address space from the least in which the program starts (below it the loader or the
# libraries' own start fails, before any of the program's code) to where the run fits; not for
# a sanitizer build, which reserves terabytes of address space.
if ! sanitized "$bin/twinpair"; then
  least=0
  for kib in $(seq 4000 100 30000); do
    (ulimit -v "$kib" && exec "$bin"/twinpair --version) > /dev/null 2>&1
    case $? in 0 | 1) least=$kib && break ;; esac
  done
  check test "$least" -gt 0
  short=0 fitted=0
  for kib in $(seq "$least" 250 $((least + 30000))); do
    before=$(snapshot)
    (ulimit -v "$kib" && exec "$bin"/twinpair stats thpp.hkl -t law12.dat --o1 domain1.dat \
      --o2 domain2.dat --csv mem.csv --force) > /dev/null 2> err.txt
    got=$?
    if [ "$got" -eq 0 ]; then
      fitted=$((fitted + 1))
    elif [ "$got" -eq 1 ] && [ "$(cat err.txt)" = "twinpair: out of memory" ] &&
      [ "$(snapshot)" = "$before" ]; then
      short=$((short + 1))
    else
      fail "stats in $kib KiB of address space: status $got, [$(cat err.txt)]"
    fi
  done
  check test "$short" -gt 0
  check test "$fitted" -gt 0
  check no_hidden
fi

summary
