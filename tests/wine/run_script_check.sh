#!/bin/sh
# The first run of scripts/run.sh on a headless machine, as a check:
#
#   tests/wine/run_script_check.sh <cross build folder> [time limit in seconds]
#
# With no display and a fresh prefix, screenshot mode must return 0 within the
# limit, prepare the prefix with the tests' settings, save a screenshot that
# shows the main dialog, and leave neither its display nor a wineserver of the
# prefix running. The build's built-in servers are held on a closed loopback
# port, so the start-up Calculate reaches no other host. The screenshot is
# kept as <cross build folder>/run-script-check.png.
set -u
[ $# -ge 1 ] || { echo "usage: $0 <cross build folder> [seconds]" >&2; exit 2; }
build=$(cd "$1" && pwd)
limit=${2:-300}
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d /tmp/vexlor-run-check.XXXXXX)
prefix="$tmp/prefix"
shot="$tmp/shot.png"
mkdir -p "$tmp/work"

# The socket of a wineserver that serves the prefix (wine names the folder
# after the prefix's device and inode).
server_socket() {
    dev_ino=$(stat -c '%d %i' "$prefix" 2>/dev/null) || return 1
    set -- $dev_ino
    printf '/tmp/.wine-%s/server-%x-%x/socket' "$(id -u)" "$1" "$2"
}

finish() {
    WINEPREFIX="$prefix" wineserver -k </dev/null >/dev/null 2>&1
    rm -rf "$tmp"
}

fail() {
    echo "run.sh check failed: $*"
    echo "--- scripts/run.sh said:"
    cat "$tmp/run.out"
    finish
    exit 1
}

start=$(date +%s)
timeout -k 10 "$limit" env -u DISPLAY VEXLOR_WIN_BUILD="$build" WINEPREFIX="$prefix" \
    VEXLOR_SCREENSHOT="$shot" VEXLOR_WORKDIR="$tmp/work" \
    bash "$src/scripts/run.sh" -DVEXLOR_SERVER_HOST_0=127.0.0.1:9 -DVEXLOR_SERVER_HOST_1=127.0.0.1:9 \
    -DVEXLOR_SERVER_HOST_2=127.0.0.1:9 </dev/null >"$tmp/run.out" 2>&1
rc=$?
took=$(($(date +%s) - start))
[ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] && fail "it did not return within $limit s"
[ "$rc" -eq 0 ] || fail "it returned $rc"

[ -f "$prefix/.vexlor-prepared" ] || fail "the prefix was not prepared"
grep -q '"ShowCrashDialog"=dword:00000000' "$prefix/user.reg" || fail "the prefix shows crash dialogs"
grep -q '"Managed"="N"' "$prefix/user.reg" || fail "the prefix leaves window frames to a window manager"

[ -f "$shot" ] || fail "no screenshot"
# The whole virtual screen, with the dialog's text, bitmaps and preview on it
# (a blank or nearly blank screen has a handful of colours).
set -- $(identify -format '%w %h %k' "$shot" 2>/dev/null)
[ $# -eq 3 ] || fail "the screenshot is not an image"
[ "$1" -eq 1280 ] && [ "$2" -eq 1024 ] || fail "the screenshot is $1x$2, not the virtual screen"
[ "$3" -ge 32 ] || fail "the screenshot has only $3 colours: nothing is shown"

display=$(sed -n 's/^No display: running on the virtual display :\([0-9]*\)$/\1/p' "$tmp/run.out")
[ -n "$display" ] || fail "it did not start a virtual display of its own"
i=0
while [ -e "/tmp/.X11-unix/X$display" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
[ -e "/tmp/.X11-unix/X$display" ] && fail "its display :$display is still running"
socket=$(server_socket)
i=0
while [ -n "$socket" ] && [ -S "$socket" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
[ -n "$socket" ] && [ -S "$socket" ] && fail "a wineserver of the prefix is still running"

cp "$shot" "$build/run-script-check.png"
echo "run.sh check passed in $took s: fresh prefix, screenshot $build/run-script-check.png"
finish
exit 0
