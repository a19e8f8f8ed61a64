#!/bin/sh
# The wine session of a cross build folder, for its tests:
#
#   tests/wine/session.sh start <builddir>   prepare the prefix (once), start
#                                             Xvfb and a persistent wineserver
#   tests/wine/session.sh stop <builddir>    end both
#
# start writes <builddir>/wine-session.env (DISPLAY and WINEPREFIX), which
# cmake/wine-run.sh reads before every test. Works without a terminal or
# stdin; wine's output always goes to files, never into a pipe.
set -eu

usage() { echo "usage: $0 start|stop <builddir>" >&2; exit 2; }
[ $# -eq 2 ] || usage
action=$1
mkdir -p "$2"
build=$(cd "$2" && pwd)
prefix="$build/wineprefix"
envfile="$build/wine-session.env"
logdir="$build/wine-session-logs"
mkdir -p "$logdir"

# shellcheck source=../../scripts/wine-prefix.sh
. "$(dirname "$0")/../../scripts/wine-prefix.sh"
vexlor_wine_env "$prefix"

quiet() { "$@" </dev/null >>"$logdir/wine.log" 2>&1; }

stop_session() {
    if [ -f "$envfile" ]; then
        # shellcheck disable=SC1090
        . "$envfile"
        export WINEPREFIX
    fi
    wineserver -k </dev/null >/dev/null 2>&1 || true
    if [ -f "$build/xvfb.pid" ]; then
        pid=$(cat "$build/xvfb.pid")
        kill "$pid" 2>/dev/null || true
        i=0
        while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
        rm -f "$build/xvfb.pid"
    fi
    rm -f "$envfile"
}

start_session() {
    stop_session
    export WINEPREFIX="$prefix"

    vexlor_start_display "$build/xvfb.pid" "$logdir/xvfb.log" || exit 1
    vexlor_prepare_prefix "$logdir/wine.log" || exit 1

    # One persistent, detached server for all tests of this folder.
    setsid wineserver -p </dev/null >>"$logdir/wine.log" 2>&1 || true
    quiet wine cmd /c exit || true

    {
        echo "DISPLAY=$DISPLAY"
        echo "WINEPREFIX=$prefix"
        echo "export DISPLAY WINEPREFIX"
    } >"$envfile"
    echo "wine session: DISPLAY=$DISPLAY WINEPREFIX=$prefix"
}

case "$action" in
    start) start_session ;;
    stop) stop_session ;;
    *) usage ;;
esac
