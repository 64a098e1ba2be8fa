#!/usr/bin/env bash
# Builds everything and runs every test suite: the host unit tests (ctest),
# the same portable suite cross-compiled for i686 Windows under 32-bit Wine
# (where the program runs) and for x86_64 Windows under wine64, and the
# suites registered in scripts/suites/. Last line: "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/deps.sh || exit 1
# Which Windows programs can run here (scripts/lib/i386.sh): natively the
# shipping i686 ones everywhere; emulated, a smoke run of them and the rest
# on the x86_64 build; where 32-bit programs do not run, the x86_64 build.
# SELFPATCH_I386=native|emulated|none forces the choice.
. tests/shell_e2e/wine_session.sh
. scripts/lib/gtest_shards.sh
i386_choose || exit 2
export WINEDEBUG=-all
echo "32-bit programs: $i386_mode${i386_note:+ ($i386_note)}"
ran=() missing=() shard_notes=()
t0=$(date +%s)
bash scripts/build.sh || { echo "0 passed, 1 failed"; exit 1; }
echo "build: ($(($(date +%s) - t0)) s)"

passed=0
failed=0
add() { passed=$((passed + $1)); failed=$((failed + $2)); }

# Host: ctest over the discovered GoogleTest cases.
log=build/host-ctest.log
t0=$(date +%s)
(cd build/host && ctest --output-on-failure -j"$(nproc)") >"$log" 2>&1
tail -n 40 "$log" | grep -E "tests passed|Failed|\*\*\*" || true
echo "host ctest: ($(($(date +%s) - t0)) s)"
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
suite_prefix() {  # NAME: a fresh prefix in build/NAME/wineprefix
  rm -rf "build/$1/wineprefix"
  wine_prefix_make "$root/build/$1/wineprefix" "build/$1" >/dev/null 2>&1 ||
    echo "$1: making its Wine prefix failed (build/$1/wineboot.log)"
}
wine_suite() {
  local name=$1 loader=$2 exe=$3; shift 3
  local log=build/$name-tests.log
  suite_prefix "$name"
  local try rc t0
  t0=$(date +%s)
  for try in $(seq "${suite_tries:-1}"); do
    WINEPREFIX=$root/build/$name/wineprefix WINEDEBUG=-all \
      timeout -k 10 "$suite_timeout" "$loader" "$exe" "$@" >"$log" 2>&1
    rc=$?
    WINEPREFIX=$root/build/$name/wineprefix "$wineserver" -k >/dev/null 2>&1
    [ "$rc" = 124 ] && echo "$name: timed out after $suite_timeout s (try $try)"
    grep -qE '^\[==========\] [0-9]+ tests? from .* ran' "$log" && break
  done
  echo "$name: ($(($(date +%s) - t0)) s)"
  grep -E '^\[  (PASSED|FAILED) ' "$log" | tail -20 || true
  read -r ok bad < <(gtest_counts "$log")
  add "$ok" "$bad"
}
suite_timeout=1800
# The i686 program as it ships, under the 32-bit loader: pointer width and
# calling conventions as on the user's machine. With code page 950 as the
# ANSI code page, so the tests of Big5 names run too. Where 32-bit programs
# run only emulated, each Wine start costs a minute or two and the tests run
# many times slower: the suite runs in one process without the sweeps, which
# repeat the same transaction hundreds of times (and which qemu-user does not
# carry through); the x86_64 suite and the host run them.
# The sweep of every failing flush stops for good under qemu-user (every
# thread of the emulator waits on a futex), as the other sweeps can.
i686_sweeps='FaultSweep.*:ApplyFaults.EachFileOperationFailingInTurn:ApplyFaults.DiskFillingUpAtEveryPoint:ApplyFaults.AFailedFlushFailsTheRunAndRollsBack:PowerLoss*'
# Rebuilding sparse files of 2 and 4 GiB takes the checksum of every byte:
# a few seconds natively, minutes emulated. The host and x86_64 run it.
i686_large='LargeFile.RebuildsFilesAtTheTwoAndFourGiBBoundaries:LargeFile.ADiskFillingUpWhileItIsStagedRollsBack'
case $i386_mode in
  native)
    wine_use i686
    LANG=zh_TW.UTF-8 LC_ALL=zh_TW.UTF-8 \
      wine_suite win32-tests /usr/lib/wine/wine build/win32-tests/tests/selfpatch_tests.exe
    ran+=("i686 unit suite: i686 native, in full")
    ;;
  emulated)
    wine_use i686
    # Under qemu-user a 32-bit Wine process with a second thread stops for
    # good or dies in whichever test runs at the time (tests/CMakeLists.txt:
    # why this suite keeps to one thread). Should a process stop anyway, it
    # costs one shard's time: the suite runs in shards, each ended once it
    # has used no CPU for a minute (every thread asleep) or runs past its
    # bound, and only a shard so ended, or one that died, runs again. Each
    # shard is one more Wine start, about a minute of CPU emulated: two.
    t0=$(date +%s)
    LANG=zh_TW.UTF-8 LC_ALL=zh_TW.UTF-8 suite_prefix win32-tests
    LANG=zh_TW.UTF-8 LC_ALL=zh_TW.UTF-8 shard_idle=${SP_SHARD_IDLE:-60} \
      shard_timeout=${SP_SHARD_TIMEOUT:-600} \
      gtest_sharded win32-tests "$root/build/win32-tests/wineprefix" "${SP_I686_SHARDS:-2}" \
      /usr/lib/wine/wine build/win32-tests/tests/selfpatch_tests.exe --gtest_filter="-$i686_sweeps:$i686_large"
    echo "win32-tests: ($(($(date +%s) - t0)) s)"
    add "$shard_passed" "$shard_failed"
    ran+=("i686 unit suite: i686 emulated, without the sweeps, in ${SP_I686_SHARDS:-2} shards")
    missing+=("the i686 unit suite's sweeps ($i686_sweeps) and files of 2 and 4 GiB ($i686_large)")
    ;;
  none)
    ran+=("i686 unit suite: not run")
    missing+=("the whole i686 unit suite")
    ;;
esac
# x86_64 adds 64-bit handles and pointers at the Win32 seam. The FaultSweep
# tests exercise the platform-independent transaction over a simulated disk
# and run on the host (under Wine they take many minutes). The sweep of
# every failing call of the real Win32 layer runs natively on i686; where
# i686 does not run natively it runs here.
wine_use x86_64
if [ "$i386_mode" = native ]; then
  wine_suite win64 /usr/lib/wine/wine64 build/win64/tests/selfpatch_tests.exe \
    --gtest_filter='-FaultSweep.*:ApplyFaults.EachFileOperationFailingInTurn'
  ran+=("x86_64 unit suite: x86_64, without the sweeps")
else
  LANG=zh_TW.UTF-8 LC_ALL=zh_TW.UTF-8 \
    wine_suite win64 /usr/lib/wine/wine64 build/win64/tests/selfpatch_tests.exe \
    --gtest_filter='-FaultSweep.*'
  ran+=("x86_64 unit suite: x86_64, with the Win32 sweep, without the simulated-disk sweeps (they run on the host)")
fi

# The window and families suites run the programs of this machine's width:
# the shipping i686 ones natively, else the x86_64 build. Emulated, the i686
# stub still gets one window run, driven by the x86_64 tools.
export SP_WINE_ARCH
SP_WINE_ARCH=$(wine_arch_for "$i386_mode")
if [ "$i386_mode" = emulated ]; then
  log=build/suite-i686-window.log
  t0=$(date +%s)
  SP_STUB_ARCH=i686 SP_GUI_ONLY=test_success SP_GUI_WORK=$root/build/gui-wine-i686 \
    timeout -k 10 1800 bash scripts/suites/gui_wine.sh >"$log" 2>&1
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
  echo "i686 window run: ${line:-no result} ($(($(date +%s) - t0)) s)"
  grep -E '^FAIL ' "$log" | head -20 | sed 's/^/  /'
  if [ -n "$line" ]; then
    add "$(echo "$line" | cut -d' ' -f1)" "$(echo "$line" | cut -d' ' -f3)"
  else
    tail -n 20 "$log"; add 0 1
  fi
  ran+=("i686 window run: the shipping stub, emulated, one successful apply")
fi
case $i386_mode in
  native) ran+=("window and families suites: i686 native") ;;
  *) ran+=("window and families suites: x86_64")
     missing+=("the i686 stub in the window and families suites") ;;
esac

# Further suites (end-to-end under Wine, CLI round trips, ...): each script
# prints its own "N passed, N failed" last line.
for suite in scripts/suites/*.sh; do
  [ -e "$suite" ] || continue
  name=$(basename "$suite" .sh)
  log=build/suite-$name.log
  t0=$(date +%s)
  timeout 1800 bash "$suite" >"$log" 2>&1
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
  echo "$name: ${line:-no result} ($(($(date +%s) - t0)) s)"
  # The failed rows themselves: CI keeps only this output, not the logs.
  grep -E '^FAIL ' "$log" | head -20 | sed 's/^/  /'
  if [ -n "$line" ]; then
    add "$(echo "$line" | cut -d' ' -f1)" "$(echo "$line" | cut -d' ' -f3)"
  else
    tail -n 20 "$log"
    add 0 1
  fi
done

echo "Wine suites ran: $(IFS=';'; echo "${ran[*]}" | sed 's/;/; /g')"
if [ ${#missing[@]} -gt 0 ]; then
  echo "not covered on this machine ($i386_mode 32-bit programs): $(IFS=';'; echo "${missing[*]}" | sed 's/;/; /g')"
fi
if [ "$i386_mode" = emulated ]; then
  if [ ${#shard_notes[@]} -eq 0 ]; then
    echo "ran again: no shard"
  else
    printf 'ran again: %s\n' "${shard_notes[@]}"
  fi
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
