#!/bin/sh
# Writes docs/screenshot.png (or the file named by $1): lampswitch, clock and
# portview side by side in a private X server, on a virtual port in a temp
# folder, with the lamp on. Needs xvfb, xdotool and imagemagick (import).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/docs/screenshot.png}")
LAMP_BIN="${LAMP_BIN:-$root/build/bin}"
for program in lampswitch clock portview; do
    [ -x "$LAMP_BIN/$program" ] || { echo "screenshot: $LAMP_BIN/$program is not built" >&2; exit 1; }
done
# The end-to-end test helpers: private Xvfb, temp folder, own port file,
# every started process stopped on exit.
. "$root/tests/e2e/lib.sh"

start_xvfb
printf '1' >"$WORK/config.lamp"
start_program clock
start_program lampswitch
start_program portview
clock=$(wait_window 'Лампа 2.0')
panel=$(wait_window 'Лампа 1.0')
wait_for "portview showing the lamp on" 10 has_window '^Port 0x378 = 0x01$'
view=$(window_id 'Port 0x378 = 0x01')

# No window manager: the windows sit where they placed themselves, and the
# clock and the panel overlap. Lay them out in a row, 16 px apart.
size() { xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p'; }
gap=16
x=$gap height=0
for window in $panel $clock $view; do
    xdotool windowmove "$window" "$x" "$gap"
    set -- $(size "$window")
    wait_for "window at $x,$gap" 5 sh -c "xdotool getwindowgeometry $window | grep -q 'Position: $x,$gap'"
    x=$((x + $1 + gap))
    [ "$2" -gt "$height" ] && height=$2
done
xdotool windowraise "$panel" windowraise "$clock" windowraise "$view"
# Let the moved windows repaint before the shot.
sleep 1

mkdir -p "$(dirname "$out")"
import -window root -crop "${x}x$((height + 2 * gap))+0+0" +repage "png:$out"
echo "wrote $out"
