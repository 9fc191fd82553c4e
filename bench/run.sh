#!/bin/bash
# Times brelk_r against cat on generated reflection files and prints a table.
# usage: bench/run.sh [LINES [RUNS]]   (defaults 10000000 lines, 10 runs; CI makes a smoke run
# with a small file)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lines=${1:-10000000}
runs=${2:-10}

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
[ -x /usr/bin/time ] || need+=(time)
command -v valgrind >/dev/null || need+=(valgrind)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bench: missing ${need[*]}" >&2
    exit 1
  fi
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
bin=$root/build/release/bin
work=$root/build/release/bench
mkdir -p "$work"
cd "$work"

# The twin law of the worked example (rows (1,0,0), (0,1,0), (0.5,0,-1)); O2 = O1·T, so that
# the distance mode finds the same twins at distance 0.
printf '1 0 0\n0 1 0\n0.5 0 -1\n' > brelk.dat
printf '0.1 0 0\n0 0.1 0\n0 0 0.1\n' > o1.dat
printf '0.1 0 0\n0 0.1 0\n0.05 0 -0.1\n' > o2.dat
in=r$lines.hkl
small=r200000.hkl
[ -s "$in" ] || "$bin"/refgen "$lines" 1 "$in"
[ -s "$small" ] || "$bin"/refgen 200000 2 "$small"
printf 'r%s\nout_p\n\n\n' "$lines" > perfect.ans
printf 'r%s\nout_d\nN\n\no1\no2\n\n' "$lines" > distance.ans

# Exactness first: the shortcuts must write what the general path writes.
"$bin"/brelk_r < perfect.ans > /dev/null
"$bin"/brelk_r < distance.ans > /dev/null
"$bin"/brelk_check "$in" brelk.dat general_p.hkl > /dev/null
"$bin"/brelk_check "$in" brelk.dat general_d.hkl o1.dat o2.dat 0.009999999776482582 > /dev/null
cmp out_p.hkl general_p.hkl
cmp out_d.hkl general_d.hkl

hyperfine -N --style none --warmup 1 --runs "$runs" --export-json times.json \
  -n cat "bash -c 'cat $in > cat.out'" \
  -n perfect "bash -c '$bin/brelk_r < perfect.ans > /dev/null'" \
  -n distance "bash -c '$bin/brelk_r < distance.ans > /dev/null'" > /dev/null

rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
rss_cat=$(rss bash -c "cat $in > cat.out")
rss_p=$(rss bash -c "$bin/brelk_r < perfect.ans")
rss_d=$(rss bash -c "$bin/brelk_r < distance.ans")

printf 'r200000\ncg_out\n\n\n' > cg.ans
valgrind --tool=callgrind --callgrind-out-file=cg.out "$bin"/brelk_r < cg.ans > /dev/null 2> cg.log
ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' cg.log)

python3 - "$lines" "$(stat -c %s "$in")" "$rss_cat" "$rss_p" "$rss_d" "$ir" <<'PY'
import json, sys
lines, size = int(sys.argv[1]), int(sys.argv[2])
rss = dict(zip(["cat", "perfect", "distance"], map(int, sys.argv[3:6])))
ir = int(sys.argv[6])
res = {r["command"]: r for r in json.load(open("times.json"))["results"]}
cat = res["cat"]["median"]
print(f"{lines} lines, {size / 1e6:.0f} MB; medians of {len(res['cat']['times'])} runs")
print("| run | median | ns/line | Mlines/s | MB/s | × cat | peak RSS |")
print("|---|---|---|---|---|---|---|")
for name in ["cat", "perfect", "distance"]:
    t = res[name]["median"]
    print(f"| {name} | {t * 1e3:.0f} ms | {t / lines * 1e9:.1f} | {lines / t / 1e6:.1f} | "
          f"{size / t / 1e6:.0f} | {t / cat:.2f} | {rss[name] / 1024:.1f} MiB |")
print(f"instructions per line (callgrind, perfect mode, 200000 lines): {ir / 200000:.0f}")
PY
