#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the emulated PC: loads the parallel-port drivers and runs the
# port checks. Every "@@CHECK label ms port=value..." line makes the host
# read those latches through the QEMU monitor; the host answers "go".
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
stty -echo 2>/dev/null

fail() { echo "@@FAIL $*"; poweroff -f; }
# Prints a check for the host and waits for its answer.
check() { echo "@@CHECK $*"; read -r answer; }
# Runs porttest with stderr kept in /tmp/err; fails on unexpected stderr.
quiet() { porttest "$@" 2>/tmp/err || fail "porttest $*: exit $?: $(cat /tmp/err)"
          [ -s /tmp/err ] && fail "porttest $*: stderr: $(cat /tmp/err)"; true; }

insmod /lib/parport.ko || fail "insmod parport"
# Two ports; 0x278 first, so the lamp port at 0x378 is parport1.
insmod /lib/parport_pc.ko io=0x278,0x378 irq=none,none || fail "insmod parport_pc"
insmod /lib/ppdev.ko || fail "insmod ppdev"
for i in 1 2 3 4 5 6 7 8 9 10; do [ -c /dev/parport1 ] && break; sleep 0.2; done
[ -c /dev/parport1 ] || fail "no /dev/parport1"
echo "@@INFO parport0 base $(cat /proc/sys/dev/parport/parport0/base-addr), parport1 base $(cat /proc/sys/dev/parport/parport1/base-addr)"
[ "$(cut -f1 /proc/sys/dev/parport/parport1/base-addr)" = 888 ] || fail "0x378 is not parport1"

# A known byte at 0x278: writes to 0x378 must leave it alone.
INPOUT32_BACKEND=direct quiet seq direct-0x278 0x278 -- 0x33

for b in ppdev direct auto; do
    INPOUT32_BACKEND=$b quiet seq $b 888 0x278=0x33 -- 1 0 0x5a 0xa5 0x1ff 0x100 0x3c
    # Released and closed: the latch keeps the last value.
    check "$b:after-exit" 0 0x378=0x3c 0x278=0x33
done

# What a call costs, in counts; the host prints the line.
INPOUT32_BACKEND=ppdev quiet cost cost-ppdev 888 200

# Two processes in turn, each claiming and releasing at every call.
INPOUT32_BACKEND=ppdev quiet alternate turns 888 0x11 0x22 0x33 0x44 0x55 0x66

# A child forked while threads are inside Out32 writes through its own claim worker.
INPOUT32_BACKEND=ppdev quiet forked forked-ppdev 888 0x66 0x77 0x66

# A third program holds the claim: calls return within the bound and skip.
# With auto this also shows that ppdev was chosen (direct would write).
for b in ppdev auto; do
    case $b in ppdev) prev=0x66 held=0x99 after=0x42 ;; auto) prev=0x42 held=0x98 after=0x24 ;; esac
    INPOUT32_BACKEND=$b porttest busy busy-$b 888 /dev/parport1 $prev $held $after 2>/tmp/err || fail "busy-$b: exit $?"
    n=$(grep -c "/dev/parport1 is held by another program" /tmp/err)
    [ "$n" = 1 ] || fail "busy-$b: expected one 'held' line on stderr, got: $(cat /tmp/err)"
done

# Without ppdev: forced ppdev says why once and writes nothing...
rmmod ppdev || fail "rmmod ppdev"
INPOUT32_BACKEND=ppdev porttest once 888 0x81 2>/tmp/err
check "ppdev-without-module" 0 0x378=0x24
grep -q "INPOUT32_BACKEND=ppdev: /dev/parport1 is missing — load ppdev" /tmp/err || fail "ppdev-without-module: stderr: $(cat /tmp/err)"
# ... while auto, as root, falls back to direct port I/O.
INPOUT32_BACKEND=auto quiet once 888 0x81
check "auto-without-ppdev" 0 0x378=0x81

echo "@@DONE"
poweroff -f
