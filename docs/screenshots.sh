#!/usr/bin/env bash
# Takes the README's screenshots of the real program under Xvfb with a window
# manager, driven by xdotool: the main window after a duplicate removal, the
# Lists menu, the list-job dialog after a subtract, and after a count by
# host with its table and chart.
# Usage: docs/screenshots.sh TESSILY OUTDIR [LISTS]
#   LISTS: the folder the example lists are made in (default /home/me/lists),
#   whose name the pictures show.
set -eu
if [ "${1:-}" != --inside ]; then
  program=$(realpath "$1")
  out=$(realpath -m "$2")
  lists=${3:-/home/me/lists}
  mkdir -p "$out" "$lists"
  printf 'http://a.com/1\r\nhttp://b.com/2\r\nhttp://c.com/3\r\nhttp://b.com/2\r\nhttp://d.com/4\r\n' >"$lists/crawled.txt"
  printf 'http://b.com/2\r\nhttp://d.com/4\r\n' >"$lists/blocklist.txt"
  # Pages of a dozen sites, each a number of times.
  awk 'BEGIN {
    split("www.example.com news.example.org cdn.example.net blog.example.com shop.example.com " \
          "docs.example.org api.example.net mail.example.com static.example.org " \
          "forum.example.net wiki.example.org img.example.com", host, " ")
    split("412 298 251 187 142 120 97 76 54 41 23 9", times, " ")
    for (h = 1; h <= 12; h++) for (i = 1; i <= times[h]; i++) printf "https://%s/page/%d\r\n", host[h], i
  }' >"$lists/visits.txt"
  rm -f "$lists/new.txt" "$lists/unique.txt" "$lists/hosts.txt"
  xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --inside "$program" "$out" "$lists"
  exit
fi
program=$2 out=$3 lists=$4
cd "$lists"
openbox >/dev/null 2>&1 & wm=$!
sleep 1
export XDG_CONFIG_HOME=$(mktemp -d)
QT_QPA_PLATFORM=xcb "$program" crawled.txt >/dev/null 2>&1 & pid=$!
trap 'kill $pid $wm 2>/dev/null || true' EXIT
for _ in $(seq 100); do win=$(xdotool search --onlyvisible --name "Morvane Tessily V" | head -1 || true); [ -n "$win" ] && break; sleep 0.1; done
sleep 1
xdotool windowactivate --sync "$win"
X=$(xwininfo -id "$win" | awk '/Absolute upper-left X/ {print $4}')
Y=$(xwininfo -id "$win" | awk '/Absolute upper-left Y/ {print $4}')
HEIGHT=$(xwininfo -id "$win" | awk '/Height:/ {print $2}')
# the menu
xdotool key alt+l
sleep 0.7
import -window root -crop "600x$((HEIGHT))+$X+$Y" +repage "$out/menu.png"
xdotool key Escape Escape
sleep 0.3
# a duplicate removal, its target through the save dialog
menu=$((HEIGHT - 567))
xdotool mousemove --window "$win" 555 $((287 + menu)) click 1
sleep 1
xdotool type --delay 5 "$lists/unique"
xdotool key Return
sleep 0.5
xdotool mousemove --window "$win" 329 $((347 + menu)) click 1
sleep 1.5
xdotool mousemove 0 0
sleep 0.3
import -window "$win" "$out/screenshot.png"
# the dialog
xdotool key alt+l s
sleep 1
dlg=$(xdotool search --onlyvisible --name "List Jobs" | head -1)
ans() { sleep 0.6; xdotool type --delay 5 "$1"; xdotool key Return; sleep 0.5; }
xdotool key alt+s F4; ans "$lists/crawled.txt"
xdotool key alt+a; ans "$lists/blocklist.txt"
xdotool key alt+t F4; ans "$lists/new"
xdotool key alt+r
sleep 1.5
xdotool mousemove 0 0
sleep 0.3
import -window "$dlg" "$out/listjobs.png"
# a count by host in the same dialog: its job, its sources, its target, its key
xdotool key alt+j Down Down
sleep 0.5
xdotool key alt+a; ans "$lists/visits.txt"
xdotool key alt+t F4; ans "$lists/hosts"
xdotool key alt+k Down Down
sleep 0.3
xdotool key alt+r
sleep 2
xdotool mousemove 0 0
sleep 0.3
import -window "$dlg" "$out/count.png"
