#!/usr/bin/env bash
# Drives the real program as a user would, on a virtual X display with a
# window manager, through xdotool: a list job (subtract) through its
# dialog, then a count by key in the same dialog, whose chart is read off a
# screenshot and held against the file it wrote; then duplicate removals of
# SOURCE stopped with Esc after each of DELAYS seconds, and the close box
# during a run. For each stop it prints how long the program took to stop
# (its worker threads gone) and checks that the old target is still there
# and no temporary file is left; it keeps screenshots in OUTDIR.
#
# Usage: xvfb_drive.sh TESSILY OUTDIR [SOURCE [DELAY...]]
#   Without SOURCE (for ctest) the program is given a small list made in
#   OUTDIR, and the runs stopped, at once, are of a list made there long
#   enough on one core (a run of some seconds). By hand, on a 1 GiB list:
#     build/bench/tessily-genurls --size 1G -o /tmp/big.txt
#     tests/ui/xvfb_drive.sh build/ui/tessily /tmp/drive /tmp/big.txt 1.5 4.5 8 15
# Exit 77 (skipped) when xvfb-run, xdotool or openbox is not installed.
set -euo pipefail

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

now() { date +%s.%N; }
elapsed() { echo "$1 $2" | awk '{printf "%.3f", $2 - $1}'; }

# Threads of process $1 that are its own: the main thread and a job's
# workers (Qt's threads carry names of their own).
threads() { cat "/proc/$1/task/"*/comm 2>/dev/null | grep -c '^tessily$' || true; }

# Waits up to $2 s for a window whose name matches $1; prints its id.
wait_window() {
  local id=""
  for _ in $(seq $(($2 * 10))); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || fail "no window named '$1'"
  echo "$id"
}

shot() { import -window "$1" "$OUTDIR/$2.png" 2>/dev/null || true; }

# CPU time, in clock ticks, that process $1 has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# The bars of a count's chart in the screenshot $1 of its dialog: the length
# of each, top to bottom, one a line. A bar is a block of the highlight blue
# in the dialog's right half, at least 6 rows high (a focus frame's line is
# one row high); its length is that of its middle row.
chart_bars() {
  convert "$1" -depth 8 txt:- | awk -F'[ ,:()]+' '
    NR == 1 { split($0, size, /[ ,:]+/); half = size[5] / 2; next }
    $1 >= half && $3 < 90 && $4 > 110 && $4 < 170 && $5 > 170 { n[$2]++ }
    { if ($2 > bottom) bottom = $2 }
    END {
      top = -1
      for (y = 0; y <= bottom + 1; y++) {
        if (n[y] >= 20) {
          if (top < 0) top = y
          last = y
        } else if (top >= 0) {
          if (last - top + 1 >= 6) print n[int((top + last) / 2)]
          top = -1
        }
      }
    }'
}

# Presses KEYS until a window named NAME is up (a key pressed while the
# window before it is still closing is lost); prints the window's id. The
# window that takes the keys, FOCUS, is raised before each try.
press_for_window() {
  local name=$1 focus=$2 id=""
  shift 2
  for _ in 1 2 3; do
    xdotool windowactivate --sync "$focus" >/dev/null 2>&1 || true
    xdotool key "$@"
    for _ in $(seq 50); do
      id=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -n 1 || true)
      [ -n "$id" ] && break 2
      sleep 0.1
    done
  done
  [ -n "$id" ] || fail "no window named '$name'"
  echo "$id"
}

# A path typed into the file dialog that is up, then Enter; returns once the
# dialog is gone.
answer_dialog() {
  local dialog
  dialog=$(wait_window "$1" 10)
  xdotool windowactivate --sync "$dialog" >/dev/null 2>&1 || true
  sleep 0.5
  xdotool type --delay 5 "$2"
  xdotool key Return
  for _ in $(seq 100); do
    sleep 0.1
    xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 || return 0
    # A target that exists is replaced only when the user says yes.
    if [ "$(xdotool getactivewindow)" != "$dialog" ]; then
      xdotool key alt+y
      sleep 0.3
    fi
  done
  fail "the dialog '$1' stayed open"
}

# File > Open List: $1 as the duplicate removal's source, then $2 as its
# target through the "..." button.
choose_source() {
  xdotool windowactivate --sync "$win"
  press_for_window "Select source file" "$win" ctrl+o >/dev/null
  answer_dialog "Select source file" "$1"
  xdotool mousemove --window "$win" 555 $((287 + menu)) click 1
  answer_dialog "Save filtered list as" "$2"
  sleep 0.5
  xdotool windowactivate --sync "$win"
}

# Waits up to 5 s for more of the program's own threads than $1: a job's.
started_run() {
  for _ in $(seq 500); do
    [ "$(threads "$pid")" -gt "$1" ] && return 0
    sleep 0.01
  done
  return 1
}

# From here on the program runs on one core, as on the smallest machine,
# and $OUTDIR/close.txt is a list whose duplicate removal takes some
# seconds there: a list of short lines is timed in a whole run (to a target
# of its own), then taken as many times over as makes 3.5 s of it. Sets
# `whole` (the timed run's seconds) and `copies`.
long_run() {
  local cpus idle t0 t1
  cpus=$(taskset -pc $$ | sed 's/.*: //')
  taskset -a -p -c "${cpus%%[-,]*}" "$pid" >/dev/null
  awk 'BEGIN { for (i = 0; i < 3000000; i++) printf "http://%d\r\n", i }' >"$OUTDIR/unit.txt"
  choose_source "$OUTDIR/unit.txt" "$OUTDIR/out/timing.txt"
  idle=$(threads "$pid")
  xdotool mousemove --window "$win" 329 $((347 + menu)) click 1
  started_run "$idle" || fail "the timed run did not start"
  t0=$(now)
  while [ "$(threads "$pid")" -gt "$idle" ]; do
    sleep 0.005
  done
  t1=$(now)
  [ -s "$OUTDIR/out/timing.txt" ] || fail "the timed run wrote no timing.txt"
  rm -f "$OUTDIR/out/timing.txt"
  whole=$(elapsed "$t0" "$t1")
  copies=$(awk -v w="$whole" 'BEGIN { c = int(3.5 / (w > 0.05 ? w : 0.05)) + 1; print (c > 40 ? 40 : c) }')
  for _ in $(seq "$copies"); do
    cat "$OUTDIR/unit.txt"
  done >"$OUTDIR/close.txt"
  rm -f "$OUTDIR/unit.txt"
  echo "a whole run of 3000000 lines on one core: $whole s; the runs to stop: $copies times that"
}

inside() {
  local program=$1 source=$2
  shift 2
  local delays=("$@")
  openbox >"$OUTDIR/openbox.log" 2>&1 &
  wm=$!
  sleep 1
  export XDG_CONFIG_HOME="$OUTDIR/config"
  mkdir -p "$XDG_CONFIG_HOME" "$OUTDIR/out"
  # The source as the file manager hands it over ("Open with").
  QT_QPA_PLATFORM=xcb "$program" "$source" >"$OUTDIR/program.log" 2>&1 &
  pid=$!
  trap 'kill $pid $wm 2>/dev/null || true' EXIT
  local win height menu
  win=$(wait_window "Morvane Tessily V" 30)
  sleep 1
  height=$(xwininfo -id "$win" | awk '/Height:/ {print $2}')
  menu=$((height - 567))
  echo "window $win, 600x$height (menu bar $menu)"
  xdotool windowactivate --sync "$win"
  shot "$win" start

  # --- A list job: subtract, from the Lists menu, through its dialog.
  printf 'http://a.com/1\r\nhttp://b.com/2\r\nhttp://c.com/3\r\nhttp://b.com/2\r\n' >"$OUTDIR/out/src.txt"
  printf 'http://b.com/2\r\n' >"$OUTDIR/out/block.txt"
  xdotool key alt+l
  sleep 0.5
  shot root menu
  xdotool key s
  local dlg
  dlg=$(wait_window "List Jobs" 10)
  sleep 0.5
  press_for_window "Select source file" "$dlg" alt+s F4 >/dev/null
  answer_dialog "Select source file" "$OUTDIR/out/src.txt"
  press_for_window "Select lists" "$dlg" alt+a >/dev/null
  answer_dialog "Select lists" "$OUTDIR/out/block.txt"
  press_for_window "Save filtered list as" "$dlg" alt+t F4 >/dev/null
  answer_dialog "Save filtered list as" "$OUTDIR/out/kept"
  xdotool windowactivate --sync "$dlg" >/dev/null 2>&1 || true
  xdotool key alt+r
  for _ in $(seq 100); do
    [ -f "$OUTDIR/out/kept.txt" ] && break
    sleep 0.1
  done
  sleep 0.5
  shot "$dlg" listjob
  [ -f "$OUTDIR/out/kept.txt" ] || fail "the list job wrote no kept.txt (the save dialog adds .txt): $(ls "$OUTDIR/out")"
  [ "$(cat "$OUTDIR/out/kept.txt")" = "$(printf 'http://a.com/1\r\nhttp://c.com/3\r\n')" ] ||
    fail "subtract wrote: $(od -c "$OUTDIR/out/kept.txt" | head)"
  echo "list job: subtract through the dialog wrote kept.txt as expected"

  # --- Count by Key in the same dialog: a job of its own choices, whose rows
  # the dialog shows as a table and a chart. The chart's bars, read off the
  # screenshot, are as long as the file's counts say.
  awk 'BEGIN { for (h = 1; h <= 12; h++) for (i = 0; i < 65 - 5 * h; i++)
                 printf "https://host%02d.example/p%d\r\n", h, i }' >"$OUTDIR/out/visits.txt"
  xdotool windowactivate --sync "$dlg" >/dev/null 2>&1 || true
  # Job: subtract, common, count.
  xdotool key alt+j Down Down
  sleep 0.5
  press_for_window "Select lists" "$dlg" alt+a >/dev/null
  answer_dialog "Select lists" "$OUTDIR/out/visits.txt"
  press_for_window "Save filtered list as" "$dlg" alt+t F4 >/dev/null
  answer_dialog "Save filtered list as" "$OUTDIR/out/hosts"
  xdotool windowactivate --sync "$dlg" >/dev/null 2>&1 || true
  # Key: the host (the line, the origin, the host).
  xdotool key alt+k Down Down
  sleep 0.3
  xdotool key alt+r
  for _ in $(seq 100); do
    [ -f "$OUTDIR/out/hosts.txt" ] && break
    sleep 0.1
  done
  [ -f "$OUTDIR/out/hosts.txt" ] || fail "the count wrote no hosts.txt: $(ls "$OUTDIR/out")"
  sleep 1
  xdotool mousemove 0 0
  sleep 0.3
  shot "$dlg" count
  [ "$(head -n 1 "$OUTDIR/out/hosts.txt")" = "$(printf '60\thost01.example\r')" ] ||
    fail "count wrote: $(head -n 3 "$OUTDIR/out/hosts.txt" | od -c | head)"
  mapfile -t counts < <(head -n 10 "$OUTDIR/out/hosts.txt" | cut -f 1)
  mapfile -t bars < <(chart_bars "$OUTDIR/count.png")
  echo "count: the file's first counts ${counts[*]}; the chart's bars ${bars[*]} px"
  [ ${#bars[@]} -eq 10 ] || fail "the chart shows ${#bars[@]} bars, not the file's first 10"
  for i in $(seq 0 9); do
    # As long as its count, measured by the first bar, to a pixel or two.
    awk -v b="${bars[$i]}" -v b0="${bars[0]}" -v c="${counts[$i]}" -v c0="${counts[0]}" \
      'BEGIN { d = b - b0 * c / c0; exit !(d < 2.5 && d > -2.5) }' ||
      fail "bar $((i + 1)) is ${bars[$i]} px for ${counts[$i]}, the first ${bars[0]} px for ${counts[0]}"
  done
  # Esc closes the dialog once nothing runs.
  xdotool key Escape
  sleep 0.5
  xdotool search --onlyvisible --name "List Jobs" >/dev/null 2>&1 && fail "the dialog stayed open"
  xdotool windowactivate --sync "$win"

  # --- Duplicate removal, stopped after each delay. Without a list of the
  # user's, the runs stopped are of a list made long enough on one core. The
  # old target through its "..." button and the save dialog, which asks
  # before it gives back a file that exists.
  local idle before t0 t1 whole copies
  [ "$STRICT" = 1 ] && long_run
  printf 'old target\r\n' >"$OUTDIR/out/d.txt"
  if [ "$STRICT" = 1 ]; then
    choose_source "$OUTDIR/close.txt" "$OUTDIR/out/d.txt"
  else
    xdotool mousemove --window "$win" 555 $((287 + menu)) click 1
    answer_dialog "Save filtered list as" "$OUTDIR/out/d.txt"
  fi
  sleep 1
  idle=$(threads "$pid")
  shot "$win" target_chosen
  echo "idle threads: $idle"
  for delay in "${delays[@]}"; do
    before=$(ls -A "$OUTDIR/out" | tr '\n' ' ')
    idle=$(threads "$pid")
    xdotool windowactivate --sync "$win"
    # "Remove Dup Urls"
    xdotool mousemove --window "$win" 329 $((347 + menu)) click 1
    local started=0
    for _ in $(seq 200); do
      [ "$(threads "$pid")" -gt "$idle" ] && started=1 && break
      sleep 0.01
    done
    [ "$started" = 1 ] || { shot "$win" not_started; fail "the run did not start ($(threads "$pid") threads)"; }
    sleep "$delay"
    if [ "$(threads "$pid")" -le "$idle" ]; then
      # By hand a list's phases are found by trying: a late delay is told.
      [ "$STRICT" = 1 ] && fail "the run ended before ${delay} s: use a larger list"
      echo "cancel after ${delay} s: the run was over by then"
      # Written back, it is a file nobody agreed to replace: chosen again.
      printf 'old target\r\n' >"$OUTDIR/out/d.txt"
      xdotool mousemove --window "$win" 555 $((287 + menu)) click 1
      answer_dialog "Save filtered list as" "$OUTDIR/out/d.txt"
      continue
    fi
    # A screenshot takes a few tenths of a second: a short run would be over.
    if awk "BEGIN { exit !($delay >= 1) }"; then
      shot "$win" "running_$delay"
      [ "$(threads "$pid")" -gt "$idle" ] || fail "the run ended before the screenshot"
    fi
    t0=$(now)
    xdotool key Escape
    while [ "$(threads "$pid")" -gt "$idle" ]; do
      sleep 0.005
    done
    t1=$(now)
    sleep 0.3
    shot "$win" "cancelled_$delay"
    echo "cancel after ${delay} s: stopped in $(elapsed "$t0" "$t1") s"
    [ "$(cat "$OUTDIR/out/d.txt")" = "$(printf 'old target\r\n')" ] || fail "the old target was replaced"
    [ "$(ls -A "$OUTDIR/out" | tr '\n' ' ')" = "$before" ] ||
      fail "files left: $(ls -A "$OUTDIR/out")"
    if ls -l "/proc/$pid/fd" 2>/dev/null | grep -q '(deleted)'; then
      fail "a temporary file is still open: $(ls -l "/proc/$pid/fd" | grep deleted)"
    fi
  done

  # --- Closing the window while a job runs asks first; the job goes on
  # while the question is up, and Yes stops it; the window closes once it
  # has stopped. The run must still be going when the answer comes: it is
  # of the list made long enough on one core.
  if [ "$STRICT" != 1 ]; then
    long_run
    # A new source lets go of the target chosen for the one before: the old
    # target is chosen again for it.
    choose_source "$OUTDIR/close.txt" "$OUTDIR/out/d.txt"
  fi
  idle=$(threads "$pid")
  before=$(ls -A "$OUTDIR/out" | tr '\n' ' ')
  xdotool mousemove --window "$win" 329 $((347 + menu)) click 1
  started_run "$idle" || fail "the run to close under did not start"
  xdotool key ctrl+q
  wait_window "Morvane Tessily$" 10 >/dev/null
  # While the question is up the job works on: its threads are there and
  # the program takes CPU time.
  local ticks
  ticks=$(cpu_ticks "$pid")
  sleep 0.5
  ticks=$(($(cpu_ticks "$pid") - ticks))
  shot root close_question
  [ "$(threads "$pid")" -gt "$idle" ] ||
    fail "the run ended before the answer (the list it ran on took $whole s $copies times over)"
  [ "$ticks" -ge 10 ] || fail "the job stood still while the question was up ($ticks ticks in 0.5 s)"
  echo "the question is up and the job goes on: $ticks ticks of CPU in 0.5 s"
  t0=$(now)
  xdotool key alt+y
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.005
  done
  t1=$(now)
  echo "closed while running: asked first, then stopped and closed in $(elapsed "$t0" "$t1") s"
  [ "$(cat "$OUTDIR/out/d.txt")" = "$(printf 'old target\r\n')" ] || fail "the old target was replaced"
  [ "$(ls -A "$OUTDIR/out" | tr '\n' ' ')" = "$before" ] || fail "files left: $(ls -A "$OUTDIR/out")"
  rm -f "$OUTDIR/close.txt"
  echo "done; screenshots in $OUTDIR"
}

if [ "${1:-}" = --inside ]; then
  shift
  STRICT=$1
  shift
  OUTDIR=$2
  program=$1
  shift 2
  inside "$program" "$@"
  exit 0
fi

program=$(realpath "$1")
OUTDIR=$(realpath -m "$2")
source=${3:-}
# Without a list of the user's, the run is the test's own: every stop must land.
strict=0
[ -n "$source" ] || strict=1
shift $(($# < 3 ? $# : 3))
delays=("$@")
for tool in xvfb-run xdotool openbox; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "$tool not installed: skipped"
    exit 77
  }
done
mkdir -p "$OUTDIR"
rm -rf "$OUTDIR/out" "$OUTDIR"/*.png "$OUTDIR/close.txt" "$OUTDIR/unit.txt"
if [ -z "$source" ]; then
  source="$OUTDIR/small.txt"
  awk 'BEGIN { for (i = 0; i < 1000; i++) printf "http://h%d.example/p%d\r\n", i % 97, i }' >"$source"
  [ ${#delays[@]} -gt 0 ] || delays=(0.02)
fi
[ ${#delays[@]} -gt 0 ] || delays=(1.5)
source=$(realpath "$source")
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --inside "$strict" "$program" "$OUTDIR" "$source" "${delays[@]}"
