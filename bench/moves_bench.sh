#!/usr/bin/env bash
# Whole-folder patches of releases whose files move, side by side with
# HDiffPatch's directory mode (`hdiffz -m-6 -p-2 -c-zstd-21-24 OLD NEW OUT`,
# one patch for the tree, matching across files) in one run:
#
#   - perl-modules-5.36 5.36.0-7+deb12u3 -> deb12u4, its version folder
#     (usr/share/perl/5.36.0) named after the Debian version in each tree,
#     as a release that carries its version in a folder name is laid out;
#     then the same pair with 40 files of the new tree moved into other
#     folders and 5 copied (bench/move_tree.py files, seed 20);
#   - linux-headers-6.1.0-57-amd64 -> linux-headers-6.1.0-58-amd64, whose
#     version folder (usr/src/linux-headers-6.1.0-NN-amd64) is renamed by
#     the release itself; symbolic links left out of both trees, as the
#     patch format carries regular files only; then the same with 40 moved
#     and 5 copied;
#   - a generated tree of 20,000 files (bench/move_tree.py tree, seed 20:
#     8 % edited, 2 % removed, 2 % added, a folder of 8 % of the files
#     renamed, 1 % moved, 0.25 % copied), and the same tree without the
#     moves (the generator's edits, removals and additions only).
#
# Every patch is applied to a copy of the old tree (`selfpatch apply`,
# `hpatchz`) and the result compared with the new tree, folders included:
# the backup folder aside, nothing may be left over. Writes
# bench/results/moves.md, moves.csv and moves.png.
#
#   bench/moves_bench.sh [CACHE]        (default ~/.cache/selfpatch-corpus)
#   CASES="perl headers" bench/moves_bench.sh     some of perl headers tree
#                                                  typescript (npm pack; not by default)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${1:-${SELFPATCH_CORPUS:-$HOME/.cache/selfpatch-corpus}}
cases=${CASES:-perl headers tree}
results=$root/bench/results
work=$(mktemp -d "${TMPDIR:-/tmp}/moves_bench.XXXXXX")
. bench/lib/tools.sh
trap 'rm -rf "$work"' EXIT

bench_packages libzstd-dev libbz2-dev gnuplot-nox python3 bc

bench_hdiffpatch "$root/build/peers"

bench_selfpatch

# Runs a command under /usr/bin/time; sets $secs, $kb and $cpu (user +
# system seconds).
measure() {
  local t=$work/time.txt user sys
  /usr/bin/time -f "%e %M %U %S" -o "$t" "$@" >/dev/null 2>"$work/err.txt" || {
    echo "failed: $*" >&2
    cat "$work/err.txt" >&2
    exit 1
  }
  read -r secs kb user sys < "$t"
  cpu=$(echo "$user + $sys" | bc)
}

# Files and folders of a tree, one relative path a line, the backup folder
# left out.
listing() {
  (cd "$1" && find . -mindepth 1 \( -path ./BACKUP -prune \) -o \( -type d -printf 'd %P\n' \) \
     -o \( -type f -printf 'f %P\n' \) | sort)
}

same_tree() {  # got want what
  diff -r -x BACKUP "$1" "$2" >/dev/null || { echo "$3: the files differ from the new tree" >&2; exit 1; }
  diff <(listing "$1") <(listing "$2") >"$work/listing.diff" || {
    echo "$3: leftover or missing folders:" >&2
    head -20 "$work/listing.diff" >&2
    exit 1
  }
}

csv=$results/moves.csv
mkdir -p "$results"
echo "case,tool,patch_bytes,make_s,make_cpu_s,make_kb,apply_s,apply_cpu_s,new_paths,new_bytes" > "$csv"

# One pair: both tools, their patches applied and checked.
measure_pair() {  # case old new
  local name=$1 old=$2 new=$3
  local new_paths input
  # Paths of the new tree that the old tree lacks: each costs a moved or a
  # new entry's names and record.
  new_paths=$(comm -13 <(cd "$old" && find . -type f | sort) <(cd "$new" && find . -type f | sort) | wc -l)
  input=$(du -sb "$new" | cut -f1)

  echo "$name: selfpatch" >&2
  rm -f "$work/sp.bin"
  measure "$selfpatch" make --quiet --old "$old" --new "$new" -o "$work/sp.bin"
  local sp_size=$(stat -c%s "$work/sp.bin") sp_make=$secs sp_kb=$kb sp_cpu=$cpu
  rm -rf "$work/target" && cp -a "$old" "$work/target"
  measure "$selfpatch" apply "$work/sp.bin" "$work/target"
  same_tree "$work/target" "$new" "selfpatch, $name"
  echo "\"$name\",selfpatch,$sp_size,$sp_make,$sp_cpu,$sp_kb,$secs,$cpu,$new_paths,$input" >> "$csv"

  echo "$name: hdiffz" >&2
  rm -f "$work/hd.bin"
  rm -rf "$work/target"
  measure "$hdiffz" -m-6 -p-2 -c-zstd-21-24 "$old" "$new" "$work/hd.bin"
  local hd_size=$(stat -c%s "$work/hd.bin") hd_make=$secs hd_kb=$kb hd_cpu=$cpu
  measure "$hpatchz" "$old" "$work/hd.bin" "$work/target"
  same_tree "$work/target" "$new" "hdiffz, $name"
  echo "\"$name\",hdiffz-dir,$hd_size,$hd_make,$hd_cpu,$hd_kb,$secs,$cpu,$new_paths,$input" >> "$csv"
  rm -rf "$work/target" "$work/sp.bin" "$work/hd.bin"
}

# The pair, and a copy of it whose new tree has seeded moves and copies.
pair_with_moves() {  # case-name base-dir
  local name=$1 d=$2
  measure_pair "$name" "$d/old" "$d/new"
  rm -rf "$d/new-moved" && cp -a "$d/new" "$d/new-moved"
  python3 bench/move_tree.py files "$d/new-moved" --moves 40 --copies 5 --seed 20 >/dev/null
  find "$d/new-moved" -depth -type d -empty -delete
  measure_pair "$name + 40 moved, 5 copied" "$d/old" "$d/new-moved"
}

for c in $cases; do
  case $c in
    perl)
      d=$work/perl
      mkdir -p "$d"
      perl_pair "$d"
      pair_with_moves "perl-modules-5.36 deb12u3 -> deb12u4" "$d"
      ;;
    headers)
      d=$work/headers
      mkdir -p "$d"
      headers_pair "$d"
      pair_with_moves "linux-headers-6.1.0-57 -> 58 (amd64)" "$d"
      ;;
    tree)
      for variant in moves plain; do
        t=$cache/trees/moves-20000-$variant
        if [ ! -f "$t/.complete" ]; then
          echo "generating the tree of 20,000 files ($variant) ..." >&2
          rm -rf "$t" && mkdir -p "$t"
          if [ $variant = moves ]; then
            python3 bench/move_tree.py tree "$t" --files 20000 --seed 20 --edit 0.08 >/dev/null
          else
            python3 bench/make_tree.py "$t" --files 20000 --seed 20 --edit 0.08 >/dev/null
          fi
          touch "$t/.complete"
        fi
        label="20,000 files, renames, moves, copies"
        [ $variant = plain ] && label="20,000 files, no moves"
        measure_pair "$label" "$t/old" "$t/new"
      done
      ;;
    typescript)
      # An npm release pair whose two big bundles (tsc.js, typescript.js)
      # carry much of the same code, fetched with npm pack.
      d=$work/typescript
      typescript_pair "$d"
      measure_pair "typescript 5.3.3 -> 5.4.5 (npm)" "$d/old" "$d/new"
      ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done

load=$(cut -d' ' -f1-3 /proc/loadavg)
python3 bench/moves_report.py "$csv" "$results/moves.md" "$work/chart.dat" "$load"
gnuplot <<GP
set terminal pngcairo size 1200,560 font "sans,10"
set output "$results/moves.png"
set title "Whole-folder patches: selfpatch over HDiffPatch's directory mode (1 = the same)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set yrange [0:*]
set grid ytics
set key top left
set xtics rotate by -20 font "sans,8"
set ylabel "selfpatch / hdiffz -m-6 -p-2 -c-zstd-21-24"
plot "$work/chart.dat" using 2:xtic(1) title "patch size", \
     "" using 3 title "make time", \
     "" using 4 title "apply time", \
     1 with lines lc rgb "black" notitle
GP
echo "wrote $results/moves.md, moves.csv, moves.png" >&2
