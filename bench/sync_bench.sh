#!/bin/sh
# What it costs to put every stored tile on the disk for good: vexlor-cli of a
# reference build against vexlor-cli of the build under test, each fetching
# the same 10,100 tiles (zoom 14, 101 columns of 100) from the test tile
# server on 127.0.0.1 with 8 connections, into a fresh folder tree and into a
# fresh PMTiles file; then once more over the tree it wrote with --refresh, so
# that every tile replaces one that holds data.
#
# The rounds alternate between the two builds; the median of each is taken.
# Prints, per case, both medians in seconds and the ratio build / reference.
# A run that ends other than with exit 0 and every tile stored fails the
# benchmark (exit 1). The output folders lie under the build under test, on
# the disk the builds are on: a memory file system would sync for free.
#
#   bench/sync_bench.sh <reference build dir> <build dir> [rounds]
set -eu

[ $# -ge 2 ] || { echo "usage: $0 <reference build> <build> [rounds]" >&2; exit 2; }
src=$(cd "$(dirname "$0")/.." && pwd)
reference=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
rounds=${3:-3}
for b in "$reference" "$build"; do
    [ -x "$b/cli/vexlor-cli" ] || { echo "no $b/cli/vexlor-cli (build target vexlor-cli)" >&2; exit 2; }
done

tmp=$(mktemp -d "$build/sync-bench.XXXXXX")
cleanup() {
    python3 "$src/tests/tileserver/tileserver.py" --stop --pid-file "$tmp/pid" --port-file "$tmp/port" >/dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

fail() {
    echo "sync benchmark FAILED: $1" >&2
    [ -n "${2:-}" ] && [ -f "$2" ] && tail -n 20 "$2" >&2
    exit 1
}

python3 "$src/tests/tileserver/tileserver.py" --detach --port 0 --port-file "$tmp/port" \
    --pid-file "$tmp/pid" --idle-exit 900 >/dev/null
url="http://127.0.0.1:$(cat "$tmp/port")/"
# Columns 8647..8747 and rows 8092..8191 of zoom 14.
area="--bbox 10.0,0.01,12.2,2.19 --zoom 14"
tiles=10100

# One run: seconds on stdout; its summary must say every tile was stored
# (or, with --refresh, updated).
run() { # <build> <name> <out> [more arguments]
    b=$1 name=$2 out=$3
    shift 3
    start=$(date +%s.%N)
    # shellcheck disable=SC2086
    "$b/cli/vexlor-cli" $area --url "$url" --out "$out" --connections 8 --quiet "$@" \
        >"$tmp/$name.out" 2>"$tmp/$name.err" || fail "$name (exit $?)" "$tmp/$name.err"
    end=$(date +%s.%N)
    grep -qE "$tiles (stored|updated)" "$tmp/$name.err" "$tmp/$name.out" ||
        fail "$name: not $tiles tiles stored" "$tmp/$name.err"
    echo "$start $end" | awk '{ printf "%.3f\n", $2 - $1 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Warm-up: the server makes every tile once.
run "$build" warm "$tmp/warm" >/dev/null
rm -rf "$tmp/warm"

: >"$tmp/times"
i=0
while [ "$i" -lt "$rounds" ]; do
    for who in reference build; do
        eval b=\$$who
        t=$(run "$b" "$who-tree" "$tmp/tree")
        echo "$who tree $t" >>"$tmp/times"
        t=$(run "$b" "$who-again" "$tmp/tree" --refresh)
        echo "$who replace $t" >>"$tmp/times"
        rm -rf "$tmp/tree"
        t=$(run "$b" "$who-pmtiles" "$tmp/area.pmtiles")
        echo "$who pmtiles $t" >>"$tmp/times"
        rm -rf "$tmp/area.pmtiles" "$tmp/area.pmtiles.index"
    done
    i=$((i + 1))
done

echo "$tiles tiles, 8 connections, median of $rounds rounds (seconds):"
printf '%-32s %10s %10s %7s\n' case reference build ratio
for c in tree replace pmtiles; do
    r=$(awk -v c="$c" '$1 == "reference" && $2 == c { print $3 }' "$tmp/times" | median)
    n=$(awk -v c="$c" '$1 == "build" && $2 == c { print $3 }' "$tmp/times" | median)
    case $c in
        tree) what="folder tree, new tiles" ;;
        replace) what="folder tree, --refresh over it" ;;
        pmtiles) what="PMTiles file" ;;
    esac
    printf '%-32s %10s %10s %7s\n' "$what" "$r" "$n" "$(echo "$n $r" | awk '{ printf "%.2f", $1 / $2 }')"
done
