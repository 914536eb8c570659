#!/usr/bin/env bash
# The window program answers --help and --version on standard output, exit
# 0, without a display to open; an unknown option is refused with exit 2.
# Usage: no_display.sh TESSILY VERSION
set -uo pipefail
program=$1
version=$2
fail() {
  echo "$*" >&2
  exit 1
}
run() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" "$@"
}

out=$(run --help 2>&1) || fail "--help exited $?: $out"
grep -q '^Usage: tessily \[FILE\]\.\.\.' <<<"$out" || fail "--help printed: $out"
out=$(run -h 2>&1) || fail "-h exited $?: $out"
grep -q '^Usage: tessily' <<<"$out" || fail "-h printed: $out"
out=$(run --version 2>&1) || fail "--version exited $?: $out"
[ "$(head -n 1 <<<"$out")" = "tessily (Morvane Tessily) $version" ] || fail "--version printed: $out"
out=$(run --frobnicate 2>&1)
status=$?
[ "$status" -eq 2 ] || fail "an unknown option exited $status: $out"
grep -q "unknown option '--frobnicate'" <<<"$out" || fail "an unknown option printed: $out"
echo "--help, --version and an unknown option answered without a display"
