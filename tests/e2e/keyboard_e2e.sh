#!/bin/sh
# SPDX-License-Identifier: MIT
# The real switch panel driven by the keyboard in a real X server: after
# every click, by mouse or by key, the shown button has the focus, Space and
# Enter on it switch the lamp, and the hidden button never acts; with no
# state recorded, keys act on the button on top.
. "$(dirname "$0")/lib.sh"

start_xvfb

# press PANEL KEY: gives the panel the keyboard and presses KEY once.
press() {
    xdotool windowraise "$1" windowfocus --sync "$1" key "$2"
}

# switched_to VALUE WRITES: the last key or click wrote VALUE to the port,
# as lamp write number WRITES, and recorded it in the file.
switched_to() {
    check_within "the port gets $1" 5 port_is "$1"
    check_within "config.lamp records $1" 5 file_is "$1\\r\\nnote"
    check "that was lamp write $2, no more" lamp_writes_are "$2"
    check "and it wrote $1" [ "$(awk '$2 == 888 { v = $3 } END { print v }' "$TRACE")" = "$1" ]
}

echo "# recorded off: Включить shows and has the focus"
printf '0\r\nnote' >"$WORK/config.lamp"
start_program lampswitch
panel=$(wait_window 'Лампа 1.0')
writes=0
for key in space space Return Return KP_Enter space; do
    expected=$((1 - writes % 2))
    writes=$((writes + 1))
    echo "# $key on the shown button"
    press "$panel" "$key"
    switched_to "$expected" "$writes"
done

echo "# a mouse click, then keys: the newly shown button has the focus"
for step in click:1 space:0 click:1 Return:0 Tab:- space:1; do
    key=${step%:*} expected=${step#*:}
    echo "# $key"
    if [ "$key" = click ]; then
        click_switch "$panel"
    else
        press "$panel" "$key"
    fi
    # Tab moves the focus among the shown controls: the one button keeps it.
    [ "$expected" = - ] && continue
    writes=$((writes + 1))
    switched_to "$expected" "$writes"
done
check "no error report" [ "$(count_windows lampswitch)" = 0 ]
stop_program "$PID"

echo "# no state recorded: both buttons, and a key acts on Выключить, the one on top"
for step in space:0 Return:0 Tab+space:1; do
    keys=$(printf '%s' "${step%:*}" | tr + ' ') expected=${step#*:}
    printf 'on\r\nnote' >"$WORK/config.lamp"
    start_program lampswitch
    panel=$(wait_window 'Лампа 1.0')
    echo "# $keys"
    for key in $keys; do
        press "$panel" "$key"
    done
    writes=$((writes + 1))
    switched_to "$expected" "$writes"
    stop_program "$PID"
done
check "no error report" [ "$(count_windows lampswitch)" = 0 ]

finish
