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

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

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

free_display() {
    n=90
    while [ $n -lt 200 ]; do
        if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
            echo $n
            return 0
        fi
        n=$((n + 1))
    done
    return 1
}

start_session() {
    stop_session
    export WINEPREFIX="$prefix"

    num=$(free_display) || { echo "no free X display" >&2; exit 1; }
    # setsid: Xvfb must outlive the calling script and its process group.
    setsid Xvfb ":$num" -screen 0 1280x1024x24 -nolisten tcp </dev/null >"$logdir/xvfb.log" 2>&1 &
    echo $! >"$build/xvfb.pid"
    i=0
    while [ ! -e "/tmp/.X11-unix/X$num" ]; do
        i=$((i + 1))
        if [ $i -gt 100 ]; then echo "Xvfb did not start" >&2; exit 1; fi
        sleep 0.1
    done
    export DISPLAY=":$num"

    if [ ! -f "$prefix/.vexlor-prepared" ]; then
        rm -rf "$prefix"
        quiet wineboot -i
        quiet wineserver -w
        # Wine draws its own window frames (no window manager here), and a
        # crash must end the program instead of waiting in a dialog.
        cat >"$logdir/settings.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
"Decorated"="Y"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000
REG
        quiet wine regedit /S "$logdir/settings.reg"
        quiet wineserver -w
        # Debian's wine does not load its own fonts (Tahoma, Marlett) by itself.
        mkdir -p "$prefix/drive_c/windows/Fonts"
        cp /usr/share/wine/fonts/*.ttf "$prefix/drive_c/windows/Fonts/" 2>/dev/null || true
        touch "$prefix/.vexlor-prepared"
    fi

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
