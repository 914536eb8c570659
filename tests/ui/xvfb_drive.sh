#!/usr/bin/env bash
# Drives the real program as a user would, on a virtual X display with a
# window manager, through xdotool: a list job (subtract) through its dialog,
# then duplicate removals of SOURCE stopped with Esc after each of DELAYS
# seconds. For each stop it prints how long the program took to stop (its
# worker threads gone) and checks that the old target is still there and no
# temporary file is left; it keeps screenshots in OUTDIR.
#
# Usage: xvfb_drive.sh TESSILY OUTDIR [SOURCE [DELAY...]]
#   Without SOURCE a list of 3000000 lines is made in OUTDIR and stopped
#   at once (a run of a second or two, for ctest). By hand, on a 1 GiB list:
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
  # Esc closes the dialog once nothing runs.
  xdotool key Escape
  sleep 0.5
  xdotool search --onlyvisible --name "List Jobs" >/dev/null 2>&1 && fail "the dialog stayed open"
  xdotool windowactivate --sync "$win"

  # --- Duplicate removal, stopped after each delay.
  printf 'old target\r\n' >"$OUTDIR/out/d.txt"
  # The target through its "..." button and the save dialog.
  xdotool mousemove --window "$win" 555 $((287 + menu)) click 1
  answer_dialog "Save filtered list as" "$OUTDIR/out/d.txt"
  local idle before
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
      printf 'old target\r\n' >"$OUTDIR/out/d.txt"
      continue
    fi
    # A screenshot takes a few tenths of a second: a short run would be over.
    if awk "BEGIN { exit !($delay >= 1) }"; then
      shot "$win" "running_$delay"
      [ "$(threads "$pid")" -gt "$idle" ] || fail "the run ended before the screenshot"
    fi
    local t0 t1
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

  # Closing the window while a job runs asks first; Yes stops the job, and
  # the window closes once it has stopped.
  # The question is asked at once: while it is open the job goes on only to
  # its next phase, so it is still running when the answer comes.
  xdotool windowactivate --sync "$win"
  idle=$(threads "$pid")
  xdotool mousemove --window "$win" 329 $((347 + menu)) click 1
  for _ in $(seq 200); do
    [ "$(threads "$pid")" -gt "$idle" ] && break
    sleep 0.01
  done
  kill -0 "$pid" 2>/dev/null || fail "the program ended early"
  xdotool key ctrl+q
  wait_window "Morvane Tessily$" 10 >/dev/null
  sleep 0.3
  shot root close_question
  local t0 t1
  t0=$(now)
  xdotool key alt+y
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.005
  done
  t1=$(now)
  echo "closed while running: asked first, then stopped and closed in $(elapsed "$t0" "$t1") s"
  [ "$(cat "$OUTDIR/out/d.txt")" = "$(printf 'old target\r\n')" ] || fail "the old target was replaced"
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
rm -rf "$OUTDIR/out" "$OUTDIR"/*.png
if [ -z "$source" ]; then
  source="$OUTDIR/small.txt"
  awk 'BEGIN { for (i = 0; i < 3000000; i++) printf "http://h%d.example/p%d\r\n", i % 977, i % 150001 }' >"$source"
  [ ${#delays[@]} -gt 0 ] || delays=(0.02)
fi
[ ${#delays[@]} -gt 0 ] || delays=(1.5)
source=$(realpath "$source")
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --inside "$strict" "$program" "$OUTDIR" "$source" "${delays[@]}"
