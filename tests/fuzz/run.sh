#!/bin/sh
# Builds and runs the decoder's fuzz target for a fixed time:
#
#   tests/fuzz/run.sh [seconds] [build folder] [jobs]
#
# Defaults: 60 seconds, build/fuzz, 1 job. Seeds: generated images of every
# kind, plus PngSuite and a few tiles when ../shared/corpus is there. The
# corpus grows in <build>/fuzz-corpus; crashers land in <build>/fuzz-crashes
# (each one belongs in tests/png/regressions/ under a name that says what it
# found). Exits non-zero when a crasher was found.
set -eu
seconds=${1:-60}
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${2:-$src/build/fuzz}
jobs=${3:-1}
CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DVEXLOR_FUZZ=ON >/dev/null
cmake --build "$build" --target png_fuzz png_fuzz_seeds >/dev/null
mkdir -p "$build/fuzz-seeds" "$build/fuzz-corpus" "$build/fuzz-crashes"
"$build/tests/fuzz/png_fuzz_seeds" "$build/fuzz-seeds" >/dev/null
corpus="$src/../shared/corpus"
if [ -d "$corpus/pngsuite" ]; then
    cp "$corpus"/pngsuite/*.png "$build/fuzz-seeds/"
    cp "$corpus/tiles/osm-mapnik-z18-p8/18/233819/100257.png" "$build/fuzz-seeds/tile-p8.png" 2>/dev/null || true
    cp "$corpus/tiles/natural-earth-rgba/3/3/6.png" "$build/fuzz-seeds/tile-rgba.png" 2>/dev/null || true
fi
cd "$build"
if [ "$jobs" -gt 1 ]; then
    ./tests/fuzz/png_fuzz -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" -rss_limit_mb=2048 \
        -artifact_prefix=fuzz-crashes/ fuzz-corpus fuzz-seeds >fuzz.log 2>&1 || true
else
    ./tests/fuzz/png_fuzz -max_total_time="$seconds" -rss_limit_mb=2048 \
        -artifact_prefix=fuzz-crashes/ fuzz-corpus fuzz-seeds >fuzz.log 2>&1 || true
fi
if [ -n "$(ls fuzz-crashes)" ]; then
    echo "crashers found in $build/fuzz-crashes:" >&2
    ls fuzz-crashes >&2
    exit 1
fi
grep -E "^#[0-9]+.*(DONE|pulse|REDUCE|NEW)" fuzz*.log | tail -n 1 || true
echo "no crashers in $seconds s"
