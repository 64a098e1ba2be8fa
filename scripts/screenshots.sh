#!/usr/bin/env bash
# Remakes the pictures of the window in docs/ from the demo patch
# (examples/demo), under Wine in a virtual display: the window after its
# run in a Traditional Chinese system (code page 950) and in an American one
# (1252), and the window started in a folder that holds no old version,
# waiting for the user to pick one. Run it whenever the window changes.
#
#   scripts/screenshots.sh          # builds what it needs; writes docs/*.png
#
# The program is the shipping i686 one where this kernel runs 32-bit
# programs natively, else the x86_64 build (scripts/lib/i386.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build/screenshots
bash scripts/deps.sh
. tests/shell_e2e/wine_session.sh
case $wine_arch in
  i686) bash scripts/build.sh host win32 win32-tests ;;
  *) bash scripts/build.sh host win64 ;;
esac
. tests/shell_e2e/stub_checks.sh
. tests/shell_e2e/window_picture.sh

rm -rf "$work"
mkdir -p "$work"
trap wine_session_stop EXIT
trap 'exit 130' INT TERM HUP
patch=$work/demo.exe
build/host/selfpatch make --quiet --old examples/demo/v1 --new examples/demo/v2 \
  --stub "$stub" -o "$patch" --notice examples/demo/notice.txt \
  --description examples/demo/description.txt

# shoot LANG NAME FOLDER-CONTENT: one picture into docs/window-NAME.png.
shoot() {
  local lang=$1 name=$2 from=$3 folder=$work/folder
  wine_session_stop
  SP_WINE_LANG=$lang wine_session_start "$work/$name"
  rm -rf "$folder"
  mkdir -p "$folder"
  [ -z "$from" ] || cp -r "$from/." "$folder"
  window_picture "$patch" "$folder" "$work/$name.png" ||
    [ -z "$from" ]  # the wrong folder's run fails, and the window waits
  # Small files: a palette of the colours in use, no metadata.
  convert "$work/$name.png" -strip -colors 64 "PNG8:docs/window-$name.png"
  echo "docs/window-$name.png ($(stat -c %s "docs/window-$name.png") bytes)"
}
shoot zh_TW.UTF-8 zh_TW examples/demo/v1
shoot en_US.UTF-8 en_US examples/demo/v1
shoot zh_TW.UTF-8 wrong-folder ''
