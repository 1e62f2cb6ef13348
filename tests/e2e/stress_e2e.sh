#!/bin/sh
# Several hundred panel clicks at about twenty a second while the clock
# reloads the same file twenty times a second: no click may fail or be lost.
. "$(dirname "$0")/lib.sh"

CLICKS=${STRESS_CLICKS:-300}
start_xvfb
printf '0' >"$WORK/config.lamp"

INPOUT32_TRACE="$TMP/trace.clock" start_program clock
clock=$(wait_window 'Лампа 2.0')
INPOUT32_TRACE="$TMP/trace.panel" start_program lampswitch
panel=$(wait_window 'Лампа 1.0')

xdotool windowraise "$panel"
xdotool mousemove --window "$panel" 68 44
xdotool click --repeat "$CLICKS" --delay 50 1

panel_writes() { [ -f "$TMP/trace.panel" ] && wc -l <"$TMP/trace.panel" || echo 0; }
check_within "every click wrote the port once ($CLICKS writes)" 60 sh -c "[ \$(wc -l <'$TMP/trace.panel') -ge $CLICKS ]"
sleep 0.5
check "no more writes than clicks" [ "$(panel_writes)" = "$CLICKS" ]
check "the clicks alternate 1 and 0" sh -c "awk '{ if (\$3 != NR % 2) bad = 1 } END { exit bad }' '$TMP/trace.panel'"
last=$((CLICKS % 2))
check "no error report from either program" \
    [ "$(count_windows Clock)" = 0 -a "$(count_windows lampswitch)" = 0 ]
check "config.lamp records the last click" file_is "$last"
check "the port holds the last click" port_is "$last"
check "the clock was keeping the port meanwhile" [ "$(wc -l <"$TMP/trace.clock")" -gt 100 ]

finish
