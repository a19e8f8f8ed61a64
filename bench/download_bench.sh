#!/bin/sh
# Download throughput against the test tile server on 127.0.0.1, in one run:
#
#   native   the native build's worker through the scripted dialog (fetch,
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
# Like with like: every contender's rate is the number of tiles it stored whole
# and valid (download_bench --check: signature, chunks and CRCs) divided by its
# time. Any contender that fails, or stores fewer valid tiles than planned in
# any round, fails the benchmark (exit 1) with what it did.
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

# Ends the benchmark: what failed, and the output that shows why.
fail() {
    echo "download benchmark FAILED: $1" >&2
    [ -n "${2:-}" ] && [ -f "$2" ] && tail -n 20 "$2" >&2
    exit 1
}

# The bench program: the build's own target when benchmarks are enabled,
# otherwise compiled here against the build's libraries, the dialog's first
# and the platform's last.
bench="$native/bench/download_bench"
if ! cmake --build "$native" --target download_bench >/dev/null 2>&1 || [ ! -x "$bench" ]; then
    cmake --build "$native" --target vexlor_app vexlor_platform_testing >/dev/null
    bench="$tmp/download_bench"
    g++ -O2 -std=c++17 -I"$src" -I"$native/generated" "$src/bench/download_bench.cpp" \
        "$native/app/libvexlor_app.a" "$native/res/libvexlor_res.a" "$native/download/libvexlor_download.a" \
        "$native/geo/libvexlor_geo.a" "$native/png/libvexlor_png.a" "$native/platform/libvexlor_platform_testing.a" \
        "$native/platform/libvexlor_platform.a" \
        -lcurl -lz -pthread -o "$bench"
fi

python3 "$src/tests/tileserver/tileserver.py" --detach --port 0 --port-file "$tmp/port" \
    --pid-file "$tmp/pid" --idle-exit 600 >/dev/null
base="http://127.0.0.1:$(cat "$tmp/port")/"

area="--lat 0 --lon 10 --range 149 --zoom 12"
# Warm-up, which also writes the tile list.
mkdir -p "$tmp/warm"
# shellcheck disable=SC2086
"$bench" --server "$base" --out "$tmp/warm" --list "$tmp/list" $area >"$tmp/warm.log" 2>&1 ||
    fail "the warm-up run" "$tmp/warm.log"
tiles=$(wc -l <"$tmp/list")
while read -r t; do
    printf 'url = "%s%s.png"\noutput = "%s.png"\n' "$base" "$t" "$t"
done <"$tmp/list" >"$tmp/curl.cfg"

if [ -n "$cross" ]; then
    for f in "$cross/vexlor.exe" "$cross/tests/e2e/vexlor_e2e.exe"; do
        [ -f "$f" ] || fail "missing $f (build targets vexlor and vexlor_e2e)"
    done
    if [ ! -f "$cross/wine-session.env" ]; then
        "$src/tests/wine/session.sh" start "$cross" >/dev/null
        started_session=1
    fi
fi

now() { date +%s.%N; }
# Valid tiles per second of a contender's tree $1 over the time from $2 to $3;
# fails the benchmark when the tree is not whole.
rate() {
    "$bench" --check "$1" --list "$tmp/list" >"$tmp/check.log" 2>&1 ||
        fail "$4: $(cat "$tmp/check.log") (an incomplete run)"
    awk -v n="$tiles" -v a="$2" -v b="$3" 'BEGIN { printf "%.1f\n", n / (b - a) }'
}

: >"$tmp/native.rates"; : >"$tmp/curlk.rates"; : >"$tmp/curl.rates"; : >"$tmp/wine.rates"
r=1
while [ "$r" -le "$rounds" ]; do
    d="$tmp/native$r"; mkdir -p "$d"
    # The program times its own run (Start to idle) and checks its own tree.
    # shellcheck disable=SC2086
    "$bench" --server "$base" --out "$d" $area >"$d.log" 2>&1 || fail "native round $r" "$d.log"
    seconds=$(sed -n 's/.* in \([0-9.]*\) s = .*/\1/p' "$d.log")
    [ -n "$seconds" ] || fail "native round $r printed no time" "$d.log"
    rate "$d/tiles" 0 "$seconds" "native round $r" >>"$tmp/native.rates"

    d="$tmp/curlk$r"; mkdir -p "$d"
    a=$(now)
    (cd "$d" && curl -sS --fail --create-dirs -K "$tmp/curl.cfg") >"$d.log" 2>&1 ||
        fail "curl -K round $r: curl exited $?" "$d.log"
    b=$(now)
    rate "$d" "$a" "$b" "curl -K round $r" >>"$tmp/curlk.rates"

    d="$tmp/curl$r"; mkdir -p "$d"
    a=$(now)
    while read -r t; do
        curl -sS --fail --create-dirs -o "$d/$t.png" "$base$t.png" >>"$d.log" 2>&1 ||
            fail "curl loop round $r: curl exited $? on $t" "$d.log"
    done <"$tmp/list"
    b=$(now)
    rate "$d" "$a" "$b" "curl loop round $r" >>"$tmp/curl.rates"

    if [ -n "$cross" ]; then
        # The scenario stores its tiles here; a tree of an earlier round must not count.
        tree="$cross/e2e-work/download_throughput/tiles"
        rm -rf "$tree"
        # Never pipe wine's output: it goes to a file.
        if ! VEXLOR_BUILD_DIR="$cross" "$src/cmake/wine-run.sh" "$cross/tests/e2e/vexlor_e2e.exe" download_throughput \
            --build "Z:$cross" --exe "Z:$cross/vexlor.exe" --port-file "Z:$tmp/port" \
            </dev/null >"$tmp/wine$r.log" 2>&1; then
            fail "wine round $r: the scenario failed" "$tmp/wine$r.log"
        fi
        seconds=$(sed -n 's/.*wine: .* in \([0-9.]*\) s = .*/\1/p' "$tmp/wine$r.log")
        [ -n "$seconds" ] || fail "wine round $r printed no time" "$tmp/wine$r.log"
        rate "$tree" 0 "$seconds" "wine round $r" >>"$tmp/wine.rates"
    fi
    r=$((r + 1))
done

median() { sort -n "$1" | awk 'NF { v[n++] = $1 } END { if (n) print v[int((n - 1) / 2)]; else print "" }'; }
n=$(median "$tmp/native.rates"); k=$(median "$tmp/curlk.rates"); c=$(median "$tmp/curl.rates")
w=$(median "$tmp/wine.rates")
echo "tiles per run: $tiles, every one stored and valid in every round; rounds: $rounds"
echo "(median valid tiles/s; every round: native $(tr '\n' ' ' <"$tmp/native.rates"))"
printf '  native build       %8s tiles/s\n' "$n"
[ -n "$w" ] && printf '  vexlor.exe (wine)  %8s tiles/s\n' "$w"
printf '  curl, one process  %8s tiles/s\n' "$k"
printf '  curl loop          %8s tiles/s   (reference: one curl per tile)\n' "$c"
awk -v n="$n" -v c="$c" -v k="$k" -v w="$w" 'BEGIN {
    printf "  native / curl loop = %.2f, native / curl one process = %.2f\n", n / c, n / k
    if (w != "") printf "  wine / curl loop = %.2f, wine / curl one process = %.2f\n", w / c, w / k
}'
