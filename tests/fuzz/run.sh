#!/usr/bin/env bash
# Builds the decoder's differential fuzz target and runs it for a fixed time:
#
#   tests/fuzz/run.sh [seconds] [build folder] [jobs]
#
# Defaults: 60 seconds, build/fuzz, 1 job. The time is shared by two fuzzer
# processes: one with the CPU's fast paths and one with VEXLOR_CPU=plain
# (read once per process, so it takes a process of its own). With 1 job they
# run one after the other, half the time each; with 2 or more they run side
# by side for the whole time.
#
# Seeds: generated images of every kind, tests/png/regressions/, plus
# PngSuite and a few tiles when ../shared/corpus is there. The corpus grows
# in <build>/fuzz-corpus. Each run has a fresh folder
# <build>/fuzz-runs/<time>/ with, per mode, the fuzzer's log, its crashers
# and the log of files we decode and libpng refuses.
#
# Fails when the build fails, when a fuzzer exits non-zero, when a fuzzer ran
# fewer than VEXLOR_FUZZ_MIN_RATE inputs per second of its time (default 50)
# or compared the pixels of no file, or when this run found a crasher. Every
# crasher belongs in tests/png/regressions/ under a name that says what it
# found (see the README there).
set -euo pipefail
seconds=${1:-60}
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${2:-$src/build/fuzz}
jobs=${3:-1}
min_rate=${VEXLOR_FUZZ_MIN_RATE:-50}
case "$seconds$jobs$min_rate" in
    *[!0-9]*) echo "usage: tests/fuzz/run.sh [seconds] [build folder] [jobs]" >&2; exit 2 ;;
esac

mkdir -p "$build"
build=$(cd "$build" && pwd)
CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DVEXLOR_FUZZ=ON >/dev/null
nice -n 10 cmake --build "$build" --target png_fuzz png_fuzz_seeds -j2 >/dev/null
fuzzer="$build/tests/fuzz/png_fuzz"

seeds="$build/fuzz-seeds"
rm -rf "$seeds"
mkdir -p "$seeds" "$build/fuzz-corpus"
"$build/tests/fuzz/png_fuzz_seeds" "$seeds" >/dev/null
for f in "$src"/tests/png/regressions/*.png; do
    [ -e "$f" ] && cp "$f" "$seeds/regression-$(basename "$f")"
done
corpus="$src/../shared/corpus"
if [ -d "$corpus/pngsuite" ]; then
    cp "$corpus"/pngsuite/*.png "$seeds/"
    for tile in osm-mapnik-z18-p8/18/233819/100257.png natural-earth-rgba/3/3/6.png; do
        [ -e "$corpus/tiles/$tile" ] && cp "$corpus/tiles/$tile" "$seeds/tile-$(echo "$tile" | tr / -)"
    done
fi

# A fresh folder for this run; the last 20 runs are kept.
runs="$build/fuzz-runs"
run="$runs/$(date +%Y%m%d-%H%M%S)-$$"
mkdir -p "$run"
ls -1d "$runs"/*/ 2>/dev/null | sort | head -n -20 | xargs -r rm -rf

if [ "$jobs" -gt 1 ]; then per_mode=$seconds; else per_mode=$(( (seconds + 1) / 2 )); fi

# One fuzzer process for one mode; its exit status is the fuzzer's.
fuzz() {
    local mode=$1 dir="$run/$1"
    mkdir -p "$dir/crashes"
    local cpu=()
    [ "$mode" = plain ] && cpu=(VEXLOR_CPU=plain)
    (cd "$dir" && env "${cpu[@]}" VEXLOR_FUZZ_LOG="$dir/libpng-refused.log" \
        nice -n 10 "$fuzzer" -max_total_time="$per_mode" -timeout=25 -rss_limit_mb=2048 -max_len=32768 \
        -print_final_stats=1 -artifact_prefix="$dir/crashes/" "$build/fuzz-corpus" "$seeds" >"$dir/fuzz.log" 2>&1)
}

declare -A status
if [ "$jobs" -gt 1 ]; then
    fuzz fast & fast_pid=$!
    fuzz plain & plain_pid=$!
    if wait "$fast_pid"; then status[fast]=0; else status[fast]=$?; fi
    if wait "$plain_pid"; then status[plain]=0; else status[plain]=$?; fi
else
    for mode in fast plain; do
        if fuzz "$mode"; then status[$mode]=0; else status[$mode]=$?; fi
    done
fi

failed=0
for mode in fast plain; do
    dir="$run/$mode"
    log="$dir/fuzz.log"
    runs_done=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
    cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
    ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
    same=$(sed -n 's/^png_fuzz outcomes: same \([0-9]*\),.*/\1/p' "$log" | tail -n 1)
    outcomes=$(sed -n 's/^png_fuzz outcomes: //p' "$log" | tail -n 1)
    need=$(( min_rate * per_mode ))
    echo "fuzz $mode: ${runs_done:-no} inputs in $per_mode s, cov ${cov:-?} ft ${ft:-?}; ${outcomes:-no outcomes}"
    grep -m1 '^png_fuzz: VEXLOR_CPU' "$log" | sed 's/^/  /' || true
    if [ "$mode" = plain ] && grep -Eq '^png_fuzz: VEXLOR_CPU=plain; decoder uses.* 1( |$)' "$log"; then
        echo "  note: under VEXLOR_CPU=plain the decoder still reports optional CPU features (PngCpu); is the switch in this build?" >&2
    fi
    if [ "${status[$mode]}" -ne 0 ]; then
        echo "  FAIL: the fuzzer exited with status ${status[$mode]} (log: $log)" >&2
        # The end of the log without the input dump and the stack frames.
        grep -v -E '^(0x|\\|Base64:| +#|stat::|$)' "$log" | tail -n 6 | sed 's/^/  | /' >&2 || true
        failed=1
    fi
    if [ -z "$runs_done" ] || [ "$runs_done" -lt "$need" ]; then
        echo "  FAIL: ${runs_done:-no} inputs run, at least $need expected (log: $log)" >&2
        failed=1
    fi
    if [ -z "$same" ] || [ "$same" -eq 0 ]; then
        echo "  FAIL: no file was decoded by both decoders and compared (log: $log)" >&2
        failed=1
    fi
    crashers=$(find "$dir/crashes" -type f ! -name 'slow-unit-*' | sort)
    if [ -n "$crashers" ]; then
        echo "  FAIL: crashers of this run (keep each in tests/png/regressions/ under a name saying what it found):" >&2
        echo "$crashers" | sed 's/^/    /' >&2
        grep -h '^png_fuzz: differs\|^SUMMARY' "$log" | sed 's/^/    /' >&2 || true
        failed=1
    fi
    find "$dir/crashes" -type f -name 'slow-unit-*' | sed 's/^/  slow input (not a failure): /'
    if [ -s "$dir/libpng-refused.log" ]; then
        echo "  files we decode and libpng refuses: $dir/libpng-refused.log"
    fi
done
if [ "$failed" -ne 0 ]; then
    echo "fuzz run failed: $run" >&2
    exit 1
fi
echo "no crashers in $seconds s ($run)"
