#!/usr/bin/env bash
# Builds everything and runs every test suite: the host unit tests (ctest),
# the same portable suite cross-compiled for i686 Windows under 32-bit Wine
# (where the program runs) and for x86_64 Windows under wine64, and the
# suites registered in scripts/suites/. Last line: "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/deps.sh || exit 1
bash scripts/build.sh || { echo "0 passed, 1 failed"; exit 1; }

passed=0
failed=0
add() { passed=$((passed + $1)); failed=$((failed + $2)); }

# Host: ctest over the discovered GoogleTest cases.
log=build/host-ctest.log
(cd build/host && ctest --output-on-failure -j"$(nproc)") >"$log" 2>&1
tail -n 40 "$log" | grep -E 'tests passed|Failed|\*\*\*' || true
summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
if [ -n "$summary" ]; then
  total=$(echo "$summary" | sed -E 's/.*out of ([0-9]+).*/\1/')
  bad=$(echo "$summary" | sed -E 's/.* ([0-9]+) tests? failed.*/\1/')
  add $((total - bad)) "$bad"
else
  echo "host: ctest printed no summary" >&2
  add 0 1
fi

# A GoogleTest binary's own summary lines -> counts.
gtest_counts() {  # log file
  local ok bad
  ok=$(grep -E '^\[  PASSED  \] [0-9]+ test' "$1" | tail -1 | sed -E 's/.*\] ([0-9]+) test.*/\1/')
  bad=$(grep -E '^\[  FAILED  \] [0-9]+ test' "$1" | tail -1 | sed -E 's/.*\] ([0-9]+) test.*/\1/')
  if [ -z "$ok" ] && [ -z "$bad" ]; then echo "0 1"; return; fi
  echo "${ok:-0} ${bad:-0}"
}

# Windows: the portable suite in a prefix inside build/ per width.
# wine_suite NAME LOADER EXE [GTEST ARGS...]
wine_suite() {
  local name=$1 loader=$2 exe=$3; shift 3
  local log=build/$name-tests.log
  mkdir -p "build/$name/wineprefix"
  WINEPREFIX=$root/build/$name/wineprefix WINEDEBUG=-all \
    timeout 1800 "$loader" "$exe" "$@" >"$log" 2>&1
  echo "$name:"
  grep -E '^\[  (PASSED|FAILED) ' "$log" | tail -20 || true
  read -r ok bad < <(gtest_counts "$log")
  add "$ok" "$bad"
}
# i686, as the program ships, under the 32-bit loader: pointer width and
# calling conventions as on the user's machine. With code page 950 as the
# ANSI code page, so the tests of Big5 names run too.
LANG=zh_TW.UTF-8 LC_ALL=zh_TW.UTF-8 \
  wine_suite win32-tests /usr/lib/wine/wine build/win32-tests/tests/selfpatch_tests.exe
# x86_64 adds 64-bit handles and pointers at the Win32 seam. The fault sweeps
# exercise the platform-independent transaction and already run on the host
# and on i686; under wine64 they would only double the time.
wine_suite win64 /usr/lib/wine/wine64 build/win64/tests/selfpatch_tests.exe \
  --gtest_filter='-FaultSweep.*:ApplyFaults.EachFileOperationFailingInTurn'

# Further suites (end-to-end under Wine, CLI round trips, ...): each script
# prints its own "N passed, N failed" last line.
for suite in scripts/suites/*.sh; do
  [ -e "$suite" ] || continue
  name=$(basename "$suite" .sh)
  log=build/suite-$name.log
  timeout 1800 bash "$suite" >"$log" 2>&1
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
  echo "$name: ${line:-no result}"
  if [ -n "$line" ]; then
    add "$(echo "$line" | cut -d' ' -f1)" "$(echo "$line" | cut -d' ' -f3)"
  else
    tail -n 20 "$log"
    add 0 1
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
