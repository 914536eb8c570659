#!/usr/bin/env bash
# ThreadSanitizer over the worker hand-off: a worker started from the main
# thread, its synchronous status calls run by CheckSynchronize on the main
# thread, the completion flag polled, the worker destroyed. The dedup, merge
# and split tests drive it in process, the command-line tests through the
# real (equally instrumented) binary, whose exit status turns a report into
# a failed test. Built in build-tsan, without the window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSILY_SANITIZE=thread \
  -DTESSILY_BUILD_UI=OFF -DTESSILY_BUILD_BENCH=OFF -DTESSILY_WERROR=ON >/dev/null
cmake --build build-tsan -j2 --target linestore_tests listops_tests cli_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66"
status=0
for t in linestore_tests listops_tests cli_tests; do
  echo "== $t under ThreadSanitizer"
  build-tsan/tests/"$t" --gtest_brief=1 || status=1
done
exit $status
