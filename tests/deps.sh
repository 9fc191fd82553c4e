#!/bin/bash
# The set-up of the Quick start as a user who is not root: scripts/deps.sh must install nothing
# and stop with the one apt-get line for what a job lacks, and only for that job; and a
# configure without GoogleTest must say so in one line.
# usage: deps.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# As root, the checks run as nobody: root would install what is missing.
as_user=()
[ "$(id -u)" -ne 0 ] ||
  as_user=("$(command -v setpriv)" --reuid=nobody --regid=nogroup --clear-groups --)

# A copy that nobody can read, wherever the clone is.
cp "$src/scripts/deps.sh" "$work/deps.sh"
chmod 644 "$work/deps.sh"

# A PATH with the tools that deps.sh itself uses and none of the build tools.
mkdir "$work/bin"
for tool in bash awk tr sort grep id dpkg-query; do
  ln -s "$(command -v $tool)" "$work/bin/$tool"
done

fail() { echo "deps.sh: $*" >&2; exit 1; }
# expect STATUS STDERR JOB...: runs deps.sh for the jobs without the build tools.
expect() {
  local want_status=$1 want_err=$2 status=0
  shift 2
  (cd "$work" && PATH=$work/bin "${as_user[@]}" "$work/bin/bash" "$work/deps.sh" "$@") \
    > "$work/out" 2> "$work/err" || status=$?
  [ "$status" = "$want_status" ] || fail "$*: status $status, not $want_status"
  [ ! -s "$work/out" ] || fail "$*: wrote to standard output: $(cat "$work/out")"
  [ "$(cat "$work/err")" = "$want_err" ] || fail "$*: said [$(cat "$work/err")], not [$want_err]"
}

line="missing packages; as root, run: apt-get update && apt-get install -y --no-install-recommends"
expect 1 "$line cmake make g++" build
# Two jobs that need the same package name it once.
expect 1 "$line cmake make g++ pkgconf dpkg-dev lintian" build package
expect 2 "scripts/deps.sh: no job examples" examples

# With the build tools on the PATH, the build job has nothing to do and says nothing.
(cd "$work" && "${as_user[@]}" bash "$work/deps.sh" build) > "$work/out" 2>&1 ||
  fail "build with the tools present: $(cat "$work/out")"
[ ! -s "$work/out" ] || fail "build with the tools present said: $(cat "$work/out")"

# GoogleTest hidden from CMake: the configure fails with the one line that names the package.
if cmake -S "$src" -B "$work/configure" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    > "$work/cmake.log" 2>&1; then
  fail "the configure without GoogleTest went through"
fi
grep -q "GoogleTest is missing: apt-get install libgtest-dev" "$work/cmake.log" ||
  fail "the configure without GoogleTest did not name libgtest-dev: $(tail -5 "$work/cmake.log")"
echo "deps.sh: the missing packages are named in one apt-get line, and GoogleTest in one line"
