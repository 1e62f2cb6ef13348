# SPDX-License-Identifier: MIT
# Shared by the end-to-end tests: a private X server, the programs started
# in a temp working folder on a virtual port, and polling checks.
# Every process started here is stopped by its own process id on exit.
set -eu

: "${LAMP_BIN:?LAMP_BIN must name the folder with the built programs}"

TMP=$(mktemp -d "${TMPDIR:-/tmp}/lamp-e2e.XXXXXX")
WORK="$TMP/work"
PORTS="$TMP/ports"
TRACE="$TMP/trace"
mkdir -p "$WORK" "$TMP/run"
chmod 700 "$TMP/run"
STARTED_PIDS=""
FAILURES=0

cleanup() {
    for pid in $STARTED_PIDS; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $STARTED_PIDS; do
        wait "$pid" 2>/dev/null || true
    done
    chattr -R -i "$TMP" 2>/dev/null || true
    rm -rf "$TMP"
}
trap cleanup EXIT

# The programs see only the temp folder: their own port file, trace and
# runtime folder, never the user's.
export INPOUT32_BACKEND=virtual
export INPOUT32_VIRTUAL_FILE="$PORTS"
export INPOUT32_TRACE="$TRACE"
export XDG_RUNTIME_DIR="$TMP/run"
unset QT_QPA_PLATFORM
# Window titles are UTF-8 ("Лампа 1.0"); xdotool matches them only in a
# UTF-8 locale, and CI may start with none.
export LC_ALL=C.UTF-8

start_xvfb() {
    : >"$TMP/display"
    Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -noreset 5>"$TMP/display" 2>"$TMP/xvfb.log" &
    STARTED_PIDS="$STARTED_PIDS $!"
    wait_for "X server up" 10 test -s "$TMP/display"
    DISPLAY=":$(head -n1 "$TMP/display")"
    export DISPLAY
}

# start_program NAME: starts build/bin/NAME in the working folder; sets PID.
start_program() {
    (cd "$WORK" && exec "$LAMP_BIN/$1" >>"$TMP/$1.log" 2>&1) &
    PID=$!
    STARTED_PIDS="$STARTED_PIDS $PID"
}

stop_program() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# wait_for WHAT SECONDS COMMAND...: polls COMMAND until it succeeds.
wait_for() {
    what=$1 seconds=$2
    shift 2
    deadline=$(($(date +%s%N) + seconds * 1000000000))
    while ! "$@" 2>/dev/null; do
        if [ "$(date +%s%N)" -gt "$deadline" ]; then
            echo "timed out after ${seconds}s waiting for: $what" >&2
            return 1
        fi
        sleep 0.02
    done
}

# window_id TITLE: the id of the one mapped window with exactly this title.
window_id() {
    xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1
}

# has_window PATTERN: a mapped window's title matches the pattern.
has_window() {
    xdotool search --onlyvisible --name "$1" >/dev/null 2>&1
}

# no_window TITLE: no mapped window has exactly this title.
no_window() {
    ! has_window "^$1\$"
}

wait_window() {
    wait_for "window '$1'" 10 has_window "^$1\$"
    window_id "$1"
}

count_windows() {
    xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | wc -l
}

# placed_at WINDOW X,Y WxH: the window sits at X,Y with a WxH client area.
placed_at() {
    geometry=$(xdotool getwindowgeometry "$1")
    printf '%s\n' "$geometry" | grep -q "Position: $2 " &&
        printf '%s\n' "$geometry" | grep -q "Geometry: $3\$"
}

# click WINDOW X Y: raises the window and clicks at X,Y inside it.
click() {
    xdotool windowraise "$1"
    xdotool mousemove --window "$1" "$2" "$3" click 1
}

# The middle of the switch panel's button, inside its window: both buttons
# lie there, the one shown on top.
SWITCH_X=68
SWITCH_Y=44

# click_switch PANEL: raises the panel and clicks its switch button.
click_switch() {
    click "$1" "$SWITCH_X" "$SWITCH_Y"
}

port_value() {
    [ -f "$PORTS" ] && od -An -tu1 -j888 -N1 "$PORTS" | tr -d ' '
}

set_port() {
    printf "\\$(printf '%03o' "$1")" | dd of="$PORTS" bs=1 seek=888 conv=notrunc status=none
}

# file_is BYTES: config.lamp holds exactly these bytes (printf format).
file_is() {
    [ -f "$WORK/config.lamp" ] || return 1
    printf "$1" | cmp -s - "$WORK/config.lamp"
}

port_is() {
    [ "$(port_value)" = "$1" ]
}

lamp_writes() {
    [ -f "$TRACE" ] && awk '$2 == 888' "$TRACE" | wc -l || echo 0
}

lamp_writes_are() {
    [ "$(lamp_writes)" = "$1" ]
}

check() {
    what=$1
    shift
    if "$@"; then
        echo "ok - $what"
    else
        echo "FAIL - $what" >&2
        FAILURES=$((FAILURES + 1))
    fi
}

check_within() {
    what=$1 seconds=$2
    shift 2
    if wait_for "$what" "$seconds" "$@"; then
        echo "ok - $what"
    else
        echo "FAIL - $what" >&2
        FAILURES=$((FAILURES + 1))
    fi
}

finish() {
    if [ "$FAILURES" -ne 0 ]; then
        echo "$FAILURES check(s) failed" >&2
        for log in "$TMP"/*.log; do
            [ -s "$log" ] && { echo "--- $log"; cat "$log"; } >&2
        done
        exit 1
    fi
    echo "all checks passed"
}
