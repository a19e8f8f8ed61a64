#!/usr/bin/env bash
# Builds vexlor.exe with the mingw-w64 cross compiler and runs it under wine:
#
#   bash scripts/run.sh [cmake options, e.g. -DVEXLOR_SERVER_HOST_0=tiles.example.org]
#
# Without a display it starts a virtual one (Xvfb), so the program runs but is
# not visible. VEXLOR_SCREENSHOT=file.png saves what it shows once its main
# dialog is up, then ends the program and returns. The prefix (WINEPREFIX,
# default build/win/wineprefix) is made on the first run with the settings the
# tests use (scripts/wine-prefix.sh). wine's output goes to build/win/run.log.
# Returns the program's exit code; a program that could not start is reported
# with its exit code.
#
# Other settings: VEXLOR_BUILD_ROOT (default build) or VEXLOR_WIN_BUILD (the
# build folder itself, default <build root>/win), VEXLOR_WORKDIR (the folder
# the program starts in, default the current one), VEXLOR_START_SECONDS (how
# long the main dialog may take to appear, default 120).
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${VEXLOR_WIN_BUILD:-${VEXLOR_BUILD_ROOT:-$ROOT/build}/win}
START_SECONDS=${VEXLOR_START_SECONDS:-120}
# The caption of the main dialog (res/vexlor.rc).
CAPTION="Vexlor for Wayquill(PalmOS)"

bash "$ROOT/scripts/install-deps.sh" || exit 1
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.toolchain.cmake" "$@" >"$BUILD/run-configure.log" 2>&1 ||
  { tail -n 30 "$BUILD/run-configure.log"; echo "configure failed" >&2; exit 1; }
cmake --build "$BUILD" --target vexlor || exit 1
echo "Built $BUILD/vexlor.exe"

# shellcheck source=wine-prefix.sh
. "$ROOT/scripts/wine-prefix.sh"
vexlor_wine_env "${WINEPREFIX:-$BUILD/wineprefix}"
log="$BUILD/run.log"
: >"$log"

xvfb_pid=""
app_pid=""
cleanup() {
  # Ends every wine process of this prefix (the program included), then the
  # display this script started. Nothing here waits for the display.
  [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null && kill "$app_pid" 2>/dev/null
  wineserver -k </dev/null >>"$log" 2>&1
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -f "$BUILD/run-xvfb.pid"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The display first: a prefix made without one gives the dialog no window.
if [ -z "${DISPLAY:-}" ]; then
  vexlor_start_display "$BUILD/run-xvfb.pid" "$BUILD/run-xvfb.log" || exit 1
  xvfb_pid=$(cat "$BUILD/run-xvfb.pid")
  echo "No display: running on the virtual display $DISPLAY"
fi
if [ ! -f "$WINEPREFIX/.vexlor-prepared" ]; then
  echo "Preparing the wine prefix $WINEPREFIX (once; about half a minute)"
fi
vexlor_prepare_prefix "$log" || exit 1

# The exit code of a program that could not start or ended badly, in words.
report_end() {
  local rc=$1 when=${2:-}
  echo "vexlor.exe ended with exit code $rc$when (wine's output: $log)" >&2
  tail -n 5 "$log" >&2
}

cd "${VEXLOR_WORKDIR:-$PWD}" || exit 1
if [ -z "${VEXLOR_SCREENSHOT:-}" ]; then
  wine "$BUILD/vexlor.exe" </dev/null >>"$log" 2>&1
  rc=$?
  [ "$rc" -ne 0 ] && report_end "$rc"
  exit "$rc"
fi

wine "$BUILD/vexlor.exe" </dev/null >>"$log" 2>&1 &
app_pid=$!
# Wait for the main dialog's window; a program that ends first did not start.
shown=""
for _ in $(seq $((START_SECONDS * 2))); do
  if ! kill -0 "$app_pid" 2>/dev/null; then
    wait "$app_pid"
    rc=$?
    app_pid=""
    report_end "$rc" " before its main dialog appeared"
    exit $((rc == 0 ? 1 : rc))
  fi
  if xwininfo -root -tree 2>/dev/null | grep -qF "\"$CAPTION\""; then
    shown=1
    break
  fi
  sleep 0.5
done
if [ -z "$shown" ]; then
  echo "the main dialog did not appear within $START_SECONDS s (wine's output: $log)" >&2
  exit 1
fi
# The start-up Calculate runs as soon as the dialog is up: let it finish.
sleep 3
# A program that ended meanwhile is no picture of a running one.
if ! kill -0 "$app_pid" 2>/dev/null; then
  wait "$app_pid"
  rc=$?
  app_pid=""
  report_end "$rc" " before the screenshot"
  exit $((rc == 0 ? 1 : rc))
fi
if ! import -window root "$VEXLOR_SCREENSHOT"; then
  echo "the screenshot could not be saved" >&2
  exit 1
fi
echo "Saved $VEXLOR_SCREENSHOT"
kill "$app_pid" 2>/dev/null
wineserver -k </dev/null >>"$log" 2>&1
wait "$app_pid" 2>/dev/null
app_pid=""
exit 0
