#!/bin/sh
# SPDX-License-Identifier: MIT
# The arm64 package as a single-board computer's user gets it: apt-get
# installs it as root into a fresh arm64 Debian 12 root; uid 1000 starts
# the programs from their menu entries' Exec lines on an X server of this
# machine, clicks, changes the port behind the clock's back and uses the
# tool; apt-get remove takes everything away again. Runs where arm64
# programs run (scripts/arm64-ns.sh), as root there.
#   arm64_install.sh DEB BUILD_DIR
# The fresh root is a copy of BUILD_DIR/install-root, a bare root kept
# between runs; the packages apt-get downloads are kept in
# BUILD_DIR/apt-archives.
deb=$1 build=$2
LAMP_BIN=/nonexistent # the programs run in the root
. "${LAMP_E2E_LIB:?LAMP_E2E_LIB must name tests/e2e/lib.sh}"
src=$(cd "$(dirname "$0")/../.." && pwd)
CHROOT="$TMP/chroot"
# The programs stop, then the root's mounts go, before lib.sh removes the
# temp folder: its rm would reach through them.
unmount() {
    for pid in $STARTED_PIDS; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if mountpoint -q "$CHROOT" && ! umount -R "$CHROOT"; then
        echo "$CHROOT is still mounted: $TMP is left" >&2
        exit 1
    fi
}
trap 'unmount; cleanup' EXIT

# slow_wait WHAT COMMAND...: as wait_for, with room for emulated programs.
slow_wait() {
    what=$1
    shift
    wait_for "$what" 60 "$@"
}

base="$build/install-root"
"$src/scripts/arm64-root.sh" "$base"
# A copy (dpkg renames folders, which an overlay of the root refuses),
# bound onto itself so that one umount -R takes every mount in it away.
mkdir -p "$build/apt-archives/partial"
cp -a "$base" "$CHROOT"
mount --bind "$CHROOT" "$CHROOT"
mount -t proc proc "$CHROOT/proc"
for node in null zero full random urandom tty; do
    : >"$CHROOT/dev/$node" && mount --bind "/dev/$node" "$CHROOT/dev/$node"
done
ln -sf /proc/self/fd "$CHROOT/dev/fd"
mount --bind "$build/apt-archives" "$CHROOT/var/cache/apt/archives"
cp "$deb" "$CHROOT/tmp/"
in_root() { chroot "$CHROOT" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }

echo "# apt-get install ./$(basename "$deb"), as root"
started=$(date +%s)
if in_root apt-get update >"$TMP/apt.log" 2>&1 &&
    in_root apt-get install -y "/tmp/$(basename "$deb")" >>"$TMP/apt.log" 2>&1; then
    echo "installed in $(($(date +%s) - started)) s"
else
    sed 's/^/  /' "$TMP/apt.log" >&2
fi
check "apt-get installed lamp" [ "$(in_root dpkg-query -W -f='${Status}' lamp 2>/dev/null)" = "install ok installed" ]
[ "$FAILURES" = 0 ] || finish

mkdir -p "$CHROOT/home/user" "$CHROOT/run/user/1000"
chown 1000:1000 "$CHROOT/home/user" "$CHROOT/run/user/1000"
chmod 700 "$CHROOT/run/user/1000"
# $as_user COMMAND...: runs it in the root as uid 1000 in a desktop
# session's environment, on this machine's X server; every step execs
# the next, so the process is the command's own.
as_user="chroot $CHROOT setpriv --reuid=1000 --regid=1000 --clear-groups env -i HOME=/home/user
    XDG_RUNTIME_DIR=/run/user/1000 LANG=C.UTF-8 PATH=/usr/bin:/bin"
# start_entry ENTRY: the installed entry's Exec line, run as a menu runs
# it, from /; sets PID, the program's own once it runs.
start_entry() {
    command=$(sed -n 's/^Exec=//p' "$CHROOT/usr/share/applications/$1.desktop")
    $as_user DISPLAY="$DISPLAY" sh -c "cd / && exec $command" >>"$TMP/$1.log" 2>&1 &
    PID=$!
    STARTED_PIDS="$STARTED_PIDS $PID"
}
WORK="$CHROOT/home/user/.local/share/lamp"
PORTS="$CHROOT/run/user/1000/inpout32/ports"
panel_or_report() { has_window '^Лампа 1.0$' || has_window '^lampswitch$'; }

echo "# the programs from the menu, as uid 1000"
start_xvfb
started=$(date +%s)
start_entry lampswitch
panel_pid=$PID
slow_wait "the panel or an error report" panel_or_report || true
echo "(the panel's window after $(($(date +%s) - started)) s)"
check "the panel opens with no error box" [ -z "$(window_id lampswitch)" ]
check "the panel opens" has_window '^Лампа 1.0$'
has_window '^Лампа 1.0$' || finish # the logs say why
panel=$(window_id 'Лампа 1.0')
check "config.lamp is seeded with 0" file_is '0'
check "the panel runs in ~/.local/share/lamp" [ "$(readlink "/proc/$panel_pid/cwd")" = "$WORK" ]
click_switch "$panel"
check_within "a click writes 1 to the virtual port" 30 port_is 1
check_within "and records 1 in config.lamp" 30 file_is '1'
check "the library's line is in the launcher's log" \
    grep -q "^inpout32: .*; using the virtual port /run/user/1000/inpout32/ports\$" "$WORK/lampswitch.log"

start_entry lamp-clock
clock_pid=$PID
check_within "the clock opens" 60 has_window '^Лампа 2.0$'
check "the clock shows no error box" [ "$(count_windows Clock)" = 0 ]
set_port 0
check_within "the clock puts the changed port back to 1" 30 port_is 1
stop_program "$clock_pid"
stop_program "$panel_pid"

start_entry lamp-portview
portview_pid=$PID
check_within "portview opens, showing the port" 60 has_window '^Port 0x378 = 0x01$'
stop_program "$portview_pid"

echo "# the inpout32 tool, as uid 1000"
set_port 0
$as_user inpout32 on >"$TMP/on.log" 2>&1 && code=0 || code=$?
check "inpout32 on exits 0" [ "$code" = 0 ]
check "and writes 1 to the port" port_is 1
$as_user inpout32 show >"$TMP/show.log" 2>&1 && code=0 || code=$?
sed 's/^/  /' "$TMP/show.log"
check "inpout32 show exits 0" [ "$code" = 0 ]
check "and names the virtual port" grep -qx 'backend: virtual (auto)' "$TMP/show.log"
check "and its file" grep -q '^writes to: .*/run/user/1000/inpout32/ports' "$TMP/show.log"

echo "# apt-get remove"
in_root dpkg-query -L lamp >"$TMP/lamp.files"
in_root apt-get remove -y lamp >"$TMP/remove.log" 2>&1 || sed 's/^/  /' "$TMP/remove.log" >&2
check "apt-get remove removed it, with no configuration left" \
    sh -c "! chroot '$CHROOT' dpkg-query -W -f='\${Status}' lamp 2>/dev/null | grep -q ."
left=""
while IFS= read -r path; do
    # Folders other packages share (/usr, /usr/share/man/man1) stay.
    [ -e "$CHROOT$path" ] || [ -L "$CHROOT$path" ] || continue
    if [ -d "$CHROOT$path" ] && [ ! -L "$CHROOT$path" ] && in_root dpkg-query -S "$path" >/dev/null 2>&1; then
        continue
    fi
    left="$left $path"
done <"$TMP/lamp.files"
check "nothing of the package is left behind${left:+:$left}" [ -z "$left" ]
check "nor dpkg's record of it" sh -c "! ls '$CHROOT'/var/lib/dpkg/info/lamp.* 2>/dev/null"
finish
