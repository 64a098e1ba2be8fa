#!/usr/bin/env bash
# The release packages of the version in VERSION:
#
#   dist/selfpatch-VERSION-windows-x64.zip    selfpatch.exe (x86_64), the
#       shipping i686 patch-stub.exe beside it (`make --stub` finds it there),
#       the README and the licences of zlib, libdivsufsort, zopfli, liblzma
#       and the LZMA SDK (its decoder is in patch-stub.exe)
#   dist/selfpatch-VERSION-linux-x86_64.tar.gz  the same for Linux: selfpatch
#       (it needs Debian 12's libdivsufsort3, libzopfli1, liblzma5 and
#       zlib1g) and the same patch-stub.exe
#
# Builds the targets first (scripts/build.sh host win32 win64) unless
# SP_PACKAGE_NO_BUILD is set. Every file in both packages carries the time of
# the last commit, so the same tree gives the same packages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
version=$(head -1 VERSION)
[ -n "$version" ] || { echo "VERSION is empty" >&2; exit 1; }

[ -n "${SP_PACKAGE_NO_BUILD:-}" ] || bash scripts/build.sh host win32 win64

exe=build/win64/selfpatch.exe
stub=build/win32/patch-stub.exe
tool=build/host/selfpatch
libs=build/mingw64
lzma_sdk=$(find build/debsrc -maxdepth 1 -type d -name 'lzma-*' | sort | tail -1)
for f in "$exe" "$stub" "$tool" "$libs/COPYING.libdivsufsort" "$libs/COPYING.zopfli" \
    "$libs/COPYING.liblzma" "$lzma_sdk/debian/copyright"; do
  [ -f "$f" ] || { echo "missing $f: build it first (scripts/build.sh host win32 win64)" >&2; exit 1; }
done
# Both programs were built from this VERSION (the Windows one is not run
# here: its version string is looked for instead).
[ "$("$tool" --version)" = "selfpatch $version" ] ||
  { echo "$tool is not version $version: rebuild it" >&2; exit 1; }
strings -n 3 "$exe" | grep -xF "$version" >/dev/null ||
  { echo "$exe is not version $version: rebuild it" >&2; exit 1; }
zlib_copyright=/usr/share/doc/libz-mingw-w64-dev/copyright
[ -f "$zlib_copyright" ] || zlib_copyright=/usr/share/doc/zlib1g/copyright

stamp=$(git log -1 --format=%ct 2>/dev/null || date +%s)
work=build/package
rm -rf "$work"
mkdir -p dist

# fill DIR: the files both packages share.
fill() {
  mkdir -p "$1/licenses"
  cp "$stub" "$1/patch-stub.exe"
  cp README.md "$1/README.md"
  cp "$zlib_copyright" "$1/licenses/zlib.txt"
  cp "$libs/COPYING.libdivsufsort" "$1/licenses/libdivsufsort.txt"
  cp "$libs/COPYING.zopfli" "$1/licenses/zopfli.txt"
  cp "$libs/COPYING.liblzma" "$1/licenses/liblzma.txt"
  cp "$lzma_sdk/debian/copyright" "$1/licenses/lzma-sdk.txt"
}

win=selfpatch-$version-windows-x64
fill "$work/$win"
cp "$exe" "$work/$win/selfpatch.exe"
find "$work/$win" -exec touch -h -d "@$stamp" {} +
rm -f "dist/$win.zip"
(cd "$work" && find "$win" -type f | LC_ALL=C sort | zip -X -q "$root/dist/$win.zip" -@)

lin=selfpatch-$version-linux-x86_64
fill "$work/$lin"
cp "$tool" "$work/$lin/selfpatch"
strip "$work/$lin/selfpatch"
find "$work/$lin" -exec touch -h -d "@$stamp" {} +
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" \
  -C "$work" -cf - "$lin" | gzip -n >"dist/$lin.tar.gz"

ls -l "dist/$win.zip" "dist/$lin.tar.gz"
