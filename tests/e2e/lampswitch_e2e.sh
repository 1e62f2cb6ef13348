#!/bin/sh
# SPDX-License-Identifier: MIT
# The real switch panel in a real X server, clicked as a user would: the
# start states, each click's port byte and file bytes, clicks that keep the
# lines the panel never read, and a start without the port library.
. "$(dirname "$0")/lib.sh"

start_xvfb

echo "# no state file: one report, then both buttons with Выключить on top"
start_program lampswitch
panel_pid=$PID
report=$(wait_window lampswitch)
check "one report titled with the program's name" [ "$(count_windows lampswitch)" = 1 ]
check "no panel before the report is dismissed" [ -z "$(window_id 'Лампа 1.0')" ]
xdotool windowfocus --sync "$report" key Return
panel=$(wait_window 'Лампа 1.0')
check "panel placed at 548,222 with its 138x79 client area" placed_at "$panel" 548,222 138x79
click_switch "$panel"
check_within "the click on Выключить writes 0 to the port" 5 port_is 0
check_within "and creates config.lamp holding the byte 0" 5 file_is '0'
click_switch "$panel"
check_within "Включить writes 1" 5 port_is 1
check_within "and records 1" 5 file_is '1'
click_switch "$panel"
check_within "Выключить again writes 0" 5 port_is 0
check_within "and records 0" 5 file_is '0'
check "each click wrote the port once" lamp_writes_are 3
check "no error report after the clicks" [ "$(count_windows lampswitch)" = 0 ]
stop_program "$panel_pid"

echo "# a recorded on with a second line: Выключить shows, the line is kept"
printf '1\r\nsecond line' >"$WORK/config.lamp"
set_port 1
start_program lampswitch
panel_pid=$PID
panel=$(wait_window 'Лампа 1.0')
check "no report for a readable file" [ "$(count_windows lampswitch)" = 0 ]
check "starting wrote nothing to the port" lamp_writes_are 3
click_switch "$panel"
check_within "the click writes 0" 5 port_is 0
check_within "and rewrites the first line only" 5 file_is '0\r\nsecond line'
stop_program "$panel_pid"

echo "# a read-only state file: the port switches, the report names the file"
printf '0\r\nkept' >"$WORK/config.lamp"
start_program lampswitch
panel_pid=$PID
panel=$(wait_window 'Лампа 1.0')
# Root ignores mode bits, so as root the file is made immutable instead.
if chattr +i "$WORK/config.lamp" 2>/dev/null; then
    writable_again="chattr -i"
else
    chmod 444 "$WORK/config.lamp"
    writable_again="chmod 644"
fi
click_switch "$panel"
check_within "the click still writes 1" 5 port_is 1
report=$(wait_window lampswitch)
check "one save report" [ "$(count_windows lampswitch)" = 1 ]
xdotool windowfocus --sync "$report" key Return
wait_for "report gone" 5 no_window lampswitch
check "the file keeps its content" file_is '0\r\nkept'
click_switch "$panel"
check_within "the button did not change: Включить again writes 1" 5 lamp_writes_are 6
$writable_again "$WORK/config.lamp"
stop_program "$panel_pid"

echo "# a start under another program's lock, then an edit: clicks keep every other line"
printf '1\r\nimportant note\r\nline 3' >"$WORK/config.lamp"
flock -x "$WORK/config.lamp" -c "touch '$TMP/locked'; sleep 2" &
locker=$!
STARTED_PIDS="$STARTED_PIDS $locker"
wait_for "the outside lock" 5 test -f "$TMP/locked"
start_program lampswitch
panel_pid=$PID
report=$(wait_window lampswitch)
check "the failed start-up load is reported" [ "$(count_windows lampswitch)" = 1 ]
xdotool windowfocus --sync "$report" key Return
panel=$(wait_window 'Лампа 1.0')
wait "$locker" || true
click_switch "$panel"
check_within "Выключить writes 0" 5 port_is 0
check_within "and keeps the lines the start-up load missed" 5 file_is '0\r\nimportant note\r\nline 3'
printf '0\nedited in an editor\n' >"$WORK/config.lamp"
click_switch "$panel"
check_within "Включить writes 1" 5 port_is 1
check_within "and keeps the edit made while the panel ran" 5 file_is '1\r\nedited in an editor\r\n'
check "no report after the clicks" [ "$(count_windows lampswitch)" = 0 ]
stop_program "$panel_pid"

echo "# without the port library the loader refuses to start the program"
mkdir -p "$TMP/alone/bin"
cp "$LAMP_BIN/lampswitch" "$TMP/alone/bin/"
set +e
message=$(cd "$WORK" && env -u LD_LIBRARY_PATH "$TMP/alone/bin/lampswitch" 2>&1)
code=$?
set -e
check "it exits non-zero ($code)" [ "$code" -ne 0 ]
check "the loader names libinpout32.so" sh -c "printf '%s' \"\$1\" | grep -q 'libinpout32.so'" - "$message"

finish
