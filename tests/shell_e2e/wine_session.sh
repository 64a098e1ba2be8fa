# Sourced by scripts that run the Windows program under Wine (the
# end-to-end suites, the demo): a virtual X display and a Wine prefix set up
# like a Traditional Chinese Windows.
#
#   wine_use ARCH                the Windows programs run are ARCH (i686 or
#                                x86_64): sets wine (the loader for them),
#                                stub, driver and fixtures (the programs of
#                                that width) and wine_step_timeout. Without
#                                a call, SP_WINE_ARCH, else what this
#                                machine runs (scripts/lib/i386.sh).
#   wine_session_start WORKDIR [VERSION]
#                                Xvfb on a free display, a fresh prefix in
#                                WORKDIR/wineprefix; exports DISPLAY,
#                                WINEPREFIX, WINEDEBUG, LANG, LC_ALL. LANG is
#                                $SP_WINE_LANG, zh_TW.UTF-8 by default.
#                                VERSION as for wine_prefix_make. Returns
#                                non-zero when the display cannot be
#                                started or the prefix cannot be made.
#   wine_session_stop            ends the prefix's wineserver (and with it
#                                every Wine process in it) and Xvfb
#   wine_display_start, wine_prefix_make: the two halves of the start, for
#                                scripts that keep several prefixes
#   winpath PATH                 the Windows form of a Unix path (Z:\...)
#   wine_screenshot FILE.png     the whole display
#   wine_step NAME COMMAND...    runs COMMAND, ended after wine_step_timeout
#                                seconds; a hang says "NAME timed out"

wine_lib_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$wine_lib_root/scripts/lib/i386.sh"
wineserver=/usr/lib/wine/wineserver

wine_use() {
  local b=$wine_lib_root/build
  wine_arch=$1 stub_wine= stub_arch=
  case $1 in
    i686)
      wine=/usr/lib/wine/wine
      stub=${SP_WIN32_BUILD:-$b/win32}/patch-stub.exe
      driver=${SP_WIN32_TESTS_BUILD:-$b/win32-tests}/shell_e2e_driver.exe
      ;;
    x86_64)
      wine=/usr/lib/wine/wine64
      stub=${SP_WIN64_BUILD:-$b/win64}/patch-stub.exe
      driver=${SP_WIN64_BUILD:-$b/win64}/shell_e2e_driver.exe
      ;;
    *) echo "wine_use: i686 or x86_64, not '$1'" >&2; return 2 ;;
  esac
  fixtures=${driver%/*}/shell_e2e_fixtures.exe
  # A Wine start that runs emulated takes one to two minutes; natively a
  # second. Anything that takes far longer hangs.
  wine_step_timeout=${SP_WINE_STEP_TIMEOUT:-120}
  if [ "$1" = i686 ] && [ "$(i386_detect; echo "$i386_mode")" = emulated ]; then
    wine_step_timeout=${SP_WINE_STEP_TIMEOUT:-900}
    export SP_DRIVER_WAIT_S=${SP_DRIVER_WAIT_S:-600}
  fi
}

# wine_stub_use ARCH: the stub of ARCH under its own loader ($stub_wine),
# driven by the programs wine_use chose: one i686 window run among x86_64
# tools, where each 32-bit Wine start is emulated and costs a minute or two.
wine_stub_use() {
  local keep_wine=$wine keep_driver=$driver keep_fixtures=$fixtures keep_arch=$wine_arch
  local keep_timeout=$wine_step_timeout
  wine_use "$1" || return
  stub_wine=$wine stub_arch=$1
  [ "$wine_step_timeout" -ge "$keep_timeout" ] || wine_step_timeout=$keep_timeout
  wine=$keep_wine driver=$keep_driver fixtures=$keep_fixtures wine_arch=$keep_arch
}

# wine_how ARCH: how programs of ARCH run here.
wine_how() {
  case $1 in
    i686)
      if [ "$(i386_detect; echo "$i386_mode")" = emulated ]; then
        echo "i686 under 32-bit Wine, emulated"
      else
        echo "i686 under 32-bit Wine"
      fi ;;
    x86_64) echo "x86_64 build under wine64" ;;
  esac
}
# wine_describe: one line naming the programs run and how.
wine_describe() {
  if [ "${stub_arch:-$wine_arch}" = "$wine_arch" ]; then
    wine_how "$wine_arch"
  else
    echo "stub $(wine_how "$stub_arch"); driver and fixtures $(wine_how "$wine_arch")"
  fi
}

if [ -z "${wine_arch:-}" ]; then
  if [ -z "${SP_WINE_ARCH:-}" ]; then
    i386_choose || exit 2
    SP_WINE_ARCH=$(wine_arch_for "$i386_mode")
  fi
  wine_use "$SP_WINE_ARCH" || exit 2
fi

wine_step() {
  local name=$1 rc=0; shift
  # In the foreground process group, so Ctrl-C reaches the command too.
  timeout --foreground -k 10 "$wine_step_timeout" "$@" || rc=$?
  [ "$rc" = 124 ] || [ "$rc" = 137 ] || return "$rc"
  echo "  $name timed out after $wine_step_timeout s" >&2
  return "$rc"
}

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

wine_session_start() {
  local dir=$1
  wine_display_start "$dir" || return 1
  export WINEPREFIX=$dir/wineprefix
  wine_prefix_make "$WINEPREFIX" "$dir" "${2:-}"
}

# wine_display_start WORKDIR: Xvfb on a free display, DISPLAY exported;
# the locale and debug settings of every prefix.
wine_display_start() {
  local dir=$1 n
  mkdir -p "$dir"
  export WINEDEBUG=-all
  export LANG=${SP_WINE_LANG:-zh_TW.UTF-8}
  export LC_ALL=$LANG
  wine_display=
  for n in $(seq 91 140); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
      wine_display=$n
      break
    fi
  done
  [ -n "$wine_display" ] || return 1
  Xvfb ":$wine_display" -screen 0 1024x768x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
  wine_xvfb_pid=$!
  export DISPLAY=:$wine_display
  for _ in $(seq 100); do
    [ -e "/tmp/.X11-unix/X$wine_display" ] && return 0
    kill -0 "$wine_xvfb_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# wine_prefix_make PREFIX LOGDIR [VERSION]: a fresh prefix (wineboot), set up
# as below; VERSION (win98, nt40, winxp, win10, ...) is the Windows version
# Wine reports to programs in it. Leaves no wineserver running. Prefixes are
# independent, so several can be made at once.
wine_prefix_make() {
  local prefix=$1 dir=$2 version=${3:-}
  local log=$dir/wineboot${version:+-$version}.log
  mkdir -p "$dir" "$prefix"
  # The prefix is a 64-bit one whatever the programs' width, so the
  # 64-bit loader makes it, natively. A prefix only for x86_64 programs needs
  # no 32-bit side; where 32-bit programs run only emulated, setting that
  # side up costs two minutes, so as root the 32-bit loader is hidden from
  # wineboot in a mount namespace of its own.
  local -a boot=(/usr/lib/wine/wine64 wineboot -i)
  if [ "${stub_arch:-$wine_arch}" = x86_64 ] && [ "$wine_arch" = x86_64 ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null &&
     [ -e /usr/lib/wine/wine ]; then
    boot=(unshare -m sh -c 'mount --bind /bin/false /usr/lib/wine/wine && exec "$@"' sh "${boot[@]}")
  fi
  WINEPREFIX=$prefix wine_step "making the Wine prefix ($prefix)" "${boot[@]}" >"$log" 2>&1 || {
    echo "  making the Wine prefix $prefix failed; see $log" >&2
    return 1
  }
  # A virtual desktop: Wine draws the window frames itself, so screenshots
  # show the caption without a window manager. Fonts as on a Windows with
  # Traditional Chinese fonts: the Chinese faces (PMingLiU, MingLiU) and the
  # system's dialog faces, which reach them by font linking, fall back to a
  # Ming font with Latin letters; left to itself Wine picks a CJK fallback
  # font without Latin letters. Where the code page is 950 the bitmap faces
  # Fixedsys and System have Big5 glyphs too (else the folder label comes out
  # wider than the program measures); on any other system they are the
  # Western ones, without Chinese glyphs.
  local -a faces=(Tahoma 'MS Shell Dlg' 'MS Shell Dlg 2' 'MS Sans Serif' PMingLiU MingLiU)
  case ${LANG:-} in zh_TW*) faces=(Fixedsys System "${faces[@]}") ;; esac
  local reg=$dir/setup${version:+-$version}.reg
  {
    echo 'REGEDIT4'
    echo
    echo '[HKEY_CURRENT_USER\Software\Wine]'
    [ -z "$version" ] || echo "\"Version\"=\"$version\""
    echo '[HKEY_CURRENT_USER\Software\Wine\Explorer]'
    echo '"Desktop"="Default"'
    echo '[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]'
    echo '"Default"="1024x768"'
    # The 64-bit regedit writes both registry views, for programs of
    # either width.
    local face view
    for view in '' 'Wow6432Node\'; do
      echo "[HKEY_LOCAL_MACHINE\\Software\\${view}Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]"
      for face in "${faces[@]}"; do
        echo "\"$face\"=\"AR PL UMing TW\""
      done
    done
  } >"$reg"
  WINEPREFIX=$prefix wine_step "setting up the Wine prefix" /usr/lib/wine/wine64 regedit /S "$(winpath "$reg")" >>"$log" 2>&1
  # The settings take effect with the next wineserver.
  WINEPREFIX=$prefix "$wineserver" -k >/dev/null 2>&1
  WINEPREFIX=$prefix "$wineserver" -w >/dev/null 2>&1
  return 0
}

# wine_session_stop [PREFIX...]: ends the wineserver of each PREFIX (by
# default $WINEPREFIX) and Xvfb.
wine_session_stop() {
  # Often run from an EXIT trap of a script under set -e: every step here
  # must run whatever the one before it returned.
  local p errexit=
  case $- in *e*) errexit=1; set +e ;; esac
  for p in "${@:-${WINEPREFIX:-}}"; do
    # Never the user's own default prefix: only one this script made.
    [ -n "$p" ] && [ -d "$p" ] || continue
    WINEPREFIX=$p "$wineserver" -k >/dev/null 2>&1
    wine_kill_rest "$p"
  done
  if [ -n "${wine_xvfb_pid:-}" ]; then
    kill "$wine_xvfb_pid" 2>/dev/null
    wait "$wine_xvfb_pid" 2>/dev/null
  fi
  [ -z "$errexit" ] || set -e
  return 0
}

# wine_kill_rest PREFIX: ends every process still running in PREFIX. The
# wineserver ends only the processes it knows; one that is still starting
# (emulated, that takes a minute) would connect later and start a new one.
wine_kill_rest() {
  local e pid keep=" " a=$$
  while [ -n "$a" ] && [ "$a" != 0 ]; do
    keep+="$a "
    a=$(awk '{print $4}' "/proc/$a/stat" 2>/dev/null)
  done
  for e in /proc/[0-9]*/environ; do
    pid=${e#/proc/}; pid=${pid%/environ}
    case $keep in *" $pid "*) continue ;; esac
    [ "$pid" = "${BASHPID:-}" ] && continue
    if tr '\0' '\n' 2>/dev/null <"$e" | grep -qxF "WINEPREFIX=$1"; then
      kill -9 "$pid" 2>/dev/null
    fi
  done
  WINEPREFIX=$1 "$wineserver" -k >/dev/null 2>&1
  return 0
}

wine_screenshot() { import -display "$DISPLAY" -window root "$1" 2>/dev/null; }
