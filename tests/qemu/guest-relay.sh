#!/bin/busybox sh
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

stop_boards

# The only board, of one relay; a channel beyond its count changes nothing.
start_boards /tmp/relay-solo usbrelay:SOLO1:1
relay_clear
run relaytest raw raw:feature:1 $node_SOLO1 set:00ff01000000000000 get set:00ff02000000000000 set:00fe00000000000000 get
relay_dump raw:feature:1
stop_boards

echo "@@DONE"
poweroff -f
