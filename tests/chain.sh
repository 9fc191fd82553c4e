#!/bin/bash
# The two programs in sequence: dorvane writes the twin-matrix file that brelk_r then reads.
# usage: chain.sh BIN_DIR CASES_DIR
set -euo pipefail
bin=$1 cases=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$cases"/dorvane/example/in/*.dat "$cases"/brelk_r/thpp_perfect/in/thpp.hkl "$work"
cd "$work"
"$bin"/dorvane < "$cases"/dorvane/example/stdin > /dev/null 2>&1
cmp brelk.dat "$cases"/dorvane/example/out/brelk.dat
"$bin"/brelk_r < "$cases"/brelk_r/thpp_perfect/stdin > brelk.log
cmp brelk.log "$cases"/brelk_r/thpp_perfect/stdout
cmp thpp_tw.hkl "$cases"/brelk_r/thpp_perfect/out/thpp_tw.hkl
echo "chain: the twin matrix and the twinned file are as expected"
