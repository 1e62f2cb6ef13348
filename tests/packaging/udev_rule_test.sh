#!/bin/sh
# SPDX-License-Identifier: MIT
# The package's udev rule as udev applies it: udevadm test on made-up
# devices in a sysfs of the test's own (a tmpfs on /sys, in a mount
# namespace, with /dev, /run and the system's rules folders hidden the same
# way, so that only this rule acts). GPIO chips of USB adapters go to the
# user at the seat (the uaccess tag) and to the gpio group; every other
# chip, a PC's pin controller or a board's header, to the gpio group only;
# HID relay boards by USB id, the V-USB id only with a USBRelay product
# name; and udevadm's complaints on reading the rule, none. Needs root (a
# mount namespace, device nodes) and udevadm, which without the udev
# package is fetched into $LAMP_UDEV_CACHE.
: "${LAMP_SOURCE:?LAMP_SOURCE must name the source folder}"
LAMP_BIN=unused-no-programs-run
. "${LAMP_E2E_LIB:?LAMP_E2E_LIB must name tests/e2e/lib.sh}"
RULES=${LAMP_RULES:-$LAMP_SOURCE/packaging/70-lamp.rules}

if [ "$(id -u)" != 0 ]; then
    echo "skip - the udev rule: a mount namespace with device nodes needs root"
    finish
    exit 0
fi
if ! unshare -m true 2>/dev/null; then
    echo "skip - the udev rule: no mount namespace can be made here (unshare -m needs CAP_SYS_ADMIN)"
    finish
    exit 0
fi
# udevadm: the system's, or else the one of Debian's udev package, fetched
# once into the cache and unpacked there, not installed (its daemon would
# start and act on this machine's devices).
udevadm=$(command -v udevadm || ls /sbin/udevadm /usr/sbin/udevadm 2>/dev/null | head -n1) || true
cache=${LAMP_UDEV_CACHE:-}
if [ -z "$udevadm" ] && [ -n "$cache" ]; then
    if [ -z "$(find "$cache/root" -path "*bin/udevadm" -type f 2>/dev/null)" ]; then
        rm -rf "$cache" && mkdir -p "$cache"
        (cd "$cache" && apt-get download udev >"$cache/download.txt" 2>&1 && dpkg-deb -x udev_*.deb root) ||
            sed 's/^/  /' "$cache/download.txt"
    fi
    udevadm=$(find "$cache/root" -path "*bin/udevadm" -type f 2>/dev/null | head -n1)
fi
if [ -z "$udevadm" ]; then
    echo "skip - the udev rule: no udevadm (Debian package udev), and none could be fetched with apt-get download"
    finish
    exit 0
fi
echo "(with $udevadm)"

# The gpio group as udev will find it: the system's, or one made up for
# the namespace's own copy of /etc/group.
cp /etc/group "$TMP/group"
if ! getent group gpio >/dev/null; then
    gid=990
    while getent group "$gid" >/dev/null; do gid=$((gid - 1)); done
    echo "gpio:x:$gid:" >>"$TMP/group"
fi

# Inside the namespace: one line per device, "NAME GROUP MODE TAGS".
cat >"$TMP/inside.sh" <<'EOF'
set -eu
TMP=$1 rules=$2 udevadm=$3
mount --bind "$TMP/group" /etc/group
for folder in /sys /dev /run /etc/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d /usr/local/lib/udev/rules.d; do
    [ -d "$folder" ] && mount -t tmpfs lamp-test "$folder"
done
mkdir -p /run/udev/rules.d /sys/bus/usb /sys/bus/usb-serial /sys/bus/gpio /sys/bus/hid /sys/bus/platform \
    /sys/bus/pci /sys/class/hidraw
mknod -m 666 /dev/null c 1 3
cp "$rules" /run/udev/rules.d/
# device PATH SUBSYSTEM UEVENT-LINE...: a device under /sys/devices.
device() {
    path=/sys/devices/$1 subsystem=$2
    shift 2
    mkdir -p "$path"
    ln -s "/sys/$subsystem" "$path/subsystem"
    printf '%s\n' "$@" >"$path/uevent"
}
# usb PATH VENDOR PRODUCT NAME: a USB device and its first interface.
usb() {
    device "$1" bus/usb DEVTYPE=usb_device
    echo "$2" >"/sys/devices/$1/idVendor"
    echo "$3" >"/sys/devices/$1/idProduct"
    echo "$4" >"/sys/devices/$1/product"
    device "$1/${1##*/}:1.0" bus/usb DEVTYPE=usb_interface
}
minor=0
# node NAME PATH SUBSYSTEM: the device with a node /dev/NAME; udevadm test
# applies the rules; prints NAME, the node's group and mode, and the tags.
node() {
    device "$2/$1" "$3" MAJOR=240 MINOR=$minor DEVNAME="$1"
    mknod -m 600 "/dev/$1" c 240 $minor
    minor=$((minor + 1))
    SYSTEMD_DEVICE_VERIFY_SYSFS=0 "$udevadm" test --action=add "/sys/devices/$2/$1" >"$TMP/udevadm-device.txt" 2>&1
    cat "$TMP/udevadm-device.txt" >>"$TMP/udevadm.txt"
    tags=$(sed -n 's/^TAGS=//p' "$TMP/udevadm-device.txt")
    printf '%s %s %s %s\n' "$1" "$(stat -c '%G %a' "/dev/$1")" "${tags:-none}"
}
root=pci0000:00/0000:00:14.0/usb1
usb "$root/1-1" 10c4 ea90 "CP2112 HID USB-to-SMBus Bridge"
device "$root/1-1/1-1:1.0/0003:10C4:EA90.0001" bus/hid
node gpiochip0 "$root/1-1/1-1:1.0/0003:10C4:EA90.0001" bus/gpio
usb "$root/1-2" 0403 6014 "C232HM-DDHSL-0"
device "$root/1-2/1-2:1.0/ttyUSB0" bus/usb-serial
node gpiochip1 "$root/1-2/1-2:1.0/ttyUSB0" bus/gpio
device platform/INT34C5:00 bus/platform
node gpiochip2 platform/INT34C5:00 bus/gpio
# A chip on the USB controller's own PCI device is not a USB device's.
device pci0000:00/0000:00:14.0 bus/pci
node gpiochip3 pci0000:00/0000:00:14.0 bus/gpio
for board in "1-3 16c0 05df USBRelay2" "1-4 16c0 05df DigiUSB" "1-5 0519 2018 HIDRelay" "1-6 046d c52b USB Receiver"; do
    set -- $board
    usb "$root/$1" "$2" "$3" "$4"
    hid="$root/$1/$1:1.0/0003:$2:$3.000${1#1-}"
    device "$hid" bus/hid
    device "$hid/hidraw" class/hidraw
    node "hidraw${1#1-}" "$hid/hidraw" class/hidraw
done
EOF
unshare -m sh "$TMP/inside.sh" "$TMP" "$RULES" "$udevadm" >"$TMP/devices" 2>"$TMP/inside.err" ||
    { cat "$TMP/inside.err" >&2; check "udevadm ran on the made-up devices" false; }
sed 's/^/  /' "$TMP/devices"
# What udevadm said of the rule file's lines: while reading it, only what
# it cannot parse or resolve (an invalid key, an unknown group, a line that
# takes no effect); while applying it, what each line did to a device.
rule_file=${RULES##*/}
grep -E "^/[^ ]*/$rule_file:[0-9]+ " "$TMP/udevadm.txt" | sort -u >"$TMP/complaints" || true
check "udevadm took every line of the rule without complaint" [ ! -s "$TMP/complaints" ]
sed 's/^/  /' "$TMP/complaints"
check "and applied its lines to the devices" grep -Eq "^[a-z0-9]+: [^ ]*/$rule_file:[0-9]+ (GROUP|MODE) " "$TMP/udevadm.txt"

# applied NAME GROUP MODE UACCESS: the node's group and mode, and whether
# the uaccess tag was set.
applied() {
    line=$(grep "^$1 " "$TMP/devices") || return 1
    set -- $line "$2" "$3" "$4"
    case $4 in *:uaccess:*) tagged=yes ;; *) tagged=no ;; esac
    [ "$2 $3 $tagged" = "$5 $6 $7" ]
}
check "a CP2112's chip (USB, hid-cp2112): gpio group and the user at the seat" applied gpiochip0 gpio 660 yes
check "an FT232H's chip (USB, ftdi_sio): gpio group and the user at the seat" applied gpiochip1 gpio 660 yes
check "a PC's pin controller (platform): the gpio group only" applied gpiochip2 gpio 660 no
check "a chip on the USB controller's PCI device, no USB device: the gpio group only" applied gpiochip3 gpio 660 no
check "a USBRelay2 board (16c0:05df): the user at the seat" applied hidraw3 root 600 yes
check "another V-USB device of that id (DigiUSB): left alone" applied hidraw4 root 600 no
check "a HIDRelay board (0519:2018): the user at the seat" applied hidraw5 root 600 yes
check "any other HID device: left alone" applied hidraw6 root 600 no

finish
