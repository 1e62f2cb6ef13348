#!/bin/sh
# SPDX-License-Identifier: MIT
# The programs on Qt's platforms without an X server, as a keeper without a
# display runs the clock: offscreen and minimal. Each program starts and
# keeps running; the clock's ticks read config.lamp again and write the
# virtual port.
. "$(dirname "$0")/lib.sh"
unset DISPLAY WAYLAND_DISPLAY

alive() { kill -0 "$1" 2>/dev/null; }

for platform in offscreen minimal; do
    echo "# QT_QPA_PLATFORM=$platform"
    export QT_QPA_PLATFORM=$platform
    printf '1' >"$WORK/config.lamp"
    start_program lampswitch
    panel_pid=$PID
    start_program clock
    clock_pid=$PID
    check_within "$platform: the clock writes the recorded 1 to the port" 10 port_is 1
    printf '0' >"$WORK/config.lamp"
    check_within "$platform: and, the file changed, 0" 10 port_is 0
    check "$platform: the clock is still running" alive "$clock_pid"
    check "$platform: the panel is still running" alive "$panel_pid"
    stop_program "$clock_pid"
    stop_program "$panel_pid"
done
unset QT_QPA_PLATFORM

finish
