#!/bin/bash
# Times brelk_r and twinpair twin against cat and against the floor of their work, and twinpair
# stats against brelk_r, round by round on one processor, after checking their outputs against
# a reference; prints a table.
# usage: bench/run.sh [LINES [ROUNDS]]   (defaults 10000000 lines, 15 rounds; CI makes a smoke
# run with a small file)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lines=${1:-10000000}
rounds=${2:-15}

need=()
command -v valgrind >/dev/null || need+=(valgrind)
command -v python3 >/dev/null || need+=(python3)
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
rm -f ./*.out ./out_*.hkl ./ref_*.hkl

# The twin law of the worked example (rows (1,0,0), (0,1,0), (0.5,0,-1)); O2 = O1·T, so that
# the distance mode finds the same twins at distance 0.
printf '1 0 0\n0 1 0\n0.5 0 -1\n' > brelk.dat
printf '0.1 0 0\n0 0.1 0\n0 0 0.1\n' > o1.dat
printf '0.1 0 0\n0 0.1 0\n0.05 0 -0.1\n' > o2.dat
in=r$lines.hkl
small=r200000.hkl
[ -s "$in" ] || "$bin"/refgen "$lines" 1 "$in"
[ -s "$small" ] || "$bin"/refgen 200000 2 "$small"
answers() {  # answers FILE INPUT OUTPUT MODE: brelk_r's dialogue, the defaults taken
  if [ "$4" = perfect ]; then
    printf '%s\n%s\n\n\n' "$2" "$3" > "$1"
  else
    printf '%s\n%s\nN\n\no1\no2\n\n' "$2" "$3" > "$1"
  fi
}
answers perfect.ans "r$lines" out_p perfect
answers distance.ans "r$lines" out_d distance
# The default overlap distance, 0.01 as a float, which the answers above take.
distance=0.009999999776482582

# Exactness first. Every program's output equals the reference's, which is built from the
# rules apart from the engine; and the general path alone writes the same file.
"$bin"/reference "$in" brelk.dat ref_p.hkl
"$bin"/reference "$in" brelk.dat ref_d.hkl o1.dat o2.dat "$distance"
"$bin"/brelk_r < perfect.ans > /dev/null
"$bin"/brelk_r < distance.ans > /dev/null
# twinpair twin in brelk_r's reading of the lines (the default HKLF 4 reading takes the
# generator's lines of one and three decimals as reflections); its file ends with the end record.
"$bin"/twinpair twin "$in" -t brelk.dat -o out_t.hkl --format classic > /dev/null 2>&1
[ "$(tail -n 1 out_t.hkl)" = "   0   0   0    0.00    0.00   0" ] ||
  { echo "bench: twinpair twin wrote no end record" >&2; exit 1; }
head -n -1 out_t.hkl > out_t_data.hkl
# twinpair twin applies T⁻¹: with a law that is not its own inverse its file is the
# reference's for T⁻¹ (exact in binary here, as is twinpair's inverse of T). With three domains,
# the second law a quarter of the reflections' twin: its file less the third domain's records is
# the file of the first law, and less the second domain's, renumbered, that of the second.
printf '0 1 0\n1 0 0\n0.5 0 1\n' > turn.dat
printf '0 1 0\n1 0 0\n0 -0.5 1\n' > turn_inverse.dat
printf '1 0 0\n0 -1 0\n0.25 0 -1\n' > third.dat
"$bin"/twinpair twin "$in" -t turn.dat -o out_i.hkl --format classic > /dev/null 2>&1
"$bin"/twinpair twin "$in" -t brelk.dat -t third.dat -o out_3.hkl --format classic > /dev/null 2>&1
"$bin"/reference "$in" turn_inverse.dat ref_i.hkl
"$bin"/reference "$in" third.dat ref_third.hkl
head -n -1 out_i.hkl | cmp - ref_i.hkl
head -n -1 out_3.hkl | awk 'substr($0, 29, 4) != "  -3"' | cmp - ref_p.hkl
head -n -1 out_3.hkl | awk 'substr($0, 29, 4) != "  -2"' | sed 's/^\(.\{28\}\)  -3$/\1  -2/' |
  cmp - ref_third.hkl
# The records each writes, for the pace per record: a third domain adds records of its own.
records="$(($(stat -c %s out_t.hkl) / 33)):$(($(stat -c %s out_3.hkl) / 33))"
rm -f out_i.hkl out_3.hkl ref_i.hkl ref_third.hkl
share=$("$bin"/brelk_check "$in" brelk.dat general_p.hkl | tail -1)
"$bin"/brelk_check "$in" brelk.dat general_d.hkl o1.dat o2.dat "$distance" > /dev/null
for f in out_p.hkl general_p.hkl out_t_data.hkl; do cmp ref_p.hkl "$f"; done
rm -f out_t_data.hkl
for f in out_d.hkl general_d.hkl; do cmp ref_d.hkl "$f"; done
# twinpair stats counts what brelk_r writes, for brelk_r's default distance too: its twin
# records (its summary's six columns do not hold counts of a million and more).
twins() { awk 'substr($0, 29, 4) == "  -2" { n++ } END { print n + 0 }' "$1"; }
added="$(twins out_p.hkl) $(twins out_d.hkl)"
stats=("$bin/twinpair" stats "$in" -t brelk.dat --o1 o1.dat --o2 o2.dat --csv stats.csv
  --png stats.png --distances "$distance" --force --format classic --no-lattice-check)
"${stats[@]}" > /dev/null 2>&1
totals=$(awk -F, '$1 == "all" { print $5 " " $7 }' stats.csv)
[ "$totals" = "$added" ] ||
  { echo "bench: twinpair stats counts $totals, brelk_r wrote $added twin records" >&2; exit 1; }
# twinpair find on the worked example's cell with the benchmark's file: the law it writes is
# the two-fold about a of that cell, the law of the two domains of the example.
cp "$root/examples/domain1.dat" "$root/examples/domain2.dat" .
"$bin"/twinpair law domain1.dat domain2.dat -o ex_law.dat --listing ex_law.out --force > /dev/null
find=("$bin/twinpair" find domain1.dat "$in" --space-group "P 1 21/n 1" -o find_law.dat --force)
"${find[@]}" > /dev/null 2>&1 ||
  { echo "bench: twinpair find failed" >&2; exit 1; }
python3 - find_law.dat ex_law.dat <<'PY' || { echo "bench: twinpair find wrote another law" >&2; exit 1; }
import sys
a, b = ([[float(x) for x in line.split()] for line in open(f)] for f in sys.argv[1:3])
sys.exit(max(abs(a[r][c] - b[r][c]) for r in range(3) for c in range(3)) > 1e-5)
PY
out_bytes=$(stat -c %s out_p.hkl)
rm -f general_*.hkl ref_*.hkl

# One processor for every run: the one that was idlest over a second, unless BENCH_CPU names one.
idlest() {
  python3 - <<'PY'
import time
def idle():
    return {l.split()[0]: int(l.split()[4]) for l in open("/proc/stat") if l[:3] == "cpu" and l[3] != " "}
a = idle(); time.sleep(1); b = idle()
print(max(b, key=lambda c: b[c] - a[c])[3:])
PY
}
cpu=${BENCH_CPU:-$(idlest)}

# The commands, each with its input, its output (made afresh by the runner) and the file it
# leaves, removed before each of its runs, outside the timed span. The floor writes the
# output's bytes in the pieces of a 64 KiB buffer filled with whole records (at offsets that
# drift), in aligned 256 KiB pieces, and so with space reserved 4 MiB ahead, as the programs do.
tab=$'\t'
{
  echo "cat${tab}$in${tab}cat.out${tab}cat.out${tab}/bin/cat"
  for piece in "$((33 * 1984))" "$((1 << 18))" "$((1 << 18))${tab}$((1 << 22))"; do
    echo "floor_${piece/$tab/_}${tab}/dev/null${tab}/dev/null${tab}floor.out${tab}$bin/floor${tab}$in${tab}floor.out${tab}$out_bytes${tab}$piece"
  done
  echo "perfect${tab}perfect.ans${tab}/dev/null${tab}out_p.hkl${tab}$bin/brelk_r"
  echo "distance${tab}distance.ans${tab}/dev/null${tab}out_d.hkl${tab}$bin/brelk_r"
  echo "twinpair${tab}/dev/null${tab}/dev/null${tab}out_t.hkl${tab}$bin/twinpair${tab}twin${tab}$in${tab}-t${tab}brelk.dat${tab}-o${tab}out_t.hkl${tab}--format${tab}classic"
  echo "inverse${tab}/dev/null${tab}/dev/null${tab}out_i.hkl${tab}$bin/twinpair${tab}twin${tab}$in${tab}-t${tab}turn.dat${tab}-o${tab}out_i.hkl${tab}--format${tab}classic"
  echo "three${tab}/dev/null${tab}/dev/null${tab}out_3.hkl${tab}$bin/twinpair${tab}twin${tab}$in${tab}-t${tab}brelk.dat${tab}-t${tab}third.dat${tab}-o${tab}out_3.hkl${tab}--format${tab}classic"
  (IFS=$tab; echo "stats${tab}/dev/null${tab}/dev/null${tab}stats.csv${tab}${stats[*]}")
  (IFS=$tab; echo "find${tab}/dev/null${tab}/dev/null${tab}find_law.dat${tab}${find[*]}")
} > spec.tsv

# Peak resident memory must not grow with the file.
sizes="" stats_sizes=""
for n in 1000 1000000; do
  [ -s r$n.hkl ] || "$bin"/refgen $n 3 r$n.hkl
  answers rss.ans "r$n" out_rss perfect
  {
    printf 'rss\trss.ans\t/dev/null\tout_rss.hkl\t%s\n' "$bin/brelk_r"
    printf 'stats\t/dev/null\t/dev/null\t-\t%s\tstats\tr%s.hkl\t-t\tbrelk.dat\t--o1\to1.dat\t--o2\to2.dat\t--no-lattice-check\n' \
      "$bin/twinpair" "$n"
  } > rss.tsv
  kib=$("$bin"/rounds 1 "$cpu" rss.tsv | cut -f4 | tr '\n' ' ')
  sizes="$sizes $n:${kib%% *}"
  stats_sizes="$stats_sizes $n:$(echo $kib | cut -d' ' -f2)"
done
rm -f out_rss.hkl

# Instructions per line, in both modes, on the 200,000-line file.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=cg.out "$bin"/brelk_r < "$1" > /dev/null 2> cg.log
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' cg.log
}
answers cg_p.ans r200000 cg_out perfect
answers cg_d.ans r200000 cg_out distance
ir="$(instructions cg_p.ans):$(instructions cg_d.ans)"
rm -f cg_out.hkl cg.out

# A round runs each command once; the first round only warms the caches.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
"$bin"/rounds $((rounds + 1)) "$cpu" spec.tsv > times.tsv
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
rm -f cat.out floor.out out_*.hkl

python3 - "$lines" "$(stat -c %s "$in")" "$out_bytes" "$ir" "$sizes" "$stats_sizes" "$cpu" \
  "$(nproc)" "$load_before" "$load_after" "$records" <<'PY'
import statistics as st, sys
lines, size, out_bytes = map(int, sys.argv[1:4])
ir = [int(x) for x in sys.argv[4].split(":")]
sizes, stats_sizes = (sorted((s.split(":") for s in a.split()), key=lambda s: int(s[0]))
                      for a in sys.argv[5:7])
cpu, nproc, load_before, load_after = sys.argv[7:11]
records = dict(zip(("twinpair", "three"), map(int, sys.argv[11].split(":"))))
runs = {}  # name: {round: (seconds, KiB)}
for row in open("times.tsv"):
    r, name, t, kib = row.split()
    if int(r) > 0:
        runs.setdefault(name, {})[int(r)] = (float(t), int(kib))
def ratios(name, base):
    return [runs[name][r][0] / runs[base][r][0] for r in runs[name]]
def quartiles(v):
    if len(v) < 2:
        return v[0], v[0]
    q = st.quantiles(v, n=4, method="inclusive")
    return q[0], q[2]
n = len(runs["cat"])
print(f"{lines:,} lines ({size / 1e6:.0f} MB in, {out_bytes / 1e6:.0f} MB out), {n} rounds on "
      f"processor {cpu} of {nproc}; load average {load_before} before, {load_after} after")
print("| run | median | ns/line | × cat | × cat, middle half of rounds | peak RSS |")
print("|---|---|---|---|---|---|")
floors = sorted((n for n in runs if n.startswith("floor_")), key=lambda n: (len(n), n))
labels = {"twinpair": "twinpair twin", "inverse": "twinpair twin, T not its own inverse",
          "three": "twinpair twin, three domains"}
for n in floors:
    b, *ahead = map(int, n[6:].split("_"))
    labels[n] = (f"floor, aligned {b // 1024} KiB writes" if b & (b - 1) == 0 else
                 f"floor, {b}-byte writes")
    if ahead:
        labels[n] += f", {ahead[0] >> 20} MiB reserved ahead"
for name in ["cat"] + floors + ["perfect", "distance", "twinpair", "inverse", "three"]:
    t = st.median(v[0] for v in runs[name].values())
    rss = max(v[1] for v in runs[name].values())
    x = ratios(name, "cat")
    lo, hi = quartiles(x)
    print(f"| {labels.get(name, name)} | {t * 1e3:.0f} ms | {t / lines * 1e9:.1f} | "
          f"{st.median(x):.2f} | {lo:.2f}–{hi:.2f} | {rss / 1024:.1f} MiB |")
x = ratios("twinpair", "perfect")
lo, hi = quartiles(x)
print(f"twinpair twin against brelk_r (perfect overlap), per round: median {st.median(x):.3f}, "
      f"middle half {lo:.3f}–{hi:.3f}")
for name, what in (("inverse", "with T not its own inverse"),
                   ("three", "with three domains (the third law a quarter's twin)")):
    x = ratios(name, "twinpair")
    lo, hi = quartiles(x)
    print(f"twinpair twin {what} against twinpair twin with two domains, per round: median "
          f"{st.median(x):.3f}, middle half {lo:.3f}–{hi:.3f}")
# The pace per record written (the end record included): the records a third domain adds are
# work that no program of the same output avoids.
x = [r * records["twinpair"] / records["three"] for r in ratios("three", "twinpair")]
lo, hi = quartiles(x)
print(f"per record written ({records['three']:,} against {records['twinpair']:,}): twinpair twin "
      f"with three domains against two, per round: median {st.median(x):.3f}, middle half "
      f"{lo:.3f}–{hi:.3f}")
print(f"instructions per line (callgrind, 200,000 lines): perfect {ir[0] / 200000:.0f}, "
      f"distance {ir[1] / 200000:.0f}")
def by_size(name, small):
    peak = max(v[1] for v in runs[name].values())
    return (", ".join(f"{int(k):,} lines {int(v) / 1024:.1f} MiB" for k, v in small) +
            f", {lines:,} lines {peak / 1024:.1f} MiB")
print("peak RSS of brelk_r by file size: " + by_size("perfect", sizes))
x = ratios("stats", "distance")
lo, hi = quartiles(x)
print("twinpair stats (table, CSV and PNG) against brelk_r's distance mode, per round: median "
      f"{st.median(x):.2f}, middle half {lo:.2f}–{hi:.2f}; peak RSS " + by_size("stats", stats_sizes))
x = ratios("find", "stats")
lo, hi = quartiles(x)
print("twinpair find (the worked example's cell, P 1 21/n 1, the benchmark's file) against "
      f"twinpair stats, per round: median {st.median(x):.2f}, middle half {lo:.2f}–{hi:.2f}; "
      f"peak RSS {max(v[1] for v in runs['find'].values()) / 1024:.1f} MiB")
PY
echo "$share"
