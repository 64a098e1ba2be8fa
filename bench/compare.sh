#!/usr/bin/env bash
# Patch size, make time, apply time and peak memory of selfpatch against
# bsdiff, xdelta3, zstd and HDiffPatch, measured side by side in one run, on
# three sets: ELF programs and libraries and Windows PE executables from
# Debian packages (bench/fetch_corpus.sh), and a generated pair of large
# incompressible files (bench/make_large_pair.py, seeded). Writes
# bench/results/results.md, .csv and patch_sizes.png.
#
#   bench/compare.sh [CACHE]
#   LARGE_MIB=1024 bench/compare.sh     the large pair at 1 GiB (default 200;
#                                       0 leaves it out)
#
# selfpatch is built with optimisation into build/bench (the default build
# of the tree has none). HDiffPatch is built from the source in
# /work/shared/peers (or $HDIFFPATCH_TARBALL) into the cache, never into the
# repository. Each selfpatch patch is applied with `selfpatch apply` to a
# copy of the old folder (the whole transaction: staging, checks, commit,
# backup), each peer's patch with its own tool; every result is compared
# with the new files byte for byte. The copy of the old folder is not
# timed. Ratios are to the best peer for the same pair, from this run only.
# bsdiff and zstd are left out on the large pair: bsdiff needs about 17
# times the file in memory, zstd's window would have to cover it all.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${1:-${SELFPATCH_CORPUS:-$HOME/.cache/selfpatch-corpus}}
large_mib=${LARGE_MIB:-200}
results=$root/bench/results
work=$(mktemp -d)
. bench/lib/tools.sh
trap 'rm -rf "$work"' EXIT

# The bench's own install step: what building HDiffPatch needs beyond
# scripts/deps.sh.
bench_packages libzstd-dev libbz2-dev bsdiff xdelta3 zstd gnuplot-nox python3
# The i386 EFI programs of the PE set come from an i386 package.
dpkg --print-foreign-architectures | grep -qx i386 || {
  dpkg --add-architecture i386 && apt-get update -qq; }

bash bench/fetch_corpus.sh "$cache" >/dev/null

bench_hdiffpatch "$cache/peers"

if [ "$large_mib" -gt 0 ]; then
  large=$cache/large-$large_mib
  if [ ! -f "$large/.complete" ]; then
    echo "generating the ${large_mib} MiB pair ..." >&2
    rm -rf "$large"
    mkdir -p "$large/1-old" "$large/2-new"
    python3 bench/make_large_pair.py "$large/1-old/asset.bin" \
      "$large/2-new/asset.bin" "$large_mib" 14
    touch "$large/.complete"
  fi
fi

bench_selfpatch

# pair name | set (ELF, PE, large) | old folder | new folder | one file or empty
pairs=()
add_pair() {  # name set cache_set old_index new_index [file]
  local o n
  o=$(ls -d "$cache/$3/$4-"* | head -n1)
  n=$(ls -d "$cache/$3/$5-"* | head -n1)
  pairs+=("$1|$2|$o|$n|${6:-}")
}
add_pair "libssl3 3.0.17->3.0.20" ELF libssl3 1 2
add_pair "libssl3 3.0.20->3.0.22" ELF libssl3 2 3
add_pair "xvfb deb12u12->u13" ELF xvfb 1 2
add_pair "git deb12u2->u3" ELF git 1 2
for f in grubx64.efi gcdx64.efi grubnetx64.efi; do
  add_pair "$f deb12u1->u2" PE grub-efi-amd64 1 2 "$f"
done
for f in grubia32.efi gcdia32.efi grubnetia32.efi; do
  add_pair "$f deb12u1->u2" PE grub-efi-ia32 1 2 "$f"
done
for f in systemd-bootx64.efi linuxx64.efi.stub; do
  add_pair "$f 252.38->252.39" PE systemd-boot 1 2 "$f"
done
[ "$large_mib" -gt 0 ] && pairs+=("generated ${large_mib} MiB|large|$large/1-old|$large/2-new|")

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

csv=$results/results.csv
mkdir -p "$results"
echo "pair,set,tool,patch_bytes,make_s,apply_s,make_kb,apply_kb" > "$csv"

files_of() { (cd "$1" && find . -type f ! -name .complete | sed 's|^\./||' | sort); }

for entry in "${pairs[@]}"; do
  IFS='|' read -r name set old new only <<< "$entry"
  echo "$name" >&2
  if [ -n "$only" ]; then files=("$only"); else mapfile -t files < <(files_of "$new"); fi
  # Folders holding only the patched files (no marker files).
  rm -rf "$work/old" "$work/new"
  mkdir -p "$work/old" "$work/new"
  for f in "${files[@]}"; do
    cp "$old/$f" "$work/old/$f"
    cp "$new/$f" "$work/new/$f"
  done

  # selfpatch: default (optimal-parse deflate) and --zopfli.
  for variant in default zopfli; do
    extra=()
    [ "$variant" = zopfli ] && extra=(--zopfli)
    measure "$selfpatch" make --quiet --old "$work/old" --new "$work/new" \
      -o "$work/sp.bin" "${extra[@]}"
    make_s=$secs make_kb=$kb
    size=$(stat -c%s "$work/sp.bin")
    rm -rf "$work/target"
    cp -r "$work/old" "$work/target"
    measure "$selfpatch" apply "$work/sp.bin" "$work/target"
    for f in "${files[@]}"; do
      cmp -s "$work/target/$f" "$work/new/$f" || { echo "selfpatch $variant: $f differs" >&2; exit 1; }
    done
    rm -rf "$work/target" "$work/sp.bin"
    tool="selfpatch"
    [ "$variant" = zopfli ] && tool="selfpatch --zopfli"
    echo "$name,$set,$tool,$size,$make_s,$secs,$make_kb,$kb" >> "$csv"
  done

  # Peers: one patch per file; sizes and times summed, memory the largest.
  tools=(bsdiff xdelta3 zstd hdiffz-smallest hdiffz-fast)
  [ "$set" = large ] && tools=(xdelta3 hdiffz-smallest hdiffz-fast)
  for tool in "${tools[@]}"; do
    size=0 make_s=0 apply_s=0 make_kb=0 apply_kb=0
    for f in "${files[@]}"; do
      o=$work/old/$f n=$work/new/$f p=$work/$f.$tool out=$work/$f.out
      rm -f "$p" "$out"
      case $tool in
        bsdiff) measure bsdiff "$o" "$n" "$p" ;;
        xdelta3) measure xdelta3 -e -9 -S djw -f -s "$o" "$n" "$p" ;;
        zstd) measure zstd -q -f --patch-from="$o" -19 --long=27 "$n" -o "$p" ;;
        hdiffz-smallest) measure "$hdiffz" -m-6 -block-0 -p-2 -c-zstd-21-24 "$o" "$n" "$p" ;;
        hdiffz-fast) measure "$hdiffz" -m-6 -p-2 -c-zstd-21-24 "$o" "$n" "$p" ;;
      esac
      make_s=$(awk "BEGIN{print $make_s + $secs}"); [ "$kb" -gt "$make_kb" ] && make_kb=$kb
      size=$((size + $(stat -c%s "$p")))
      case $tool in
        bsdiff) measure bspatch "$o" "$out" "$p" ;;
        xdelta3) measure xdelta3 -d -f -s "$o" "$p" "$out" ;;
        zstd) measure zstd -q -f -d --patch-from="$o" --long=27 "$p" -o "$out" ;;
        hdiffz-*) measure "$hpatchz" "$o" "$p" "$out" ;;
      esac
      apply_s=$(awk "BEGIN{print $apply_s + $secs}"); [ "$kb" -gt "$apply_kb" ] && apply_kb=$kb
      cmp -s "$out" "$n" || { echo "$tool: $f differs" >&2; exit 1; }
      rm -f "$p" "$out"
    done
    echo "$name,$set,$tool,$size,$make_s,$apply_s,$make_kb,$apply_kb" >> "$csv"
  done
done

# The tables and the chart.
load=$(cut -d' ' -f1-3 /proc/loadavg)
large_bytes=0
[ "$large_mib" -gt 0 ] && large_bytes=$(( $(stat -c%s "$large/1-old/asset.bin") + $(stat -c%s "$large/2-new/asset.bin") ))
python3 bench/report.py "$csv" "$results/results.md" "$work/chart.dat" \
  "$cache" "$load" "$large_bytes"
ntools=$(head -n1 "$work/chart.dat" | grep -o '"[^"]*"' | wc -l)
gnuplot <<GP
set terminal pngcairo size 1400,600 font "sans,10"
set output "$results/patch_sizes.png"
set title "Patch size per version pair over the best peer's (smaller is better; 1 = best peer)"
set datafile missing "?"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key outside right top noenhanced
set ylabel "patch size / best peer's"
set yrange [0:2.5]
set grid ytics
set xtics noenhanced rotate by -30
plot for [c=2:$((ntools + 1))] "$work/chart.dat" using c:xtic(1) title columnheader(c)
GP
echo "wrote $results/results.md, results.csv, patch_sizes.png" >&2
