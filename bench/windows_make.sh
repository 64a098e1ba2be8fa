#!/usr/bin/env bash
# Make time of selfpatch.exe under wine64 against the Linux tool, side by
# side in one run on the benchmark corpus (bench/fetch_corpus.sh): for each
# set the first two versions, each tool made in turn (Linux, Windows,
# Linux, ...) ROUNDS times, the median wall time taken; both patches are
# compared byte for byte. The wineserver is kept running for the whole run,
# as on a Windows machine the system is: what is measured is the program.
# Writes bench/results/windows_make.md.
#
#   bench/windows_make.sh [CACHE]      ROUNDS=5 by default; JOBS=N passes
#                                      --jobs N to both tools
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${1:-${SELFPATCH_CORPUS:-$HOME/.cache/selfpatch-corpus}}
rounds=${ROUNDS:-5}
host=$root/build/host/selfpatch
exe=$root/build/win64/selfpatch.exe
for f in "$host" "$exe"; do
  [ -f "$f" ] || { echo "missing $f: scripts/build.sh host win64" >&2; exit 1; }
done
bash bench/fetch_corpus.sh "$cache" >/dev/null

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
trap '/usr/lib/wine/wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
if [ "$(id -u)" = 0 ]; then
  unshare -m sh -c 'mount --bind /bin/false /usr/lib/wine/wine && exec /usr/lib/wine/wine64 wineboot -i' >/dev/null 2>&1 || true
else
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
fi
/usr/lib/wine/wineserver -w || true
/usr/lib/wine/wineserver -p || true
/usr/lib/wine/wine64 "$exe" --version >/dev/null

extra=()
[ -z "${JOBS:-}" ] || extra=(--jobs "$JOBS")
seconds() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N); echo $(((e - s) / 1000000)); }
median() { tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

rows=()
total_l=0 total_w=0
for dir in "$cache"/*/; do
  set_name=$(basename "$dir")
  mapfile -t versions < <(find "$dir" -mindepth 1 -maxdepth 1 -type d | sort)
  [ ${#versions[@]} -ge 2 ] || continue
  [[ $(basename "${versions[0]}") == 1-* ]] || continue
  old=${versions[0]} new=${versions[1]}
  lt=() wt=()
  for _ in $(seq "$rounds"); do
    lt+=("$(seconds "$host" make --quiet --old "$old" --new "$new" -o "$work/l.bin" "${extra[@]}")")
    wt+=("$(seconds /usr/lib/wine/wine64 "$exe" make --quiet --old "$old" --new "$new" -o "$work/w.bin" "${extra[@]}")")
  done
  l=$(echo "${lt[*]}" | median) w=$(echo "${wt[*]}" | median)
  same=same
  cmp -s "$work/l.bin" "$work/w.bin" || same=DIFFERENT
  total_l=$((total_l + l)) total_w=$((total_w + w))
  rows+=("| $set_name | $(du -sb "$new" | cut -f1) | $l | $w | $(awk "BEGIN {printf \"%.2f\", $w / $l}") | $same |")
  echo "${rows[-1]}" >&2
done

out=bench/results/windows_make.md
{
  echo "# selfpatch.exe make under wine64 against the Linux tool"
  echo
  echo "bench/windows_make.sh, $(date -u +%Y-%m-%d), median of $rounds alternating runs per set,"
  echo "wall time in ms, ${JOBS:+--jobs $JOBS}${JOBS:-default jobs (one per processor)} on $(nproc) processors, Wine $(/usr/lib/wine/wine64 --version 2>/dev/null)."
  echo
  echo "| set | new version bytes | Linux ms | wine64 ms | ratio | patch bytes |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo "| all | | $total_l | $total_w | $(awk "BEGIN {printf \"%.2f\", $total_w / $total_l}") | |"
} >"$out"
cat "$out"
