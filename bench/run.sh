#!/bin/bash
# Times brelk_r against cat, and twinpair stats against brelk_r, on generated reflection files
# and prints a table.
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
share=$("$bin"/brelk_check "$in" brelk.dat general_p.hkl | tail -1)
"$bin"/brelk_check "$in" brelk.dat general_d.hkl o1.dat o2.dat 0.009999999776482582 > /dev/null
cmp out_p.hkl general_p.hkl
cmp out_d.hkl general_d.hkl
# twinpair stats counts what brelk_r writes, for brelk_r's default distance too: its twin
# records (its summary's six columns do not hold counts of a million and more).
twins() { awk 'substr($0, 29, 4) == "  -2" { n++ } END { print n + 0 }' "$1"; }
added="$(twins out_p.hkl) $(twins out_d.hkl)"
stats="$bin/twinpair stats $in -t brelk.dat --o1 o1.dat --o2 o2.dat --csv stats.csv --png stats.png"
stats="$stats --distances 0.009999999776482582 --force"
$stats > /dev/null 2>&1
totals=$(awk -F, '$1 == "all" { print $5 " " $7 }' stats.csv)
[ "$totals" = "$added" ] ||
  { echo "bench: twinpair stats counts $totals, brelk_r wrote $added twin records" >&2; exit 1; }

# All on one processor, which keeps the figures of a busy machine steadier.
pin="taskset -c $(($(nproc) - 1))"
hyperfine -N --style none --warmup 1 --runs "$runs" --export-json times.json \
  -n cat "$pin bash -c 'cat $in > cat.out'" \
  -n perfect "$pin bash -c '$bin/brelk_r < perfect.ans > /dev/null'" \
  -n distance "$pin bash -c '$bin/brelk_r < distance.ans > /dev/null'" \
  -n stats "$pin bash -c '$stats > /dev/null 2>&1'" > /dev/null

# Peak resident memory must not grow with the file.
rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
rss_cat=$(rss bash -c "cat $in > cat.out")
rss_p=$(rss bash -c "$bin/brelk_r < perfect.ans")
rss_d=$(rss bash -c "$bin/brelk_r < distance.ans")
rss_s=$(rss bash -c "$stats 2> /dev/null")
sizes="" stats_sizes=""
for n in 1000 1000000; do
  [ -s r$n.hkl ] || "$bin"/refgen $n 3 r$n.hkl
  printf 'r%s
out_rss


' $n > rss.ans
  sizes="$sizes $n:$(rss bash -c "$bin/brelk_r < rss.ans")"
  stats_sizes="$stats_sizes $n:$(rss bash -c "$bin/twinpair stats r$n.hkl -t brelk.dat --o1 o1.dat \
    --o2 o2.dat 2> /dev/null")"
done

# Instructions per line, in both modes, on the 200,000-line file.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=cg.out "$bin"/brelk_r < "$1" > /dev/null 2> cg.log
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' cg.log
}
printf 'r200000\ncg_out\n\n\n' > cg_p.ans
printf 'r200000\ncg_out\nN\n\no1\no2\n\n' > cg_d.ans
ir="$(instructions cg_p.ans):$(instructions cg_d.ans)"

python3 - "$lines" "$(stat -c %s "$in")" "$rss_cat" "$rss_p" "$rss_d" "$rss_s" "$ir" "$sizes" \
  "$stats_sizes" <<'PY'
import json, sys
lines, size = int(sys.argv[1]), int(sys.argv[2])
rss = dict(zip(["cat", "perfect", "distance", "stats"], map(int, sys.argv[3:7])))
ir = [int(x) for x in sys.argv[7].split(":")]
sizes = [s.split(":") for s in sys.argv[8].split()]
stats_sizes = [s.split(":") for s in sys.argv[9].split()]
res = {r["command"]: r for r in json.load(open("times.json"))["results"]}
cat = res["cat"]["median"]
print(f"{lines} lines, {size / 1e6:.0f} MB; medians of {len(res['cat']['times'])} runs")
print("| run | median | ns/line | Mlines/s | MB/s | × cat | fastest run, × cat | peak RSS |")
print("|---|---|---|---|---|---|---|---|")
for name in ["cat", "perfect", "distance", "stats"]:
    t, m = res[name]["median"], res[name]["min"]
    print(f"| {name} | {t * 1e3:.0f} ms | {t / lines * 1e9:.1f} | {lines / t / 1e6:.1f} | "
          f"{size / t / 1e6:.0f} | {t / cat:.2f} | {m / res['cat']['min']:.2f} | "
          f"{rss[name] / 1024:.1f} MiB |")
print(f"instructions per line (callgrind, 200000 lines): perfect {ir[0] / 200000:.0f}, "
      f"distance {ir[1] / 200000:.0f}")
print("peak RSS of brelk_r by file size: " +
      ", ".join(f"{int(n):,} lines {int(k) / 1024:.1f} MiB" for n, k in sizes) +
      f", {lines:,} lines {rss['perfect'] / 1024:.1f} MiB")
print("twinpair stats (table, CSV and PNG) against brelk_r's distance mode: "
      f"{res['stats']['median'] / res['distance']['median']:.2f} × by the medians; peak RSS " +
      ", ".join(f"{int(n):,} lines {int(k) / 1024:.1f} MiB" for n, k in stats_sizes) +
      f", {lines:,} lines {rss['stats'] / 1024:.1f} MiB")
PY
echo "$share"
