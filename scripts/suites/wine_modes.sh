#!/usr/bin/env bash
# How the scripts pick the Windows programs they run (scripts/lib/i386.sh,
# tests/shell_e2e/wine_session.sh), and that a Wine run that fails, hangs or
# is interrupted leaves nothing running. Needs no particular kernel: the
# probe's answers and the modes are injected.
#
# Last line: "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
work=${SP_MODES_WORK:-$root/build/wine-modes}
rm -rf "$work"
mkdir -p "$work"

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "PASS $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1${2:+: $2}"; }
check() { local name=$1; shift; if "$@"; then pass "$name"; else fail "$name"; fi; }
eq() {  # NAME GOT WANT
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "got '$2', want '$3'"; fi
}

# --- The probe program and who claims it -------------------------------------
probe=$work/probe
python3 scripts/lib/i386_probe.py "$probe" >/dev/null
eq "probe: a static i386 ELF executable" \
  "$(od -An -tx1 -N20 "$probe" | tr -d ' \n')" 7f454c4601010100000000000000000002000300
check "probe: executable bit" test -x "$probe"

# A binfmt_misc folder as the kernel shows it, with qemu's i386 entry.
binfmt() {  # DIR NAME STATE MAGIC MASK
  mkdir -p "$1"
  printf '%s\ninterpreter /usr/bin/qemu-i386-static\nflags: F\noffset 0\nmagic %s\nmask %s\n' \
    "$3" "$4" "$5" >"$1/$2"
}
qmagic=7f454c4601010100000000000000000002000300
qmask=fffffffffffefe00fffffffffffffffffeffffff
armmagic=7f454c460101010000000000000000000200280000
armmask=ffffffffffffff00fffffffffffffffffeffffff
claim() { SP_BINFMT_DIR=$1 python3 scripts/lib/i386_probe.py "$work/p2"; }
binfmt "$work/b1" qemu-i386 enabled $qmagic $qmask
binfmt "$work/b1" qemu-arm enabled $armmagic $armmask
binfmt "$work/b2" qemu-i386 disabled $qmagic $qmask
binfmt "$work/b2" qemu-arm enabled $armmagic $armmask
mkdir -p "$work/b3"
: >"$work/b3/register"; echo enabled >"$work/b3/status"
binfmt "$work/b4" my-i386 enabled 7f454c4601 ffffffffff
eq "claim: an enabled qemu i386 entry takes the probe" "$(claim "$work/b1")" qemu-i386
eq "claim: a disabled entry does not" "$(claim "$work/b2")" ""
eq "claim: no entries, only register and status" "$(claim "$work/b3")" ""
eq "claim: any entry whose magic matches, by any name" "$(claim "$work/b4")" my-i386
eq "claim: no binfmt_misc at all" "$(claim "$work/none")" ""

# --- The mode from the probe's answers -----------------------------------------
# detect RAN CLAIM: i386_detect with the probe's answers injected.
detect() {
  SP_RAN=$1 SP_CLAIM=$2 bash -c '. scripts/lib/i386.sh
    i386_probe() { i386_claim=$SP_CLAIM; [ "$SP_RAN" = yes ]; }
    i386_detect; echo "$i386_mode|$i386_note"'
}
eq "detect: runs, nobody claims it: native" "$(detect yes '')" "native|"
eq "detect: runs through qemu: emulated" "$(detect yes qemu-i386)" \
  "emulated|32-bit programs run through the binfmt_misc entry qemu-i386"
eq "detect: a qemu entry that does not run it: none, and says so" "$(detect no qemu-i386)" \
  "none|the binfmt_misc entry qemu-i386 claims 32-bit programs but does not run them"
eq "detect: nothing runs it: none" "$(detect no '')" \
  "none|this kernel runs no 32-bit programs, and no emulator is registered for them"

choose() { SELFPATCH_I386=$1 bash -c '. scripts/lib/i386.sh; i386_choose; rc=$?; echo "$rc|${i386_mode:-}"' 2>/dev/null; }
for m in native emulated none; do
  eq "SELFPATCH_I386=$m forces the mode" "$(choose $m)" "0|$m"
done
eq "SELFPATCH_I386 with another value is refused" "$(choose 32bit)" "2|"
got=$(bash -c '. scripts/lib/i386.sh; unset SELFPATCH_I386; i386_choose; echo "$i386_mode"')
check "unforced: this machine's own mode ($got)" grep -qxE 'native|emulated|none' <<<"$got"

# --- The programs each mode runs -----------------------------------------------
# programs MODE [STUB-ARCH]: what wine_session.sh picks.
programs() {
  SELFPATCH_I386=$1 SP_STUB_ARCH=${2:-} bash -c '
    unset SP_WINE_ARCH
    . tests/shell_e2e/wine_session.sh
    [ -z "$SP_STUB_ARCH" ] || wine_stub_use "$SP_STUB_ARCH"
    echo "$wine_arch|$wine|${stub_wine:-$wine}|${stub#$PWD/}|${driver#$PWD/}|${fixtures#$PWD/}"'
}
eq "native: the shipping i686 programs under 32-bit Wine" "$(programs native)" \
  "i686|/usr/lib/wine/wine|/usr/lib/wine/wine|build/win32/patch-stub.exe|build/win32-tests/shell_e2e_driver.exe|build/win32-tests/shell_e2e_fixtures.exe"
for m in emulated none; do
  eq "$m: the x86_64 build under wine64" "$(programs $m)" \
    "x86_64|/usr/lib/wine/wine64|/usr/lib/wine/wine64|build/win64/patch-stub.exe|build/win64/shell_e2e_driver.exe|build/win64/shell_e2e_fixtures.exe"
done
eq "emulated: the i686 stub driven by the x86_64 tools" "$(programs emulated i686)" \
  "x86_64|/usr/lib/wine/wine64|/usr/lib/wine/wine|build/win32/patch-stub.exe|build/win64/shell_e2e_driver.exe|build/win64/shell_e2e_fixtures.exe"
eq "SP_WINE_ARCH overrides the mode" \
  "$(SELFPATCH_I386=none SP_WINE_ARCH=i686 bash -c '. tests/shell_e2e/wine_session.sh; echo $wine_arch')" i686

# --- Registering qemu: only root, never over an entry that is there ----------
reg() {  # USER CLAIM: i386_register's rc and line with the probe failing
  local as=$1 claim=$2
  local cmd='. scripts/lib/i386.sh; i386_probe() { i386_claim='"'$claim'"'; return 1; }; i386_register; echo "rc=$?"'
  if [ "$as" = root ]; then bash -c "$cmd" 2>&1
  else runuser -u nobody -- bash -c "$cmd" 2>&1; fi
}
# Only where nobody can read this tree (a clone in a mode 700 folder is not).
if [ "$(id -u)" = 0 ] && command -v runuser >/dev/null &&
   runuser -u nobody -- test -r scripts/lib/i386.sh 2>/dev/null; then
  got=$(reg nobody '')
  check "register: without root, one line saying so, and on" \
    test "$got" = $'i386: this kernel runs no 32-bit programs; registering qemu for them needs root, going on without\nrc=1'
fi
got=$(reg root qemu-i386)
check "register: a broken entry is left as it is" \
  test "$got" = $'i386: the binfmt_misc entry qemu-i386 does not run 32-bit programs; leaving it as it is\nrc=1'

# --- A step that hangs ends, and says which ------------------------------------
got=$(SP_WINE_ARCH=x86_64 SP_WINE_STEP_TIMEOUT=1 bash -c '
  . tests/shell_e2e/wine_session.sh
  s=$(date +%s); wine_step "waiting for the window" sleep 30; rc=$?
  echo "rc=$rc $(( $(date +%s) - s ))"' 2>&1)
check "a hanging step ends after its time and is named ($got)" \
  test "$(head -1 <<<"$got")|$(tail -1 <<<"$got" | cut -d' ' -f1)" = "  waiting for the window timed out after 1 s|rc=124"

# --- Nothing left running: failure, hang, interrupt ----------------------------
# A script in the demo's shape: a session, a Wine program that never shows
# the applier's window, the driver waiting for it.
cat >"$work/session.sh" <<'SH'
set -euo pipefail
cd "$1"
. tests/shell_e2e/wine_session.sh
trap wine_session_stop EXIT
trap 'exit 130' INT TERM HUP
wine_session_start "$2"
echo "$wine_xvfb_pid" >"$2/xvfb.pid"
# A Wine process that stays, with no applier window.
("$wine" cmd /c "ping -n 600 127.0.0.1 >nul") >/dev/null 2>&1 &
echo started >"$2/started"
wine_step_timeout=$3
wine_step "waiting for the window" "$wine" "$driver" window
SH
left() {  # DIR: processes of the session still running
  local pid
  pid=$(cat "$1/xvfb.pid" 2>/dev/null)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "Xvfb $pid"
  grep -lxsF "WINEPREFIX=$1/wineprefix" /proc/[0-9]*/environ 2>/dev/null |
    sed 's|/proc/\([0-9]*\)/environ|process \1|' || true
}
# session_case NAME DRIVER-WAIT STEP-TIMEOUT SIGNAL: runs the script (the
# driver waits DRIVER-WAIT s for the window, its step ends after
# STEP-TIMEOUT s) in a
# process group of its own, as a terminal runs a command; SIGNAL (or none)
# goes to the whole group once the Wine program has started, as Ctrl-C does.
session_case() {
  local name=$1 dir=$work/$1 rc
  mkdir -p "$dir"
  set -m
  SP_WINE_ARCH=x86_64 SP_DRIVER_WAIT_S=$2 \
    bash "$work/session.sh" "$root" "$dir" "$3" >"$dir.log" 2>&1 &
  local pid=$!
  set +m
  if [ "$4" != none ]; then
    for _ in $(seq 300); do [ -e "$dir/started" ] && break; sleep 0.2; done
    sleep 2
    kill -"$4" -- -"$pid"
  fi
  wait "$pid"
  rc=$?
  sleep 1
  check "$name: the script fails (exit $rc)" test "$rc" != 0
  local rest
  rest=$(left "$dir")
  check "$name: nothing left running${rest:+ ($rest)}" test -z "$rest"
  # What a failed case left must not spoil the next one.
  kill -9 "$(cat "$dir/xvfb.pid" 2>/dev/null)" 2>/dev/null
  for p in $(grep -lxsF "WINEPREFIX=$dir/wineprefix" /proc/[0-9]*/environ | cut -d/ -f3); do kill -9 "$p"; done 2>/dev/null
}
session_case "window never appears (the driver gives up)" 3 120 none
grep -q 'timed out waiting for the main window' "$work/window never appears (the driver gives up).log" &&
  pass "window never appears: the driver says what it waited for" ||
  fail "window never appears: the driver says what it waited for"
session_case "the driver hangs (the step's time runs out)" 600 4 none
grep -q 'waiting for the window timed out after 4 s' "$work/the driver hangs (the step's time runs out).log" &&
  pass "the driver hangs: the step is named" || fail "the driver hangs: the step is named"
session_case "interrupted (Ctrl-C)" 600 600 INT
session_case "terminated" 600 600 TERM

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
