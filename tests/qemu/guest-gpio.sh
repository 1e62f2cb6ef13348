#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the emulated machine (the PC, or the arm64 virt board) for the
# gpio backend: two simulated GPIO chips (gpio-sim, built from Debian's
# sources), then gpiotest. gpiotest prints what the chips show (@@LINES,
# @@CALLS); trace_dump prints the kernel's gpio_value events; the host
# judges both against the mappings.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
stty -echo 2>/dev/null

fail() { echo "@@FAIL $*"; poweroff -f; }
# Runs a command with stderr kept in /tmp/err; fails on any stderr.
run() { "$@" 2>/tmp/err || fail "$*: exit $?: $(cat /tmp/err)"
        [ -s /tmp/err ] && fail "$*: stderr: $(cat /tmp/err)"; true; }
# Runs a command expecting exactly one line on stderr that holds every TEXT:
#   one_line "TEXT|TEXT..." command...
one_line() { texts=$1; shift
    "$@" 2>/tmp/err || fail "$*: exit $?: $(cat /tmp/err)"
    [ "$(wc -l < /tmp/err)" = 1 ] || fail "$*: expected one line on stderr, got: $(cat /tmp/err)"
    IFS='|'; set -- $texts; IFS=' '
    for t; do grep -qF -- "$t" /tmp/err || fail "stderr lacks '$t': $(cat /tmp/err)"; done
    echo "@@INFO stderr: $(cat /tmp/err)"; }

insmod /lib/configfs.ko || fail "insmod configfs"
insmod /lib/gpio-sim.ko || fail "insmod gpio-sim"
mount -t configfs none /sys/kernel/config || fail "mount configfs"
mount -t tracefs none /sys/kernel/tracing || fail "mount tracefs"
tr=/sys/kernel/tracing
echo 4096 > $tr/buffer_size_kb
echo 1 > $tr/events/gpio/gpio_value/enable || fail "no gpio_value trace event"

# "gpiochip1: GPIOs 1012-1019, parent: platform/gpio-sim.1, lamp_sim:"
debugfs_base() {
    [ -e /sys/kernel/debug/gpio ] || mount -t debugfs none /sys/kernel/debug 2>/dev/null
    sed -n "s/^$1: GPIOs \([0-9]*\)-.*/\1/p" /sys/kernel/debug/gpio 2>/dev/null; }
# mkchip DEVICE LABEL NAME...: a live chip with one line per NAME.
sim=/sys/kernel/config/gpio-sim
mkchip() { dev=$1 label=$2; shift 2; bank=$sim/$dev/gpio-bank0
    mkdir $sim/$dev $bank || fail "mkdir $bank"
    echo $# > $bank/num_lines; echo "$label" > $bank/label
    n=0; for name; do mkdir $bank/line$n; echo "$name" > $bank/line$n/name; n=$((n + 1)); done
    echo 1 > $sim/$dev/live || fail "$dev: cannot go live"
    chip=$(cat $bank/chip_name)
    [ -c /dev/$chip ] || fail "$dev: no /dev/$chip"
    # The trace names global GPIO numbers: the chip's base is in its sysfs
    # class entry, or (a kernel without CONFIG_GPIO_SYSFS) in debugfs.
    base=$(cat /sys/devices/platform/$(cat $sim/$dev/dev_name)/gpio/gpiochip*/base 2>/dev/null) ||
        base=$(debugfs_base $chip)
    [ -n "$base" ] || fail "$dev: no base number for $chip"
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
run gpiotest raw raw:one 0 1
run gpiotest raw raw:eight 0,1,2,3,4,5,6,7 0xa5
trace_dump raw

# Held lines (gpio_hold): after every call the lamp chip shows the value's
# low bits, inverted on active-low lines: by offset and by line name, the
# chip by label, name and path, on 1, 2 and 8 lines.
held() { label=$1 map=$2; shift 2
    INPOUT32_GPIO_HOLD=1 INPOUT32_GPIO=$map run gpiotest held $label $map "$@"; }
held held:label:offset:1   lamp_sim:0 1 0 1 0x1fe 0x101
held held:label:name:1     lamp_sim:D0 1 0 0xff
held held:label:name:1:low lamp_sim:!D0 1 0 1
held held:name:name:2      $lamp:D1,D0 0 1 2 3 0x102
held held:path:offset:2    /dev/$lamp:5,2 1 2 3 0
held held:name:offset:8    $lamp:0,1,2,3,4,5,6,7 0x5a 0xa5 0xff 0 0x3c
held held:path:name:8:low  /dev/$lamp:!D0,D1,D2,D3,D4,D5,D6,!D7 0 0xff 0x81 0x7e
held held:label:mixed:8    lamp_sim:!0,D6,2,D4,4,D2,!6,D0 0x0f 0xf0
INPOUT32_BACKEND=gpio INPOUT32_GPIO_HOLD=1 INPOUT32_GPIO=lamp_sim:D3,D4 run \
    gpiotest held held:forced lamp_sim:D3,D4 1 2 3

# Per call (the default): every write requests the lines and releases
# them; the gpio_value trace shows each value set, line by line.
m8=lamp_sim:D0,D1,D2,D3,D4,D5,D6,D7
trace_clear
INPOUT32_GPIO=$m8 run gpiotest calls percall:label:name:8 $m8 0x5a 0xa5 0 0xff 0x3c 0x3c
INPOUT32_GPIO=lamp_sim:!D0 run gpiotest calls percall:label:name:1:low lamp_sim:!D0 1 0 1 1
INPOUT32_BACKEND=gpio INPOUT32_GPIO=/dev/$lamp:3,4 run gpiotest calls percall:path:offset:2 /dev/$lamp:3,4 0 1 2 3
trace_dump percall

# Two programs writing at the same time: no write is lost.
trace_clear
INPOUT32_GPIO=$m8 run gpiotest race race $m8 200
trace_dump race

# Another program holds line 3 (D4; D0 to D3 come before it in the
# request): each call gives up within the bound, writes no line at all,
# and one line names the holder; once it is gone the next write lands.
trace_clear
INPOUT32_GPIO=$m8 one_line "$lamp|line 3 is busy|'lamp-holder'" gpiotest busy busy:percall $m8 3 0x5a 0xa5
trace_dump busy
# Held lines of another program of ours: skipped, the lines keep its
# value; once that program has ended, the next write takes them over.
INPOUT32_GPIO_HOLD=1 INPOUT32_GPIO=lamp_sim:D0,D1 one_line "$lamp|'inpout32:gpiotest'" \
    gpiotest heldbusy busy:held lamp_sim:D0,D1 1 2

# A chip or a line that is not there: one line, nothing written. So for
# ports other than the data register.
trace_clear
INPOUT32_GPIO=nochip:0 one_line "nochip|lamp_sim|decoy_sim" gpiotest calls missing:chip nochip:0 --none 1 0 1
INPOUT32_GPIO=lamp_sim:D9 one_line "'D9'|0 D7|7 D0" gpiotest calls missing:line lamp_sim:D9 --none 1 0 1
INPOUT32_GPIO=gpiochip7:0 one_line "gpiochip7|lamp_sim" gpiotest calls missing:chip-name gpiochip7:0 --none 1 0
INPOUT32_GPIO_HOLD=1 INPOUT32_GPIO=lamp_sim:8 one_line "no line 8|0 D7" gpiotest calls missing:offset:held lamp_sim:8 --none 1 0
INPOUT32_GPIO=lamp_sim:D0 one_line "0x278" gpiotest calls other-port lamp_sim:D0 --port 0x278 --none 1 1
trace_dump missing
# A configured mapping that cannot be driven never falls back to the virtual port.
[ -z "$(ls -d /tmp/inpout32-* 2>/dev/null)" ] || fail "a virtual port was written: $(ls -d /tmp/inpout32-*)"

# The settings files choose backend and mapping with no environment at all;
# the user's file overrides /etc key by key; a bad line is named and skipped.
mkdir -p /etc /root/.config
printf 'backend = gpio\n# the lamp and the next line\ncolour = red\ngpio = lamp_sim:D0,D1\n' > /etc/inpout32.conf
trace_clear
one_line "/etc/inpout32.conf:3|colour" env -i /bin/gpiotest calls settings:etc lamp_sim:D0,D1 1 2 3
trace_dump settings
printf 'gpio = lamp_sim:!D2\ngpio_hold = 1\n' > /root/.config/inpout32.conf
sed -i /colour/d /etc/inpout32.conf
run env -i HOME=/root /bin/gpiotest held settings:user lamp_sim:!D2 1 0
run env -i XDG_CONFIG_HOME=/root/.config INPOUT32_GPIO=lamp_sim:D3 /bin/gpiotest held settings:env lamp_sim:D3 1 0
rm /etc/inpout32.conf /root/.config/inpout32.conf

echo "@@DONE"
poweroff -f
