#!/usr/bin/env bash
# The whole story on a fresh Debian machine: install what is missing, build
# the Linux tools and the Windows program, make a patch from the example
# folders examples/demo/v1 -> v2, sign it with a test certificate
# (openssl, osslsigncode) and check the signature and the patch's digest,
# apply the signed patch with the Windows program under Wine (saving a
# screenshot) and with `selfpatch apply` on Linux, and check that both
# folders end up equal to v2.
#
#   scripts/demo.sh                 # results under build/demo
#
# The Windows program run is the shipping i686 one where this kernel runs
# 32-bit programs natively. Where it runs them only emulated (a minute or two
# per Wine start, too slow for a demo) or not at all, the same patch goes on
# the x86_64 build of the program, under wine64; the shipping i686 patch is
# made and signed all the same. SELFPATCH_I386=native|emulated|none forces
# the choice (scripts/lib/i386.sh).
#
# Runs scripts/deps.sh first (root installs the packages; otherwise it only
# checks that they are there).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
host=build/host win32=build/win32 tests32=build/win32-tests win64=build/win64
out=$root/build/demo
v1=$root/examples/demo/v1 v2=$root/examples/demo/v2
started=$(date +%s)

bash scripts/deps.sh

. scripts/lib/i386.sh
i386_choose
case $i386_mode in
  native) run_arch=i686 how="i686 applier under 32-bit Wine" ;;
  emulated) run_arch=x86_64
    how="x86_64 build under wine64 (this kernel runs 32-bit programs only emulated, a minute or two per Wine start: too slow for the demo)" ;;
  none) run_arch=x86_64 how="x86_64 build under wine64 (this kernel runs no 32-bit programs)" ;;
esac

configure() {  # build folder, cmake arguments...
  local dir=$1; shift
  mkdir -p build
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log" >&2; exit 1; }
}
echo "== building the Linux tools ($host) and the shipping Windows program ($win32)" >&2
configure "$host"
cmake --build "$host" -j"$jobs" --target selfpatch >/dev/null
configure "$win32" -DSELFPATCH_TESTS=OFF -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
cmake --build "$win32" -j"$jobs" --target patch-stub >/dev/null
if [ "$run_arch" = i686 ]; then
  echo "== building the window driver ($tests32)" >&2
  configure "$tests32" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686-tests.cmake"
  cmake --build "$tests32" -j"$jobs" --target shell_e2e_driver >/dev/null
else
  echo "== building the x86_64 Windows program and its window driver ($win64)" >&2
  configure "$win64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake"
  cmake --build "$win64" -j"$jobs" --target patch-stub shell_e2e_driver >/dev/null
fi

rm -rf "$out"
mkdir -p "$out"
make_patch() {  # stub, output
  "$host/selfpatch" make --quiet --old "$v1" --new "$v2" --stub "$1" -o "$2" \
    --notice examples/demo/notice.txt --description examples/demo/description.txt
}
echo "== selfpatch make: examples/demo/v1 -> v2" >&2
make_patch "$win32/patch-stub.exe" "$out/demo-patch.exe"
"$host/selfpatch" info "$out/demo-patch.exe"

# Signing is a second step after make: osslsigncode appends the signature
# after the container, and the applier finds its container before it. A
# real release uses the publisher's certificate; this one is made here and
# trusted only by the verify below (-CAfile).
echo "== signing with a test certificate" >&2
openssl req -x509 -newkey rsa:2048 -nodes -days 30 \
  -subj "/CN=selfpatch demo (test certificate)" \
  -keyout "$out/test-key.pem" -out "$out/test-cert.pem" 2>/dev/null
sign() {  # in, out
  osslsigncode sign -certs "$out/test-cert.pem" -key "$out/test-key.pem" \
    -n "selfpatch demo patch" -h sha256 -in "$1" -out "$2" >/dev/null
}
sign "$out/demo-patch.exe" "$out/demo-patch-signed.exe"
osslsigncode verify -CAfile "$out/test-cert.pem" -in "$out/demo-patch-signed.exe" |
  grep -E '^(Signature verification|Number of verified)' >&2
"$host/selfpatch" verify "$out/demo-patch-signed.exe"

same_as_v2() {  # folder: equal to v2 apart from the backup folder
  diff -r -x BACKUP "$1" "$v2" >&2
}

echo "== selfpatch apply on Linux" >&2
cp -r "$v1" "$out/linux-folder"
"$host/selfpatch" apply "$out/demo-patch-signed.exe" "$out/linux-folder"
same_as_v2 "$out/linux-folder" || { echo "selfpatch apply did not give v2" >&2; exit 1; }

echo "== the signed patch under Wine, started in a copy of v1 without arguments: $how" >&2
gui=$out/wine
mkdir -p "$gui"
cp -r "$v1" "$gui/folder"
run_patch=$out/demo-patch-signed.exe
if [ "$run_arch" = x86_64 ]; then
  # The same container on the x86_64 program, signed the same way.
  run_patch=$out/demo-patch-x86_64-signed.exe
  make_patch "$win64/patch-stub.exe" "$out/demo-patch-x86_64.exe"
  sign "$out/demo-patch-x86_64.exe" "$run_patch"
  "$host/selfpatch" verify "$run_patch" >/dev/null
fi
SP_WINE_ARCH=$run_arch . tests/shell_e2e/wine_session.sh
# Every way out ends what this script started in Wine and the X display.
trap wine_session_stop EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM HUP
wine_session_start "$gui" || { echo "cannot start Xvfb or make the Wine prefix" >&2; exit 1; }
(cd "$gui/folder" && exec "$wine" "$run_patch") >"$gui/stub.log" 2>&1 &
stub_pid=$!
# Wait for the window and the run it starts by itself, read its log, take a
# picture, then close it as a user would.
wine_step "waiting for the window's run" "$wine" "$driver" window finished dump "$gui/window.txt"
wine_screenshot "$out/screenshot.png"
wine_step "closing the window" "$wine" "$driver" close done gone
set +e
wait "$stub_pid"
status=$?
set -e
echo "-- the window's log:" >&2
grep -a '^line=' "$gui/window.txt" | cut -d= -f2- | iconv -f CP950 -t UTF-8 >&2
[ "$status" = 0 ] || { echo "the Windows program exited with $status" >&2; exit 1; }
same_as_v2 "$gui/folder" || { echo "the Windows program did not give v2" >&2; exit 1; }

cat >&2 <<MSG

== done
shipping patch (i686 stub + container): $out/demo-patch.exe ($(stat -c %s "$out/demo-patch.exe") bytes; stub $(stat -c %s "$win32/patch-stub.exe") bytes)
signed with a test certificate:         $out/demo-patch-signed.exe ($(stat -c %s "$out/demo-patch-signed.exe") bytes; $out/test-cert.pem)
applied with selfpatch apply:           $out/linux-folder
applied with the Windows program:       $gui/folder ($(basename "$run_patch"))
screenshot of the window:               $out/screenshot.png
Windows program run: $how
demo time: $(($(date +%s) - started)) s
MSG
