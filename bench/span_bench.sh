#!/usr/bin/env bash
# Sources that span several old files: patch sizes and make times on
# generated pairs, the default (spans where they make an entry smaller)
# against --classic-format (no spans, deflate alone) and, when BASE names a
# maker built before spans existed, against that maker's default (LZMA
# tried too, no spans):
#
#   - rebundled: bench/rebundle_tree.py (seed 26): 120 modules of text and
#     code in bundles of 4, joined into other bundles at other paths in the
#     new release, 20 % of the modules edited, a few dropped and added;
#   - rebundled, bundles of 8;
#   - edits: bench/make_tree.py (2,000 files, seed 26: edits, removals and
#     additions, nothing moves), where spans should change nothing.
#
# Every patch is applied to a copy of its old tree and compared with the
# new one.
#
#   bench/span_bench.sh [SELFPATCH]      (default build/host/selfpatch)
#   BASE=/path/to/old/selfpatch bench/span_bench.sh
# Writes bench/results/spans.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tool=${1:-$root/build/host/selfpatch}
base=${BASE:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/span_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

seconds() {  # the wall time of a command, as "12.3"
  local start end
  start=$(date +%s.%N)
  "$@" >"$work/cmd.log" 2>&1 || { cat "$work/cmd.log" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }'
}

applies() {  # PATCH OLD NEW: the patch turns a copy of OLD into NEW
  rm -rf "$work/user"
  cp -r "$2" "$work/user"
  "$tool" apply "$1" "$work/user" >"$work/apply.log" 2>&1 ||
    { cat "$work/apply.log" >&2; echo "$1 does not apply" >&2; exit 1; }
  rm -rf "$work/user/BACKUP"
  diff -r "$work/user" "$3" >/dev/null ||
    { echo "$1 does not give the new tree" >&2; exit 1; }
}

rows=()
run() {  # NAME DESCRIPTION
  local d=$work/$1 what=$2 t_default t_classic t_base="" spanned size_base=""
  t_default=$(seconds "$tool" make --old "$d/old" --new "$d/new" -o "$d/p.bin" --quiet --jobs 1)
  t_classic=$(seconds "$tool" make --old "$d/old" --new "$d/new" -o "$d/classic.bin" \
    --classic-format --quiet --jobs 1)
  if [ -n "$base" ]; then
    t_base=$(seconds "$base" make --old "$d/old" --new "$d/new" -o "$d/base.bin" --quiet --jobs 1)
    size_base=$(stat -c %s "$d/base.bin")
    applies "$d/base.bin" "$d/old" "$d/new"
  fi
  applies "$d/p.bin" "$d/old" "$d/new"
  applies "$d/classic.bin" "$d/old" "$d/new"
  spanned=$("$tool" info "$d/p.bin" | grep -c "flags spanned" || true)
  local files old_bytes
  files=$(find "$d/new" -type f | wc -l)
  old_bytes=$(du -sb "$d/old" | cut -f1)
  rows+=("| $what | $files | $old_bytes | $spanned | $(stat -c %s "$d/p.bin") | ${size_base:-n/a} | $(stat -c %s "$d/classic.bin") | $t_default | ${t_base:-n/a} | $t_classic |")
}

python3 bench/rebundle_tree.py "$work/rebundle4" --seed 26 >/dev/null
run rebundle4 "rebundled, bundles of 4"
python3 bench/rebundle_tree.py "$work/rebundle8" --seed 26 --per-bundle 8 >/dev/null
run rebundle8 "rebundled, bundles of 8"
python3 bench/make_tree.py "$work/edits" --files 2000 --seed 26 >/dev/null
run edits "edits, nothing moves (make_tree.py)"

out=bench/results/spans.md
{
  echo "# Sources that span several old files"
  echo
  echo "\`bench/span_bench.sh\` on generated pairs (seed 26), one job. Sizes"
  echo "in bytes of the whole patch (no stub); \"spanned\": sources in the"
  echo "default patch that join several old files; \"before spans\": the"
  echo "default of the maker before spans existed (LZMA tried too), where"
  echo "BASE named one. Every patch applied to a copy of its old tree gives"
  echo "the new one."
  echo
  echo "| pair | new files | old bytes | spanned | default | before spans | --classic-format | make, default (s) | make, before spans (s) | make, classic (s) |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} >"$out"
cat "$out"
