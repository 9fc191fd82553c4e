#!/bin/bash
# A four-fold twin law is not its own inverse: T = O1^-1·O2 maps the second domain's indices
# onto the first domain's, so brelk_r needs the inverse law, which dorvane writes when it is
# given the second domain's matrix first. In the distance mode the inverse law finds every
# reflection's twin at the same point; the law itself only the three on the rotation axis.
# usage: fourfold.sh BIN_DIR DATA_DIR   (DATA_DIR: ub1.dat, ub2.dat, refl.hkl)
set -euo pipefail
bin=$1 data=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$data"/* "$work"
cd "$work"
printf 'law.dat\nub1\nub2\nlaw.out\n' | "$bin"/dorvane > /dev/null 2>&1
printf 'inverse.dat\nub2\nub1\ninverse.out\n' | "$bin"/dorvane > /dev/null 2>&1
additional() {
  printf 'refl\nout\nN\n\nub1\nub2\n%s\n' "$1" | "$bin"/brelk_r |
    sed -n 's/.*additional reflections written to file: *//p'
}
law=$(additional law.dat)
inverse=$(additional inverse.dat)
echo "additional reflections of 147: with T $law, with the inverse law $inverse"
[ "$law" = 3 ] && [ "$inverse" = 147 ]
