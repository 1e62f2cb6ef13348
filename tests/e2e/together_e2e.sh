#!/bin/sh
# SPDX-License-Identifier: MIT
# Both real programs in one working folder on one virtual port, as a user
# runs them: the clock keeps the port to config.lamp whoever writes it.
. "$(dirname "$0")/lib.sh"

start_xvfb

printf '0' >"$WORK/config.lamp"
set_port 9
start_program clock
clock_pid=$PID
clock=$(wait_window 'Лампа 2.0')
check "the clock window is placed at 332,196 with a 314x87 client area" placed_at "$clock" 332,196 314x87
check_within "the clock puts the recorded 0 on the port" 5 port_is 0

start_program lampswitch
panel_pid=$PID
panel=$(wait_window 'Лампа 1.0')

echo "# a click on the panel reaches the port through both programs"
click_switch "$panel"
check_within "Включить: the port reads 1" 5 port_is 1
check_within "and config.lamp records 1" 5 file_is '1'
sleep 0.3
check "the clock keeps it at 1" port_is 1
click_switch "$panel"
check_within "Выключить: the port reads 0" 5 port_is 0
sleep 0.3
check "the clock keeps it at 0" port_is 0

echo "# a value written to the port by anything else is put back"
set_port 255
check_within "the clock writes 0 again" 2 port_is 0

echo "# an outside rewrite of config.lamp moves the port"
printf '1\n' >"$WORK/config.lamp"
check_within "1 LF: the port reads 1" 2 port_is 1
printf '0\r\nnote' >"$WORK/config.lamp"
check_within "0 CR LF note: the port reads 0" 2 port_is 0
printf 'on' >"$WORK/config.lamp"
set_port 7
sleep 0.5
check "a first line of no state leaves the port alone" port_is 7

echo "# a missing file is reported once, not every tick"
rm "$WORK/config.lamp"
report=$(wait_window Clock)
sleep 1
check "one report window titled Clock after a second of failing ticks" [ "$(count_windows Clock)" = 1 ]
printf '1' >"$WORK/config.lamp"
check_within "the clock keeps keeping while the report is open" 2 port_is 1
xdotool windowfocus --sync "$report" key Return
check_within "the report closes" 5 no_window Clock
check "no report while the file loads" [ "$(count_windows Clock)" = 0 ]

echo "# closing the windows ends the programs and writes nothing"
printf 'on' >"$WORK/config.lamp"
sleep 0.2
writes=$(lamp_writes)
"$CLOSE_WINDOW" "$panel"
"$CLOSE_WINDOW" "$clock"
check_within "the panel has ended" 5 sh -c "! kill -0 $panel_pid"
check_within "the clock has ended" 5 sh -c "! kill -0 $clock_pid"
check "nothing was written at exit" lamp_writes_are "$writes"
check "the port keeps the last value written" port_is 1

finish
