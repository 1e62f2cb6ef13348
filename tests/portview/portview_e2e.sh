#!/bin/sh
# SPDX-License-Identifier: MIT
# portview in a private X server: it follows the port file written from
# outside, a click on a line's indicator toggles that line in the file, and
# with the lamp programs running the clock puts back what portview changed.
. "${LAMP_E2E_LIB:-$(dirname "$0")/../e2e/lib.sh}"

start_xvfb
# Where portview draws its indicators and lamp (see PortWindow, PortPanel):
# the panel sits 10 px into the window, 40 px per line, D7 leftmost.
line_x() { echo $((10 + (7 - $1) * 40 + 20)); }
LINE_Y=30
LAMP_X=370 LAMP_Y=38

title_is() {
    [ "$(xdotool getwindowname "$view" 2>/dev/null)" = "$1" ]
}

# The colour of the middle of the drawn bulb: yellow when lit, grey when dark.
lamp_pixel() {
    import -window "$view" -crop "1x1+$LAMP_X+$LAMP_Y" -depth 8 txt:- 2>/dev/null |
        sed -n 's/.*#\([0-9A-Fa-f][0-9A-Fa-f]\)\([0-9A-Fa-f][0-9A-Fa-f]\)\([0-9A-Fa-f][0-9A-Fa-f]\).*/0x\1 0x\2 0x\3/p' |
        { read -r r g b && echo $((r)) $((g)) $((b)); }
}
lamp_lit() {
    lamp_pixel | { read -r r g b && [ "$r" -gt 200 ] && [ "$g" -gt 180 ] && [ "$b" -lt 120 ]; }
}
lamp_dark() {
    lamp_pixel | { read -r r g b && [ "$r" -lt 200 ] && [ $((r - b)) -lt 40 ]; }
}

echo "# before any write there is no port file"
start_program portview
view_pid=$PID
wait_for "portview window" 10 has_window '^Port 0x378'
view=$(xdotool search --onlyvisible --name '^Port 0x378' | head -n1)
check "the title says there is no port file" title_is "Port 0x378: no port file"
check "it did not create the file" [ ! -e "$PORTS" ]

echo "# writes from outside show"
set_port 5
check_within "0x05 written with dd shows in the title" 5 title_is "Port 0x378 = 0x05"
check_within "and the lamp is drawn lit" 5 lamp_lit
set_port 4
check_within "0x04 shows" 5 title_is "Port 0x378 = 0x04"
check_within "and the lamp is drawn dark" 5 lamp_dark
mv "$PORTS" "$TMP/old-ports"
check_within "a removed file shows as missing" 5 title_is "Port 0x378: no port file"
mv "$TMP/old-ports" "$PORTS"
check_within "a file put back shows again" 5 title_is "Port 0x378 = 0x04"

echo "# clicks toggle single lines in the file"
click "$view" "$(line_x 1)" $LINE_Y
check_within "a click on D1 writes 0x06" 5 port_is 6
check_within "and shows it" 5 title_is "Port 0x378 = 0x06"
click "$view" "$(line_x 7)" $LINE_Y
check_within "a click on D7 writes 0x86" 5 port_is 134
click "$view" "$(line_x 0)" $LINE_Y
check_within "a click on D0 writes 0x87" 5 port_is 135
check_within "and lights the lamp" 5 lamp_lit
click "$view" "$(line_x 7)" $LINE_Y
check_within "D7 again writes 0x07" 5 port_is 7
check "the file keeps the library's size" [ "$(stat -c %s "$PORTS")" = 65536 ]
stop_program "$view_pid"

echo "# a port file made by portview is made as the library makes it"
rm -f "$PORTS"
unset INPOUT32_VIRTUAL_FILE
start_program portview
view_pid=$PID
wait_for "portview window" 10 has_window '^Port 0x378'
view=$(xdotool search --onlyvisible --name '^Port 0x378' | head -n1)
click "$view" "$(line_x 0)" $LINE_Y
own="$XDG_RUNTIME_DIR/inpout32/ports"
check_within "a click with no file creates \$XDG_RUNTIME_DIR/inpout32/ports" 5 test -f "$own"
check "holding 1 at 888" [ "$(od -An -tu1 -j888 -N1 "$own" | tr -d ' ')" = 1 ]
check "folder 0700, file 0600" [ "$(stat -c %a "${own%/ports}") $(stat -c %a "$own")" = "700 600" ]
stop_program "$view_pid"
export INPOUT32_VIRTUAL_FILE="$PORTS"

echo "# with the lamp programs: the clock puts back what portview changes"
printf '1' >"$WORK/config.lamp"
set_port 0
start_program portview
view_pid=$PID
start_program clock
clock_pid=$PID
wait_window 'Лампа 2.0' >/dev/null
wait_for "portview window" 10 has_window '^Port 0x378'
view=$(xdotool search --onlyvisible --name '^Port 0x378' | head -n1)
check_within "the clock writes the recorded 1" 10 port_is 1
check_within "portview shows it" 5 title_is "Port 0x378 = 0x01"
check_within "with the lamp lit" 5 lamp_lit
# Held still, the clock cannot write back before the click is seen.
kill -STOP "$clock_pid"
click "$view" "$(line_x 1)" $LINE_Y
check_within "a click on D1 writes 0x03" 5 port_is 3
check_within "portview shows 0x03" 5 title_is "Port 0x378 = 0x03"
kill -CONT "$clock_pid"
check_within "the clock puts back 0x01" 5 port_is 1
check_within "portview shows 0x01 again" 5 title_is "Port 0x378 = 0x01"
start_program lampswitch
panel=$(wait_window 'Лампа 1.0')
click_switch "$panel"
check_within "the panel's Выключить records 0" 5 file_is '0'
check_within "portview shows the clock's 0x00" 5 title_is "Port 0x378 = 0x00"
check_within "and the lamp dark" 5 lamp_dark

finish
