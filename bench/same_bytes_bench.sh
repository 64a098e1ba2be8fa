#!/usr/bin/env bash
# The maker's search for moved and copied files on trees where many files
# have one size: N files moved from one folder to another, all of them the
# same bytes (copies of one file), or all of them distinct. Each new file
# must find its old twin; the time should grow with N, not with N squared.
#
#   bench/same_bytes_bench.sh [SELFPATCH [BEFORE]]
# SELFPATCH defaults to build/host/selfpatch; BEFORE, a build of the maker
# to compare with side by side (skipped at sizes where it would take more
# than SP_BEFORE_LIMIT files, default 16000). Writes
# bench/results/same_bytes.md. SP_STUB: the stub (build/win32/patch-stub.exe).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
now=${1:-$root/build/host/selfpatch}
before=${2:-}
limit=${SP_BEFORE_LIMIT:-16000}
stub=${SP_STUB:-$root/build/win32/patch-stub.exe}
work=$(mktemp -d "${TMPDIR:-/tmp}/same_bytes.XXXXXX")
trap 'rm -rf "$work"' EXIT
[ -f "$stub" ] || { echo "no stub: scripts/build.sh win32, or SP_STUB=..." >&2; exit 1; }

make_pair() {  # N same|distinct
  local n=$1 kind=$2
  rm -rf "$work/old" "$work/new"
  python3 - "$work" "$n" "$kind" <<'PY'
import os, sys
work, n, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for side, folder in (("old", "from"), ("new", "to")):
    for i in range(n):
        d = os.path.join(work, side, folder, "d%03d" % (i // 500))
        os.makedirs(d, exist_ok=True)
        body = b"one file, copied many times\n" * 40 if kind == "same" else \
               (b"file %08d " % i) * 80
        with open(os.path.join(d, "f%06d.dat" % i), "wb") as f:
            f.write(body[:1120])
PY
}

cpu_of() {  # binary -> "user+sys seconds"
  local bin=$1
  /usr/bin/time -f "%U %S" -o "$work/time" \
    "$bin" make --old "$work/old" --new "$work/new" -o "$work/p.exe" \
    --stub "$stub" --jobs 1 >"$work/make.log" 2>&1 ||
    { cat "$work/make.log" >&2; exit 1; }
  tail -n 1 "$work/time" | awk '{printf "%.2f", $1 + $2}'
}

rows=()
for kind in same distinct; do
  for n in 4000 16000 50000; do
    make_pair "$n" "$kind"
    t_now=$(cpu_of "$now")
    t_before="–"
    if [ -n "$before" ] && [ "$n" -le "$limit" ]; then t_before=$(cpu_of "$before"); fi
    rows+=("| $n | $kind | $t_now | $t_before |")
    echo "${rows[-1]}"
  done
done
{
  echo "# Moved files of one size: the maker's CPU time"
  echo
  echo "N files of 1,120 bytes moved from one folder to another, all copies of"
  echo "one file (same) or all different (distinct); \`selfpatch make --jobs 1\`,"
  echo "user + system seconds, measured side by side in one run"
  echo "($(date -u +%Y-%m-%d), $(nproc) cores). \"before\": the maker that"
  echo "compared each new file with every old file of its size."
  echo
  echo "| files | content | now (s) | before (s) |"
  echo "|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} > bench/results/same_bytes.md
cat bench/results/same_bytes.md
