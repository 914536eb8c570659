#!/usr/bin/env bash
# Fails on what slips past the layer links and the system-call seam:
# - a raw read, pread, write, pwrite, open or openat outside linestore/sysio.cpp
#   (every other place goes through Sys() and its loops, so that the tests
#   can make any of them fail);
# - an include that climbs out of its folder ("../"), which reaches a layer
#   the target does not link.
# Tests and benchmarks call the system directly on purpose.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- 'linestore/*' 'listops/*' 'cli/*' 'ui/*' | grep -E '\.(h|cpp)$')
else
  mapfile -t files < <(find linestore listops cli ui -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
fi
status=0
raw=$(grep -nE '::(read|pread|pread64|write|pwrite|open|openat)\(' "${files[@]}" | grep -v '^linestore/sysio\.cpp:' || true)
if [ -n "$raw" ]; then
  echo "System calls outside linestore/sysio.cpp (call them through Sys()):"
  echo "$raw"
  status=1
fi
climb=$(grep -nE '^\s*#\s*include\s+"\.\./' "${files[@]}" || true)
if [ -n "$climb" ]; then
  echo "Includes that climb out of their folder (name the layer's folder instead):"
  echo "$climb"
  status=1
fi
[ "$status" -eq 0 ] && echo "seams: ${#files[@]} files call the system through Sys() and include no folder above"
exit "$status"
