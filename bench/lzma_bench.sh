#!/usr/bin/env bash
# The payload's two coders side by side: the deflate region (32 KiB window)
# and the LZMA region (window across entries) the maker makes of the same
# payload in one run, on trees whose content repeats across files, and the
# make time with LZMA tried against --classic-format. Every patch is applied
# to a copy of its old tree and compared with the new one.
#
#   bench/lzma_bench.sh [SELFPATCH]
# SELFPATCH defaults to build/host/selfpatch. Writes bench/results/lzma.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tool=${1:-$root/build/host/selfpatch}
work=$(mktemp -d "${TMPDIR:-/tmp}/lzma_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# make_tree.py's generated pair; with copies > 1 the whole pair again in
# build folders b1..bN, as a package that ships one library in several
# builds (the same change in each).
pair() {  # NAME FILES COPIES MEAN_BYTES
  local name=$1 files=$2 copies=$3 mean=$4 d=$work/$1
  python3 bench/make_tree.py "$d/gen" --files "$files" --seed 26 \
    --mean-bytes "$mean" >/dev/null
  if [ "$copies" -eq 1 ]; then
    mv "$d/gen/old" "$d/old"
    mv "$d/gen/new" "$d/new"
  else
    for side in old new; do
      for i in $(seq 1 "$copies"); do
        mkdir -p "$d/$side"
        cp -r "$d/gen/$side" "$d/$side/b$i"
      done
    done
  fi
  rm -rf "$d/gen"
}

seconds() {  # the wall time of a command, as "12.3"
  local start end
  start=$(date +%s.%N)
  "$@" >"$work/cmd.log" 2>&1 || { cat "$work/cmd.log" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }'
}

field() {  # the summary's number after a word: field WORD LINE
  sed -n "s/.*$1 \([0-9]*\).*/\1/p" <<<"$2"
}

rows=()
run() {  # NAME DESCRIPTION
  local name=$1 what=$2 d=$work/$1
  local t_classic t_default line payload deflate lzma coder files
  files=$(find "$d/new" -type f | wc -l)
  t_classic=$(seconds "$tool" make --old "$d/old" --new "$d/new" -o "$d/classic.bin" \
    --classic-format --quiet)
  t_default=$(seconds "$tool" make --old "$d/old" --new "$d/new" -o "$d/p.bin")
  line=$(tail -n 1 "$work/cmd.log")
  payload=$(field payload "$line")
  if grep -q "(LZMA; deflate" <<<"$line"; then
    coder=LZMA
    deflate=$(sed -n 's/.*(LZMA; deflate \([0-9]*\)).*/\1/p' <<<"$line")
    lzma=$(( $(stat -c %s "$d/p.bin") - 86 ))
  else
    coder=deflate
    lzma=$(sed -n 's/.*(deflate; LZMA \([0-9]*\)).*/\1/p' <<<"$line")
    deflate=$(( $(stat -c %s "$d/p.bin") - 86 ))
  fi
  # The classic patch's region is the deflate region the default made.
  [ $(( $(stat -c %s "$d/classic.bin") - 86 )) -eq "$deflate" ] ||
    { echo "$name: the classic patch is not the deflate region" >&2; exit 1; }
  for p in classic.bin p.bin; do
    rm -rf "$d/app"
    cp -r "$d/old" "$d/app"
    "$tool" apply "$d/$p" "$d/app" --yes >"$work/apply.log" 2>&1 ||
      { cat "$work/apply.log" >&2; exit 1; }
    rm -rf "$d/app/BACKUP"
    diff -r "$d/app" "$d/new" >/dev/null ||
      { echo "$name: $p does not make the new tree" >&2; exit 1; }
  done
  rows+=("| $what | $files | $payload | $deflate | $lzma | $(awk -v a="$lzma" -v b="$deflate" 'BEGIN { printf "%.3f", a / b }') | $coder | $t_classic | $t_default |")
  echo "${rows[-1]}"
}

pair builds 300 4 17670
run builds "make_tree.py, 300 files, in 4 builds side by side"
pair tree 2000 1 17670
run tree "make_tree.py, 2,000 files"
pair small 40 1 2000
run small "make_tree.py, 40 small files"
# One line of one file changed: LZMA's longer head and start lose.
mkdir -p "$work/line/old" "$work/line/new"
printf 'version = 1\nname = demo\n' >"$work/line/old/app.cfg"
printf 'version = 2\nname = demo\n' >"$work/line/new/app.cfg"
run line "one line of one file"

{
  echo "# The payload's coder: deflate against LZMA"
  echo
  echo "The maker compresses each payload both ways and keeps the smaller"
  echo "region; both sizes come from one \`selfpatch make\` run (its summary"
  echo "line), on trees written by \`bench/make_tree.py\` (seed 26). \"classic\":"
  echo "the make time with \`--classic-format\` (deflate alone); \"default\":"
  echo "with LZMA tried beside it. Wall seconds, $(nproc) cores shared with"
  echo "other work ($(date -u +%Y-%m-%d)). Every patch was applied to a copy of"
  echo "its old tree and gave the new tree."
  echo
  echo "| tree | new files | payload (B) | deflate region (B) | LZMA region (B) | LZMA / deflate | kept | make, classic (s) | make, default (s) |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} > bench/results/lzma.md
cat bench/results/lzma.md
