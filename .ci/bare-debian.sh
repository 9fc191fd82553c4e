#!/bin/bash
# The Quick start on a bare Debian 12: a minimal system made with debootstrap that holds a
# fresh clone of this branch and nothing else (no cmake, no compiler, no GoogleTest). Run by a
# user who is not root, both commands must stop at once with the apt-get line; run by root, the
# example must install only what it needs and pass, and then the test command too.
# usage: .ci/bare-debian.sh [DIR]   (as root, with debootstrap and Debian's mirror at hand; DIR:
# an empty folder, or one that already holds such a system; default: a new temporary folder)
# Not part of .ci/run: it downloads a system and takes minutes.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$(mktemp -d)}
[ "$(id -u)" -eq 0 ] || { echo "bare-debian.sh: run it as root" >&2; exit 1; }
if [ ! -e "$root/etc/debian_version" ]; then
  echo "debootstrap into $root"
  debootstrap --variant=minbase bookworm "$root" > "$root.debootstrap.log"
fi
for tool in cmake g++ make; do
  ! chroot "$root" sh -c "command -v $tool" > /dev/null ||
    { echo "bare-debian.sh: $root already has $tool" >&2; exit 1; }
done

mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
trap 'umount "$root/dev/pts" "$root/dev" "$root/proc"' EXIT
cp /etc/resolv.conf "$root/etc/resolv.conf"

chroot "$root" sh -c 'id user > /dev/null 2>&1 || useradd -m user'
rm -rf "$root/home/user/twinpair"
git clone -q -b "$(git -C "$repo" rev-parse --abbrev-ref HEAD)" "$repo" "$root/home/user/twinpair"
chroot "$root" chown -R user:user /home/user/twinpair

# as_user COMMAND: the command in the clone, as the user.
as_user() {
  chroot "$root" setpriv --reuid=user --regid=user --init-groups env HOME=/home/user \
    bash -c "cd ~/twinpair && $1"
}
as_root() { chroot "$root" env HOME=/root bash -c "cd /home/user/twinpair && $1"; }

for command in examples/run-example.sh scripts/test.sh; do
  status=0
  as_user "$command" > "$root/user.out" 2>&1 || status=$?
  echo "as user: $command: exit status $status, output:"
  sed 's/^/  /' "$root/user.out"
  [ "$status" -ne 0 ] && [ "$(wc -l < "$root/user.out")" -eq 1 ] &&
    grep -q "apt-get install" "$root/user.out" ||
    { echo "bare-debian.sh: $command did not stop with the apt-get line" >&2; exit 1; }
done

echo "as root: examples/run-example.sh"
as_root examples/run-example.sh
! chroot "$root" dpkg -s libgtest-dev > /dev/null 2>&1 ||
  { echo "bare-debian.sh: the example installed GoogleTest" >&2; exit 1; }
echo "as root: scripts/test.sh"
as_root scripts/test.sh > "$root/test.log" 2>&1 || { tail -30 "$root/test.log"; exit 1; }
tail -3 "$root/test.log"
echo "bare-debian.sh: both commands passed on a bare Debian 12 in $root"
