#!/usr/bin/env bash
# The stub on every Windows family it tells apart: one Wine prefix per
# reported Windows version (win98, nt40, winxp, win10), each made once per
# run. In each: a plain success, a failure that is rolled back, and a file
# in use, whose moves are scheduled for the restart the way the family does
# it (WININIT.INI on 9x, PendingFileRenameOperations on NT), read back from
# disk and registry, then carried out by Wine's own restart processing
# (wineboot -r) to show the schedule completes the patch.
#
# The programs are the shipping i686 ones where this kernel runs 32-bit
# programs natively, and the x86_64 build under wine64 where it runs them
# only emulated or not at all (scripts/lib/i386.sh; SP_WINE_ARCH forces it).
#
# Last line: "N passed, N failed".
#
# Environment (defaults in brackets):
#   SP_WINE_ARCH          i686 or x86_64 [what this machine runs natively]
#   SP_WIN32_BUILD        i686 build with the shipping patch-stub.exe
#                         [build/win32]
#   SP_WIN32_TESTS_BUILD  i686 test build with the driver and the fixture
#                         writer [build/win32-tests]
#   SP_WIN64_BUILD        x86_64 build with a stub, the driver and the
#                         fixture writer [build/win64]
#   SP_FAMILY_WORK        scratch folder, wiped first [build/wine-families]
#   SP_FAMILIES           the versions to run [win98 nt40 winxp win10]
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
work=${SP_FAMILY_WORK:-$root/build/wine-families}
read -r -a families <<<"${SP_FAMILIES:-win98 nt40 winxp win10}"
started=$(date +%s)

. tests/shell_e2e/stub_checks.sh
finish() {
  echo "families suite: $(($(date +%s) - started)) s"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

. tests/shell_e2e/wine_session.sh
echo "families suite: $(wine_describe)"
for f in "$stub" "$driver" "$fixtures"; do
  [ -f "$f" ] || { fail "$wine_arch programs built" "$f missing"; finish; }
done

rm -rf "$work"
mkdir -p "$work"
prefixes=()
for v in "${families[@]}"; do prefixes+=("$work/$v/wineprefix"); done
trap 'wine_session_stop "${prefixes[@]}"' EXIT
trap 'exit 130' INT TERM HUP
wine_display_start "$work" || { fail "virtual X display started"; finish; }
# wineboot is the slow part and the prefixes are independent: make them at
# once.
t0=$(date +%s)
makers=()
for v in "${families[@]}"; do
  wine_prefix_make "$work/$v/wineprefix" "$work" "$v" &
  makers+=($!)
done
made=1
for m in "${makers[@]}"; do wait "$m" || made=; done
[ -n "$made" ] || { fail "Wine prefixes made"; finish; }
echo "prefixes made in $(($(date +%s) - t0)) s"


# same_file GOT WANT: byte for byte, showing both when they differ.
same_file() {
  cmp -s "$1" "$2" && return 0
  echo "  $1 differs; got / wanted:" >&2
  cat -A "$1" | sed 's/^/    < /' >&2
  cat -A "$2" | sed 's/^/    > /' >&2
  return 1
}
# Only the files count: a run may leave empty backup or staging folders.
files_of() { (cd "$1" && find . -type f | LC_ALL=C sort); }
same_tree() { diff -r -x BACKUP -x 'PATCH*.TMP' "$1" "$2" >/dev/null; }
# same_files A B: the same files with the same bytes, leaving out the
# backup and staging folders (empty folders do not count).
same_files() {
  local f
  [ "$(files_of "$1" | grep -v -e '^\./BACKUP/' -e '^\./PATCH0\.TMP/')" = "$(files_of "$2")" ] || return 1
  for f in $(files_of "$2"); do cmp -s "$1/$f" "$2/$f" || return 1; done
}
no_files_under() { [ -z "$(find "$1" -type f 2>/dev/null)" ]; }
wininit_of() { find "$WINEPREFIX/drive_c/windows" -maxdepth 1 -iname "$1" | head -1; }

t_checking='正在檢查更新程式檔案，是否真的能夠被套用 :'
t_app='目前正在做 「app.dat」 檔案的更新 : 完畢'
t_new='目前正在做 「sub\new.txt」 檔案的更新 : 完畢'
t_success='太好了! 更新程式成功的更新完畢了! ^_^'
t_restart_caption='更新程式可能需要重新開機才能夠生效喔'
t_in_use_1='錯誤! '
t_in_use_2='更新程式欲升級檔案，可是卻無法進行存取動作。可能是因為您正嘗試要覆寫一個正在使用中的檔案吧？建議您先將全部的程式關閉，或重新開機，以確認它們沒在使用中。然後再套用一遍看看!'
t_restart=$'\r''應該要被更新的部分檔案，目前卻仍然還在被使用中。因此，這個將「舊檔案」更新替換成「新檔案」的動作，目前還尚未完全的執行完畢；直到您進行重新開機的動作後才會完成。'$'\r\r''請問您現在準備要重新開機了嗎？ '

# --- Fixtures (written once, in the first prefix) -----------------------------
fix=$work/fix
mkdir -p "$fix"
big5 '這是測試用的授權說明。' >"$fix/notice.txt"
: >"$fix/description.txt"
export WINEPREFIX=${prefixes[0]}
if ! (cd "$fix" && "$wine" "$fixtures" "$(winpath "$stub")" . notice.txt description.txt) >"$work/fixtures.log" 2>&1; then
  cat "$work/fixtures.log"
  fail "fixtures written"
  finish
fi

# --- The family each prefix reports -----------------------------------------
# GetVersion's high bit marks the 9x family; everything below depends on the
# prefix really reporting the family it is named for.
is_9x() { [ "$1" = win98 ]; }
test_version() {
  local v=$1 got
  drive version "$work/$v/version.txt" || { fail "$v: version read" driver; return; }
  got=$(cat "$work/$v/version.txt")
  if is_9x "$v"; then
    check "$v: GetVersion reports the 9x family ($got)" test $((0x$got & 0x80000000)) -ne 0
  else
    check "$v: GetVersion reports the NT family ($got)" test $((0x$got & 0x80000000)) -eq 0
  fi
}

# --- A plain success -------------------------------------------------------------
test_success() {
  local v=$1 w=$work/$1/success d=$work/$1/success.txt
  cp -r "$fix/basic-old" "$w"
  start_stub "$w" "$fix/basic.exe"
  drive window finished dump "$d" || { stop_stub; fail "$v: success run" driver; return; }
  wine_screenshot "$work/$v-success.png"
  check "$v: success: log" expect_lines "$d" \
    "$t_checking" "" "$t_app" "$t_new" "" "$t_success"
  check "$v: success: files patched" same_tree "$w" "$fix/basic-new"
  check "$v: success: old versions in the backup folder" \
    test "$(files_of "$w/BACKUP" | tr '\n' ' ')" = "./app.dat ./old.txt "
  check "$v: success: no staging folder left" no_staging_left "$w"
  drive close done gone
  check "$v: success: exit code 0" exit_is 0
}

# --- A failure in the commit pass, rolled back -----------------------------------
# A plain file named "sub" where the new file's folder must go: app.dat is
# committed first, then the new file cannot be moved into place (37), and
# the rollback puts app.dat back.
test_rollback() {
  local v=$1 w=$work/$1/rollback d=$work/$1/rollback.txt
  cp -r "$fix/basic-old" "$w"
  printf 'in the way\r\n' >"$w/sub"
  cp -r "$w" "$work/$v/rollback-before"
  start_stub "$w" "$fix/basic.exe"
  drive window finished dump "$d" || { stop_stub; fail "$v: rollback run" driver; return; }
  check "$v: rollback: staged both, then the failure" expect_lines "$d" \
    "$t_checking" "" "$t_app" "$t_new" '內部檔案的結構處理發生了錯誤!'
  check "$v: rollback: every file as before" \
    diff -r -x BACKUP "$w" "$work/$v/rollback-before"
  check "$v: rollback: nothing left in the backup folder" no_files_under "$w/BACKUP"
  check "$v: rollback: no staging folder left" no_staging_left "$w"
  drive close done gone
  check "$v: rollback: exit code 0" exit_is 0
}

# --- A file in use: the restart schedule of the family ------------------------
# app.dat is held open (reads shared, no delete access) by another process:
# staging reads it, the commit pass cannot move it aside (7). The folder has
# a long name with a space, so the 9x family's short forms differ from it.
test_in_use() {
  local v=$1 w="$work/$1/Long Target Folder" d=$work/$1/inuse.txt
  local held=$work/$v/held release=$work/$v/release holder i
  cp -r "$fix/basic-old" "$w"
  drive hold "$(winpath "$w/app.dat")" signal "$(winpath "$held")" \
    await "$(winpath "$release")" &
  holder=$!
  for i in $(seq 300); do [ -e "$held" ] && break; sleep 0.1; done
  start_stub "$w" "$fix/basic.exe"
  drive window box "$work/$v/restart.txt" no finished dump "$d" \
    || { stop_stub; : >"$release"; wait "$holder"; fail "$v: in-use run" driver; return; }
  check "$v: in use: restart prompt" expect_box "$work/$v/restart.txt" \
    "$t_restart_caption" "$t_restart"
  # Results 7 and 10 are not logged.
  check "$v: in use: log ends with the staged entries" expect_lines "$d" \
    "$t_checking" "" "$t_app" "$t_new"
  check "$v: in use: folder unchanged until the restart" \
    same_files "$w" "$fix/basic-old"
  drive close done gone
  check "$v: in use: exit code 0" exit_is 0
  : >"$release"
  wait "$holder"

  local long short ini
  long=$(winpath "$w")
  drive short "$long" "$work/$v/short.txt" || { fail "$v: short form read" driver; return; }
  short=$(cat "$work/$v/short.txt")
  drive pending "$work/$v/pending.txt" || { fail "$v: delayed moves read" driver; return; }
  ini=$(wininit_of WININIT.INI)
  if is_9x "$v"; then
    # The relative target folder "." is made absolute against the current
    # folder; every source is the short form of the whole path (the target
    # file of the new file does not exist, so it keeps its long form), and
    # only the current-folder prefix of a destination is shortened.
    check "$v: the folder's short form differs from its long one" \
      test -n "$short" -a "$short" != "$long" -a "${short// /}" = "$short"
    { printf '[rename]\r\n'; printf '%s\r\n' \
      "$short\\.\\BACKUP\\app.dat=$short\\.\\app.dat" \
      "$short\\.\\app.dat=$short\\.\\PATCH0.TMP\\app.dat" \
      "$short\\.\\BACKUP\\sub\\new.txt=$long\\.\\sub\\new.txt" \
      "$short\\.\\sub\\new.txt=$short\\.\\PATCH0.TMP\\sub\\new.txt" \
      "$short\\.\\BACKUP\\old.txt=$short\\.\\old.txt"; } >"$work/$v/wininit-want.txt"
    if [ -n "$ini" ]; then
      check "$v: WININIT.INI [rename] lines, short sources" \
        same_file "$ini" "$work/$v/wininit-want.txt"
    else
      fail "$v: WININIT.INI written"
    fi
    check "$v: no delayed moves in the registry" \
      test "$(cat "$work/$v/pending.txt")" = absent
  else
    # Delayed moves as the system records them: absolute, long names, in
    # pass order, the move aside before the move into place, and none with
    # the replace mark '!'.
    local p="\\??\\$long"
    printf '%s\n' \
      "$p\\app.dat" "$p\\BACKUP\\app.dat" \
      "$p\\PATCH0.TMP\\app.dat" "$p\\app.dat" \
      "$p\\sub\\new.txt" "$p\\BACKUP\\sub\\new.txt" \
      "$p\\PATCH0.TMP\\sub\\new.txt" "$p\\sub\\new.txt" \
      "$p\\old.txt" "$p\\BACKUP\\old.txt" >"$work/$v/pending-want.txt"
    check "$v: PendingFileRenameOperations, long names" \
      same_file "$work/$v/pending.txt" "$work/$v/pending-want.txt"
    check "$v: no WININIT.INI" test -z "$ini"
  fi

  # Until the restart no run starts on the folder: the program reads the
  # family's schedule back (WININIT.INI, the pending renames), stops with 7
  # and changes nothing; the restart would otherwise undo the run.
  start_stub "$w" "$fix/basic.exe"
  drive window finished dump "$work/$v/again.txt" \
    || { stop_stub; fail "$v: a run before the restart" driver; return; }
  check "$v: before the restart: another run stops with 7" \
    expect_lines "$work/$v/again.txt" "$t_checking" "" "" "$t_in_use_1" "$t_in_use_2"
  check "$v: before the restart: nothing changed" same_files "$w" "$fix/basic-old"
  check "$v: before the restart: no second staging folder" test ! -e "$w/PATCH1.TMP"
  drive close done gone

  # The restart: Wine carries out both kinds of schedule when it boots.
  "$wineserver" -k >/dev/null 2>&1
  "$wineserver" -w >/dev/null 2>&1
  wine_step "wineboot -r ($v)" "$wine" wineboot -r >>"$work/$v/restart.log" 2>&1
  "$wineserver" -w >/dev/null 2>&1
  check "$v: after the restart: files patched" same_tree "$w" "$fix/basic-new"
  check "$v: after the restart: old versions in the backup folder" \
    test "$(files_of "$w/BACKUP" | tr '\n' ' ')" = "./app.dat ./old.txt "
  check "$v: after the restart: backup is the old app.dat" \
    cmp -s "$w/BACKUP/app.dat" "$fix/basic-old/app.dat"
  check "$v: after the restart: staging folder emptied" no_files_under "$w/PATCH0.TMP"
}

for v in "${families[@]}"; do
  export WINEPREFIX=$work/$v/wineprefix
  t0=$(date +%s)
  test_version "$v"
  test_success "$v"
  test_rollback "$v"
  test_in_use "$v"
  "$wineserver" -k >/dev/null 2>&1
  echo "$v: $(($(date +%s) - t0)) s"
done

finish
