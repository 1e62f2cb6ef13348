#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes docs/screenshot.png (or the file named by $1): lampswitch, clock and
# portview side by side, with the lamp on, as a user sees them: in a private
# X server with a window manager (openbox) that draws captions and icons.
# The port file is the one `make run` uses, found by the port library's
# rules, so portview shows its real path; its bytes are put back afterwards.
# Needs xvfb, xdotool, x11-utils, openbox and imagemagick (import).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/docs/screenshot.png}")
LAMP_BIN="${LAMP_BIN:-$root/build/bin}"
for program in lampswitch clock portview inpout32; do
    [ -x "$LAMP_BIN/$program" ] || { echo "screenshot: $LAMP_BIN/$program is not built" >&2; exit 1; }
done

# The port file by the library's rules (its variables and settings
# files), from the caller's environment, as the port library's tool says.
user_ports=${INPOUT32_VIRTUAL_FILE:-}
ports=$("$LAMP_BIN/inpout32" show --port-file)
user_runtime=${XDG_RUNTIME_DIR:-}

# The end-to-end test helpers: private Xvfb, temp working folder, every
# started process stopped on exit.
. "$root/tests/e2e/lib.sh"
if [ -n "$user_ports" ]; then export INPOUT32_VIRTUAL_FILE="$user_ports"; else unset INPOUT32_VIRTUAL_FILE; fi
PORTS=$ports
if [ -n "$user_runtime" ]; then export XDG_RUNTIME_DIR="$user_runtime"; else unset XDG_RUNTIME_DIR; fi
# No trace file: nothing here counts writes.
unset INPOUT32_TRACE

saved=$(mktemp "${TMPDIR:-/tmp}/lamp-ports.XXXXXX")
had_ports="" had_folder=""
[ -d "$(dirname "$ports")" ] && had_folder=yes
[ -f "$ports" ] && cp "$ports" "$saved" && had_ports=yes
put_back_ports() {
    if [ -n "$had_ports" ]; then
        cat "$saved" >"$ports"
    else
        rm -f "$ports"
        [ -n "$had_folder" ] || rmdir "$(dirname "$ports")" 2>/dev/null || true
    fi
    rm -f "$saved"
}
trap 'cleanup; put_back_ports' EXIT

start_xvfb
# openbox as installed, but with only the icon, the caption and the close
# button in each title bar: the panel is 146 pixels wide, and with the
# minimize and maximize buttons too its caption "Лампа 1.0" would be cut.
# Its own menu is not needed (an empty config folder keeps it quiet).
mkdir -p "$TMP/config"
sed 's|<titleLayout>[A-Z]*</titleLayout>|<titleLayout>NLC</titleLayout>|' /etc/xdg/openbox/rc.xml >"$TMP/openbox-rc.xml"
XDG_CONFIG_HOME="$TMP/config" openbox --sm-disable --config-file "$TMP/openbox-rc.xml" >"$TMP/openbox.log" 2>&1 &
STARTED_PIDS="$STARTED_PIDS $!"
wait_for "openbox managing the screen" 10 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"

printf '1' >"$WORK/config.lamp"
start_program clock
start_program lampswitch
start_program portview
clock=$(wait_window 'Лампа 2.0')
panel=$(wait_window 'Лампа 1.0')
wait_for "portview showing the lamp on" 10 has_window '^Port 0x378 = 0x01$'
view=$(window_id 'Port 0x378 = 0x01')

# frame WINDOW: the frame's left, right, top and bottom widths.
frame() {
    wait_for "frame of $1" 5 sh -c "xprop -id $1 _NET_FRAME_EXTENTS | grep -q ' = '"
    xprop -id "$1" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g'
}
size() { xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p'; }

# Lay the framed windows out in a row, 16 px apart.
gap=16
x=$gap height=0
for window in $panel $clock $view; do
    set -- $(frame "$window") $(size "$window")
    left=$1 right=$2 top=$3 bottom=$4 width=$5 client_height=$6
    # A move names the frame's corner, or the client's for a window with
    # static gravity (portview, which never places itself).
    if xprop -id "$window" WM_NORMAL_HINTS | grep -q 'gravity: Static'; then
        xdotool windowmove "$window" "$((x + left))" "$((gap + top))"
    else
        xdotool windowmove "$window" "$x" "$gap"
    fi
    wait_for "window framed at $x,$gap" 5 sh -c \
        "xwininfo -id $window | grep -q 'Absolute upper-left X: *$((x + left))\$' &&
         xwininfo -id $window | grep -q 'Absolute upper-left Y: *$((gap + top))\$'"
    x=$((x + left + width + right + gap))
    framed=$((top + client_height + bottom))
    [ "$framed" -gt "$height" ] && height=$framed
done
xdotool windowactivate --sync "$view"
# Let the moved windows repaint before the shot.
sleep 1

mkdir -p "$(dirname "$out")"
import -window root -crop "${x}x$((height + 2 * gap))+0+0" +repage "png:$out"
echo "wrote $out (port file $ports)"
