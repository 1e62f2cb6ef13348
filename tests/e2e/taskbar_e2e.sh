#!/bin/sh
# SPDX-License-Identifier: MIT
# The names the real windows give a taskbar, read with xprop from a real X
# server: the application title names the icon ("lampswitch", "Clock")
# while the caption stays the form's; and Tab in the clock's memo moves the
# focus instead of typing a tab.
. "$(dirname "$0")/lib.sh"

start_xvfb

# property WINDOW NAME: the value of an X property, as xprop prints it.
property() {
    xprop -id "$1" "$2" | sed -n 's/^[^=]*= //p'
}

# names_are WINDOW TITLE CAPTION: icon names and captions of the window.
names_are() {
    check "icon name _NET_WM_ICON_NAME is \"$2\"" [ "$(property "$1" _NET_WM_ICON_NAME)" = "\"$2\"" ]
    check "icon name WM_ICON_NAME is \"$2\"" [ "$(property "$1" WM_ICON_NAME)" = "\"$2\"" ]
    check "caption _NET_WM_NAME stays \"$3\"" [ "$(property "$1" _NET_WM_NAME)" = "\"$3\"" ]
    check "caption WM_NAME stays \"$3\"" [ "$(property "$1" WM_NAME)" = "\"$3\"" ]
}

printf '0' >"$WORK/config.lamp"
echo "# the panel: no title set, the executable's name stands"
start_program lampswitch
panel_pid=$PID
names_are "$(wait_window 'Лампа 1.0')" lampswitch 'Лампа 1.0'
stop_program "$panel_pid"

echo "# the clock: the title Clock"
start_program clock
clock_pid=$PID
names_are "$(wait_window 'Лампа 2.0')" Clock 'Лампа 2.0'
stop_program "$clock_pid"

echo "# Tab in the clock's memo"
# No state file: the memo keeps what is typed (a failed load leaves it), so
# the typed text can be read back through the clipboard.
rm -f "$WORK/config.lamp"
start_program clock
report=$(wait_window Clock)
xdotool windowfocus --sync "$report" key Return
wait_for "report gone" 5 no_window Clock
clock=$(wait_window 'Лампа 2.0')
xdotool windowraise "$clock" windowfocus --sync "$clock"
xdotool type --delay 20 x
xdotool key Tab Tab
xdotool type --delay 20 y
xdotool key ctrl+a ctrl+c
memo_is() {
    [ "$(xclip -o -selection clipboard)" = "$1" ]
}
check_within "the memo holds xy: no tab typed, and the focus stayed in the memo" 5 memo_is xy
check "no second report" [ "$(count_windows Clock)" = 0 ]

finish
