# What the test scripts share, sourced by each: a work folder removed at the end (with any
# background job still running), the counts of checks that pass and fail, and whether a
# program is a sanitizer build.
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
failures=0 passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }
check() { if "$@"; then pass; else fail "$*"; fi; }
# Whether PROGRAM is a sanitizer build, which reserves terabytes of address space at its start:
# no limit on the address space fits it. ldd's output is read whole before it is looked at; in
# a pipe into grep -q, which leaves at the first match, ldd could still be writing, die of
# SIGPIPE, and under pipefail turn a match into a failure.
sanitized() {
  local libs
  libs=$(ldd "$1" 2> /dev/null)
  [[ $libs == *libasan* ]]
}
# The last line of a script: the counts, and its status.
summary() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
