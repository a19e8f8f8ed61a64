#!/bin/sh
# Runs a Windows program under wine in the wine session of its build folder.
#
# The build folder is found from VEXLOR_BUILD_DIR or by walking up from the
# current directory to the folder holding CMakeCache.txt (ctest runs each test
# inside the build tree). tests/wine/session.sh writes wine-session.env there:
# the DISPLAY of its Xvfb and the WINEPREFIX of its prefix.
build="${VEXLOR_BUILD_DIR:-}"
if [ -z "$build" ]; then
    d=$(pwd)
    while [ "$d" != "/" ]; do
        if [ -f "$d/CMakeCache.txt" ]; then build=$d; break; fi
        d=$(dirname "$d")
    done
fi
if [ -n "$build" ] && [ -f "$build/wine-session.env" ]; then
    . "$build/wine-session.env"
fi
if [ -z "${WINEPREFIX:-}" ]; then
    # Never fall back to ~/.wine.
    WINEPREFIX="${build:-$(pwd)}/wineprefix"
fi
export WINEPREFIX
[ -n "${DISPLAY:-}" ] && export DISPLAY
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
