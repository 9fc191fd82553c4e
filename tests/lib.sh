# What the test scripts share, sourced by each: a work folder removed at the end (with any
# background job still running), and the counts of checks that pass and fail.
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
failures=0 passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }
check() { if "$@"; then pass; else fail "$*"; fi; }
# The last line of a script: the counts, and its status.
summary() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
