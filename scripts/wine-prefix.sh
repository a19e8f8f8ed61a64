# How Vexlor's wine prefixes and virtual displays are made, in one place.
# Sourced (never run) by scripts/run.sh and tests/wine/session.sh; plain sh.
#
#   vexlor_wine_env <prefix>           export WINEPREFIX and the settings of every wine call
#   vexlor_start_display <pidfile> <log>
#                                      start Xvfb, detached, on a free display; export DISPLAY
#   vexlor_prepare_prefix <log>        make $WINEPREFIX ready once (needs DISPLAY); waits
#                                      until wineboot and its wineserver have finished.
#                                      A prefix that was not made here is left as it is.
#
# Each returns non-zero and says why on stderr when it fails. wine's own output
# goes to the log, never into a pipe.

vexlor_wine_env() {
    # Always a prefix of our own: unset, wine silently makes ~/.wine.
    WINEPREFIX=$1
    WINEDEBUG=-all
    WINEDLLOVERRIDES="mscoree,mshtml="
    WINEARCH=win64
    export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINEARCH
}

vexlor_free_display() {
    _vx_n=90
    while [ "$_vx_n" -lt 200 ]; do
        if [ ! -e "/tmp/.X11-unix/X$_vx_n" ] && [ ! -e "/tmp/.X$_vx_n-lock" ]; then
            echo "$_vx_n"
            return 0
        fi
        _vx_n=$((_vx_n + 1))
    done
    return 1
}

vexlor_start_display() {
    _vx_pidfile=$1
    _vx_log=$2
    _vx_tries=0
    while [ "$_vx_tries" -lt 5 ]; do
        _vx_tries=$((_vx_tries + 1))
        _vx_num=$(vexlor_free_display) || { echo "no free X display" >&2; return 1; }
        # setsid: Xvfb must outlive the calling script's process group, and
        # nobody ever waits for it: it ends when it is killed.
        setsid Xvfb ":$_vx_num" -screen 0 1280x1024x24 -nolisten tcp </dev/null >>"$_vx_log" 2>&1 &
        _vx_pid=$!
        echo "$_vx_pid" >"$_vx_pidfile"
        _vx_i=0
        while [ "$_vx_i" -lt 100 ] && kill -0 "$_vx_pid" 2>/dev/null && [ ! -e "/tmp/.X11-unix/X$_vx_num" ]; do
            sleep 0.1
            _vx_i=$((_vx_i + 1))
        done
        if [ -e "/tmp/.X11-unix/X$_vx_num" ] && kill -0 "$_vx_pid" 2>/dev/null; then
            DISPLAY=":$_vx_num"
            export DISPLAY
            return 0
        fi
        # Another program took the display first, or Xvfb hangs: next one.
        kill "$_vx_pid" 2>/dev/null
        rm -f "$_vx_pidfile"
    done
    echo "Xvfb did not start (see $_vx_log)" >&2
    return 1
}

vexlor_prepare_prefix() {
    _vx_log=$1
    [ -f "$WINEPREFIX/.vexlor-prepared" ] && return 0
    if [ -z "${DISPLAY:-}" ]; then
        # A prefix made without a display gives later dialogs no window.
        echo "no DISPLAY: start the display before the prefix" >&2
        return 1
    fi
    if [ -n "$(ls -A "$WINEPREFIX" 2>/dev/null)" ] && [ ! -f "$WINEPREFIX/.vexlor-preparing" ]; then
        # Not made here (e.g. a WINEPREFIX of the user's): used as it is.
        echo "using the wine prefix $WINEPREFIX as it is" >&2
        return 0
    fi
    # A preparation cut short starts again from nothing.
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    touch "$WINEPREFIX/.vexlor-preparing"
    wineboot -i </dev/null >>"$_vx_log" 2>&1
    _vx_rc=$?
    if [ "$_vx_rc" -ne 0 ]; then
        echo "wineboot -i failed with exit code $_vx_rc (see $_vx_log)" >&2
        return 1
    fi
    wineserver -w </dev/null >>"$_vx_log" 2>&1
    # Wine draws its own window frames (there is no window manager), and a
    # crash must end the program instead of waiting in a dialog.
    cat >"$WINEPREFIX/vexlor-settings.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
"Decorated"="Y"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000
REG
    wine regedit /S "$WINEPREFIX/vexlor-settings.reg" </dev/null >>"$_vx_log" 2>&1
    _vx_rc=$?
    if [ "$_vx_rc" -ne 0 ]; then
        echo "the prefix settings could not be written: regedit exit code $_vx_rc (see $_vx_log)" >&2
        return 1
    fi
    wineserver -w </dev/null >>"$_vx_log" 2>&1
    # Debian's wine does not load its own fonts (Tahoma, Marlett) by itself.
    mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
    cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
    touch "$WINEPREFIX/.vexlor-prepared"
    rm -f "$WINEPREFIX/.vexlor-preparing"
}
