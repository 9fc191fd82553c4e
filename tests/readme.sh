#!/bin/bash
# Runs the scripts that the documentation shows, with the programs just built, each twice in
# the same folder: the shell blocks of the README's "Running from a script" section, the
# EXAMPLES of both manual pages, and the worked example. The second run meets the files of the
# first, so a script that works only once fails here, and so does documentation gone stale.
# usage: readme.sh BIN_DIR SOURCE_DIR
set -euo pipefail
bin=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

readme_blocks() {
  awk -v want="## $1" '/^## /{on = ($0 == want)} on && /^```sh$/{code=1; next}
    code && /^```$/{code=0; next} code' "$src"/README.md
}
# The no-fill blocks of a page's EXAMPLES section, with the roff escapes that they use undone.
man_examples() {
  awk '/^\.SH/{on = ($0 == ".SH EXAMPLES")} on && /^\.nf/{code=1; next}
    on && /^\.fi/{code=0; next} code && !/^\./' "$1" | sed 's/\\(rs/\\/g; s/\\-/-/g'
}

# twice NAME COMMAND...: runs COMMAND twice in one folder that starts with the example data.
# Both runs must succeed, and the second must show the same output and leave the same files.
twice() {
  local name=$1 dir=$work/$1
  shift
  mkdir "$dir"
  cp "$src"/examples/domain1.dat "$src"/examples/domain2.dat "$src"/examples/thpp.hkl "$dir"
  for run in 1 2; do
    if ! (cd "$dir" && PATH=$bin:$PATH "$@") > "$work/$name.out$run" 2>&1; then
      echo "readme.sh: $name: run $run failed; its last lines:" >&2
      tail -5 "$work/$name.out$run" >&2
      exit 1
    fi
    (cd "$dir" && find . -type f | sort | xargs md5sum) > "$work/$name.files$run"
  done
  cmp "$work/$name.out1" "$work/$name.out2" ||
    { echo "readme.sh: $name: the second run showed something else" >&2; exit 1; }
  cmp "$work/$name.files1" "$work/$name.files2" ||
    { echo "readme.sh: $name: the second run left other files" >&2; exit 1; }
  echo "readme.sh: $name ran twice in one folder, with the same results"
}

readme_blocks "Running from a script" > "$work/readme-blocks.sh"
man_examples "$src"/man/dorvane.1 > "$work/man-examples.sh"
man_examples "$src"/man/brelk_r.1 >> "$work/man-examples.sh"
for f in readme-blocks man-examples; do
  grep -q dorvane "$work/$f.sh" && grep -q brelk_r "$work/$f.sh" ||
    { echo "readme.sh: $f: the scripts of both programs were not found" >&2; exit 1; }
done

twice readme bash -euo pipefail "$work/readme-blocks.sh"
twice manual bash -euo pipefail "$work/man-examples.sh"
[ -s "$work/manual/thpp_tw.hkl" ] && [ -s "$work/manual/dorvane.out" ] ||
  { echo "readme.sh: manual: the examples did not write their files" >&2; exit 1; }
twice example env TWIN_BIN="$bin" sh "$src"/examples/run-example.sh .
