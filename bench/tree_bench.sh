#!/usr/bin/env bash
# The maker's time and peak memory on whole application trees and on the
# single-file corpus, side by side with HDiffPatch in one run:
#
#   - two trees from bench/make_tree.py (seed 21), 20,000 and 100,000 files:
#     `selfpatch make` against `hdiffz -m-6 -p-2 -c-zstd-21-24 OLD NEW OUT`
#     (its directory mode, one patch for the tree);
#   - the single-file corpus of bench/fetch_corpus.sh (the ELF and PE pairs
#     of compare.sh): `selfpatch make` with each parse of the payload
#     against HDiffPatch's smallest mode (`-m-6 -block-0 -p-2
#     -c-zstd-21-24`), and bsdiff for size;
#   - the generated 200 MiB pair (bench/make_large_pair.py, seed 14):
#     `selfpatch make` memory against the two files' size.
#
# Writes bench/results/tree.md, tree.csv and tree.png.
#
#   bench/tree_bench.sh [CACHE]
#   TREES="20000" bench/tree_bench.sh     only some trees
#   SINGLE=0 LARGE=0 bench/tree_bench.sh  without the corpus or the pair
#
# Every patch is applied (`selfpatch apply` to a copy of the old tree,
# `hpatchz` likewise) and compared with the new version. Times are wall
# times on a shared machine; ratios come from the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${1:-${SELFPATCH_CORPUS:-$HOME/.cache/selfpatch-corpus}}
trees=${TREES:-20000 100000}
single=${SINGLE:-1}
large=${LARGE:-1}
results=$root/bench/results
work=$(mktemp -d "${TMPDIR:-/tmp}/tree_bench.XXXXXX")
. bench/lib/tools.sh
trap 'rm -rf "$work"' EXIT

bench_packages libzstd-dev libbz2-dev bsdiff gnuplot-nox python3

bench_hdiffpatch "$cache/peers"

bench_selfpatch

# Runs a command under /usr/bin/time; sets $secs and $kb.
measure() {
  local t=$work/time.txt
  /usr/bin/time -f "%e %M" -o "$t" "$@" >/dev/null 2>"$work/err.txt" || {
    echo "failed: $*" >&2
    cat "$work/err.txt" >&2
    exit 1
  }
  read -r secs kb < "$t"
}

csv=$results/tree.csv
mkdir -p "$results"
echo "case,set,tool,patch_bytes,make_s,make_kb,input_bytes" > "$csv"
row() { echo "$1,$2,$3,$4,$5,$6,${7:-0}" >> "$csv"; }

# --- Trees -------------------------------------------------------------------
for n in $trees; do
  t=$cache/trees/$n
  if [ ! -f "$t/.complete" ]; then
    echo "generating the tree of $n files ..." >&2
    rm -rf "$t"
    mkdir -p "$t"
    python3 bench/make_tree.py "$t" --files "$n" --seed 21 >/dev/null
    touch "$t/.complete"
  fi
  input=$(du -sb "$t/new" | cut -f1)
  echo "tree $n: selfpatch" >&2
  rm -f "$work/sp.bin"
  measure "$selfpatch" make --quiet --old "$t/old" --new "$t/new" -o "$work/sp.bin"
  row "$n files" tree selfpatch "$(stat -c%s "$work/sp.bin")" "$secs" "$kb" "$input"
  rm -rf "$work/target" && cp -r "$t/old" "$work/target"
  "$selfpatch" apply "$work/sp.bin" "$work/target" >/dev/null
  # Folders the patch emptied stay (the applier removes files only).
  find "$work/target" -mindepth 1 -type d -empty -delete
  diff -r -x BACKUP "$work/target" "$t/new" >/dev/null || { echo "selfpatch: tree $n differs" >&2; exit 1; }
  rm -rf "$work/target" "$work/sp.bin"

  echo "tree $n: hdiffz" >&2
  rm -f "$work/hd.bin"
  measure "$hdiffz" -m-6 -p-2 -c-zstd-21-24 "$t/old" "$t/new" "$work/hd.bin"
  row "$n files" tree hdiffz-dir "$(stat -c%s "$work/hd.bin")" "$secs" "$kb" "$input"
  rm -rf "$work/target"
  "$hpatchz" "$t/old" "$work/hd.bin" "$work/target" >/dev/null
  diff -r "$work/target" "$t/new" >/dev/null || { echo "hdiffz: tree $n differs" >&2; exit 1; }
  rm -rf "$work/target" "$work/hd.bin"
done

# --- The single-file corpus ---------------------------------------------------
if [ "$single" = 1 ]; then
  dpkg --print-foreign-architectures | grep -qx i386 || {
    dpkg --add-architecture i386 && apt-get update -qq; }
  bash bench/fetch_corpus.sh "$cache" >/dev/null
  pairs=()
  add_pair() {  # name cache_set old_index new_index [file]
    local o n
    o=$(ls -d "$cache/$2/$3-"* | head -n1)
    n=$(ls -d "$cache/$2/$4-"* | head -n1)
    pairs+=("$1|$o|$n|${5:-}")
  }
  add_pair "libssl3 3.0.17->3.0.20" libssl3 1 2
  add_pair "libssl3 3.0.20->3.0.22" libssl3 2 3
  add_pair "xvfb deb12u12->u13" xvfb 1 2
  add_pair "git deb12u2->u3" git 1 2
  for f in grubx64.efi gcdx64.efi grubnetx64.efi; do
    add_pair "$f deb12u1->u2" grub-efi-amd64 1 2 "$f"
  done
  for f in grubia32.efi gcdia32.efi grubnetia32.efi; do
    add_pair "$f deb12u1->u2" grub-efi-ia32 1 2 "$f"
  done
  for f in systemd-bootx64.efi linuxx64.efi.stub; do
    add_pair "$f 252.38->252.39" systemd-boot 1 2 "$f"
  done
  files_of() { (cd "$1" && find . -type f ! -name .complete | sed 's|^\./||' | sort); }
  for entry in "${pairs[@]}"; do
    IFS='|' read -r name old new only <<< "$entry"
    echo "$name" >&2
    if [ -n "$only" ]; then files=("$only"); else mapfile -t files < <(files_of "$new"); fi
    rm -rf "$work/old" "$work/new"
    mkdir -p "$work/old" "$work/new"
    for f in "${files[@]}"; do
      cp "$old/$f" "$work/old/$f"
      cp "$new/$f" "$work/new/$f"
    done
    input=$(du -sb "$work/new" | cut -f1)
    # The payload's parses: the default (two rounds of the shortest-path
    # parse), eight rounds, and the lazy parse alone.
    for variant in default rounds8 lazy; do
      case $variant in
        default) extra=() ;;
        rounds8) extra=(--parse-rounds 8) ;;
        lazy) extra=(--parse-rounds 0) ;;
      esac
      rm -f "$work/sp.bin"
      measure "$selfpatch" make --quiet "${extra[@]}" --old "$work/old" --new "$work/new" -o "$work/sp.bin"
      row "$name" single "selfpatch-$variant" "$(stat -c%s "$work/sp.bin")" "$secs" "$kb" "$input"
      if [ "$variant" = default ]; then
        rm -rf "$work/target" && cp -r "$work/old" "$work/target"
        "$selfpatch" apply "$work/sp.bin" "$work/target" >/dev/null
        diff -r -x BACKUP "$work/target" "$work/new" >/dev/null || { echo "selfpatch: $name differs" >&2; exit 1; }
      fi
    done
    for tool in hdiffz-smallest bsdiff; do
      size=0 make_s=0 make_kb=0
      for f in "${files[@]}"; do
        p=$work/$f.$tool
        rm -f "$p"
        case $tool in
          hdiffz-smallest) measure "$hdiffz" -m-6 -block-0 -p-2 -c-zstd-21-24 "$work/old/$f" "$work/new/$f" "$p" ;;
          bsdiff) measure bsdiff "$work/old/$f" "$work/new/$f" "$p" ;;
        esac
        make_s=$(awk "BEGIN{print $make_s + $secs}"); [ "$kb" -gt "$make_kb" ] && make_kb=$kb
        size=$((size + $(stat -c%s "$p")))
        rm -f "$p"
      done
      row "$name" single "$tool" "$size" "$make_s" "$make_kb" "$input"
    done
  done
fi

# --- The 200 MiB pair ----------------------------------------------------------
if [ "$large" = 1 ]; then
  l=$cache/large-200
  if [ ! -f "$l/.complete" ]; then
    rm -rf "$l"
    mkdir -p "$l/1-old" "$l/2-new"
    python3 bench/make_large_pair.py "$l/1-old/asset.bin" "$l/2-new/asset.bin" 200 14
    touch "$l/.complete"
  fi
  both=$(( $(stat -c%s "$l/1-old/asset.bin") + $(stat -c%s "$l/2-new/asset.bin") ))
  echo "200 MiB pair" >&2
  rm -f "$work/sp.bin"
  measure "$selfpatch" make --quiet --old "$l/1-old" --new "$l/2-new" -o "$work/sp.bin"
  row "generated 200 MiB" large selfpatch "$(stat -c%s "$work/sp.bin")" "$secs" "$kb" "$both"
  rm -f "$work/hd.bin"
  measure "$hdiffz" -m-6 -block-0 -p-2 -c-zstd-21-24 "$l/1-old/asset.bin" "$l/2-new/asset.bin" "$work/hd.bin"
  row "generated 200 MiB" large hdiffz-smallest "$(stat -c%s "$work/hd.bin")" "$secs" "$kb" "$both"
  rm -f "$work/sp.bin" "$work/hd.bin"
fi

load=$(cut -d' ' -f1-3 /proc/loadavg)
python3 bench/tree_report.py "$csv" "$results/tree.md" "$work/chart.dat" "$load"
gnuplot <<GP
set terminal pngcairo size 1100,500 font "sans,10"
set output "$results/tree.png"
set title "selfpatch over HDiffPatch, same run (below 1 is better; targets: time 1.0, memory 2.0)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key outside right top noenhanced
set ylabel "selfpatch / HDiffPatch"
set yrange [0:*]
set grid ytics
set xtics noenhanced
plot for [c=2:3] "$work/chart.dat" using c:xtic(1) title columnheader(c)
GP
echo "wrote $results/tree.md, tree.csv, tree.png" >&2
