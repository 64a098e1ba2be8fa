#!/usr/bin/env bash
# selfpatch.exe, the maker and command-line tool for x86_64 Windows, under
# wine64 beside the Linux tool:
# - the command-line conventions (tests/cli/usage_cases.txt);
# - the same patch bytes from both tools (the demo with and without a stub,
#   several job counts, zopfli, and pairs of the benchmark corpus when it is
#   in its cache), the same info output, a patch made by one tool applied
#   by the other;
# - apply on Windows: Big5 names, folders spelled C:\..., relative and
#   \\?\..., a file held open by another program replaced when Windows
#   next starts (wineboot -r), a registry script writing the prefix's
#   registry, a damaged patch (16), Ctrl-C during the run (13, every change
#   undone), clean;
# - what the maker refuses: a name outside code page 950, an output inside
#   an input; nothing is left at the output path.
#
# Last line: "N passed, N failed".
#
# Environment (defaults in brackets):
#   SP_WIN64_BUILD  x86_64 build with selfpatch.exe and tests/hold_open.exe
#                   [build/win64]
#   SP_HOST_BUILD   Linux build with selfpatch [build/host]
#   SP_WIN32_BUILD  the shipping stub's build [build/win32]
#   SP_CLI_WORK     scratch folder, wiped first [build/windows-cli]
#   SELFPATCH_CORPUS  the benchmark corpus cache [~/.cache/selfpatch-corpus]
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
win64=${SP_WIN64_BUILD:-$root/build/win64}
host=${SP_HOST_BUILD:-$root/build/host}/selfpatch
stub=${SP_WIN32_BUILD:-$root/build/win32}/patch-stub.exe
work=${SP_CLI_WORK:-$root/build/windows-cli}
corpus=${SELFPATCH_CORPUS:-$HOME/.cache/selfpatch-corpus}
exe=$win64/selfpatch.exe
hold=$win64/tests/hold_open.exe
wine=/usr/lib/wine/wine64
v1=$root/examples/demo/v1 v2=$root/examples/demo/v2

# pass, fail, check: the result counting of the window suites.
. tests/shell_e2e/stub_checks.sh
finish() {
  WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

for f in "$exe" "$hold" "$host"; do
  [ -f "$f" ] || { fail "programs built" "$f missing"; finish; }
done
have_stub=
[ -f "$stub" ] && have_stub=1

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX=$work/prefix WINEDEBUG=-all
unset LC_ALL LC_MESSAGES
export LANG=C.UTF-8
# A new prefix; as root without the 32-bit loader, which this machine can
# only emulate (wineboot would start it for the 32-bit half of the prefix).
if [ "$(id -u)" = 0 ]; then
  unshare -m sh -c "mount --bind /bin/false /usr/lib/wine/wine && exec $wine wineboot -i" >/dev/null 2>&1
else
  "$wine" wineboot -i >/dev/null 2>&1
fi
/usr/lib/wine/wineserver -w
[ -f "$WINEPREFIX/system.reg" ] || { fail "wine64 prefix made"; finish; }
# The wineserver stays for the whole suite: a new one would start a new
# "boot" of the prefix, which carries out scheduled moves on its own.
/usr/lib/wine/wineserver -p
trap '/usr/lib/wine/wineserver -k 2>/dev/null' EXIT

# sp [DIR --] ARGS...: selfpatch.exe in DIR (default $work); stdout, stderr
# and the exit status in $work/out, $work/err, $rc.
sp() {
  local dir=$work
  if [ "${2:-}" = -- ]; then dir=$1; shift 2; fi
  (cd "$dir" && "$wine" "$exe" "$@") >"$work/out" 2>"$work/err"
  rc=$?
}
# lx ARGS...: the Linux tool, the same way.
lx() { (cd "$work" && "$host" "$@") >"$work/lout" 2>"$work/lerr"; lrc=$?; }
said() { grep -qF -- "$1" "$work/${2:-out}"; }
same_tree() { diff -r "$1" "$2" >/dev/null; }
# The tree without the backup folder the apply run leaves.
applied() { diff -r -x BACKUP "$1" "$2" >/dev/null; }
status_is() {
  [ "$rc" = "$1" ] && return 0
  echo "  exit status $rc, expected $1; stderr: $(head -c 600 "$work/err")" >&2
  return 1
}

# --- The conventions table --------------------------------------------------------
while IFS=$'\t' read -r status stream text args; do
  case $status in ''|'#'*) continue ;; esac
  # shellcheck disable=SC2086  # the arguments are split at spaces
  sp $args
  other=err
  [ "$stream" = err ] && other=out
  check "usage: selfpatch.exe $args -> $status, $stream says '$text'" \
    eval '[ "$rc" = "$status" ] && said "$text" "$stream" && [ ! -s "$work/$other" ]'
done <tests/cli/usage_cases.txt
sp --version
check "--version names the release in VERSION" \
  eval '[ "$(cat "$work/out")" = "selfpatch $(head -1 VERSION)" ]'
sp apply p.exe . --registry x.reg
check "apply --registry: refused on Windows (2), the system registry is used" \
  eval 'status_is 2 && said "system'"'"'s registry" err'

# --- The same bytes from both tools -----------------------------------------------
demo_args=(--old "$v1" --new "$v2" --notice examples/demo/notice.txt
  --description examples/demo/description.txt --quiet)
same_bytes() {  # name, extra make arguments...
  local name=$1; shift
  rm -f "$work/w.bin" "$work/l.bin"
  (cd "$root" && "$wine" "$exe" make "$@" -o "$work/w.bin") >"$work/out" 2>"$work/err"
  rc=$?
  (cd "$root" && "$host" make "$@" -o "$work/l.bin") >/dev/null 2>&1
  check "same bytes: $name" eval 'status_is 0 && cmp -s "$work/w.bin" "$work/l.bin"'
}
same_bytes "demo, container alone" "${demo_args[@]}"
same_bytes "demo, one job" "${demo_args[@]}" --jobs 1
same_bytes "demo, seven jobs" "${demo_args[@]}" --jobs 7
same_bytes "demo, zopfli" "${demo_args[@]}" --zopfli
same_bytes "demo, level 4" "${demo_args[@]}" --level 4
if [ -n "$have_stub" ]; then
  same_bytes "demo with the stub" "${demo_args[@]}" --stub "$stub"
  same_bytes "demo with the stub asking for administrator rights" \
    "${demo_args[@]}" --stub "$stub" --elevate
fi
for set in systemd-boot xvfb; do
  vs=("$corpus/$set"/*)
  if [ ${#vs[@]} -ge 2 ] && [ -d "${vs[0]}" ]; then
    same_bytes "corpus $set" --old "${vs[0]}" --new "${vs[1]}" --quiet
    same_bytes "corpus $set, two jobs, zopfli" --old "${vs[0]}" --new "${vs[1]}" \
      --quiet --jobs 2 --zopfli
  else
    echo "(corpus set $set not in $corpus: bench/fetch_corpus.sh fetches it)"
  fi
done

# info and verify say the same on both systems.
(cd "$root" && "$host" make "${demo_args[@]}" -o "$work/demo.bin")
cp "$work/demo.bin" "$work/made-on-linux.bin"
sp make --old "$v1" --new "$v2" --quiet -o made-on-windows.bin
for cmd in "info demo.bin" "info demo.bin --json" "verify demo.bin"; do
  # shellcheck disable=SC2086
  sp $cmd
  # shellcheck disable=SC2086
  lx $cmd
  check "$cmd: the same output as on Linux" \
    eval 'status_is 0 && cmp -s "$work/out" "$work/lout"'
done

# --- Applying ---------------------------------------------------------------------
fresh() { rm -rf "$work/$1"; cp -r "$v1" "$work/$1"; }

fresh app
sp apply demo.bin app --lang en
check "apply: a relative folder, Big5 names" \
  eval 'status_is 0 && applied "$work/app" "$v2" && [ -d "$work/app/BACKUP" ] &&
        said "Updating \"說明\\使用說明.txt\": done"'
fresh app
sp apply demo.bin app --json
fresh app
lx apply demo.bin app --json
check "apply --json: the same report as on Linux" \
  eval 'status_is 0 && cmp -s "$work/out" "$work/lout"'

fresh app
sp check demo.bin app
lx check demo.bin app
check "check: what apply would do, as on Linux, nothing changed" \
  eval 'status_is 0 && same_tree "$work/app" "$v1" &&
        cmp -s <(grep -v "^space:" "$work/out") <(grep -v "^space:" "$work/lout")'
fresh app
winpath=Z:$(echo "$work/app" | tr / '\\')
sp apply demo.bin "$winpath"
check "apply: a folder spelled Z:\\..." eval 'status_is 0 && applied "$work/app" "$v2"'
fresh app
sp apply demo.bin "\\\\?\\$winpath"
check "apply: a folder spelled \\\\?\\Z:\\..." eval 'status_is 0 && applied "$work/app" "$v2"'
# The same with a trailing backslash: the system takes a "\\?\" path as
# spelled, so the joins of folder and name must not double it. check
# predicts both spellings.
fresh app
for tail in '' '\'; do
  sp check demo.bin "\\\\?\\$winpath$tail"
  check "check: a folder spelled \\\\?\\Z:\\...$tail predicts 0" \
    eval 'status_is 0 && said "result: the run would apply the patch" && same_tree "$work/app" "$v1"'
done
sp apply demo.bin "\\\\?\\$winpath\\"
check "apply: a folder spelled \\\\?\\Z:\\...\\ (a trailing backslash)" \
  eval 'status_is 0 && applied "$work/app" "$v2" && ! ls -d "$work"/app/PATCH*.TMP >/dev/null 2>&1'
fresh app
sp "$work/app" -- apply ../demo.bin
check "apply: the current folder" eval 'status_is 0 && applied "$work/app" "$v2"'

fresh app
(cd "$work" && "$host" apply made-on-windows.bin app) >/dev/null 2>&1
check "a patch made on Windows applies on Linux" applied "$work/app" "$v2"
fresh app
sp apply made-on-linux.bin app
check "a patch made on Linux applies on Windows" \
  eval 'status_is 0 && applied "$work/app" "$v2"'

# A damaged byte in the payload region.
cp "$work/demo.bin" "$work/damaged.bin"
printf '\x55' | dd of="$work/damaged.bin" bs=1 seek=200 conv=notrunc 2>/dev/null
fresh app
for cmd in verify info check apply; do
  case $cmd in check|apply) sp $cmd damaged.bin app ;; *) sp $cmd damaged.bin ;; esac
  check "$cmd: a damaged patch -> 16" eval 'status_is 16'
done
check "apply of a damaged patch changes nothing" same_tree "$work/app" "$v1"

mkdir -p "$work/other"
echo "something else" >"$work/other/readme.txt"
sp apply demo.bin other
lx apply demo.bin other
check "apply to a folder the patch is not for: Linux's code ($lrc)" \
  eval '[ "$rc" = "$lrc" ] && [ "$rc" != 0 ]'

# A file in use: held open by another program, the run schedules its
# replacement for the next start of Windows and, the restart declined,
# exits 10; wineboot -r (a restart of the prefix) completes the patch.
fresh app
rm -f "$work/ready" "$work/release"
(cd "$work" && exec "$wine" "$hold" 'app\data\engine.bin' ready release) >/dev/null 2>&1 &
holder=$!
for _ in $(seq 200); do [ -f "$work/ready" ] && break; sleep 0.1; done
# check meets the file in use where apply will: the share mode is on the
# disk to be read.
sp check demo.bin app --lang en
check "check: a file held open by another program -> 10, left for the restart" \
  eval 'status_is 10 && said "would fail with code 10" && said "engine.bin: rebuilt, left for a restart" &&
        same_tree "$work/app" "$v1"'
sp apply demo.bin app --lang en
touch "$work/release"
wait "$holder"
check "apply: a file in use -> scheduled for the restart, the question answered No (10)" \
  eval 'status_is 10 && said "Restart now?" err && said "-> No" err'
# Before the restart no run starts on the folder, the file free or not: the
# restart would move this run's files away and the first run's staged
# copies in. Refused with 7 (restart first), nothing changed; check says so.
rm -rf "$work/app-pending"
cp -r "$work/app" "$work/app-pending"
sp check demo.bin app --lang en
check "check: the replacements of an earlier run still pending -> 7, naming the file" \
  eval 'status_is 7 && said "would fail with code 7" &&
        said "is still to be moved at the next start of Windows"'
sp apply demo.bin app --lang en
check "apply before the restart -> 7, the file named, nothing changed" \
  eval 'status_is 7 && said "is still to be moved at the next start of Windows" err &&
        said "restart" err && same_tree "$work/app" "$work/app-pending"'
rm -rf "$work/app-pending"
sp clean app --remove
check "clean keeps the staging folder the restart still takes files from" \
  eval 'status_is 1 && said "kept: 4 scheduled moves"'
# A restart of the prefix: wineboot carries out the scheduled moves (the
# wineserver is kept running, so no other start of a program does first).
(cd "$work" && "$wine" wineboot -r) >/dev/null 2>&1
sp clean app --remove
check "after the restart clean removes the emptied staging folder" eval 'status_is 0'
check "after the restart the folder is the new version" applied "$work/app" "$v2"

# Folders the run empties go at its end, after the commit point: whatever
# stands in the way, the run has succeeded. e1 -> e2 removes every file of
# old/.
mkdir -p "$work/e1/old" "$work/e1/sub" "$work/e2/sub"
echo keep1 >"$work/e1/keep.txt"
echo keep2 >"$work/e2/keep.txt"
echo h >"$work/e1/old/h.txt"
echo r >"$work/e1/old/r.txt"
echo s1 >"$work/e1/sub/s.txt"
echo s2 >"$work/e2/sub/s.txt"
lx make --old e1 --new e2 --quiet -o emptied.bin
emptied() {  # NAME...: fresh copies of e1
  for n in "$@"; do rm -rf "$work/$n"; cp -r "$work/e1" "$work/$n"; done
}
there() { [ -e "$1" ] && echo yes || echo no; }
# Only a hidden and a read-only file: both go into the backup folder, the
# folder goes, as on Linux; check foresees it.
emptied ea la
(cd "$work" && "$wine" attrib +h 'ea\old\h.txt' && "$wine" attrib +r 'ea\old\r.txt') >/dev/null 2>&1
chmod a-w "$work/la/old/r.txt"
sp check emptied.bin ea --lang en
check "check: a folder of a hidden and a read-only file -> emptied and removed" \
  eval 'status_is 0 && said "folders the run empties and removes:" && said "  ea\\old"'
sp apply emptied.bin ea --lang en
lx apply emptied.bin la
check "apply: a folder of a hidden and a read-only file -> 0, removed, as on Linux" \
  eval 'status_is 0 && [ "$lrc" = 0 ] && [ ! -e "$work/ea/old" ] && [ ! -e "$work/la/old" ] &&
        [ -f "$work/ea/BACKUP/old/r.txt" ] && [ -f "$work/ea/BACKUP/old/h.txt" ]'
# The current folder of another program: Linux removes it all the same,
# Windows cannot while the program runs. The run succeeds, the folder
# stays, and the closing says why; check foresees that it stays.
emptied eb lb
echo held >"$work/held.txt"
rm -f "$work/ready" "$work/release"
(cd "$work/eb/old" && exec "$wine" "$hold" '..\..\held.txt' '..\..\ready' '..\..\release') >/dev/null 2>&1 &
holder=$!
for _ in $(seq 200); do [ -f "$work/ready" ] && break; sleep 0.1; done
sp check emptied.bin eb --lang en
check "check: a folder another program has as its current folder -> 0, not removed" \
  eval 'status_is 0 && ! said "folders the run empties and removes:"'
sp apply emptied.bin eb --lang en
touch "$work/release"
wait "$holder"
(cd "$work/lb/old" && exec sleep 60) &
sleeper=$!
lx apply emptied.bin lb
kill "$sleeper" 2>/dev/null
wait "$sleeper" 2>/dev/null
check "apply: a folder another program has as its current folder -> 0, it stays and the closing says why" \
  eval 'status_is 0 && [ "$lrc" = 0 ] && [ -d "$work/eb/old" ] && [ ! -e "$work/lb/old" ] &&
        said "the emptied folder '"'"'eb\\old'"'"' stays: another program holds it open" err'
# A write-protected folder: for root both systems move its files out and
# remove it; for anyone else Linux cannot move them (8, rolled back) and
# Windows, which calls that a file in use, leaves them to the restart (10).
emptied ec lc
chmod a-w "$work/ec/old" "$work/lc/old"
sp apply emptied.bin ec --lang en
lx apply emptied.bin lc
chmod u+w "$work/ec/old" "$work/lc/old" 2>/dev/null
check "apply: a write-protected folder to empty -> as on Linux ($lrc), or 10 where Linux rolls back with 8" \
  eval '{ [ "$rc" = "$lrc" ] && [ "$(there "$work/ec/old")" = "$(there "$work/lc/old")" ]; } ||
        { [ "$rc" = 10 ] && [ "$lrc" = 8 ]; }'

# A registry script: writes the prefix's registry when its check value is
# there.
key='HKCU\Software\Selfpatch Suite'
"$wine" reg add "$key" /v InstallPath /d 'C:\App' /f >/dev/null 2>&1
cat >"$work/manifest.json" <<'EOF'
{"groups": [{"target": "chosen", "registry": [
  {"check": {"root": "HKCU", "subkey": "Software\\Selfpatch Suite", "value": "InstallPath"},
   "ops": [{"open": {"root": "HKCU", "subkey": "Software\\Selfpatch Suite"}},
           {"set": {"name": "Version", "type": "REG_SZ", "string": "2.0 版本"}},
           {"set": {"name": "Build", "type": "REG_DWORD", "dword": 7}}]}]}]}
EOF
sp make --old "$v1" --new "$v2" --manifest manifest.json --quiet -o reg.bin
fresh app
sp apply reg.bin app
"$wine" reg export "$key" "$work/key.reg" /y >/dev/null 2>&1
check "apply: a registry script writes the system registry" \
  eval 'status_is 0 && iconv -f UTF-16 -t UTF-8 "$work/key.reg" | tr -d "\r" |
        grep -qxF "\"Version\"=\"2.0 版本\"" &&
        iconv -f UTF-16 -t UTF-8 "$work/key.reg" | tr -d "\r" |
        grep -qxF "\"Build\"=dword:00000007"'

# Ctrl-C while the run stages a large file: 13, every change undone, the
# staging folder gone.
mkdir -p "$work/big1" "$work/big2"
head -c $((48 << 20)) /dev/urandom >"$work/big1/large.bin"
cp "$work/big1/large.bin" "$work/big2/large.bin"
printf 'changed' | dd of="$work/big2/large.bin" bs=1 seek=$((1 << 20)) conv=notrunc 2>/dev/null
for i in $(seq 40); do echo "small $i" >"$work/big2/small$i.txt"; done
sp make --old big1 --new big2 --quiet -o big.bin
# A run that ends before the signal reaches it (a busy machine sees
# "Updating" late) proves nothing either way: it must then be a whole
# success, and the row is tried again.
for attempt in 1 2 3; do
  rm -rf "$work/bigapp"
  cp -r "$work/big1" "$work/bigapp"
  (cd "$work" && exec "$wine" "$exe" apply big.bin bigapp --lang en) >"$work/out" 2>"$work/err" &
  runner=$!
  for _ in $(seq 300); do said "Updating" out && break; sleep 0.05; done
  kill -INT "$runner"
  wait "$runner"
  rc=$?
  [ "$rc" = 0 ] && applied "$work/bigapp" "$work/big2" || break
  echo "note: the run ended before Ctrl-C reached it (attempt $attempt)"
done
check "Ctrl-C during apply -> 13, every change undone" \
  eval 'status_is 13 && same_tree "$work/bigapp" "$work/big1" &&
        said "Ctrl-C: cancelling" err && said "stopped by Ctrl-C" err'

# --- What the maker refuses ---------------------------------------------------------
mkdir -p "$work/odd1" "$work/odd2"
echo one >"$work/odd1/a.txt"
echo two >"$work/odd2/a.txt"
echo new >"$work/odd2/naïve.txt"
sp make --old odd1 --new odd2 -o odd.bin
lx make --old odd1 --new odd2 -o odd.bin
check "make: a name outside code page 950 -> 1, Linux's message" \
  eval 'status_is 1 && [ "$lrc" = 1 ] && [ ! -e "$work/odd.bin" ] &&
        cmp -s <(tr "\\\\" / <"$work/err") "$work/lerr"'
# Names Windows takes for something else, refused by the rule they break,
# as on Linux, before anything is read: a device name, a name ending in a
# dot (made from Linux: Windows makes neither).
for case in "aux.txt:a name Windows keeps for the device AUX" "notes.:ends in a dot"; do
  name=${case%%:*} rule=${case#*:}
  rm -rf "$work/odd3"
  mkdir -p "$work/odd3"
  echo two >"$work/odd3/a.txt"
  echo new >"$work/odd3/$name"
  sp make --old odd1 --new odd3 -o odd.bin
  lx make --old odd1 --new odd3 -o odd.bin
  check "make: a new file $name -> 1, Linux's message ($rule)" \
    eval 'status_is 1 && [ "$lrc" = 1 ] && [ ! -e "$work/odd.bin" ] && said "$rule" err &&
          cmp -s <(tr "\\\\" / <"$work/err") "$work/lerr"'
done
sp make --old odd1 --new odd2 -o 'odd2\out.bin'
check "make: the output inside an input -> 1" \
  eval 'status_is 1 && said "lies inside the input folder" err && [ ! -e "$work/odd2/out.bin" ]'


# --- A folder that leads out of the target folder -------------------------------
# Wine shows a Unix symbolic link as a reparse point without a tag; the run
# must stop before it changes anything, and check must say so.
rm -rf "$work/lk" && mkdir -p "$work/lk/old/a/sub" "$work/lk/new" "$work/lk/outside/sub" "$work/lk/t"
echo obsolete >"$work/lk/old/a/sub/x.txt"
printf 'the old library, long enough to be worth a delta %0200d' 0 >"$work/lk/old/keep.dll"
printf 'the new library, long enough to be worth a delta %0200d' 1 >"$work/lk/new/keep.dll"
(cd "$work" && "$host" make --old lk/old --new lk/new -o lk.bin --quiet) >/dev/null 2>&1
cp "$work/lk/old/keep.dll" "$work/lk/t/"
echo "someone else's" >"$work/lk/outside/sub/x.txt"
ln -s "$work/lk/outside" "$work/lk/t/a"
sp check lk.bin lk/t
check "check: a folder on the way that is a link out of the target folder predicts 17" \
  eval 'status_is 17'
sp apply lk.bin lk/t
check "apply: a folder on the way that is a link out stops the run (17), nothing moved" \
  eval 'status_is 17 && [ -f "$work/lk/outside/sub/x.txt" ] && [ -L "$work/lk/t/a" ] &&
        [ ! -e "$work/lk/t/BACKUP" ] && cmp -s "$work/lk/t/keep.dll" "$work/lk/old/keep.dll"'

finish
