#!/bin/bash
# twinpair's command line: the usage errors, word for word with their status, the nearest name
# for a slip of the keyboard, "twinpair help [SUBCOMMAND]" as --help, and the names of the
# formats of the two tables in --help and in the manual.
# usage: cli.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
mkdir "$work/run" && cd "$work/run" || exit 1

# Each case: the status, the arguments (split at blanks), then the lines of standard error,
# all separated by "|". None of them reaches a file: the folder stays empty.
while IFS='|' read -r status args lines; do
  [ -z "$status" ] && continue
  read -ra argv <<< "$args"
  "$bin"/twinpair "${argv[@]}" > ../out.txt 2> ../err.txt
  got=$?
  want=${lines//|/$'\n'}
  if [ "$got" -eq "$status" ] && [ "$(cat ../err.txt)" = "$want" ] && [ ! -s ../out.txt ]; then
    pass
  else
    fail "twinpair $args: status $got, standard error:"
    sed 's/^/  /' ../err.txt
  fi
done <<'EOF'
2||twinpair: a subcommand is needed; the subcommands are law, twin, check, import, stats, convert and find (see twinpair --help)

2|twni x.hkl -t b.dat -o y.hkl|twinpair: 'twni' is not a subcommand; did you mean 'twin'?
2|lwa d1.dat d2.dat|twinpair: 'lwa' is not a subcommand; did you mean 'law'?
2|chek -t b.dat|twinpair: 'chek' is not a subcommand; did you mean 'check'?
2|imprt XPARM.XDS|twinpair: 'imprt' is not a subcommand; did you mean 'import'?
2|stast x.hkl -t b.dat|twinpair: 'stast' is not a subcommand; did you mean 'stats'?
2|st x.hkl|twinpair: 'st' is not a subcommand; did you mean 'stats'?
2|hlep twin|twinpair: 'hlep' is not a subcommand; did you mean 'help'?
2|xyz|twinpair: 'xyz' is not a subcommand; the subcommands are law, twin, check, import, stats, convert and find
2|ab d1.dat d2.dat|twinpair: 'ab' is not a subcommand; the subcommands are law, twin, check, import, stats, convert and find
2|-|twinpair: '-' is not a subcommand; the subcommands are law, twin, check, import, stats, convert and find
2|--verison|twinpair: unknown option '--verison'; did you mean '--version'?
2|--bogus twin x.hkl -t b.dat -o y.hkl|twinpair: unknown option '--bogus' (see twinpair --help)

2|twin x.hkl -t b.dat -o y.hkl --distnace 0.01|twinpair twin: unknown option '--distnace'; did you mean '--distance'?|usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]
2|twin x.hkl -t b.dat -o y.hkl --distnace=0.01|twinpair twin: unknown option '--distnace'; did you mean '--distance'?|usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]
2|twin x.hkl -t b.dat -o y.hkl -distance 0.01|twinpair twin: unknown option '-distance'; did you mean '--distance'?|usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]
2|twin x.hkl -t b.dat -o y.hkl --distance 0.01 --o1 a --o0 b|twinpair twin: unknown option '--o0'; did you mean '--o1' or '--o2'?|usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]
2|twin x.hkl -t b.dat -o y.hkl -f|twinpair twin: unknown option '-f'; did you mean '--force'?|usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]
2|twin x.hkl -t b.dat -o y.hkl -x|twinpair twin: unknown option '-x'|usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]
2|law d1.dat d2.dat --o1 x|twinpair law: unknown option '--o1'|usage: twinpair law O1 O2 [options]
2|stats x.hkl -t b.dat --shell 4|twinpair stats: unknown option '--shell'; did you mean '--shells'?|usage: twinpair stats REFLECTIONS -t FILE [options]

2|twin a.hkl b.hkl c.hkl -t b.dat -o y.hkl|twinpair twin: unexpected arguments 'b.hkl' and 'c.hkl'|usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]
2|twin a.hkl -t b.dat -o y.hkl -- -5|twinpair twin: unexpected argument '-5'|usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]
2|twin a.hkl -t b.dat -o y.hkl -- --force|twinpair twin: unexpected argument '--force'|usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]
2|twin -t b.dat -o y.hkl -- --force extra|twinpair twin: unexpected argument 'extra'|usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]
2|import XPARM.XDS GXPARM.XDS|twinpair import: unexpected argument 'GXPARM.XDS'|usage: twinpair import FILE [options]

2|twin|twinpair twin: REFLECTIONS is required|usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]
2|twin x.hkl -t b.dat|twinpair twin: --output is required|usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]
2|stats x.hkl|twinpair stats: --twin is required|usage: twinpair stats REFLECTIONS -t FILE [options]
2|law d1.dat|twinpair law: O2 is required|usage: twinpair law O1 O2 [options]
2|twin x.hkl -o y.hkl -t|twinpair twin: --twin needs a value|usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]
2|check d1.dat|twinpair check: O1 O2 takes 2 arguments, not 1|usage: twinpair check [O1 O2] [options]
2|law d1.dat d2.dat --listing a --listing b|twinpair law: --listing is given more than once|usage: twinpair law O1 O2 [options]
2|law d1.dat d2.dat --json=maybe|twinpair law: --json: 'maybe' is not a valid value|usage: twinpair law O1 O2 [options]
2|import --crystal 0 XPARM.XDS|twinpair import: --crystal: '0' is not a positive number|usage: twinpair import FILE [options]
2|import --crystal 1.5 XPARM.XDS|twinpair import: --crystal: '1.5' is not a valid value|usage: twinpair import FILE [options]
2|import --format xsd XPARM.XDS|twinpair import: --format: 'xsd' is not one of xds, dials, cif or p4p|usage: twinpair import FILE [options]
2|stats x.hkl -t b.dat --shells 0|twinpair stats: --shells: '0' is not a number from 1 to 100|usage: twinpair stats REFLECTIONS -t FILE [options]

2|twin - - -t - -o - x.hkl|twinpair twin: unexpected arguments '-' and 'x.hkl'|usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]
2|twin - -t -|twinpair twin: --output is required|usage: twinpair twin REFLECTIONS -t FILE -o FILE [options]
2|stats - -t - --csv - --bogus|twinpair stats: unknown option '--bogus'|usage: twinpair stats REFLECTIONS -t FILE [options]

2|help twni|twinpair: 'twni' is not a subcommand; did you mean 'twin'?
2|help nosuch|twinpair: 'nosuch' is not a subcommand; the subcommands are law, twin, check, import, stats, convert and find
2|help twin x.hkl|twinpair help: unexpected argument 'x.hkl'|usage: twinpair help [SUBCOMMAND]
EOF
[ -z "$(ls -A)" ] || fail "the usage errors left files: $(ls -A)"

# help = --help, help SUB = SUB --help, byte for byte, for every subcommand that --help lists.
same_help() {  # WORDS OF help -- WORDS OF --help
  local a=() b=()
  while [ "$1" != -- ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  "$bin"/twinpair "${a[@]}" > ../a.txt 2>&1
  local sa=$?
  "$bin"/twinpair "${b[@]}" > ../b.txt 2>&1
  local sb=$?
  if [ $sa -eq 0 ] && [ $sb -eq 0 ] && [ -s ../a.txt ] && cmp -s ../a.txt ../b.txt; then pass; else
    fail "twinpair ${a[*]} is not twinpair ${b[*]}"
  fi
}
same_help help -- --help
same_help help help -- --help
same_help help --help -- --help
subs=$("$bin"/twinpair --help | awk '/^Subcommands:/{on=1; next} on && NF {print $1}')
for s in law twin check import stats; do
  if grep -qx "$s" <<< "$subs"; then pass; else fail "--help does not list $s"; fi
done
for s in $subs; do
  same_help help "$s" -- "$s" --help
done

# Every format of the two tables, formats/import.cpp for import's orientation matrices and
# formats/hklfile.cpp for the reflection files of twin, stats and convert, by its name in the
# --format choices of each command's --help and in the manual's --format text.
manual_formats=$(awk '/^\.BI \\-\\-format " F"$/ {on = 1; next} on && /^\.(TP|SH)/ {exit}
                      on && /^\.BR? [a-z0-9]+( |$)/ {print $2}' "$src/man/twinpair.1")
[ -n "$manual_formats" ] || fail "the manual has no --format text"
format_table() {  # FILE ENUM: the names of the table's rows, {ENUM::value, "name", ...
  sed -n 's/^ *{'"$2"'::[a-z_0-9]*, "\([a-z0-9]*\)".*/\1/p' "$src/formats/$1"
}
for table in "import.cpp source_format import" "hklfile.cpp hkl_format twin stats convert"; do
  read -r file enum commands <<< "$table"
  names=$(format_table "$file" "$enum")
  [ "$(wc -l <<< "$names")" -ge 4 ] || fail "formats/$file: its table of formats is not found"
  for cmd in $commands; do
    choices=$("$bin"/twinpair "$cmd" --help | sed -n 's/^ *--format F:{\(.*\)}$/\1/p')
    if [ "$choices" = "$(paste -sd, <<< "$names")" ]; then pass; else
      fail "twinpair $cmd --help: --format {$choices}, the table of formats/$file: $(echo $names)"
    fi
  done
  for name in $names; do
    if grep -qx "$name" <<< "$manual_formats"; then pass; else
      fail "man/twinpair.1: the --format text does not name $name (formats/$file)"
    fi
  done
done

summary
