#!/bin/sh
# SPDX-License-Identifier: MIT
# Several hundred panel clicks at about twenty a second while the clock
# reloads the same file twenty times a second, on an idle disk and on one
# busy with writes and flushes: no click may fail or be lost, and the clock
# never puts the old state back on the port after a click has switched it.
. "$(dirname "$0")/lib.sh"

CLICKS=${STRESS_CLICKS:-300}
start_xvfb

# undone_clicks PANEL_TRACE CLOCK_TRACE: how many clicks had a clock write
# of the state from before the click after the click's own port write (and
# before the next click's).
undone_clicks() {
    { awk '{ print $1, "panel", $3 }' "$1"; awk '$2 == 888 { print $1, "clock", $3 }' "$2"; } |
        sort -n -k1,1 |
        awk '$2 == "panel" { state = $3; click++; counted = 0; next }
             click && $3 != state && !counted { undone++; counted = 1 }
             END { print undone + 0 }'
}

# busy_disk SECONDS: writes and flushes 16 MiB files in the test's folder,
# on the disk the state file lies on, until stopped or SECONDS pass.
busy_disk() {
    end=$(($(date +%s) + $1))
    while [ "$(date +%s)" -lt "$end" ]; do
        dd if=/dev/zero of="$TMP/busy" bs=1M count=16 conv=fsync status=none
        rm -f "$TMP/busy"
    done
}

# A folder that takes no new file: each save rewrites config.lamp in place.
# Root ignores mode bits, so as root the folder is made immutable instead.
folder_read_only() {
    if [ "$(id -u)" = 0 ]; then chattr +i "$WORK"; else chmod 555 "$WORK"; fi
}
folder_writable() {
    if [ "$(id -u)" = 0 ]; then chattr -i "$WORK"; fi
    chmod 755 "$WORK"
}

for round in "idle disk" "busy disk" "busy disk, saved in place"; do
    echo "# $CLICKS clicks, $round"
    folder_writable
    rm -f "$WORK/config.lamp" "$TMP/trace.clock" "$TMP/trace.panel"
    printf '0' >"$WORK/config.lamp"
    case $round in *"in place"*) folder_read_only ;; esac
    INPOUT32_TRACE="$TMP/trace.clock" start_program clock
    clock_pid=$PID
    clock=$(wait_window 'Лампа 2.0')
    INPOUT32_TRACE="$TMP/trace.panel" start_program lampswitch
    panel_pid=$PID
    panel=$(wait_window 'Лампа 1.0')
    busy_pid=""
    if [ "$round" != "idle disk" ]; then
        busy_disk 120 &
        busy_pid=$!
        STARTED_PIDS="$STARTED_PIDS $busy_pid"
    fi

    xdotool windowraise "$panel"
    xdotool mousemove --window "$panel" "$SWITCH_X" "$SWITCH_Y"
    xdotool click --repeat "$CLICKS" --delay 50 1

    panel_writes() { [ -f "$TMP/trace.panel" ] && wc -l <"$TMP/trace.panel" || echo 0; }
    check_within "every click wrote the port once ($CLICKS writes)" 60 sh -c "[ \$(wc -l <'$TMP/trace.panel') -ge $CLICKS ]"
    last=$((CLICKS % 2))
    check_within "config.lamp records the last click" 10 file_is "$last"
    sleep 0.5
    [ -n "$busy_pid" ] && stop_program "$busy_pid"
    check "no more writes than clicks" [ "$(panel_writes)" = "$CLICKS" ]
    check "the clicks alternate 1 and 0" sh -c "awk '{ if (\$3 != NR % 2) bad = 1 } END { exit bad }' '$TMP/trace.panel'"
    check "no error report from either program" \
        [ "$(count_windows Clock)" = 0 -a "$(count_windows lampswitch)" = 0 ]
    check "the port holds the last click" port_is "$last"
    check "the clock was keeping the port meanwhile" [ "$(wc -l <"$TMP/trace.clock")" -gt 100 ]
    undone=$(undone_clicks "$TMP/trace.panel" "$TMP/trace.clock")
    check "no click was undone by the clock ($undone of $CLICKS)" [ "$undone" = 0 ]
    check "no hidden temporary file is left" [ -z "$(find "$WORK" -name '.config.lamp.*')" ]
    stop_program "$panel_pid"
    stop_program "$clock_pid"
done
folder_writable

finish
