# Sourced after wine_session.sh and stub_checks.sh: pictures of the
# applier's window, cut to its frame, and how far two of them differ. Used
# by the window suite's locale check and by scripts/screenshots.sh.
#
#   window_picture PATCH FOLDER PNG [STEPS...]
#                     runs PATCH in FOLDER, waits until its run has ended,
#                     does the driver STEPS, saves the window as PNG and
#                     its client area, what the program draws (the frame
#                     and caption are the system's), as PNG.client.png (its
#                     driver dump as PNG.txt); closes it
#   pixels_differing A.png B.png
#                     the share of pixels that differ, in per cent (two
#                     decimals); 100 when the sizes differ

window_picture() {
  local patch=$1 dir=$2 png=$3 rect; shift 3
  start_stub "$dir" "$patch"
  drive window finished "$@" dump "$png.txt" || { stop_stub; return 1; }
  # Let the last change paint before the picture.
  drive sleep 300 || { stop_stub; return 1; }
  wine_screenshot "$png.screen.png" || { stop_stub; return 1; }
  local area out
  for area in rect client; do
    out=$png; [ "$area" = rect ] || out=$png.$area.png
    read -r x y w h <<<"$(grep -a "^$area=" "$png.txt" | cut -d= -f2)"
    convert "$png.screen.png" -crop "${w}x${h}+${x}+${y}" +repage -strip "$out" ||
      { stop_stub; return 1; }
  done
  rm -f "$png.screen.png"
  drive close done gone
  stub_wait
  [ "$stub_rc" = 0 ]
}

pixels_differing() {
  local sa sb n
  sa=$(identify -format '%w %h' "$1" 2>/dev/null)
  sb=$(identify -format '%w %h' "$2" 2>/dev/null)
  if [ -z "$sa" ] || [ "$sa" != "$sb" ]; then echo 100.00; return; fi
  n=$(compare -metric AE "$1" "$2" null: 2>&1 >/dev/null)
  read -r w h <<<"$sa"
  awk -v n="$n" -v w="$w" -v h="$h" 'BEGIN { printf "%.2f\n", 100 * n / (w * h) }'
}
