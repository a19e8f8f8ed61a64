#!/bin/sh
# Download throughput against the test tile server on 127.0.0.1, in one run:
#
#   native   the native build's worker through the headless dialog (fetch,
#            file, preview, progress fields per tile), bench/download_bench.cpp
#   wine     the real vexlor.exe under wine, driven by the end-to-end driver
#            (scenario download_throughput), when a cross build is given
#   curl -K  one curl process fetching the same tiles one after another
#   curl     a shell loop starting curl once per tile
#
# The server closes every connection (HTTP/1.0), so every contender opens a
# fresh connection per tile. All fetch the same 961 tiles (zoom 12), after one
# warm-up pass so the server has generated them all.
#
#   bench/download_bench.sh <native build dir> [<cross build dir>] [rounds]
set -eu

[ $# -ge 1 ] || { echo "usage: $0 <native build> [<cross build>] [rounds]" >&2; exit 2; }
src=$(cd "$(dirname "$0")/.." && pwd)
native=$(cd "$1" && pwd)
cross=${2:-}
[ -n "$cross" ] && cross=$(cd "$cross" && pwd)
rounds=${3:-3}

tmp=$(mktemp -d /tmp/vexlor-download-bench.XXXXXX)
started_session=
cleanup() {
    python3 "$src/tests/tileserver/tileserver.py" --stop --pid-file "$tmp/pid" --port-file "$tmp/port" >/dev/null 2>&1 || true
    [ -n "$started_session" ] && "$src/tests/wine/session.sh" stop "$cross" >/dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# The bench program: the build's own target when benchmarks are enabled,
# otherwise compiled here against the build's core library.
bench="$native/bench/download_bench"
if ! cmake --build "$native" --target download_bench >/dev/null 2>&1 || [ ! -x "$bench" ]; then
    cmake --build "$native" --target vexlor_core >/dev/null
    bench="$tmp/download_bench"
    g++ -O2 -std=c++17 -I"$src" -I"$native/generated" "$src/bench/download_bench.cpp" \
        "$native/libvexlor_core.a" -lcurl -pthread -o "$bench"
fi

python3 "$src/tests/tileserver/tileserver.py" --detach --port 0 --port-file "$tmp/port" \
    --pid-file "$tmp/pid" --idle-exit 600 >/dev/null
base="http://127.0.0.1:$(cat "$tmp/port")/"

area="--lat 0 --lon 10 --range 149 --zoom 12"
# Warm-up, which also writes the tile list.
mkdir -p "$tmp/warm"
# shellcheck disable=SC2086
"$bench" --server "$base" --out "$tmp/warm" --list "$tmp/list" $area >/dev/null
tiles=$(wc -l <"$tmp/list")
while read -r t; do
    printf 'url = "%s%s.png"\noutput = "%s.png"\n' "$base" "$t" "$t"
done <"$tmp/list" >"$tmp/curl.cfg"

if [ -n "$cross" ]; then
    if [ ! -f "$cross/wine-session.env" ]; then
        "$src/tests/wine/session.sh" start "$cross" >/dev/null
        started_session=1
    fi
    for f in "$cross/vexlor.exe" "$cross/tests/e2e/vexlor_e2e.exe"; do
        [ -f "$f" ] || { echo "missing $f (build targets vexlor and vexlor_e2e)" >&2; cross=; break; }
    done
fi

now() { date +%s.%N; }
rate() { awk -v n="$tiles" -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", n / (b - a) }'; }

: >"$tmp/native.rates"; : >"$tmp/curlk.rates"; : >"$tmp/curl.rates"; : >"$tmp/wine.rates"
r=1
while [ "$r" -le "$rounds" ]; do
    d="$tmp/native$r"; mkdir -p "$d"
    # shellcheck disable=SC2086
    "$bench" --server "$base" --out "$d" $area | sed -n 's/.* = \([0-9.]*\) tiles\/s.*/\1/p' >>"$tmp/native.rates"

    d="$tmp/curlk$r"; mkdir -p "$d"
    a=$(now); (cd "$d" && curl -s --create-dirs -K "$tmp/curl.cfg"); b=$(now)
    rate "$a" "$b" >>"$tmp/curlk.rates"; echo >>"$tmp/curlk.rates"

    d="$tmp/curl$r"; mkdir -p "$d"
    a=$(now)
    while read -r t; do curl -s --create-dirs -o "$d/$t.png" "$base$t.png"; done <"$tmp/list"
    b=$(now)
    rate "$a" "$b" >>"$tmp/curl.rates"; echo >>"$tmp/curl.rates"

    if [ -n "$cross" ]; then
        # Never pipe wine's output: it goes to a file.
        VEXLOR_BUILD_DIR="$cross" "$src/cmake/wine-run.sh" "$cross/tests/e2e/vexlor_e2e.exe" download_throughput \
            --build "Z:$cross" --exe "Z:$cross/vexlor.exe" --port-file "Z:$tmp/port" \
            </dev/null >"$tmp/wine$r.log" 2>&1 || true
        sed -n 's/.*wine: .* = \([0-9.]*\) tiles\/s.*/\1/p' "$tmp/wine$r.log" >>"$tmp/wine.rates"
        grep -q FAILED "$tmp/wine$r.log" && { echo "wine run $r failed:" >&2; cat "$tmp/wine$r.log" >&2; }
    fi
    r=$((r + 1))
done

median() { sort -n "$1" | awk 'NF { v[n++] = $1 } END { if (n) print v[int((n - 1) / 2)]; else print "" }'; }
n=$(median "$tmp/native.rates"); k=$(median "$tmp/curlk.rates"); c=$(median "$tmp/curl.rates")
w=$(median "$tmp/wine.rates")
echo "tiles per run: $tiles, rounds: $rounds (median tiles/s; every round: native $(tr '\n' ' ' <"$tmp/native.rates"))"
printf '  native build       %8s tiles/s\n' "$n"
[ -n "$w" ] && printf '  vexlor.exe (wine)  %8s tiles/s\n' "$w"
printf '  curl, one process  %8s tiles/s\n' "$k"
printf '  curl loop          %8s tiles/s   (reference: one curl per tile)\n' "$c"
awk -v n="$n" -v c="$c" -v k="$k" -v w="$w" 'BEGIN {
    printf "  native / curl loop = %.2f, native / curl one process = %.2f\n", n / c, n / k
    if (w != "") printf "  wine / curl loop = %.2f, wine / curl one process = %.2f\n", w / c, w / k
}'
