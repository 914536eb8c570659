#!/usr/bin/env bash
# The test suite built and run under AddressSanitizer with
# UndefinedBehaviorSanitizer (LeakSanitizer on). The lists past 4 GiB (label
# "big") run only in the plain build: their paths are the small lists' paths,
# and a debug build would take minutes over each.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTESSILY_SANITIZE="address;undefined" \
  -DTESSILY_BUILD_BENCH=OFF -DTESSILY_WERROR=ON
cmake --build build-asan -j"$(nproc)"
cd build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allow_user_segv_handler=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$(nproc)" -LE big "$@"
