#!/usr/bin/env bash
# Builds Vexlor and runs every test tier:
#   1. native tests (GoogleTest under CTest) against the native platform (posix/, and the scripted dialog)
#   2. the same under AddressSanitizer + UndefinedBehaviorSanitizer
#   3. the same under ThreadSanitizer
#   4. the soak run (10,000 tiles, injected faults)
#   5. the Windows build under wine: the portable suites against Win32,
#      the in-process GUI tests and the end-to-end scenarios (Xvfb)
#   6. a short libFuzzer run of the decoder
# Every GoogleTest case counts on its own, in every tier. Lists each skipped
# test with its reason and ends with one line
#   Total: N passed, M failed, K skipped
# Exits non-zero on any failure. A tier that runs no test fails. With CI=true
# a skip is a failure, unless tests/allowed-skips.txt names the test or the
# test reads the shared corpus and this machine has none. Under wine, up to
# three failed tests are run once more; one that passes then counts as passed
# and is listed with what its failed run printed. The last lines of every
# failed test's output come just before the total.
# VEXLOR_TIERS picks tiers while working (default: all), e.g. "native wine";
# its words: native soak asan tsan wine fuzz.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${VEXLOR_BUILD_ROOT:-$ROOT/build}
FUZZ_SECONDS=${VEXLOR_FUZZ_SECONDS:-60}
JOBS=${VEXLOR_JOBS:-$(nproc)}
ON_CI=
[ "${CI:-}" = true ] && ON_CI=1
ALLOWED_SKIPS="$ROOT/tests/allowed-skips.txt"
TIERS=" ${VEXLOR_TIERS:-native soak asan tsan wine fuzz} "
tier() { [[ "$TIERS" == *" $1 "* ]]; }

bash "$ROOT/scripts/install-deps.sh" || { echo "dependency installation failed"; exit 1; }

passed=0
failed=0
skipped=0
failures=()
failure_output=()
flaky=()
skips=()

# The names that tests/allowed-skips.txt allows to skip on CI, one a line.
allowed_skip() {
  [ -f "$ALLOWED_SKIPS" ] || return 1
  grep -v '^[[:space:]]*#' "$ALLOWED_SKIPS" | sed -n 's/^[[:space:]]*\([^:]*[^:[:space:]]\)[[:space:]]*:.*/\1/p' |
    grep -qxF -- "$1"
}

# The shared corpus lives beside the repository, not in it. Where this machine
# has none, the tests that read it skip (and are listed) even on CI; where it
# has one, such a test that skips fails like any other.
corpus_missing_skip() {
  [ ! -d "$ROOT/../shared/corpus" ] && [[ "$1" == *"no shared corpus"* ]]
}

# Why test $2 skipped, from ctest's full log $1: GoogleTest's GTEST_SKIP
# message, an end-to-end scenario's "SKIPPED: ..." line, or else the last
# line of its output.
skip_reason() {
  awk -v want="$2" '
    { gsub(/\r/, "") }
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); next }
    name != want { next }
    /^Output:$/ { out = 1; next }
    /^<end of output>$/ { out = 0; if (reason == "") reason = last; print reason; exit }
    !out { next }
    /: Skipped$/ { grab = 1; next }
    grab && /^\[  SKIPPED \]/ { grab = 0; next }
    grab { reason = reason == "" ? $0 : reason " " $0; next }
    /^SKIPPED: / { reason = substr($0, 10); next }
    /^-+$/ || /^$/ { next }
    { last = $0 }
  ' "$1"
}

# The tests that ctest log $1 lists as failed, each as "name (Failed)".
failed_tests() {
  awk '/^The following tests FAILED:/ { on = 1; next } on && /^\t/ { sub(/^\t *[0-9]+ - /, ""); print; next } { on = 0 }' "$1"
}

# The tests that ctest log $1 shows as passed, one name a line.
passed_tests() {
  awk '/ Passed +[0-9.]+ sec/ { for (i = 1; i < NF; ++i) if ($i ~ /^#[0-9]+:$/) { print $(i + 1); break } }' "$1"
}

# The last $3 lines that test $2 printed, from ctest's full log $1.
test_output_tail() {
  awk -v want="$2" -v keep="$3" '
    { gsub(/\r/, "") }
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); next }
    name != want { next }
    /^Output:$/ { out = 1; n = 0; next }
    /^<end of output>$/ { out = 0; for (i = (n > keep ? n - keep : 0); i < n; ++i) print lines[i % keep]; next }
    out && !/^-+$/ && !/^$/ { lines[n % keep] = $0; ++n }
  ' "$1"
}

# Runs ctest in a build folder and adds its counts to the totals.
run_ctest() {
  local name=$1 dir=$2
  shift 2
  local log="$dir/ctest-$name.log"
  echo "=== $name: ctest $*"
  (cd "$dir" && ctest --output-on-failure --timeout 900 -j "$JOBS" "$@") >"$log" 2>&1
  local rc=$?
  tail -n 25 "$log"
  if grep -q "CMake Error" "$log"; then
    failed=$((failed + 1)); failures+=("$name: ctest could not read the list of tests (see $log)")
  fi
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    if grep -q "No tests were found" "$log"; then
      failures+=("$name: no test ran")
    else
      failures+=("$name: ctest did not run (rc $rc)")
    fi
    return
  fi
  local total bad
  bad=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  total=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
  if [ "$total" -eq 0 ]; then
    failed=$((failed + 1)); failures+=("$name: no test ran")
    return
  fi
  local test full="$dir/Testing/Temporary/LastTest.log" first=()
  local skips_from="$full"
  while IFS= read -r test; do
    first+=("$test")
  done < <(failed_tests "$log")
  # Under wine a few lone failures are run once more (the emulator and its
  # server are shared by every test of the tier): a test that passes then is
  # listed with the output of its failed run, one that fails again counts.
  local again=() rerun_log="$dir/ctest-$name-rerun.log" t
  if [ -n "${RERUN_ONCE:-}" ] && [ "$bad" -gt 0 ] && [ "$bad" -le 3 ]; then
    local -A before=()
    for test in "${first[@]}"; do
      t=${test% (*}
      before[$t]=$(test_output_tail "$full" "$t" 15)
    done
    # The rerun writes a new full log; the skips are read from the first.
    cp "$full" "$full.first"
    skips_from="$full.first"
    echo "=== $name: the failed tests once more"
    (cd "$dir" && ctest --output-on-failure --timeout 900 --rerun-failed) >"$rerun_log" 2>&1
    tail -n 5 "$rerun_log"
    if grep -qE 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$rerun_log"; then
      # Only a pass counts: a test that skips or fails the second time
      # keeps its first failure.
      local passed_now
      passed_now=$(passed_tests "$rerun_log")
      for test in "${first[@]}"; do
        t=${test% (*}
        if grep -qxF -- "$t" <<<"$passed_now"; then
          bad=$((bad - 1))
          flaky+=("$name: $t: failed once, passed when run again; the failed run ended:")
          while IFS= read -r line; do flaky+=("    $line"); done <<<"${before[$t]}"
        else
          again+=("$test")
        fi
      done
      first=("${again[@]}")
      # What they printed is in the first full log.
      full="$full.first"
    fi
  fi
  failed=$((failed + bad))
  for test in "${first[@]}"; do
    failures+=("$name: $test")
    t=${test% (*}
    failure_output+=("$name: $t")
    while IFS= read -r line; do failure_output+=("    $line"); done < <(test_output_tail "$full" "$t" 12)
  done

  # Skipped and disabled tests ("did not run"); only skips are in the total.
  local kind reason notrun=0
  while IFS= read -r test; do
    kind=${test##* (}; kind=${kind%)}
    test=${test% (*}
    if [ "$kind" = Skipped ]; then
      notrun=$((notrun + 1))
      reason=$(skip_reason "$skips_from" "$test")
    else
      reason="${kind,,}"
    fi
    [ -n "$reason" ] || reason="no reason given"
    if [ -n "$ON_CI" ] && ! allowed_skip "$test" && ! corpus_missing_skip "$reason"; then
      failed=$((failed + 1)); failures+=("$name: $test (skipped on CI: $reason)")
    else
      skipped=$((skipped + 1)); skips+=("$name: $test: $reason")
    fi
  done < <(awk '/^The following tests did not run:/ { on = 1; next } on && /^\t/ { sub(/^\t *[0-9]+ - /, ""); print; next } { on = 0 }' "$log")
  passed=$((passed + total - bad - notrun))
}

# Configures and builds; a failed build counts as one failure.
build() {
  local name=$1 dir=$2
  shift 2
  echo "=== build $name"
  if ! cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1; then
    tail -n 40 "$dir.configure.log"
    failed=$((failed + 1)); failures+=("configure $name"); return 1
  fi
  if ! cmake --build "$dir" -j "$JOBS" >"$dir.build.log" 2>&1; then
    grep -E 'error|Error' "$dir.build.log" | head -n 40
    failed=$((failed + 1)); failures+=("build $name"); return 1
  fi
}

# A scripted check that counts as one test.
run_check() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); failures+=("$name")
  fi
}

mkdir -p "$BUILD"

# The start-up Calculate fetches the centre tile from built-in server 0 at once.
# Test builds point the built-in servers at closed loopback ports, so that no
# test ever looks up or reaches a host on the internet.
LOOPBACK_SERVERS=(-DVEXLOR_SERVER_HOST_0=127.0.0.1:9 -DVEXLOR_SERVER_HOST_1=127.0.0.1:9
                  -DVEXLOR_SERVER_HOST_2=127.0.0.1:9)

if { tier native || tier soak; } &&
   build native "$BUILD/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LOOPBACK_SERVERS[@]}"; then
  tier native && run_ctest native "$BUILD/native" -LE 'soak'
  tier soak && run_ctest soak "$BUILD/native" -L 'soak'
fi

if tier asan && build asan "$BUILD/asan" -DCMAKE_BUILD_TYPE=Debug -DVEXLOR_SANITIZE=address,undefined "${LOOPBACK_SERVERS[@]}"; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest asan "$BUILD/asan" -LE 'soak'
fi

if tier tsan && build tsan "$BUILD/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLOR_SANITIZE=thread "${LOOPBACK_SERVERS[@]}"; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan "$BUILD/tsan" -LE 'soak'
fi

if tier wine && build win "$BUILD/win-test" -DCMAKE_BUILD_TYPE=Release "${LOOPBACK_SERVERS[@]}" \
     -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.toolchain.cmake"; then
  if bash "$ROOT/tests/wine/session.sh" start "$BUILD/win-test"; then
    RERUN_ONCE=1 run_ctest wine "$BUILD/win-test"
    bash "$ROOT/tests/wine/session.sh" stop "$BUILD/win-test"
  else
    failed=$((failed + 1)); failures+=("wine session")
  fi
  # The first run of scripts/run.sh on a headless machine, in a prefix of its own.
  run_check "run.sh: screenshot mode with a fresh prefix" sh "$ROOT/tests/wine/run_script_check.sh" "$BUILD/win-test" 300
fi

if tier fuzz && [ "$FUZZ_SECONDS" -gt 0 ]; then
  run_check "fuzz: the decoder for $FUZZ_SECONDS s" bash "$ROOT/tests/fuzz/run.sh" "$FUZZ_SECONDS" "$BUILD/fuzz"
  # The compressor against zlib and our inflater, for half as long (never 0:
  # libFuzzer takes that for no limit).
  DEFLATE_SECONDS=$((FUZZ_SECONDS / 2 > 0 ? FUZZ_SECONDS / 2 : 1))
  run_check "fuzz: the compressor for $DEFLATE_SECONDS s" bash "$ROOT/tests/fuzz/deflate_run.sh" "$DEFLATE_SECONDS" \
    "$BUILD/fuzz"
fi

echo
if [ ${#skips[@]} -gt 0 ]; then
  echo "Skipped:"
  printf '  %s\n' "${skips[@]}"
fi
if [ ${#flaky[@]} -gt 0 ]; then
  echo "Passed only when run again:"
  printf '  %s\n' "${flaky[@]}"
fi
if [ ${#failure_output[@]} -gt 0 ]; then
  echo "What the failed tests printed last:"
  printf '  %s\n' "${failure_output[@]}"
fi
if [ ${#failures[@]} -gt 0 ]; then
  echo "Failed:"
  printf '  %s\n' "${failures[@]}"
fi
echo "Total: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
