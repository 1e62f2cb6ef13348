#!/bin/sh
# SPDX-License-Identifier: MIT
# lamp-mqtt beside the real panel and the real clock, in one working folder
# on one virtual port, under a private Xvfb, with a mosquitto of its own on
# a Unix socket: a click is published, a set is kept by the clock.
. "$(dirname "$0")/../e2e/lib.sh"

SOCK="$TMP/broker.sock"
printf 'listener 0 %s\nallow_anonymous true\npersistence false\n' "$SOCK" >"$TMP/mosquitto.conf"
[ "$(id -u)" = 0 ] && echo 'user root' >>"$TMP/mosquitto.conf"
mosquitto -c "$TMP/mosquitto.conf" >"$TMP/mosquitto.log" 2>&1 &
STARTED_PIDS="$STARTED_PIDS $!"
wait_for "the broker's socket" 10 test -S "$SOCK"

export INPOUT32_MQTT_BROKER="unix:$SOCK" INPOUT32_BRIDGE_TOPIC=lamp/e2e
# Every state message with its arrival (seconds.nanoseconds since the epoch).
mosquitto_sub --unix "$SOCK" -F '%U %p' -t lamp/e2e/state >"$TMP/states" 2>"$TMP/sub.log" &
STARTED_PIDS="$STARTED_PIDS $!"

# last_state STATE: the last state delivered is STATE.
last_state() {
    [ "$(tail -n1 "$TMP/states" | cut -d' ' -f2)" = "$1" ]
}
set_lamp() {
    mosquitto_pub --unix "$SOCK" -q 1 -t lamp/e2e/set -m "$1"
}

start_xvfb
printf '0\r\nnotes stay\r\n' >"$WORK/config.lamp"
start_program lamp-mqtt
check_within "the bridge publishes OFF" 10 last_state OFF

start_program clock
clock=$(wait_window 'Лампа 2.0')
check_within "the clock keeps the port at 0" 5 port_is 0
start_program lampswitch
panel=$(wait_window 'Лампа 1.0')

echo "# the panel's click is published"
before=$(wc -l <"$TMP/states")
clicked=$(date +%s%N)
click_switch "$panel"
check_within "Включить: the state ON is published" 5 last_state ON
arrived=$(tail -n1 "$TMP/states" | cut -d' ' -f1 | tr -d .)
echo "# click -> state published: $(((arrived - clicked) / 1000000)) ms (the click's time taken before xdotool ran)"
check "within a generous 2 s" [ $((arrived - clicked)) -lt 2000000000 ]
check "one state message for the click" [ $(($(wc -l <"$TMP/states") - before)) = 1 ]
check "the file records 1, its notes kept" file_is '1\r\nnotes stay\r\n'

echo "# a set beside the clock: the lamp follows it and stays"
set_lamp OFF
check_within "set OFF: the port reads 0" 5 port_is 0
check_within "and config.lamp records 0, its notes kept" 5 file_is '0\r\nnotes stay\r\n'
check_within "and the state OFF is published" 5 last_state OFF
set_port 255
check_within "the clock puts the 0 of the set back" 2 port_is 0
set_lamp on
check_within "set on: the port reads 1" 5 port_is 1
sleep 0.3
check "the clock keeps it at 1" port_is 1
check "config.lamp records 1" file_is '1\r\nnotes stay\r\n'

echo "# the panel's click after a set"
click_switch "$panel"
check_within "the panel's Выключить: the state OFF is published" 5 last_state OFF
check_within "and the port reads 0" 5 port_is 0
finish
