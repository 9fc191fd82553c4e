#!/bin/bash
# Makes sure the Debian packages that a job needs are installed: as root it installs what is
# missing with apt-get; as any other user it installs nothing and stops at once with the one
# apt-get line to run as root.
# usage: scripts/deps.sh JOB...   (JOB: build, test, package, ci; see the table)
set -euo pipefail

# One line per package: the jobs that need it, the package, and what shows that it is there:
# a command on the PATH, an absolute path, or "-" for the package itself as dpkg knows it. A
# command or a file rather than the package lets a tool that came from elsewhere count.
table='
build,test,package,ci  cmake               cmake
build,test,package,ci  make                make
build,test,package,ci  g++                 g++
test,ci                libgtest-dev        /usr/include/gtest/gtest.h
test,package,ci        libcli11-dev        /usr/include/CLI/CLI.hpp
test,package,ci        nlohmann-json3-dev  /usr/include/nlohmann/json.hpp
test,package,ci        gemmi-dev           /usr/include/gemmi/cif.hpp
test,package,ci        tao-pegtl-dev       /usr/include/tao/pegtl.hpp
test,package,ci        libcairo2-dev       /usr/include/cairo/cairo-svg.h
test,package,ci        pkgconf             pkg-config
test,ci                fonts-dejavu-core   /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
test,ci                librsvg2-bin        rsvg-convert
package,ci             dpkg-dev            dpkg-shlibdeps
package,ci             lintian             lintian
ci                     man-db              man
ci                     groff-base          groff
test,ci                python3             python3
test,ci                python3-cctbx       /usr/lib/python3/dist-packages/iotbx/shelx/hklf.py
ci                     clang-14            clang++-14
ci                     libclang-rt-14-dev  -
ci                     clang-tidy-14       clang-tidy-14
ci                     clang-format        clang-format
ci                     cppcheck            cppcheck
'

present() {
  case $1 in
    -) dpkg-query -W -f '${db:Status-Status}' "$2" 2>/dev/null | grep -qx installed ;;
    /*) [ -e "$1" ] ;;
    *) command -v "$1" >/dev/null ;;
  esac
}

jobs_known=$(awk 'NF {print $1}' <<< "$table" | tr , '\n' | sort -u)
[ $# -gt 0 ] || { echo "usage: scripts/deps.sh JOB...  (JOB:" $jobs_known")" >&2; exit 2; }
for job in "$@"; do
  grep -qx "$job" <<< "$jobs_known" || { echo "scripts/deps.sh: no job $job" >&2; exit 2; }
done
missing=()
while read -r jobs package check; do
  [ -n "$package" ] || continue
  for job in "$@"; do
    if [[ ",$jobs," == *",$job,"* ]]; then
      present "$check" "$package" || missing+=("$package")
      break
    fi
  done
done <<< "$table"
[ ${#missing[@]} -eq 0 ] && exit 0

install=(apt-get install -y --no-install-recommends "${missing[@]}")
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "missing packages; as root, run: apt-get update && ${install[*]}" >&2
  exit 1
fi
echo "installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
"${install[@]}" -qq > /dev/null
