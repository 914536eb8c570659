#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, then runs each one for a bounded
# time (FUZZ_SECONDS, default 60). The corpus grows in build-fuzz/corpus and
# is reused by the next run; a crashing input lands in build-fuzz/artifacts.
# Exits non-zero when any target finds a crash, a leak or a mismatch.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

seconds="${FUZZ_SECONDS:-60}"
targets=(fuzz_linemap fuzz_textcodec fuzz_keys fuzz_stepfile fuzz_mapfile fuzz_piecefile
  fuzz_placefile)
# The step files' targets run a third of that each: their readers are small,
# and CI's time is shared.
step_seconds=$(( seconds / 3 > 0 ? seconds / 3 : 1 ))

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSILY_FUZZ=ON -DTESSILY_SANITIZE="address;undefined" \
  -DTESSILY_BUILD_UI=OFF -DTESSILY_BUILD_TESTS=OFF -DTESSILY_BUILD_BENCH=OFF \
  -DTESSILY_WERROR=ON >/dev/null
cmake --build build-fuzz -j2 --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:allow_user_segv_handler=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for t in "${targets[@]}"; do
  corpus="build-fuzz/corpus/$t"
  artifacts="build-fuzz/artifacts/$t/"
  mkdir -p "$corpus" "$artifacts"
  log="build-fuzz/$t.log"
  t_seconds=$seconds
  [[ $t == fuzz_*file ]] && t_seconds=$step_seconds
  echo "== $t: ${t_seconds}s"
  # A target's dictionary, where it has one, holds the words of its syntaxes.
  dict=()
  [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
  if build-fuzz/tests/fuzz/"$t" "$corpus" "${dict[@]}" -max_total_time="$t_seconds" -timeout=20 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || true
  else
    echo "!! $t failed; the end of $log:"
    tail -n 40 "$log"
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "Fuzzing found problems in: ${failed[*]} (inputs in build-fuzz/artifacts)"
  exit 1
fi
echo "Fuzzing: no crash in ${#targets[@]} targets"
