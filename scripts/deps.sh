#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine.
# Run as root; does nothing when everything is already there.
set -euo pipefail

packages=(
  cmake g++ make pkg-config python3 googletest libgtest-dev zlib1g-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 libz-mingw-w64-dev
  wine wine64 xvfb xdotool imagemagick fonts-arphic-uming locales
  libdivsufsort-dev libzopfli-dev liblzma-dev bsdiff xdelta3 zstd gnuplot-nox
  clang libclang-rt-14-dev cppcheck clang-tidy
  wine32:i386
  openssl osslsigncode
  dpkg-dev zip
)

# The program ships as i686 and its tests run under 32-bit Wine, which comes
# from the i386 architecture.
need_i386=
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ] || [ -n "$need_i386" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages: ${missing[*]}${need_i386:+ (and the i386 architecture)} (run as root to install them)" >&2
    exit 1
  fi
  [ -z "$need_i386" ] || dpkg --add-architecture i386
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The maker's libraries for selfpatch.exe: Debian has zlib for mingw, but
# libdivsufsort, zopfli and liblzma only for Linux. Their source packages, at the
# versions the Linux maker links, are built for mingw by scripts/build.sh
# (target win64) from build/debsrc; the same code on both systems is what
# makes both tools write the same bytes. Needs the source entries of the
# system's own suite.
debsrc=$(cd "$(dirname "$0")/.." && pwd)/build/debsrc
src_list=/etc/apt/sources.list.d/selfpatch-src.sources
fetch_sources=
for pkg in libdivsufsort-dev:libdivsufsort libzopfli-dev:zopfli liblzma-dev:xz-utils; do
  version=$(dpkg-query -W -f='${source:Version}' "${pkg%%:*}")
  upstream=${version%-*}
  [ -d "$debsrc/${pkg#*:}-$upstream" ] || fetch_sources="$fetch_sources ${pkg#*:}=$version"
done
# The payload's LZMA decoder (stub, tools and tests) is the LZMA SDK's
# LzmaDec.c from this source package, at this version; no binary package of
# it is needed.
lzma_sdk=9.22-2.2
[ -d "$debsrc/lzma-${lzma_sdk%-*}" ] || fetch_sources="$fetch_sources lzma=$lzma_sdk"
if [ -n "$fetch_sources" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing Debian sources:$fetch_sources (run as root to fetch them)" >&2
    exit 1
  fi
  # The security suite too: a library installed from there (liblzma) has
  # its source only there.
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/ ||
     { [ -f "$src_list" ] && ! grep -qs security "$src_list"; }; then
    . /etc/os-release
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\nTypes: deb-src\nURIs: http://deb.debian.org/debian-security\nSuites: %s-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$VERSION_CODENAME" "$VERSION_CODENAME" "$VERSION_CODENAME" >"$src_list"
    apt-get update -qq
  fi
  mkdir -p "$debsrc"
  # shellcheck disable=SC2086  # one word per package
  (cd "$debsrc" && apt-get source -qq $fetch_sources >/dev/null 2>&1) || {
    apt-get update -qq
    (cd "$debsrc" && apt-get source -qq $fetch_sources >/dev/null)
  }
fi

# Chinese text under Wine needs the Traditional Chinese locale; the locale
# tests also run the program where the system code page is not 950.
for loc in zh_TW en_US; do
  if ! locale -a 2>/dev/null | grep -qi "^$loc.utf8$"; then
    if [ "$(id -u)" = 0 ]; then
      sed -i "s/^# *$loc.UTF-8 UTF-8/$loc.UTF-8 UTF-8/" /etc/locale.gen
      grep -q "^$loc.UTF-8 UTF-8" /etc/locale.gen || echo "$loc.UTF-8 UTF-8" >> /etc/locale.gen
      locale-gen >/dev/null 2>&1 || true
    fi
  fi
done

# The program ships as i686. Where this kernel runs no 32-bit programs, qemu
# can run them, emulated (scripts/lib/i386.sh); a forced mode that needs no
# 32-bit programs, or says they run natively, needs nothing more.
. "$(dirname "$0")/lib/i386.sh"
case ${SELFPATCH_I386:-} in
  none|native) ;;
  *) i386_register || true ;;
esac
