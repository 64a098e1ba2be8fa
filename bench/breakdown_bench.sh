#!/usr/bin/env bash
# Where the bytes of a whole-release patch go, before and after the
# container's extensions: the maker's default patch against the same pair
# made with --classic-format (one old file per source, deflate's 32 KiB
# window), each broken down by `selfpatch info --breakdown` into entry
# headers and names, delta control, changed bytes, inserted bytes and new
# files, raw and compressed alone. Pairs: perl-modules-5.36 deb12u3 ->
# deb12u4, linux-headers-6.1.0-57 -> 58 and typescript 5.3.3 -> 5.4.5 (npm
# pack), as in bench/moves_bench.sh. Writes bench/results/breakdown.md.
#
#   bench/breakdown_bench.sh [CACHE]     (default ~/.cache/selfpatch-corpus)
#   CASES="typescript" bench/breakdown_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${1:-${SELFPATCH_CORPUS:-$HOME/.cache/selfpatch-corpus}}
cases=${CASES:-perl headers typescript}
work=$(mktemp -d "${TMPDIR:-/tmp}/breakdown_bench.XXXXXX")
. bench/lib/tools.sh
trap 'rm -rf "$work"' EXIT
bench_selfpatch
out=$work/breakdown.md

# One pair: both patches made, applied to a copy of the old tree and
# compared with the new one, then broken down.
breakdown_pair() {  # name old new
  local name=$1 old=$2 new=$3 mode label
  {
    echo
    echo "### $name"
    echo
    echo "| part | raw bytes | share | LZMA alone |"
    echo "|---|---:|---:|---:|"
  } >>"$out"
  for mode in default classic; do
    local extra=()
    [ $mode = classic ] && extra=(--classic-format)
    "$selfpatch" make --old "$old" --new "$new" -o "$work/$mode.bin" --quiet "${extra[@]}"
    rm -rf "$work/target" && cp -a "$old" "$work/target"
    "$selfpatch" apply "$work/$mode.bin" "$work/target" >/dev/null
    rm -rf "$work/target/BACKUP"
    diff -r "$work/target" "$new" >/dev/null || { echo "$name, $mode: applied tree differs" >&2; exit 1; }
    "$selfpatch" info "$work/$mode.bin" --breakdown >"$work/$mode.txt"
  done
  # The default patch's parts; the classic patch differs from it in its
  # coder, and in its payload where the default spans several old files.
  local spanned
  spanned=$("$selfpatch" info "$work/default.bin" | grep -c 'flags spanned' || true)
  python3 - "$work/default.txt" "$work/classic.txt" "$work/default.bin" "$work/classic.bin" "$spanned" >>"$out" <<'PY'
import os, re, sys
def parts(path):
    rows = {}
    for line in open(path):
        m = re.match(r"  (\D+?)\s+(\d+)\s+([\d.]+)%\s+(\d+)$", line)
        if m:
            rows[m.group(1)] = (int(m.group(2)), m.group(3), int(m.group(4)))
    return rows
d, c = parts(sys.argv[1]), parts(sys.argv[2])
for k, (raw, share, alone) in d.items():
    print(f"| {k} | {raw:,} | {share} % | {alone:,} |")
print()
print(f"Whole patch: {os.path.getsize(sys.argv[3]):,} bytes by default (LZMA window "
      f"over the payload; {sys.argv[5]} sources spanning several old files), "
      f"{os.path.getsize(sys.argv[4]):,} with `--classic-format`"
      + ("" if c == d else " (its payload's parts: " + ", ".join(
          f"{k} {v[0]:,}" for k, v in c.items()) + ")") + ".")
PY
  rm -rf "$work/target" "$work"/*.bin
}

for c in $cases; do
  case $c in
    perl)
      d=$work/perl
      perl_pair "$d"
      breakdown_pair "perl-modules-5.36 deb12u3 -> deb12u4" "$d/old" "$d/new"
      ;;
    headers)
      d=$work/headers
      headers_pair "$d"
      breakdown_pair "linux-headers-6.1.0-57 -> 58 (amd64)" "$d/old" "$d/new"
      ;;
    typescript)
      d=$work/typescript
      typescript_pair "$d"
      breakdown_pair "typescript 5.3.3 -> 5.4.5 (npm)" "$d/old" "$d/new"
      ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
  rm -rf "$work/$c"
done

{
  echo "# Where the bytes of a release patch go"
  echo
  echo "\`bench/breakdown_bench.sh\` on $(date -u +%Y-%m-%d), $(git rev-parse --short HEAD)."
  echo "Each patch made by the maker's default and with \`--classic-format\`"
  echo "(one old file per source, deflate's 32 KiB window), applied to a copy"
  echo "of the old tree and compared with the new one; the default one broken"
  echo "down by \`selfpatch info --breakdown\`. \"raw\": the part's bytes in the"
  echo "payload; \"LZMA alone\": the part's bytes compressed by themselves (the"
  echo "parts compress together into less than the sum: the window reaches"
  echo "across them)."
  cat "$out"
} >bench/results/breakdown.md
echo "wrote bench/results/breakdown.md" >&2
