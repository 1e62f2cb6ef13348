#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the emulated PC for the relay boards: Debian's hid, hid-generic
# and uhid modules, relayboards emulating three relay boards and a decoy
# over /dev/uhid, then relaytest talking to their hidraw nodes. After each
# step relay_dump prints the boards' log and state (@@RELAYS ... @@RELAYSEND);
# relay_checks.py on the host judges them against what the step asked.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
stty -echo 2>/dev/null

fail() { echo "@@FAIL $*"; poweroff -f; }
# Runs a command with stderr kept in /tmp/err; fails on any stderr.
run() { "$@" 2>/tmp/err || fail "$*: exit $?: $(cat /tmp/err)"
        [ -s /tmp/err ] && fail "$*: stderr: $(cat /tmp/err)"; true; }
# Runs a command that must print exactly one line on stderr, starting
# "inpout32: " and holding every TEXT:
#   one_line "TEXT|TEXT..." command...
one_line() { texts=$1; shift
    "$@" 2>/tmp/err || fail "$*: exit $?: $(cat /tmp/err)"
    [ "$(wc -l < /tmp/err)" = 1 ] || fail "$*: expected one line on stderr, got: $(cat /tmp/err)"
    grep -q '^inpout32: ' /tmp/err || fail "$*: the line does not start 'inpout32: ': $(cat /tmp/err)"
    IFS='|'; set -- $texts; unset IFS
    for t; do grep -qF -- "$t" /tmp/err || fail "stderr lacks '$t': $(cat /tmp/err)"; done
    echo "@@INFO stderr: $(cat /tmp/err)"; }

# In the order of RELAY_MODULES in run_qemu_test.py, which checks it.
for m in hid hid-generic uhid; do insmod /lib/$m.ko || fail "insmod $m"; done
[ -c /dev/uhid ] || fail "no /dev/uhid"

# start_boards DIR BOARD...: relayboards with its files in DIR; waits for
# the boards' nodes, prints them, and sets node_<id> for each.
start_boards() { rb=$1; shift; mkdir -p $rb
    relayboards $rb "$@" 2>/tmp/relayboards.err &
    boards_pid=$!
    for i in $(seq 100); do [ -s $rb/boards ] && break; sleep 0.1; done
    [ -s $rb/boards ] || fail "relayboards made no boards: $(cat /tmp/relayboards.err)"
    echo "@@BOARDS"
    nodes=""
    while read -r id kind usbid node channels; do
        [ -c /dev/$node ] || fail "$id: no /dev/$node"
        grep -qi "^HID_ID=0003:0000${usbid%:*}:0000${usbid#*:}$" /sys/class/hidraw/$node/device/uevent ||
            fail "$id: $node's uevent: $(cat /sys/class/hidraw/$node/device/uevent)"
        echo "@@BOARD $id $kind $usbid $node $channels $(sed -n 's/^HID_NAME=//p' /sys/class/hidraw/$node/device/uevent | tr ' ' '_')"
        eval "node_$id=$node"
        nodes="$nodes $node"
    done < $rb/boards; }
# Ends relayboards by its pid; the boards and their nodes go with it.
stop_boards() { kill $boards_pid; wait $boards_pid
    for n in $nodes; do
        for i in $(seq 50); do [ -e /dev/$n ] || break; sleep 0.1; done
        [ -e /dev/$n ] && fail "/dev/$n stayed after relayboards ended"
    done; true; }

# Every event queued before the call is in the log once it returns.
relay_sync() { echo sync > $rb/control; read -r ack < $rb/ack; }
relay_clear() { relay_sync; : > $rb/log; }
relay_dump() { relay_sync
    echo "@@RELAYS $1"
    for s in $rb/*.state; do id=${s##*/}; echo "state ${id%.state} $(cat $s)"; done
    sed 's/^/log /' $rb/log
    echo "@@RELAYSEND $1"; }

# Two feature-report boards (2 and 8 relays), one output-report board, and
# a decoy with a USBRelay name on another USB id.
start_boards /tmp/relay usbrelay:QAAMZ:2 usbrelay:R8X0P:8 hidrelay decoy:DCY01

# The chain without a library: set, get and output reports on each kind,
# the serial and the mask read back.
relay_clear
run relaytest raw raw:feature:2 $node_QAAMZ get set:00ff01000000000000 get set:00ff02000000000000 set:00fd01000000000000 get
relay_dump raw:feature:2
relay_clear
run relaytest raw raw:feature:8 $node_R8X0P set:00fe00000000000000 get set:00fd08000000000000 set:00fd03000000000000 get set:00fc00000000000000 get set:00ff07000000000000
relay_dump raw:feature:8
relay_clear
run relaytest raw raw:output $node_hidrelay write:00f1 write:00f8 write:0001 write:00f9 write:0003 get
relay_dump raw:output
relay_clear
run relaytest raw raw:decoy $node_DCY01 get set:00ff04000000000000 get
relay_dump raw:decoy

# A caller without access: the nodes are root's alone (0600), so the open
# fails and nothing reaches the board.
relay_clear
run relaytest as 65534 relaytest raw noaccess:feature:2 $node_QAAMZ get
relay_dump noaccess:feature:2

# A muted board: its request waits for the kernel's timeout (5 s) and
# fails; the log shows it unanswered. Once unmuted it answers again.
: > $rb/QAAMZ.mute
echo "@@MUTE QAAMZ 1"
relay_clear
run relaytest raw mute:feature:2 $node_QAAMZ get
rm $rb/QAAMZ.mute
echo "@@MUTE QAAMZ 0"
run relaytest raw unmuted:feature:2 $node_QAAMZ get
relay_dump mute:feature:2

# Two writers at once on one board: every set arrives, once.
relay_clear
run relaytest race race:feature:8 $node_R8X0P 200
relay_dump race:feature:8

# What one feature-report round trip costs in the guest, a set and a get.
relay_clear
run relaytest cost cost:feature $node_R8X0P 200
relay_dump cost:feature


# Through the port library's relay backend: Out32(888, V) in relaytest,
# the mapping in INPOUT32_RELAY. After each step the judge works out each
# board's relays from the mapping and the values; no other board may get a
# command, and every node must be closed again.
q=/dev/$node_QAAMZ; r8=/dev/$node_R8X0P; hr=/dev/$node_hidrelay
relay_clear
INPOUT32_RELAY=$q:1 run relaytest calls path:1 $q:1 1 0 1
relay_dump calls:path:1
relay_clear
INPOUT32_RELAY=hid=QAAMZ:2,1 run relaytest calls serial:2 hid=QAAMZ:2,1 1 2 3 0 2
relay_dump calls:serial:2
relay_clear
INPOUT32_RELAY=hid=R8X0P:8,7,6,5,4,3,2,1 run relaytest calls serial:8 hid=R8X0P:8,7,6,5,4,3,2,1 0x5a 0xa5 0 0xff 0x3c
relay_dump calls:serial:8
# Inverted channels; the six the mapping leaves out keep what they hold.
relay_clear
INPOUT32_RELAY=hid=R8X0P:!3,5 run relaytest calls inverted hid=R8X0P:!3,5 0 1 2 3 0
relay_dump calls:inverted
relay_clear
INPOUT32_RELAY=$hr:!1,2 run relaytest calls output:2 $hr:!1,2 2 0 3 1
INPOUT32_RELAY=$hr:1,2,3,4,5,6,7,8 run relaytest calls output:8 $hr:1,2,3,4,5,6,7,8 0xa5 0x3c
relay_dump calls:output
relay_clear
INPOUT32_RELAY="$r8 : 4 , !6" run relaytest calls blanks "$r8:4,!6" 3 1
relay_dump calls:blanks

# Every problem: one line, and nothing sent to any board.
relay_clear
INPOUT32_RELAY=/dev/hidraw9:1 one_line "no relay board /dev/hidraw9|relay boards present|$q USBRelay|serial QAAMZ, 2 channels|serial R8X0P, 8 channels|$hr HIDRelay" \
    relaytest calls missing:path /dev/hidraw9:1 --none 1 0
INPOUT32_RELAY=hid:1 one_line "hid names the only HID relay board, but 3 are present|serial QAAMZ|serial R8X0P|HIDRelay" \
    relaytest calls several hid:1 --none 1
INPOUT32_RELAY=hid=NOPE1:1 one_line "no USBRelay board with serial NOPE1|serial QAAMZ|serial R8X0P" \
    relaytest calls missing:serial hid=NOPE1:1 --none 1
INPOUT32_RELAY=$q:1,3 one_line "channel 3 is beyond the 2 channels of $q" relaytest calls beyond:path $q:1,3 --none 1 3
INPOUT32_RELAY=hid=QAAMZ:3 one_line "channel 3 is beyond the 2 channels of $q" relaytest calls beyond:serial hid=QAAMZ:3 --none 1
INPOUT32_RELAY=hid=R8X0P:1,1 one_line "does not parse|channel 1 is given twice|expected <board>:<channel>" \
    relaytest calls twice hid=R8X0P:1,1 --none 1
INPOUT32_RELAY=hid:1,2,3,4,5,6,7,8,9 one_line "does not parse|more than 8 channels" relaytest calls nine hid:1,2,3,4,5,6,7,8,9 --none 1
INPOUT32_RELAY=$q:1 one_line "port 0x278 is not mapped" relaytest calls other-port $q:1 --port 0x278 --none 1 0
INPOUT32_GPIO=lamp:0 INPOUT32_RELAY=$q:1 one_line "INPOUT32_GPIO=lamp:0 and INPOUT32_RELAY=$q:1 are both configured" \
    relaytest calls gpio-and-relay $q:1 --none 1
relay_dump calls:problems
# The decoy answers as a USBRelay and is named like one, but its USB id is
# another: it is never taken, by path or by serial.
relay_clear
INPOUT32_RELAY=/dev/$node_DCY01:1 one_line "/dev/$node_DCY01 is not a relay board this library knows: its USB id is 1209:0001|16c0:05df USBRelay<N>, 0519:2018 HIDRelay" \
    relaytest calls decoy:path /dev/$node_DCY01:1 --none 1
INPOUT32_RELAY=hid=DCY01:1 one_line "no USBRelay board with serial DCY01" relaytest calls decoy:serial hid=DCY01:1 --none 1
relay_dump calls:decoy
# A caller without access: told how to grant it, nothing sent.
relay_clear
INPOUT32_RELAY=$q:1 one_line "$q: permission denied|70-lamp.rules|uaccess" \
    relaytest as 65534 relaytest calls noaccess:path $q:1 --none 1
INPOUT32_RELAY=hid=QAAMZ:1 one_line "no USBRelay board with serial QAAMZ among those this user may open|permission denied" \
    relaytest as 65534 relaytest calls noaccess:serial hid=QAAMZ:1 --none 1
relay_dump calls:noaccess

# Two programs writing at once, 200 calls each: the board ends as one of
# their last values left it, no call over the bound.
relay_clear
INPOUT32_RELAY=hid=R8X0P:1,2 run relaytest racecalls race:calls hid=R8X0P:1,2 200
relay_dump calls:race

# A board that stops answering: the call returns within the bound, says so
# once, and sends nothing more; unmuted, the next program's call lands.
: > $rb/QAAMZ.mute
echo "@@MUTE QAAMZ 1"
relay_clear
INPOUT32_RELAY=hid=QAAMZ:1 one_line "did not answer within 90 ms" relaytest calls mute hid=QAAMZ:1 --may-hold 1 0
grep -q "^QAAMZ get feature:0 unanswered$" $rb/log || fail "mute: no unanswered request in the log: $(cat $rb/log)"
rm $rb/QAAMZ.mute
relay_dump calls:mute
echo "@@MUTE QAAMZ 0"
relay_clear
INPOUT32_RELAY=hid=QAAMZ:1 run relaytest calls unmuted hid=QAAMZ:1 1 0 1
relay_dump calls:unmuted

# The settings files with no variables at all; the user's over /etc, the
# environment over both.
mkdir -p /etc /root/.config
printf 'backend = relay\nrelay = hid=QAAMZ:1\n' > /etc/inpout32.conf
relay_clear
run env -i /bin/relaytest calls settings:etc hid=QAAMZ:1 0 1
relay_dump calls:settings:etc
printf 'relay = hid=R8X0P:!2\n' > /root/.config/inpout32.conf
relay_clear
run env -i HOME=/root /bin/relaytest calls settings:user hid=R8X0P:!2 1 0
relay_dump calls:settings:user
relay_clear
run env -i HOME=/root INPOUT32_RELAY=$hr:5 /bin/relaytest calls settings:env $hr:5 1
relay_dump calls:settings:env
rm /etc/inpout32.conf /root/.config/inpout32.conf

# What a call costs: the clock's idle tick (the same value again: a get,
# no set) and a switch at every call (a get and a set).
same=""; flip=""
for i in $(seq 100); do same="$same 1 1"; flip="$flip 1 0"; done
relay_clear
INPOUT32_RELAY=hid=R8X0P:1 run relaytest calls cost:idle hid=R8X0P:1 $same
INPOUT32_RELAY=hid=R8X0P:1 run relaytest calls cost:switch hid=R8X0P:1 $flip
# Ten on the output board: its reports are not waited for, and uhid keeps
# only 32 events for the emulator (the node's open, report and close each
# one), so a long run faster than the emulator reads would lose some.
INPOUT32_RELAY=$hr:1 run relaytest calls cost:output $hr:1 1 0 1 0 1 0 1 0 1 0
relay_dump calls:cost
stop_boards

# The only board, of one relay; a channel beyond its count changes nothing.
start_boards /tmp/relay-solo usbrelay:SOLO1:1
relay_clear
run relaytest raw raw:feature:1 $node_SOLO1 set:00ff01000000000000 get set:00ff02000000000000 set:00fe00000000000000 get
relay_dump raw:feature:1
relay_clear
INPOUT32_RELAY=hid:1 run relaytest calls only hid:1 1 0 1
relay_dump calls:only
relay_clear
INPOUT32_RELAY=hid:!1 run relaytest calls only:inverted hid:!1 1 0
INPOUT32_RELAY=hid:2 one_line "channel 2 is beyond the 1 channel of /dev/$node_SOLO1" relaytest calls only:beyond hid:2 --none 1
relay_dump calls:only:beyond
stop_boards

echo "@@DONE"
poweroff -f
