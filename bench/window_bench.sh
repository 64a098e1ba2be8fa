#!/usr/bin/env bash
# The window's speed: the shipping i686 stub under 32-bit Wine (in a virtual
# X display) applying a patch of one large library, libcrypto.so.3 of the
# libssl3 set (3.0.17 -> 3.0.20, 4.7 MB, about 20,000 delta commands),
# against `selfpatch apply` of the same patch plus the window's start-up
# time (the stub applying a one-file patch of a few bytes), all measured in
# one run:
#
#   ratio = window apply time / (selfpatch apply time + window start-up)
#
# The target is a ratio of at most 1.5 for the i686 stub under 32-bit
# Wine, 1.3 for the x86_64 build under wine64 (SP_WINDOW_ARCH=x86_64),
# which Wine runs natively on every machine. A window run's time goes from
# starting the program in the old folder until the run has finished (the
# old file is in the backup folder and the staging folder is gone); then
# the program is ended. Each figure is the median of SP_WINDOW_RUNS runs
# (default 3), after one unmeasured start that warms Wine up. Every result
# is compared with the new file byte for byte.
#
#   bench/window_bench.sh [CACHE]        (corpus: bench/fetch_corpus.sh)
#
#   SP_WINDOW_ARCH   i686 or x86_64 [i686]
#   SP_WINDOW_STUB   the stub to measure [build/win32/patch-stub.exe, or
#                    build/win64/patch-stub.exe for x86_64]
#   SP_WINDOW_LABEL  what the result line calls it [this tree]
#   SP_WINDOW_OUT    file the result line is appended to
#                    [bench/results/window.md]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${1:-${SELFPATCH_CORPUS:-$HOME/.cache/selfpatch-corpus}}
arch=${SP_WINDOW_ARCH:-i686}
case $arch in
  i686) build=win32 default_out=window.md target=1.5 under="the i686 stub under 32-bit Wine" ;;
  x86_64) build=win64 default_out=window64.md target=1.3 under="the x86_64 build under wine64" ;;
  *) echo "SP_WINDOW_ARCH: i686 or x86_64" >&2; exit 2 ;;
esac
stub=${SP_WINDOW_STUB:-$root/build/$build/patch-stub.exe}
label=${SP_WINDOW_LABEL:-this tree}
out=${SP_WINDOW_OUT:-$root/bench/results/$default_out}
runs=${SP_WINDOW_RUNS:-3}
selfpatch=$root/build/host/selfpatch

bash bench/fetch_corpus.sh "$cache" >/dev/null
if [ ! -x "$selfpatch" ] || [ ! -f "$stub" ]; then
  bash scripts/build.sh host "$build"
fi

work=$(mktemp -d)
. tests/shell_e2e/wine_session.sh
measured_stub=$stub
wine_use "$arch"
stub=$measured_stub  # wine_use names the build's own
stub_pid=
cleanup() {
  [ -n "$stub_pid" ] && kill -9 "$stub_pid" 2>/dev/null
  wine_session_stop
  rm -rf "$work"
}
trap cleanup EXIT

old=$(ls -d "$cache/libssl3/1-"* | head -n1)
new=$(ls -d "$cache/libssl3/2-"* | head -n1)
mkdir -p "$work/big-old" "$work/big-new" "$work/tiny-old" "$work/tiny-new"
cp "$old/libcrypto.so.3" "$work/big-old/"
cp "$new/libcrypto.so.3" "$work/big-new/"
printf 'old text\n' > "$work/tiny-old/lib.dll"
printf 'new text\n' > "$work/tiny-new/lib.dll"
for p in big tiny; do
  "$selfpatch" make --quiet --old "$work/$p-old" --new "$work/$p-new" \
    --stub "$stub" -o "$work/$p.exe" >/dev/null
done

wine_session_start "$work/session" || { echo "no virtual display" >&2; exit 1; }
# Keep one wineserver for the whole run, so no start pays for its start-up.
"$wineserver" -p >/dev/null 2>&1

now_ms() { echo $(( ${EPOCHREALTIME/./} / 1000 )); }

# window_run PATCH FILE: applies PATCH (big or tiny) in a fresh copy of its
# old folder; prints the milliseconds until the run has finished.
window_run() {
  local p=$1 file=$2 dir=$work/run-$1 t0 t1 limit
  rm -rf "$dir"
  cp -r "$work/$p-old" "$dir"
  t0=$(now_ms)
  (cd "$dir" && exec "$wine" "$work/$p.exe") >>"$work/stub.log" 2>&1 &
  stub_pid=$!
  limit=$((t0 + 300000))
  until [ -e "$dir/BACKUP/$file" ] && [ ! -e "$dir/PATCH0.TMP" ]; do
    if ! kill -0 "$stub_pid" 2>/dev/null || [ "$(now_ms)" -gt "$limit" ]; then
      echo "the window did not finish $p.exe" >&2
      exit 1
    fi
    sleep 0.005
  done
  t1=$(now_ms)
  kill -9 "$stub_pid" 2>/dev/null
  wait "$stub_pid" 2>/dev/null || true
  stub_pid=
  cmp -s "$dir/$file" "$work/$p-new/$file" || { echo "$p.exe: wrong result" >&2; exit 1; }
  echo $((t1 - t0))
}

cli_run() {
  local dir=$work/cli t0 t1
  rm -rf "$dir"
  cp -r "$work/big-old" "$dir"
  t0=$(now_ms)
  "$selfpatch" apply "$work/big.exe" "$dir" --yes >/dev/null
  t1=$(now_ms)
  cmp -s "$dir/libcrypto.so.3" "$work/big-new/libcrypto.so.3" || { echo "cli: wrong result" >&2; exit 1; }
  echo $((t1 - t0))
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

window_run tiny lib.dll >/dev/null  # warm-up
big=() tiny=() cli=()
for _ in $(seq "$runs"); do
  cli+=("$(cli_run)")
  tiny+=("$(window_run tiny lib.dll)")
  big+=("$(window_run big libcrypto.so.3)")
done
b=$(median "${big[@]}") t=$(median "${tiny[@]}") c=$(median "${cli[@]}")
ratio=$(awk -v b="$b" -v t="$t" -v c="$c" 'BEGIN {printf "%.2f", b / (t + c)}')
size=$(stat -c %s "$stub")

if [ ! -f "$out" ]; then
  mkdir -p "$(dirname "$out")"
  {
    echo "# The window's speed: $under"
    echo
    echo "Written by bench/window_bench.sh: libcrypto.so.3 3.0.17 -> 3.0.20 (one"
    echo "file, 4.7 MB) applied by $under in Xvfb, against"
    echo "\`selfpatch apply\` of the same patch plus the window's start-up on a"
    echo "one-file patch; medians of $runs runs, milliseconds. Target: ratio <= $target."
    echo
    echo "| stub | stub bytes | window apply | selfpatch apply | window start-up | ratio |"
    echo "|---|---|---|---|---|---|"
  } > "$out"
fi
echo "| $label | $size | $b | $c | $t | $ratio |" | tee -a "$out"
