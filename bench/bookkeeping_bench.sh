#!/usr/bin/env bash
# The maker's memory per file of a tree, with the files' own content made
# negligible: trees of tiny files (`make_tree.py --mean-bytes 200`) at
# 20,000 and 100,000 files, so that what grows between the two is the
# bookkeeping kept per file. Two builds of selfpatch side by side in one
# run, each patch compared byte for byte with the first build's.
#
#   bench/bookkeeping_bench.sh BEFORE AFTER [WORK]
#   JOBS="1 2" ROUNDS=2 bench/bookkeeping_bench.sh ...   (the defaults)
#
# BEFORE, AFTER: selfpatch binaries. WORK (default build/bookkeeping) keeps
# the generated trees between runs. One job leaves the files in flight out
# of the figures; two show them as a make on this machine sees them. Prints
# one line per tree, jobs, round and build: seconds, peak resident MiB,
# patch bytes, and whether the patch is the same as BEFORE's.
set -euo pipefail
cd "$(dirname "$0")/.."
before=$1 after=$2 work=${3:-build/bookkeeping}
mkdir -p "$work"

jobs_list=${JOBS:-1 2}
rounds=${ROUNDS:-2}

measure() {  # label, binary, tree, out, jobs
  local t="$work/time.txt"
  /usr/bin/time -f "%e %M" -o "$t" "$2" make --quiet --jobs "$5" \
    --old "$3/old" --new "$3/new" -o "$4" >/dev/null
  read -r secs kb <"$t"
  printf '%s %.2f %.1f %s' "$1" "$secs" "$(echo "$kb / 1024" | bc -l)" \
    "$(stat -c %s "$4")"
}

printf '%-8s %4s %-7s %8s %9s %12s %s\n' files jobs build s MiB "patch bytes" same
for n in 20000 100000; do
  tree="$work/tiny$n"
  [ -d "$tree/new" ] ||
    python3 bench/make_tree.py "$tree" --files "$n" --mean-bytes 200 --seed 21 >/dev/null
  for jobs in $jobs_list; do
    for round in $(seq "$rounds"); do
      for b in before after; do
        bin=$before; [ $b = after ] && bin=$after
        read -r label secs mib bytes <<<"$(measure $b "$bin" "$tree" "$work/$b.bin" "$jobs")"
        same=-
        [ $b = after ] && { cmp -s "$work/before.bin" "$work/after.bin" && same=yes || same=NO; }
        printf '%-8s %4s %-7s %8s %9s %12s %s\n' "$n" "$jobs" "$label" "$secs" "$mib" "$bytes" "$same"
      done
    done
  done
done
