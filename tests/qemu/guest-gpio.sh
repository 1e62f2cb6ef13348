#!/bin/busybox sh
# /init of the emulated PC for the gpio backend: two simulated GPIO chips
# (gpio-sim, built from Debian's sources), then gpiotest. gpiotest prints
# what the chips show (@@LINES, @@CALLS); trace_dump prints the kernel's
# gpio_value events; the host judges both against the mappings.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
stty -echo 2>/dev/null

fail() { echo "@@FAIL $*"; poweroff -f; }
# Runs gpiotest with stderr kept in /tmp/err; fails on unexpected stderr.
quiet() { gpiotest "$@" 2>/tmp/err || fail "gpiotest $*: exit $?: $(cat /tmp/err)"
          [ -s /tmp/err ] && fail "gpiotest $*: stderr: $(cat /tmp/err)"; true; }
# Runs gpiotest expecting exactly one line on stderr that holds every WORD:
#   one_line "WORD ..." gpiotest-args...
one_line() { words=$1; shift
    gpiotest "$@" 2>/tmp/err || fail "gpiotest $*: exit $?: $(cat /tmp/err)"
    [ "$(wc -l < /tmp/err)" = 1 ] || fail "gpiotest $*: expected one line on stderr, got: $(cat /tmp/err)"
    for w in $words; do grep -qF -- "$w" /tmp/err || fail "gpiotest $*: stderr lacks '$w': $(cat /tmp/err)"; done
    echo "@@INFO $2 says: $(cat /tmp/err)"; }

insmod /lib/configfs.ko || fail "insmod configfs"
insmod /lib/gpio-sim.ko || fail "insmod gpio-sim"
mount -t configfs none /sys/kernel/config || fail "mount configfs"
mount -t tracefs none /sys/kernel/tracing || fail "mount tracefs"
tr=/sys/kernel/tracing
echo 4096 > $tr/buffer_size_kb
echo 1 > $tr/events/gpio/gpio_value/enable || fail "no gpio_value trace event"

# mkchip DEVICE LABEL NAME...: a live chip with one line per NAME.
sim=/sys/kernel/config/gpio-sim
mkchip() { dev=$1 label=$2; shift 2; bank=$sim/$dev/gpio-bank0
    mkdir $sim/$dev $bank || fail "mkdir $bank"
    echo $# > $bank/num_lines; echo "$label" > $bank/label
    n=0; for name; do mkdir $bank/line$n; echo "$name" > $bank/line$n/name; n=$((n + 1)); done
    echo 1 > $sim/$dev/live || fail "$dev: cannot go live"
    chip=$(cat $bank/chip_name)
    [ -c /dev/$chip ] || fail "$dev: no /dev/$chip"
    # The trace names global GPIO numbers: the chip's base is in its sysfs class entry.
    base=$(cat /sys/devices/platform/$(cat $sim/$dev/dev_name)/gpio/gpiochip*/base) ||
        fail "$dev: no base number for $chip"
    echo "@@CHIP $dev $label $chip $base $*"; }
# The decoy comes first and has lines named D0..D3 too: a chip found by the
# wrong rule, or a line name looked up on the wrong chip, shows there. On
# the lamp chip the names run backwards (offset 0 is D7), so a name read
# as a number shows as well.
mkchip decoy decoy_sim D0 D1 D2 D3
mkchip lamp lamp_sim D7 D6 D5 D4 D3 D2 D1 D0
lamp=$(cat $sim/lamp/gpio-bank0/chip_name)

trace_clear() { : > $tr/trace; }
# Prints the gpio_value "set" events since trace_clear as "pid gpio value".
trace_dump() {
    grep -q "entries-in-buffer/entries-written: \([0-9]*\)/\1 " $tr/trace || fail "$1: trace overflowed"
    echo "@@TRACE $1"
    sed -n 's/^.*-\([0-9][0-9]*\) *\[[0-9]*\].* gpio_value: \([0-9]*\) set \([0-9]*\)$/\1 \2 \3/p' $tr/trace
    echo "@@TRACEEND $1"; }

# The chip and the observation, without the library.
trace_clear
quiet raw raw:one 0 1
quiet raw raw:eight 0,1,2,3,4,5,6,7 0xa5
trace_dump raw

echo "@@DONE"
poweroff -f
