#!/bin/bash
# Runs the shell blocks of the README's "Running from a script" section in a copy of the
# example data, with the programs just built, so that the README cannot go stale.
# usage: readme.sh BIN_DIR SOURCE_DIR
set -euo pipefail
bin=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src"/examples/domain1.dat "$src"/examples/domain2.dat "$src"/examples/thpp.hkl "$work"
awk '/^## /{on = ($0 == "## Running from a script")} on && /^```sh$/{code=1; next}
     code && /^```$/{code=0; next} code' "$src"/README.md > "$work"/blocks.sh
[ -s "$work"/blocks.sh ] || { echo "readme.sh: no shell block found" >&2; exit 1; }
cd "$work"
PATH=$bin:$PATH bash -euo pipefail blocks.sh > /dev/null
echo "readme.sh: the README's script examples ran"
