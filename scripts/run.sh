#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTESSILY_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)"
if [ -x build/ui/tessily ]; then
  exec build/ui/tessily "$@"
fi
exec build/cli/tessily-cli --help
