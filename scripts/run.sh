#!/usr/bin/env bash
# Builds vexlor.exe with the mingw-w64 cross compiler and runs it under wine.
# Without a display it starts a virtual one (Xvfb), so the program runs but is
# not visible; pass VEXLOR_SCREENSHOT=file.png to save what it shows after a
# few seconds.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${VEXLOR_BUILD_ROOT:-$ROOT/build}/win

bash "$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.toolchain.cmake" >/dev/null
cmake --build "$BUILD" --target vexlor
echo "Built $BUILD/vexlor.exe"

export WINEPREFIX=${WINEPREFIX:-$BUILD/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
  mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
  cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
fi

xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || break
  done
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$n"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  echo "No display: running on the virtual display $DISPLAY"
fi

cd "${VEXLOR_WORKDIR:-$PWD}"
if [ -n "${VEXLOR_SCREENSHOT:-}" ]; then
  wine "$BUILD/vexlor.exe" >/dev/null 2>&1 &
  sleep 8
  import -window root "$VEXLOR_SCREENSHOT"
  echo "Saved $VEXLOR_SCREENSHOT"
  wait
else
  wine "$BUILD/vexlor.exe" >/dev/null 2>&1 || true
fi
wineserver -k >/dev/null 2>&1 || true
[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
