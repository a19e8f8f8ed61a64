#!/usr/bin/env bash
# Builds the compressor's fuzz target and runs it for a fixed time:
#
#   tests/fuzz/deflate_run.sh [seconds] [build folder]
#
# Defaults: 60 seconds, build/fuzz. Seeds: a few PngSuite files and tiles
# when ../shared/corpus is there (each input's first byte picks the level and
# the wrapping). Fails when the build fails, when the fuzzer exits non-zero
# (a stream that did not inflate back, or a crash), or ran no inputs.
set -euo pipefail
seconds=${1:-60}
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${2:-$src/build/fuzz}
mkdir -p "$build"
build=$(cd "$build" && pwd)
CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DVEXLOR_FUZZ=ON >/dev/null
nice -n 10 cmake --build "$build" --target deflate_fuzz -j2 >/dev/null
seeds="$build/deflate-seeds"
rm -rf "$seeds"
mkdir -p "$seeds" "$build/deflate-corpus"
corpus="$src/../shared/corpus"
if [ -d "$corpus/pngsuite" ]; then
    for f in basn0g01 basn2c08 basn3p04 basn6a16 f04n2c08 z09n2c08; do
        [ -e "$corpus/pngsuite/$f.png" ] && cp "$corpus/pngsuite/$f.png" "$seeds/"
    done
fi
printf '\006' >"$seeds/empty-level6"
run="$build/deflate-runs/$(date +%Y%m%d-%H%M%S)-$$"
mkdir -p "$run/crashes"
status=0
(cd "$run" && nice -n 10 "$build/tests/fuzz/deflate_fuzz" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -max_len=300000 -print_final_stats=1 -artifact_prefix="$run/crashes/" "$build/deflate-corpus" "$seeds" \
    >"$run/fuzz.log" 2>&1) || status=$?
done_runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$run/fuzz.log" | tail -n 1)
echo "deflate fuzz: ${done_runs:-no} inputs in $seconds s; $(grep -E '^#[0-9]+' "$run/fuzz.log" | tail -n 1)"
if [ "$status" -ne 0 ] || [ -z "$done_runs" ] || [ "$done_runs" -eq 0 ]; then
    grep -h 'deflate_fuzz: differs\|^SUMMARY' "$run/fuzz.log" >&2 || true
    echo "deflate fuzz run failed (status $status): $run" >&2
    exit 1
fi
echo "no crashers in $seconds s ($run)"
