#!/usr/bin/env bash
# The bounded encoder (files read from the disk, a table of block hashes of
# the old file) against the in-memory search on the same pairs: patch size,
# make time and the maker's peak memory. The in-memory search runs at the
# default threshold, the bounded one with --stream-from 1M:
#
#   - large: bench/make_large_pair.py, 200 MiB of random bytes with 2,000
#     overwrites and 50 inserts and deletes (a media asset);
#   - code: bench/make_tree.py (4,000 files, seed 9) with every version's
#     files joined into one file of about 70 MiB (an archive of code and
#     text whose members were edited);
# and, bounded alone, a sparse pair past 2 GiB (a few marked kilobytes in
# zeros, a block put in at 1.5 GiB): time and memory of a large-file entry.
#
# Every patch is applied to a copy of its old file and compared.
#
#   bench/stream_bench.sh [SELFPATCH]      (default build/host/selfpatch)
# Writes bench/results/stream.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tool=${1:-$root/build/host/selfpatch}
work=$(mktemp -d "${TMPDIR:-/tmp}/stream_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
out=bench/results/stream.md

run() {  # NAME PAIR [ARGS...]: one make, its figures as a table row
  local name=$1 pair=$2
  shift 2
  /usr/bin/time -f "%e %M" -o "$work/time" "$tool" make --old "$pair/old" \
    --new "$pair/new" -o "$work/p.bin" --quiet --jobs 2 "$@"
  rm -rf "$work/user"
  cp -r --sparse=always "$pair/old" "$work/user"
  "$tool" apply "$work/p.bin" "$work/user" >"$work/apply.log" 2>&1 ||
    { cat "$work/apply.log" >&2; exit 1; }
  rm -rf "$work/user/BACKUP"
  diff -r "$work/user" "$pair/new" >/dev/null ||
    { echo "$name: the patch does not give the new version" >&2; exit 1; }
  read -r secs kib <"$work/time"
  printf '| %s | %s | %s | %s |\n' "$name" \
    "$(stat -c %s "$work/p.bin" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta')" \
    "$secs" "$((kib / 1024))"
}

mkdir -p "$work/large/old" "$work/large/new" "$work/code/old" "$work/code/new" \
  "$work/sparse/old" "$work/sparse/new"
python3 bench/make_large_pair.py "$work/large/old/asset.bin" \
  "$work/large/new/asset.bin" 200 14
python3 bench/make_tree.py "$work/tree" --files 4000 --seed 9 >/dev/null
for v in old new; do
  (cd "$work/tree/$v" && find . -type f | sort | xargs cat) \
    >"$work/code/$v/blob.bin"
done
rm -rf "$work/tree"
python3 - "$work/sparse" <<'PY'
import random, sys
r = random.Random(1)
size = (1 << 31) + (1 << 20)
def write(path, n, marks):
    with open(path, "wb") as f:
        f.truncate(n)
        for at, b in marks:
            f.seek(at)
            f.write(b)
a, b, c, e = (r.randbytes(n) for n in (4096, 65536, 4096, 4096))
write(sys.argv[1] + "/old/big.bin", size,
      [(1000, a), (1 << 30, b), ((1 << 31) + 100, c)])
write(sys.argv[1] + "/new/big.bin", size + 4096,
      [(1000, r.randbytes(4096)), (1 << 30, b), (3 << 29, e),
       ((1 << 31) + 100 + 4096, c)])
PY

{
  echo "# The bounded encoder against the in-memory search"
  echo
  echo "bench/stream_bench.sh on $(date -u +%Y-%m-%d), $(nproc) cores, --jobs 2."
  echo "Peak memory is the maker's whole process (its LZMA coder included)."
  echo
  echo "| pair, encoder | patch bytes | make s | peak MiB |"
  echo "|---|---:|---:|---:|"
  run "large 200 MiB, in memory" "$work/large"
  run "large 200 MiB, bounded" "$work/large" --stream-from 1M
  run "code 70 MiB, in memory" "$work/code"
  run "code 70 MiB, bounded" "$work/code" --stream-from 1M
  run "sparse 2 GiB + 1 MiB, bounded (default)" "$work/sparse"
} >"$out"
cat "$out"
