#!/usr/bin/env bash
# Apply speed against hpatchz, side by side in one run: wall, user and
# system time, peak memory and system calls per MB of the new tree, for
# `selfpatch apply` (and, with BEFORE, an older build of it) and `hpatchz`
# applying HDiffPatch's directory patch of the same pair
# (`hdiffz -m-6 -p-2 -c-zstd-21-24 OLD NEW OUT`, built from the peers'
# source). Pairs:
#
#   - tree: the generated tree of 20,000 files (bench/move_tree.py tree,
#     seed 20: edits, removals, additions, a renamed folder, moves, copies);
#   - large: a folder of mostly large files, two incompressible assets of
#     128 and 64 MiB with small edits (bench/make_large_pair.py, seeds 14
#     and 15) and a small text file;
#   - perl, headers: the real release pairs of bench/moves_bench.sh (fetched
#     with apt-get download into CACHE), when asked for;
#   - office: a real release pair of mostly large files, libreoffice-core
#     7.4.7 deb12u13 -> deb12u14 (shared libraries of up to about 100 MB),
#     when asked for.
#
# Every patch is applied RUNS times to a fresh copy of the old tree (the
# copy is not timed; `sync` before each run so that no earlier writeback
# lands in it), the tools taking turns, and the result compared with the
# new tree, folders included. Times and memory are the median of the runs
# (/usr/bin/time); system calls are counted in one more run under
# `strace -f -c`. `selfpatch apply` flushes what it staged and moved
# (docs/crash-consistency.md); `hpatchz` writes the new tree into a new
# folder and flushes nothing. Writes bench/results/apply.md, apply.csv and
# apply.png.
#
#   bench/apply_bench.sh [CACHE]          (default ~/.cache/selfpatch-corpus)
#   CASES="tree large perl headers" RUNS=5 bench/apply_bench.sh
#   BEFORE=build/before/selfpatch bench/apply_bench.sh   an older build beside
#   SELFPATCH=build/host/selfpatch bench/apply_bench.sh  skip building build/bench
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${1:-${SELFPATCH_CORPUS:-$HOME/.cache/selfpatch-corpus}}
cases=${CASES:-tree large}
runs=${RUNS:-5}
results=$root/bench/results
work=$(mktemp -d "${TMPDIR:-/tmp}/apply_bench.XXXXXX")
. bench/lib/tools.sh
trap 'rm -rf "$work"' EXIT

bench_packages libzstd-dev libbz2-dev gnuplot-nox python3 strace time

bench_hdiffpatch "$root/build/peers"
if [ -n "${SELFPATCH:-}" ]; then
  selfpatch=$(realpath "$SELFPATCH")
else
  bench_selfpatch
fi
before=${BEFORE:+$(realpath "$BEFORE")}

tools=(selfpatch)
[ -n "$before" ] && tools+=(before)
tools+=(hpatchz)

csv=$results/apply.csv
mkdir -p "$results"
echo "case,tool,run,wall_s,user_s,sys_s,peak_kb,syscalls,new_bytes,new_files" > "$csv"

listing() {
  (cd "$1" && find . -mindepth 1 \( -path ./BACKUP -prune \) -o \( -type d -printf 'd %P\n' \) \
     -o \( -type f -printf 'f %P\n' \) | sort)
}

same_tree() {  # got want what
  diff -r -x BACKUP "$1" "$2" >/dev/null || { echo "$3: the files differ from the new tree" >&2; exit 1; }
  diff <(listing "$1") <(listing "$2") >/dev/null || { echo "$3: leftover or missing folders" >&2; exit 1; }
}

# The command line of one tool's apply; the result lands in $work/out.
apply_cmd() {  # tool old
  case $1 in
    selfpatch) echo "$selfpatch apply $work/sp.bin $work/out" ;;
    before) echo "$before apply $work/sp.bin $work/out" ;;
    hpatchz) echo "$hpatchz $2 $work/hd.bin $work/out" ;;
  esac
}

# A fresh place for the result: the old tree copied for selfpatch, nothing
# for hpatchz, which makes its own folder.
prepare() {  # tool old
  rm -rf "$work/out"
  [ "$1" = hpatchz ] || cp -a "$2" "$work/out"
  sync
}

measure_pair() {  # case old new
  local name=$1 old=$2 new=$3
  local new_bytes new_files
  new_bytes=$(du -sb --apparent-size "$new" | cut -f1)
  new_files=$(find "$new" -type f | wc -l)
  echo "$name: making the patches" >&2
  rm -f "$work/sp.bin" "$work/hd.bin"
  "$selfpatch" make --quiet --old "$old" --new "$new" -o "$work/sp.bin"
  "$hdiffz" -m-6 -p-2 -c-zstd-21-24 "$old" "$new" "$work/hd.bin" >/dev/null
  local r t order
  for r in $(seq 1 "$runs"); do
    # The tools take turns, each first in some run.
    order=("${tools[@]}")
    for _ in $(seq 2 "$r"); do order=("${order[@]:1}" "${order[0]}"); done
    for t in "${order[@]}"; do
      echo "$name: $t, run $r of $runs" >&2
      prepare "$t" "$old"
      /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" $(apply_cmd "$t" "$old") \
        >/dev/null 2>"$work/err.txt" || { cat "$work/err.txt" >&2; exit 1; }
      same_tree "$work/out" "$new" "$t, $name"
      read -r secs user sys kb < "$work/time.txt"
      echo "\"$name\",$t,$r,$secs,$user,$sys,$kb,,$new_bytes,$new_files" >> "$csv"
    done
  done
  for t in "${tools[@]}"; do
    prepare "$t" "$old"
    strace -f -c -o "$work/strace.txt" $(apply_cmd "$t" "$old") >/dev/null 2>&1
    local calls
    # The total line: percent, seconds, usecs/call, calls, [errors,] "total".
    calls=$(awk '$NF == "total" {print $4}' "$work/strace.txt")
    echo "\"$name\",$t,strace,,,,,$calls,$new_bytes,$new_files" >> "$csv"
  done
  rm -rf "$work/out" "$work/sp.bin" "$work/hd.bin"
}

for c in $cases; do
  case $c in
    tree)
      t=$cache/trees/moves-20000-moves
      if [ ! -f "$t/.complete" ]; then
        echo "generating the tree of 20,000 files ..." >&2
        rm -rf "$t" && mkdir -p "$t"
        python3 bench/move_tree.py tree "$t" --files 20000 --seed 20 --edit 0.08 >/dev/null
        touch "$t/.complete"
      fi
      measure_pair "20,000 files, renames, moves, copies" "$t/old" "$t/new"
      ;;
    large)
      t=$cache/trees/large-assets
      if [ ! -f "$t/.complete" ]; then
        echo "generating the pair of large files ..." >&2
        rm -rf "$t" && mkdir -p "$t/old" "$t/new"
        python3 bench/make_large_pair.py "$t/old/a.pak" "$t/new/a.pak" 128 14
        python3 bench/make_large_pair.py "$t/old/b.pak" "$t/new/b.pak" 64 15
        echo "readme, version 1" > "$t/old/readme.txt"
        echo "readme, version 2" > "$t/new/readme.txt"
        touch "$t/.complete"
      fi
      measure_pair "large files: 128 + 64 MiB assets" "$t/old" "$t/new"
      ;;
    perl)
      d=$work/perl
      perl_pair "$d"
      measure_pair "perl-modules-5.36 deb12u3 -> deb12u4" "$d/old" "$d/new"
      ;;
    headers)
      d=$work/headers
      headers_pair "$d"
      measure_pair "linux-headers-6.1.0-57 -> 58 (amd64)" "$d/old" "$d/new"
      ;;
    office)
      d=$work/office
      extract "$(fetch_deb libreoffice-core 4:7.4.7-1+deb12u13)" "$d/old"
      extract "$(fetch_deb libreoffice-core 4:7.4.7-1+deb12u14)" "$d/new"
      measure_pair "libreoffice-core 7.4.7 deb12u13 -> deb12u14" "$d/old" "$d/new"
      ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done

load=$(cut -d' ' -f1-3 /proc/loadavg)
python3 bench/apply_report.py "$csv" "$results/apply.md" "$work/chart.dat" "$load" \
  "${BEFORE_LABEL:-before}"
gnuplot <<GP
set terminal pngcairo size 1100,520 font "sans,10"
set output "$results/apply.png"
set title "selfpatch apply over hpatchz (1 = the same; median wall time, system calls per MB)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set yrange [0:*]
set grid ytics
set key top right
set ylabel "selfpatch / hpatchz"
plot "$work/chart.dat" using 2:xtic(1) title "wall time, before", \
     "" using 3 title "wall time, now", \
     "" using 4 title "system calls, before", \
     "" using 5 title "system calls, now", \
     2 with lines lc rgb "red" dt 2 title "target 2.0 x", \
     1 with lines lc rgb "black" notitle
GP
echo "wrote $results/apply.md, apply.csv, apply.png" >&2
