# Sourced by scripts that run the Windows program under Wine (the
# end-to-end suite, the demo): a virtual X display and a Wine prefix set up
# like a Traditional Chinese Windows.
#
#   wine_session_start WORKDIR   Xvfb on a free display, a fresh prefix in
#                                WORKDIR/wineprefix; exports DISPLAY,
#                                WINEPREFIX, WINEDEBUG, LANG, LC_ALL and sets
#                                wine, wineserver. LANG is $SP_WINE_LANG,
#                                zh_TW.UTF-8 by default. Returns non-zero
#                                when the display cannot be started.
#   wine_session_stop            ends the prefix's wineserver and Xvfb
#   wine_display_start, wine_prefix_make: the two halves of the start, for
#                                scripts that keep several prefixes
#   winpath PATH                 the Windows form of a Unix path (Z:\...)
#   wine_screenshot FILE.png     the whole display

# The 32-bit loader: the programs under test are i686, like the stub that
# ships; the prefix itself is a 64-bit one.
wine=/usr/lib/wine/wine
wineserver=/usr/lib/wine/wineserver

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

wine_session_start() {
  local dir=$1
  wine_display_start "$dir" || return 1
  export WINEPREFIX=$dir/wineprefix
  wine_prefix_make "$WINEPREFIX" "$dir"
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
  WINEPREFIX=$prefix "$wine" wineboot -i >"$log" 2>&1
  # A virtual desktop: Wine draws the window frames itself, so screenshots
  # show the caption without a window manager. Fonts as on a Traditional
  # Chinese Windows, where the faces the program and the system ask for fall
  # back to a Ming font with Latin letters; left to itself Wine picks a CJK
  # fallback font without Latin letters, and a System font without CJK
  # glyphs (so the folder label comes out wider than the program measures).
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
    echo '[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes]'
    local face
    for face in Fixedsys System Tahoma 'MS Shell Dlg' 'MS Shell Dlg 2' 'MS Sans Serif' PMingLiU MingLiU; do
      echo "\"$face\"=\"AR PL UMing TW\""
    done
  } >"$reg"
  WINEPREFIX=$prefix "$wine" regedit /S "$(winpath "$reg")" >>"$log" 2>&1
  # The settings take effect with the next wineserver.
  WINEPREFIX=$prefix "$wineserver" -k >/dev/null 2>&1
  WINEPREFIX=$prefix "$wineserver" -w >/dev/null 2>&1
  return 0
}

# wine_session_stop [PREFIX...]: ends the wineserver of each PREFIX (by
# default $WINEPREFIX) and Xvfb.
wine_session_stop() {
  local p
  for p in "${@:-$WINEPREFIX}"; do
    WINEPREFIX=$p "$wineserver" -k >/dev/null 2>&1
  done
  if [ -n "${wine_xvfb_pid:-}" ]; then
    kill "$wine_xvfb_pid" 2>/dev/null
    wait "$wine_xvfb_pid" 2>/dev/null
  fi
  return 0
}

wine_screenshot() { import -display "$DISPLAY" -window root "$1" 2>/dev/null; }
