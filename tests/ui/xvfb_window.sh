#!/usr/bin/env bash
# Starts the real program on a virtual X display, waits for its window, checks
# its caption and fixed size (600 wide, 567 high below its menu bar), and
# keeps screenshots of the screen and of the window in OUTDIR.
# Usage: xvfb_window.sh TESSILY OUTDIR
# Exit 77 (skipped) only when xvfb-run is not installed.
set -euo pipefail

fail() {
  echo "$*" >&2
  exit 1
}

# The part that runs inside the virtual display.
inside() {
  local program=$1 outdir=$2
  QT_QPA_PLATFORM=xcb "$program" >"$outdir/program.log" 2>&1 &
  pid=$!
  trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT

  # Up to 30 s for the window to be mapped and painted (slow under sanitizers).
  local id="" colours=0
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || fail "the program ended early: $(cat "$outdir/program.log")"
    id=$(xwininfo -root -tree |
      awk '/"Morvane Tessily V/ && / 600x(56[89]|5[7-9][0-9]|6[0-2][0-9])\+/ {print $1; exit}')
    if [ -n "$id" ] && xwininfo -id "$id" | grep -q 'Map State: IsViewable'; then
      import -window "$id" "$outdir/window.png" 2>/dev/null || true
      colours=$(convert "$outdir/window.png" -format %k info: 2>/dev/null || echo 0)
      [ "$colours" -gt 50 ] && break
    fi
    sleep 0.1
  done
  [ -n "$id" ] || fail "no 600 wide window with the caption appeared: $(xwininfo -root -tree)"
  [ "$colours" -gt 50 ] || fail "window $id not painted ($colours colours)"
  echo "window $id painted, $colours colours"

  local name hints height
  height=$(xwininfo -id "$id" | awk '/Height:/ {print $2}')
  echo "window 600x$height: the menu bar adds $((height - 567))"
  name=$(xprop -id "$id" _NET_WM_NAME)
  echo "$name"
  [ "$name" = '_NET_WM_NAME(UTF8_STRING) = "Morvane Tessily V1.0.0.0, Copyright (c) 2026 Morvane"' ] ||
    fail "unexpected caption"
  # Fixed size: the minimum and maximum size hints are both the window's size.
  hints=$(xprop -id "$id" WM_NORMAL_HINTS)
  grep -q "minimum size: 600 by $height" <<<"$hints" || fail "$hints"
  grep -q "maximum size: 600 by $height" <<<"$hints" || fail "$hints"

  import -window root "$outdir/screen.png"
  [ "$(convert "$outdir/screen.png" -format %k info:)" -gt 50 ] || fail "screen shot is empty"
  echo "screenshots: $outdir/screen.png $outdir/window.png"
}

if [ "${1:-}" = --inside ]; then
  inside "$2" "$3"
  exit 0
fi

program=$1
outdir=$2
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run not installed: skipped"
  exit 77
fi
for tool in xwininfo xprop import convert; do
  command -v "$tool" >/dev/null 2>&1 || fail "missing tool: $tool"
done
mkdir -p "$outdir"
rm -f "$outdir/screen.png" "$outdir/window.png"
# xvfb-run is a POSIX shell script, which drops exported bash functions, so
# the part inside the display runs as this script again.
xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" --inside "$program" "$outdir"
