#!/usr/bin/env bash
# Fails, naming each file and the lines that differ, when a C++ file of the
# project's own is not as the repository's .clang-format writes it. Fix with
#   clang-format -i FILE
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.h' '*.cpp')
else
  # An unpacked tree without git: every source below the top, build folders
  # (build, build-asan, ...) left out.
  mapfile -t files < <(find . -path './build*' -prune -o -type f \( -name '*.h' -o -name '*.cpp' \) -print | sort)
fi
clang-format --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files as .clang-format writes them"
