#!/usr/bin/env bash
# One very large file, as a game's packed archive is, against xdelta3 and
# HDiffPatch's streaming mode, side by side in one run: patch size, make
# and apply wall time and peak memory (/usr/bin/time -v) of
#
#   - `selfpatch make` and `selfpatch apply`, and the same patch applied by
#     the x86_64 selfpatch.exe under wine64 (a fresh prefix, its wineserver
#     kept running for the run as a Windows machine's system is);
#   - `hdiffz -s-64 -c-zstd-21-24` and `hpatchz`;
#   - `xdelta3 -9 -B` the old file's size, or 2 GiB, xdelta3's largest
#     source window, when the file is larger, and `xdelta3 -d`.
#
# The pair is bench/make_archive_pair.py at SIZE (seed 28): entries of
# incompressible bytes and a table of contents; the new file has 12 entries
# moved, a few MB overwritten and a few MB of new entries. Every applied
# file is compared with the new file (cmp) and deleted before the next tool
# runs, so the disk holds the pair and one output at a time (about three
# times SIZE). selfpatch applies to a folder whose old file is a hard link
# to the pair's: it moves the old file into its backup folder and writes
# the new one beside it; the old file's modification time is checked after
# every run, so a write into it would stop the bench.
#
#   bench/large_file_bench.sh                 SIZE=6G by default; try SIZE=512M first
#   SP_BIN=/path/to/selfpatch SP_EXE=/path/to/selfpatch.exe PEERS=/path/to/peers \
#     bench/large_file_bench.sh
#
# SP_BIN defaults to build/host/selfpatch, SP_EXE to build/win64/selfpatch.exe
# (SP_EXE=none leaves Wine out), PEERS to build/peers (HDiffPatch is built
# there from the peers' source when it is missing). Work files go to
# build/large-bench (WORK), removed at the end. Writes
# bench/results/large_file.md (OUT).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
size=${SIZE:-6G}
sp=$(realpath "${SP_BIN:-$root/build/host/selfpatch}")
exe=${SP_EXE:-$root/build/win64/selfpatch.exe}
[ "$exe" = none ] || exe=$(realpath "$exe")
work=${WORK:-$root/build/large-bench}
out=${OUT:-$root/bench/results/large_file.md}
wine64=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver
for f in "$sp" /usr/bin/xdelta3 /usr/bin/time; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done
[ "$exe" = none ] || [ -f "$exe" ] || { echo "missing $exe (SP_EXE=none to leave Wine out)" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX=$work/prefix WINEDEBUG=-all
cleanup() {
  [ "$exe" = none ] || "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
. bench/lib/tools.sh
bench_hdiffpatch "$(realpath "${PEERS:-$root/build/peers}")"

# measure NAME COMMAND...: runs COMMAND under /usr/bin/time -v after a sync
# (no earlier writeback lands in it); sets secs and mib. A failure stops the
# bench with the command's output.
measure() {
  local name=$1
  shift
  echo "$name ..." >&2
  sync
  if ! /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/run.log" 2>&1; then
    echo "$name failed: $*" >&2
    tail -30 "$work/run.log" >&2
    cat "$work/time.txt" >&2
    exit 1
  fi
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, p, ":"); s = 0
      for (i = 1; i <= n; i++) s = s * 60 + p[i]
      printf "%.1f", s }' "$work/time.txt")
  mib=$(awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2 / 1024}' "$work/time.txt")
  echo "$name: $secs s, $mib MiB" >&2
}

# same NAME FILE: FILE is the new file, or the bench stops.
same() {
  cmp "$2" "$work/new/data.pak" >/dev/null ||
    { echo "$1: the applied file differs from the new file" >&2; exit 1; }
  verified+=("$1")
}

# The folder selfpatch patches: the old file linked in, not copied.
user_folder() {
  rm -rf "$work/user"
  mkdir "$work/user"
  ln "$work/old/data.pak" "$work/user/data.pak"
}
old_untouched() {
  [ "$(stat -c %Y.%s "$work/old/data.pak")" = "$old_stamp" ] ||
    { echo "$1 wrote into the old file" >&2; exit 1; }
}

mkdir -p "$work/old" "$work/new"
echo "generating the pair at $size ..." >&2
t0=$(date +%s)
pair_note=$(python3 bench/make_archive_pair.py "$work/old/data.pak" "$work/new/data.pak" "$size" 28)
echo "$pair_note ($(($(date +%s) - t0)) s)" >&2
old_bytes=$(stat -c %s "$work/old/data.pak")
new_bytes=$(stat -c %s "$work/new/data.pak")
old_stamp=$(stat -c %Y.%s "$work/old/data.pak")
verified=()

# Each row: tool, patch bytes, make s, make MiB, apply s, apply MiB.
measure "selfpatch make" "$sp" make --old "$work/old" --new "$work/new" -o "$work/sp.bin" --quiet
sp_make=("$secs" "$mib")
sp_bytes=$(stat -c %s "$work/sp.bin")
user_folder
measure "selfpatch apply" "$sp" apply "$work/sp.bin" "$work/user"
sp_apply=("$secs" "$mib")
old_untouched "selfpatch apply"
same "selfpatch apply" "$work/user/data.pak"
rm -rf "$work/user"

if [ "$exe" != none ]; then
  echo "preparing the Wine prefix ..." >&2
  if [ "$(id -u)" = 0 ]; then
    # As in bench/windows_make.sh: root's wineboot must not start the
    # 32-bit loader.
    unshare -m sh -c "mount --bind /bin/false /usr/lib/wine/wine && exec $wine64 wineboot -i" >/dev/null 2>&1 || true
  else
    "$wine64" wineboot -i >/dev/null 2>&1 || true
  fi
  "$wineserver" -w || true
  "$wineserver" -p || true
  "$wine64" "$exe" --version >/dev/null 2>&1
  winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
  user_folder
  measure "selfpatch.exe apply (wine64)" "$wine64" "$exe" apply "$(winpath "$work/sp.bin")" "$(winpath "$work/user")"
  wine_apply=("$secs" "$mib")
  old_untouched "selfpatch.exe apply"
  same "selfpatch.exe apply (wine64)" "$work/user/data.pak"
  rm -rf "$work/user"
  "$wineserver" -k 2>/dev/null || true
fi

measure "hdiffz -s-64" "$hdiffz" -s-64 -c-zstd-21-24 "$work/old/data.pak" "$work/new/data.pak" "$work/hd.bin"
hd_make=("$secs" "$mib")
hd_bytes=$(stat -c %s "$work/hd.bin")
measure "hpatchz" "$hpatchz" "$work/old/data.pak" "$work/hd.bin" "$work/out.bin"
hd_apply=("$secs" "$mib")
same "hpatchz" "$work/out.bin"
rm -f "$work/out.bin"

window=$old_bytes
[ "$window" -le $((2 << 30)) ] || window=$((2 << 30))
measure "xdelta3 -e" /usr/bin/xdelta3 -e -9 -B "$window" -s "$work/old/data.pak" "$work/new/data.pak" "$work/xd.vcdiff"
xd_make=("$secs" "$mib")
xd_bytes=$(stat -c %s "$work/xd.vcdiff")
measure "xdelta3 -d" /usr/bin/xdelta3 -d -s "$work/old/data.pak" "$work/xd.vcdiff" "$work/out.bin"
xd_apply=("$secs" "$mib")
same "xdelta3 -d" "$work/out.bin"
rm -f "$work/out.bin"

commas() { printf '%s' "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }
ratio() { awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN {printf "%.*f", d, a / b}'; }
met() { awk -v a="$1" -v b="$2" 'BEGIN {print (a <= b ? "met" : "missed")}'; }
peer_bytes=$hd_bytes peer_name=hdiffz
[ "$xd_bytes" -ge "$peer_bytes" ] || peer_bytes=$xd_bytes peer_name=xdelta3
gib() { awk -v b="$1" 'BEGIN {printf "%.2f GiB", b / 1073741824}'; }

{
  echo "# One very large file against xdelta3 and HDiffPatch's streaming mode"
  echo
  echo "bench/large_file_bench.sh, $(date -u '+%Y-%m-%d %H:%M UTC'), SIZE=$size: $(nproc) processors"
  echo "shared with other work (load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)),"
  echo "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo) of memory, the pair on $(findmnt -no FSTYPE --target "$work") and in the page cache"
  echo "as far as it fits. Wall seconds and peak resident memory from /usr/bin/time -v, one"
  echo "run each; every command follows a sync. selfpatch makes with its default jobs (one"
  echo "per processor), $($sp --version 2>&1 | head -1); HDiffPatch $("$hdiffz" -v 2>&1 | grep -o 'v[0-9.]*' | head -1); $(/usr/bin/xdelta3 -V 2>&1 | head -1 | cut -d, -f1);"
  [ "$exe" = none ] || echo "Wine $("$wine64" --version 2>/dev/null)."
  echo
  echo "The pair (bench/make_archive_pair.py, seed 28): $(gib "$old_bytes") old, $(gib "$new_bytes") new;"
  echo "$pair_note."
  echo
  echo "| tool | patch bytes | make s | make peak MiB | apply s | apply peak MiB |"
  echo "|---|---:|---:|---:|---:|---:|"
  echo "| selfpatch make / apply | $(commas "$sp_bytes") | ${sp_make[0]} | ${sp_make[1]} | ${sp_apply[0]} | ${sp_apply[1]} |"
  [ "$exe" = none ] ||
    echo "| selfpatch.exe apply under wine64 (same patch) | | | | ${wine_apply[0]} | ${wine_apply[1]} |"
  echo "| hdiffz -s-64 -c-zstd-21-24 / hpatchz | $(commas "$hd_bytes") | ${hd_make[0]} | ${hd_make[1]} | ${hd_apply[0]} | ${hd_apply[1]} |"
  echo "| xdelta3 -9 -B $window / -d | $(commas "$xd_bytes") | ${xd_make[0]} | ${xd_make[1]} | ${xd_apply[0]} | ${xd_apply[1]} |"
  echo
  echo "Verified: every applied file equals the new file (cmp): $(IFS=,; echo "${verified[*]}" | sed 's/,/, /g')."
  echo "selfpatch applied in place (the old file moved to BACKUP, the new one"
  echo "written beside it and flushed); hpatchz and xdelta3 wrote a new file and"
  echo "flushed nothing."
  echo
  echo "Targets:"
  echo
  echo "- patch size at most 1.0 x the smaller peer ($peer_name, $(commas "$peer_bytes")): $(ratio "$sp_bytes" "$peer_bytes" 3) x, $(met "$sp_bytes" "$peer_bytes")"
  echo "- make peak memory at most 1 GiB (1024 MiB): ${sp_make[1]} MiB, $(met "${sp_make[1]}" 1024)"
  echo "- make time at most 1.0 x hdiffz -s-64 (${hd_make[0]} s): $(ratio "${sp_make[0]}" "${hd_make[0]}") x, $(met "${sp_make[0]}" "${hd_make[0]}")"
  echo "- apply peak memory at most 64 MiB: ${sp_apply[1]} MiB, $(met "${sp_apply[1]}" 64)"
  echo "- apply time at most 1.5 x hpatchz (${hd_apply[0]} s): $(ratio "${sp_apply[0]}" "${hd_apply[0]}") x, $(met "${sp_apply[0]}" "$(awk -v a="${hd_apply[0]}" 'BEGIN {print 1.5 * a}')")"
  if [ "$exe" != none ]; then
    echo "- (beside them, not a target) selfpatch.exe under wine64: apply $(ratio "${wine_apply[0]}" "${hd_apply[0]}") x hpatchz, ${wine_apply[1]} MiB"
  fi
} >"$out"
cat "$out"
