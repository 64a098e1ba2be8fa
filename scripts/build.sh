#!/usr/bin/env bash
# Builds the targets from one tree: build/host (Linux), build/win32 (the
# shipping i686 stub), build/win32-tests (the unit suite, the window driver
# and the fixture writer for 32-bit Wine) and build/win64 (the unit suite
# for x86_64 Windows, run under wine64, and selfpatch.exe, the maker and
# command-line tool for Windows).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
type=${BUILD_TYPE:-Release}

configure() {  # name, extra cmake arguments...
  local name=$1; shift
  cmake -S "$root" -B "build/$name" -DCMAKE_BUILD_TYPE="$type" "$@" >"build/$name.configure.log" 2>&1 \
    || { cat "build/$name.configure.log" >&2; return 1; }
}

# libdivsufsort, zopfli and liblzma for x86_64 mingw, built from the Debian
# source packages that scripts/deps.sh fetched into build/debsrc, installed
# into build/mingw64 (include/, lib/). Rebuilt when that folder is missing.
mingw_libs() {
  mingw_divsufsort_zopfli
  mingw_liblzma
}

mingw_divsufsort_zopfli() {
  local prefix=$root/build/mingw64 src=$root/build/debsrc work=$root/build/mingw64-work
  [ -f "$prefix/lib/libdivsufsort.a" ] && [ -f "$prefix/lib/libzopfli.a" ] && return 0
  local dss zop
  dss=$(find "$src" -maxdepth 1 -type d -name 'libdivsufsort-*' | sort | tail -1)
  zop=$(find "$src" -maxdepth 1 -type d -name 'zopfli-*' | sort | tail -1)
  if [ -z "$dss" ] || [ -z "$zop" ]; then
    echo "build/debsrc lacks the libdivsufsort or zopfli source package: run scripts/deps.sh as root" >&2
    return 1
  fi
  echo "building libdivsufsort and zopfli for x86_64 mingw" >&2
  rm -rf "$work" "$prefix/lib/libdivsufsort.a" "$prefix/lib/libzopfli.a"
  mkdir -p "$work" "$prefix/include/zopfli" "$prefix/lib"
  # libdivsufsort's own CMake build, static, as its Debian package configures it.
  cmake -S "$dss" -B "$work/divsufsort" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/divsufsort.log" 2>&1 &&
    cmake --build "$work/divsufsort" -j"$jobs" --target install >>"$work/divsufsort.log" 2>&1 ||
    { cat "$work/divsufsort.log" >&2; return 1; }
  # zopfli's own Makefile (the one its Debian package builds with), in a copy
  # of the tree since it writes its objects beside the sources.
  cp -r "$zop" "$work/zopfli"
  make -C "$work/zopfli" -j"$jobs" CC=x86_64-w64-mingw32-gcc libzopfli.a >"$work/zopfli.log" 2>&1 &&
    x86_64-w64-mingw32-ranlib "$work/zopfli/libzopfli.a" ||
    { cat "$work/zopfli.log" >&2; return 1; }
  cp "$work/zopfli/libzopfli.a" "$prefix/lib/"
  cp "$work/zopfli/src/zopfli/"*.h "$prefix/include/zopfli/"
  cp "$dss/COPYING" "$prefix/COPYING.libdivsufsort"
  cp "$zop/COPYING" "$prefix/COPYING.zopfli"
}

# liblzma alone, static, through xz-utils' own CMake build (the library's
# sources are those of the Debian package the Linux maker links; only the
# build system differs, not a byte the encoder writes).
mingw_liblzma() {
  local prefix=$root/build/mingw64 src=$root/build/debsrc work=$root/build/mingw64-work/liblzma
  [ -f "$prefix/lib/liblzma.a" ] && return 0
  local xz
  xz=$(find "$src" -maxdepth 1 -type d -name 'xz-utils-*' | sort | tail -1)
  if [ -z "$xz" ]; then
    echo "build/debsrc lacks the xz-utils source package: run scripts/deps.sh as root" >&2
    return 1
  fi
  echo "building liblzma for x86_64 mingw" >&2
  rm -rf "$work"
  mkdir -p "$work" "$prefix/include" "$prefix/lib"
  cmake -S "$xz" -B "$work" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" -DBUILD_SHARED_LIBS=OFF \
    >"$work.log" 2>&1 &&
    cmake --build "$work" -j"$jobs" --target liblzma >>"$work.log" 2>&1 ||
    { cat "$work.log" >&2; return 1; }
  cp "$work/liblzma.a" "$prefix/lib/"
  cp -r "$xz/src/liblzma/api/lzma.h" "$xz/src/liblzma/api/lzma" "$prefix/include/"
  cp "$xz/COPYING" "$prefix/COPYING.liblzma"
}

mkdir -p build
targets=${*:-host win32 win32-tests win64}
for t in $targets; do
  case $t in
    host)  configure host ;;
    win32) configure win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DSELFPATCH_TESTS=OFF ;;
    win32-tests) configure win32-tests -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686-tests.cmake" ;;
    win64) mingw_libs
           configure win64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" \
             -DSP_MINGW_LIBS="$root/build/mingw64" ;;
    *) echo "unknown target $t" >&2; exit 2 ;;
  esac
  echo "building $t" >&2
  cmake --build "build/$t" -j"$jobs" 2>&1 | grep -E 'error|warning|Error' >&2 || true
  # The grep above only shows problems; the second call fails the script on them.
  cmake --build "build/$t" -j"$jobs" >/dev/null
done
