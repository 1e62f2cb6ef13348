#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian package as a user and a packager get it: built by CPack from
# this build; checked as Debian checks its packages (lintian, the manual
# pages, AppStream, the desktop entries, the copyright's format);
# unpacked into a scratch root whose programs are started from their menu
# entries' Exec lines as an ordinary user, with no LD_LIBRARY_PATH, in a
# private X server; and, as root, installed with apt-get into a fresh
# Debian root made with mmdebstrap, started there and removed again.
# For a package of another architecture (tests/arm64): LAMP_DEB names it,
# LAMP_RUN is the emulator that runs its tool, and LAMP_CHECKS_ONLY=1 ends
# the test after the checks of the package itself.
: "${LAMP_BUILD:?LAMP_BUILD must name the build folder}"
: "${LAMP_SOURCE:?LAMP_SOURCE must name the source folder}"
LAMP_BIN=unset-until-unpacked
. "${LAMP_E2E_LIB:?LAMP_E2E_LIB must name tests/e2e/lib.sh}"
unset LD_LIBRARY_PATH XDG_DATA_HOME LAMP_DIR
CHROOT=""
CHROOT_PROC=""
# The chroot's proc is unmounted before lib.sh removes the temp folder.
trap 'if [ -n "$CHROOT_PROC" ]; then umount "$CHROOT_PROC" || true; fi; cleanup' EXIT

LAMP_RUN=${LAMP_RUN:-}
echo "# the package"
if [ -n "${LAMP_DEB:-}" ]; then
    mkdir "$TMP/pkg" && cp "$LAMP_DEB" "$TMP/pkg/"
else
    (cd "$LAMP_BUILD" && cpack -G DEB -B "$TMP/pkg" --config CPackConfig.cmake) >"$TMP/cpack.log" 2>&1 ||
        { cat "$TMP/cpack.log" >&2; exit 1; }
fi
deb=$(ls "$TMP"/pkg/*.deb)
echo "built $(basename "$deb")"
ROOT="$TMP/root"
dpkg-deb -x "$deb" "$ROOT"
LAMP_BIN="$ROOT/usr/bin"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"

for f in usr/bin/lampswitch usr/bin/clock usr/bin/lamp-mqtt usr/bin/portview usr/bin/lamp-launch usr/bin/inpout32; do
    check "$f is an executable" test -f "$ROOT/$f" -a -x "$ROOT/$f"
done
check "the port library's tool runs from the package" sh -c "$LAMP_RUN '$ROOT/usr/bin/inpout32' keys >/dev/null"
check "lamp-mqtt --help runs from the package" sh -c "$LAMP_RUN '$ROOT/usr/bin/lamp-mqtt' --help | grep -q bridge_topic"
unit="$ROOT/usr/lib/systemd/user/lamp-mqtt.service"
check "the user unit lamp-mqtt.service is there" [ -f "$unit" ]
check "it runs the packaged lamp-mqtt in ~/.local/share/lamp, restarted on failure" sh -c \
    "grep -qx 'ExecStart=/usr/bin/lamp-mqtt' '$unit' && grep -qx 'WorkingDirectory=%h/.local/share/lamp' '$unit' && grep -qx 'Restart=on-failure' '$unit'"
# Verified as installed: its program and manual page where the unit names them.
if command -v systemd-analyze >/dev/null && command -v man >/dev/null; then
    sed "s|/usr/bin/|$ROOT/usr/bin/|" "$unit" >"$TMP/lamp-mqtt.service"
    check "systemd-analyze verify finds nothing in the unit" sh -c \
        "MANPATH='$ROOT/usr/share/man' systemd-analyze verify '$TMP/lamp-mqtt.service' >'$TMP/verify.log' 2>&1 && [ ! -s '$TMP/verify.log' ]"
    sed 's/^/  /' "$TMP/verify.log"
fi
check "usr/lib/lamp/libinpout32.so.1 links to libinpout32.so.1.0.0" \
    [ "$(readlink "$ROOT/usr/lib/lamp/libinpout32.so.1")" = libinpout32.so.1.0.0 ]
check "the library is there, in the private folder" [ -f "$ROOT/usr/lib/lamp/libinpout32.so.1.0.0" ]
check "nothing of it in the system's library folder" sh -c "! ls '$ROOT'/usr/lib/libinpout32* 2>/dev/null"
check "no header or unversioned link in the run-time package" \
    [ ! -e "$ROOT/usr/include" ] && [ ! -e "$ROOT/usr/lib/lamp/libinpout32.so" ]
# Exactly that entry, in the package and in the build tree: an empty entry
# would make the loader look in the current folder, the state file's.
for program in lampswitch clock lamp-mqtt; do
    for tree in "$ROOT/usr" "$LAMP_BUILD"; do
        check "$tree/bin/$program has RUNPATH \$ORIGIN/../lib/lamp and nothing else" sh -c \
            "readelf -d '$tree/bin/$program' | grep -F '(RUNPATH)' | grep -qF '[\$ORIGIN/../lib/lamp]'"
    done
done
check "the one maintainer script is the postinst (a private library needs no shlibs, triggers or ldconfig)" \
    [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'postinst|postrm|preinst|prerm|shlibs|triggers')" = ./postinst ]
dpkg-deb -e "$deb" "$TMP/control"
check "the postinst makes the gpio group of the udev rule, and only that" \
    cmp -s "$TMP/control/postinst" "$LAMP_SOURCE/packaging/postinst"
check "with no ldconfig" sh -c "! grep -q ldconfig '$TMP/control/postinst'"

echo "# built as Debian builds"
for elf in usr/bin/lampswitch usr/bin/clock usr/bin/lamp-mqtt usr/bin/portview usr/bin/inpout32 usr/lib/lamp/libinpout32.so.1.0.0; do
    check "$elf binds every symbol at load (bind-now)" sh -c "readelf -d '$ROOT/$elf' | grep -q 'FLAGS.*BIND_NOW'"
    check "$elf has read-only relocations (relro)" sh -c "readelf -lW '$ROOT/$elf' | grep -q GNU_RELRO"
    check "$elf has the stack protector" sh -c "readelf --dyn-syms -W '$ROOT/$elf' | grep -q __stack_chk_fail"
    check "$elf carries no .comment section" sh -c "! readelf -SW '$ROOT/$elf' | grep -qF .comment"
done
check "the library calls fortified functions" \
    sh -c "readelf --dyn-syms -W '$ROOT/usr/lib/lamp/libinpout32.so.1.0.0' | grep -Eq '__[a-z]+_chk@'"
commands=$(grep -c '"command"' "$LAMP_BUILD/compile_commands.json")
check "all $commands compilations of this build had -D_FORTIFY_SOURCE=2" \
    [ "$(grep '"command"' "$LAMP_BUILD/compile_commands.json" | grep -c -- '-D_FORTIFY_SOURCE=2 .*-fstack-protector-strong')" = "$commands" ]

echo "# lintian, pedantic, with experimental and informational tags"
lintian_code=0
lintian --pedantic -E -I --fail-on error,warning,info,pedantic,experimental "$deb" >"$TMP/lintian.log" 2>&1 ||
    lintian_code=$?
sed 's/^/  /' "$TMP/lintian.log"
check "lintian ran and failed nothing (exit $lintian_code)" [ "$lintian_code" = 0 ]
check "lintian reports no tag at all" sh -c "! grep -Eq '^[EWIPX]: ' '$TMP/lintian.log'"
lintian --pedantic -E -I --show-overrides "$deb" >"$TMP/overrides.log" 2>&1 || true
check "the only overridden tags are the programs' fortify tags" \
    sh -c "! grep '^O: ' '$TMP/overrides.log' | grep -v 'hardening-no-fortify-functions \[usr/bin/\(lampswitch\|clock\|portview\)\]'"
depends_on() {
    printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep -qxF "$1"
}
for dep in libc6 libqt6core6 libqt6gui6 libqt6widgets6 libstdc++6 adduser libmosquitto1; do
    check "depends on $dep" depends_on "$dep"
done
check "no dependency on the library it carries" sh -c "! printf '%s' '$depends' | grep -q inpout32"
check "recommends libnotify-bin, for the notification" [ "$(dpkg-deb -f "$deb" Recommends)" = "libnotify-bin" ]

echo "# the copyright and the documents"
doc="$ROOT/usr/share/doc/lamp"
check "the copyright parses as DEP-5, all files under the Expat licence of LICENSE" /usr/bin/python3 -c '
import sys
from debian.copyright import Copyright
c = Copyright(open(sys.argv[1], encoding="utf-8"), strict=True)
assert c.find_files_paragraph("usr/bin/clock").license.synopsis == "Expat", "the files are not under Expat"
text = [p.license.text for p in c.all_license_paragraphs() if p.license.synopsis == "Expat"][0]
licence = open(sys.argv[2], encoding="utf-8").read()
body = licence[licence.index("Permission is hereby granted"):]
assert body.split() == text.split(), "the licence text differs from LICENSE"
' "$doc/copyright" "$LAMP_SOURCE/LICENSE"
check "the changelog's latest entry is this version" \
    [ "$(zcat "$doc/changelog.gz" | head -n1 | sed -n 's/^lamp (\([^)]*\)).*/\1/p')" = "$(dpkg-deb -f "$deb" Version)" ]
check "the changelog names the GPIO lines" sh -c "zcat '$doc/changelog.gz' | sed -n '1,/^ -- /p' | grep -q GPIO"
check "the README and the example inpout32.conf are there" test -s "$doc/README.md" -a -s "$doc/examples/inpout32.conf"
check "the example inpout32.conf holds only comments and blank lines" \
    sh -c "! grep -Ev '^(#.*)?\$' '$doc/examples/inpout32.conf'"

echo "# the manual pages"
man="$ROOT/usr/share/man"
for page in man1/lampswitch.1 man1/clock.1 man1/lamp-launch.1 man1/lamp-mqtt.1 man1/portview.1 man1/inpout32.1 man5/inpout32.conf.5; do
    check "$page.gz is there" [ -f "$man/$page.gz" ]
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$man/$page.gz" >"$TMP/page.txt" 2>"$TMP/page.err"
    check "$page renders without a warning" [ ! -s "$TMP/page.err" ]
    sed 's/^/  /' "$TMP/page.err"
    # The text with the words that were hyphenated at line ends joined.
    sed -e ':a' -e '/‐$/{N;s/‐\n *//;ba' -e '}' "$TMP/page.txt" >"$TMP/$(basename "$page").txt"
done
# The keys as the library's table names them, asked of the packaged tool.
keys=$($LAMP_RUN "$ROOT/usr/bin/inpout32" keys | sed -n 's/^  INPOUT32_[A-Z_]*  (\([a-z_]*\))$/\1/p')
check "the library has keys to document ($(echo $keys))" [ -n "$keys" ]
for key in $keys; do
    check "inpout32.conf(5) documents $key" grep -Eq "^ +$key \(INPOUT32_" "$TMP/inpout32.conf.5.txt"
done
for page in lampswitch.1 clock.1 lamp-launch.1 inpout32.conf.5; do
    for log in lampswitch.log clock.log; do
        case $page in lampswitch.1) [ $log = lampswitch.log ] || continue ;; clock.1) [ $log = clock.log ] || continue ;; esac
        check "$page names $log" grep -qF "$log" "$TMP/$page.txt"
    done
done
check "lamp-launch(1) tells of --autostart" grep -q -- '--autostart on' "$TMP/lamp-launch.1.txt"

echo "# AppStream, the menu entries, icons, the udev rule"
metainfo=$(ls "$ROOT"/usr/share/metainfo/*.metainfo.xml)
check "$(basename "$metainfo") passes appstreamcli validate" appstreamcli validate --no-net --pedantic "$metainfo"
launchables=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$metainfo")
check "it names the three menu entries as launchables ($(echo $launchables))" \
    [ "$(echo $launchables)" = "lampswitch.desktop lamp-clock.desktop lamp-portview.desktop" ]
for launchable in $launchables; do
    check "$launchable is a menu entry of the package" [ -f "$ROOT/usr/share/applications/$launchable" ]
done
check "it shows the screenshot" grep -q '<image>[^<]*screenshot.png</image>' "$metainfo"
apps="$ROOT/usr/share/applications"
icons="$ROOT/usr/share/icons/hicolor"
# png_size FILE: the PNG's width and height, after checking its signature.
png_size() {
    [ "$(od -An -tx1 -N8 "$1" | tr -d ' ')" = 89504e470d0a1a0a ] || return 1
    od -An -tu4 --endian=big -j16 -N8 "$1" | awk '{ print $1 "x" $2 }'
}
for entry in lampswitch lamp-clock lamp-portview; do
    check "$entry.desktop passes desktop-file-validate" desktop-file-validate "$apps/$entry.desktop"
    program=$(sed -n 's/^Exec=\(lamp-launch \)\{0,1\}\([a-z]*\).*/\2/p' "$apps/$entry.desktop")
    check "$entry.desktop starts $program, which the package has" [ -x "$ROOT/usr/bin/$program" ]
    icon=$(sed -n 's/^Icon=//p' "$apps/$entry.desktop")
    check "$entry.desktop names an icon ($icon)" [ -n "$icon" ]
    check "$icon is a scalable SVG" grep -q '<svg' "$icons/scalable/apps/$icon.svg"
    for size in 16 22 24 32 48 64 128 256; do
        check "$icon is a ${size}x$size PNG" [ "$(png_size "$icons/${size}x$size/apps/$icon.png")" = "${size}x$size" ]
    done
done
check "Лампа 1.0 is the panel's Russian name" grep -qx 'Name\[ru\]=Лампа 1.0' "$apps/lampswitch.desktop"
check "Лампа 2.0 is the clock's Russian name" grep -qx 'Name\[ru\]=Лампа 2.0' "$apps/lamp-clock.desktop"
clock_icon="$icons/32x32/apps/lamp-clock.png"
check "the clock's 32 x 32 icon is the one it draws, in 24-bit colour" \
    cmp -s "$clock_icon" "$LAMP_BUILD/packaging/lamp-clock.png"
check "in 24-bit colour" [ "$(od -An -tu1 -j24 -N2 "$clock_icon" | tr -s ' ')" = " 8 2" ]
rules=$(ls "$ROOT"/usr/lib/udev/rules.d/*.rules)
# What the rule does to devices, packaging.udev tests on the source tree's.
check "the udev rule is the source tree's" cmp -s "$rules" "$LAMP_SOURCE/packaging/70-lamp.rules"
check "it gives every GPIO chip to the gpio group" \
    grep -qxF 'SUBSYSTEM=="gpio", KERNEL=="gpiochip*", GROUP="gpio", MODE="0660"' "$rules"
check "and to the user at the seat only the chips of USB adapters" \
    grep -qxF 'SUBSYSTEM=="gpio", KERNEL=="gpiochip*", SUBSYSTEMS=="usb", TAG+="uaccess"' "$rules"
for id in '"16c0", ATTRS{idProduct}=="05df", ATTRS{product}=="USBRelay*"' '"0519", ATTRS{idProduct}=="2018"'; do
    check "and the HID relay boards $id" \
        grep -qxF "SUBSYSTEM==\"hidraw\", KERNEL==\"hidraw*\", ATTRS{idVendor}==$id, TAG+=\"uaccess\"" "$rules"
done
check "nothing else gets uaccess" [ "$(grep -c uaccess "$rules")" = 4 ]
check "and comes before 73-seat-late.rules, which applies uaccess" [ "$(basename "$rules" | cut -c1-2)" -lt 73 ]
check "the library's hint for a chip it may not open names this rule" \
    grep -qF "/usr/lib/udev/rules.d/$(basename "$rules")" "$ROOT/usr/lib/lamp/libinpout32.so.1.0.0"

if [ "${LAMP_CHECKS_ONLY:-}" = 1 ]; then
    finish
    exit 0
fi

echo "# cmake --install into a prefix of one's own"
prefix="$TMP/prefix"
cmake --install "$LAMP_BUILD" --prefix "$prefix" >"$TMP/install.log" 2>&1 || { cat "$TMP/install.log" >&2; exit 1; }
check "the header and the unversioned link come along" \
    [ -f "$prefix/include/inpout32.h" ] && [ -L "$prefix/lib/lamp/libinpout32.so" ]
for program in lampswitch clock; do
    resolved=$(ldd "$prefix/bin/$program" | awk '$1 == "libinpout32.so.1" { print $3 }')
    check "$program under the prefix finds its library there ($resolved)" \
        [ "$resolved" = "$prefix/bin/../lib/lamp/libinpout32.so.1" ]
done
for program in lampswitch clock; do
    resolved=$(ldd "$LAMP_BIN/$program" | awk '$1 == "libinpout32.so.1" { print $3 }')
    check "$program finds libinpout32 in the scratch root ($resolved)" \
        [ "$resolved" = "$ROOT/usr/bin/../lib/lamp/libinpout32.so.1" ]
    check "$program resolves every library" sh -c "! ldd '$LAMP_BIN/$program' | grep -q 'not found'"
done

# The ordinary user: as root the test takes nobody's uid, whose home and
# runtime folder it makes here; otherwise the user running it, with a
# home and runtime folder of its own, never the real ones.
chmod 755 "$TMP"
export HOME="$TMP/home"
user_run="$TMP/user-run"
mkdir -p "$HOME" "$user_run" "$TMP/stub"
chmod 700 "$user_run"
if [ "$(id -u)" = 0 ]; then
    chown nobody "$HOME" "$user_run"
    AS_USER="setpriv --reuid=nobody --regid=nogroup --clear-groups"
    echo "(the programs run as nobody)"
else
    AS_USER=""
fi
# A notification service stand-in: notify-send, first on PATH, records
# its arguments, one call a line.
notified="$HOME/notified"
cat >"$TMP/stub/notify-send" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$notified"
EOF
chmod 755 "$TMP/stub/notify-send"
# session COMMAND...: runs it as the user in a desktop session's
# environment, as a menu gives it: no variable of the port library, a
# runtime folder and a session bus; $session_extra adds variables, and
# session_exec=exec makes it take the shell's place.
session() {
    ${session_exec:-} $AS_USER env -i HOME="$HOME" DISPLAY="${DISPLAY:-}" XDG_RUNTIME_DIR="$user_run" LANG=C.UTF-8 \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$user_run/bus" PATH="$LAMP_BIN:$TMP/stub:/usr/bin:/bin" \
        $session_extra "$@"
}
session_extra=""
# A user who may open a parallel port would get it driven: keep such a
# port alone, and the fallback line then cannot be checked.
real_port=""
for device in /dev/parport*; do
    if session sh -c "[ -r '$device' ] && [ -w '$device' ]" 2>/dev/null; then real_port=$device; fi
done
[ -n "$real_port" ] && session_extra="INPOUT32_BACKEND=virtual"
PORTS="$user_run/inpout32/ports"

# run_exec LINE LOG: runs a desktop entry's Exec line as a menu would,
# from /, in the session; sets PID, the program's own once it runs. The
# string's escaped backslashes are undone; the quoting is the shell's.
run_exec() {
    command=$(printf '%s\n' "$1" | sed 's/\\\\/\\/g')
    (cd / && session_exec=exec session sh -c "exec $command" >>"$2" 2>&1) &
    PID=$!
    STARTED_PIDS="$STARTED_PIDS $PID"
}
start_entry() {
    run_exec "$(sed -n 's/^Exec=//p' "$apps/$1.desktop")" "$TMP/$1.log"
}
# log_has PROGRAM PATTERN: the program's log in the shared folder has a
# line that matches.
log_has() { grep -q "$2" "$shared/$1.log"; }
# open_panel WHAT: waits for the panel's window or, before it, an error
# report (closed to go on), and checks that there was no report; sets
# PANEL.
panel_or_report() { has_window '^Лампа 1.0$' || has_window '^lampswitch$'; }
open_panel() {
    wait_for "the panel or an error report" 10 panel_or_report || true
    report=$(window_id lampswitch)
    check "$1" [ -z "$report" ]
    [ -z "$report" ] || xdotool windowfocus --sync "$report" key Return
    PANEL=$(wait_window "Лампа 1.0")
}

echo "# the first start from the menu, as an ordinary user in a fresh home"
start_xvfb
shared="$HOME/.local/share/lamp"
WORK="$shared" # for file_is
start_entry lampswitch
panel_pid=$PID
open_panel "no error box: config.lamp was there"
panel=$PANEL
check "the shared folder ~/.local/share/lamp was made, config.lamp holding 0" file_is '0'
check "the panel's log names the start" log_has lampswitch "^[0-9-]* [0-9:]* lampswitch started in $shared\$"

# The clock starts before the panel's first port write: each program's
# notification must be its own library line, not the other's.
start_entry lamp-clock
clock_pid=$PID
wait_window 'Лампа 2.0' >/dev/null
check "the clock shows no error box" [ "$(count_windows Clock)" = 0 ]
check "both started from the one folder" \
    test "$(readlink "/proc/$panel_pid/cwd")" = "$shared" -a "$(readlink "/proc/$clock_pid/cwd")" = "$shared"
check "the clock's log names its start" log_has clock "^[0-9-]* [0-9:]* clock started in $shared\$"
fallback="; using the virtual port $PORTS"
if [ -z "$real_port" ]; then
    check_within "the clock's fallback line is in clock.log" 10 log_has clock "^inpout32: .*$fallback\$"
    check_within "and was the clock's notification" 5 \
        grep -q "^--app-name=Lamp --icon=lamp-clock Clock: how the lamp is driven .*$fallback (this and later lines: $shared/clock.log)\$" "$notified"
fi
click_switch "$panel"
check_within "a click on the panel's Включить writes 1 to the port" 10 port_is 1
check_within "and records 1 in the shared folder" 5 file_is '1'
if [ -z "$real_port" ]; then
    check_within "the panel's fallback line is in lampswitch.log" 5 log_has lampswitch "^inpout32: .*$fallback\$"
    check_within "and was the panel's notification" 5 \
        grep -q "^--app-name=Lamp --icon=lampswitch Lampswitch: how the lamp is driven .*$fallback (this and later lines: $shared/lampswitch.log)\$" "$notified"
    check "one notification for each start, no more" [ "$(wc -l <"$notified")" = 2 ]
    check "the clock's log has only its own line" [ "$(grep -c '^inpout32: ' "$shared/clock.log")" = 1 ]
else
    echo "skip - the fallback lines: $real_port can be opened, the test keeps to the virtual port"
fi
set_port 0
check_within "the clock puts the recorded 1 back on the port" 10 port_is 1
click_switch "$panel"
check_within "the panel's next click writes 0" 5 port_is 0
check_within "and records 0" 5 file_is '0'
set_port 1
check_within "which the clock keeps" 10 port_is 0
stop_program "$clock_pid"
stop_program "$panel_pid"

echo "# a broken GPIO setting: its line in the log and a notification"
mkdir -p "$HOME/.config"
printf '# the lamp on a CP2112, which is not there\ngpio = cp2112_gpio:!0\n' >"$HOME/.config/inpout32.conf"
[ "$(id -u)" = 0 ] && chown -R nobody "$HOME/.config"
: >"$notified"
start_entry lamp-clock
clock_pid=$PID
check_within "clock.log has the library's line naming the setting and its file" 10 \
    log_has clock "^inpout32: gpio = cp2112_gpio:!0 ($HOME/.config/inpout32.conf:2): .*; nothing is written\$"
check_within "and it was the notification" 5 \
    grep -q "^--app-name=Lamp --icon=lamp-clock Clock: how the lamp is driven gpio = cp2112_gpio:!0 " "$notified"
set_port 1
sleep 0.2 # a few ticks, none of which may write
check "the port is left alone" port_is 1
stop_program "$clock_pid"
rm "$HOME/.config/inpout32.conf"

echo "# an existing folder is never seeded"
existing="$TMP/existing"
mkdir "$existing"
[ "$(id -u)" = 0 ] && chown nobody "$existing"
session_extra="$session_extra LAMP_DIR=$existing"
start_entry lampswitch
panel_pid=$PID
check_within "the panel reports the missing file, as when started by hand" 10 has_window '^lampswitch$'
check "and lamp-launch wrote no config.lamp there" [ ! -e "$existing/config.lamp" ]
stop_program "$panel_pid"

echo "# a folder that cannot be made: the reason on stderr and as a notification"
mkdir -m 555 "$TMP/locked"
denied=$(perl -MPOSIX -e 'print strerror(13)') # EACCES, in the session's locale
: >"$notified"
code=0
session LAMP_DIR="$TMP/locked/lamp" lamp-launch lampswitch >"$TMP/locked.out" 2>&1 || code=$?
check "lamp-launch exits 1" [ "$code" = 1 ]
message="cannot make the lamp's folder $TMP/locked/lamp: $denied; set LAMP_DIR to a folder you may write"
check "and names the folder, the cause and the fix" [ "$(cat "$TMP/locked.out")" = "lamp-launch: $message" ]
check "in a notification too" [ "$(cat "$notified")" = "--app-name=Lamp --icon=lampswitch Lamp $message" ]

echo "# LAMP_DIR moves the shared folder"
mkdir -p "$TMP/elsewhere"
printf '1' >"$TMP/elsewhere/config.lamp"
[ "$(id -u)" = 0 ] && chown -R nobody "$TMP/elsewhere"
session_extra="${session_extra% LAMP_DIR=*} LAMP_DIR=$TMP/elsewhere"
start_entry lampswitch
moved_pid=$PID
panel=$(wait_window 'Лампа 1.0')
click_switch "$panel"
WORK="$TMP/elsewhere"
check_within "a click records 0 in \$LAMP_DIR" 5 file_is '0'
check "and nothing in the default folder" [ "$(cat "$shared/config.lamp")" = 0 ]
stop_program "$moved_pid"
session_extra="${session_extra% LAMP_DIR=*}"

echo "# the keeper at login: lamp-launch --autostart on, then off"
entry="$HOME/.config/autostart/lamp-clock.desktop"
session lamp-launch --help >"$TMP/help.txt" 2>&1
check "--help tells of --autostart" grep -q -- '--autostart on' "$TMP/help.txt"
session lamp-launch --autostart >/dev/null 2>&1 && code=0 || code=$?
check "a usage error exits 2" [ "$code" = 2 ]
# A folder whose name needs quoting in the entry's Exec line.
odd="$TMP/the lamp's \$folder"
mkdir -p "$odd"
printf '1' >"$odd/config.lamp"
[ "$(id -u)" = 0 ] && chown -R nobody "$odd"
check "--autostart on succeeds" session LAMP_DIR="$odd" lamp-launch --autostart on
check "and writes a valid autostart entry" desktop-file-validate "$entry"
run_exec "$(sed -n 's/^Exec=//p' "$entry")" "$TMP/autostart.log"
clock_pid=$PID
wait_window 'Лампа 2.0' >/dev/null
check "its Exec line starts the clock in the folder it was given" \
    [ "$(readlink "/proc/$clock_pid/cwd")" = "$odd" ]
set_port 0
check_within "which keeps the lamp as recorded there" 10 port_is 1
stop_program "$clock_pid"
check "--autostart off succeeds" session lamp-launch --autostart off
check "and the entry is gone" [ ! -e "$entry" ]

echo "# a fresh Debian root installs the package with apt-get"
if [ "$(id -u)" != 0 ]; then
    echo "skip - the fresh root: mmdebstrap and chroot need root"
elif ! command -v mmdebstrap >/dev/null; then
    echo "skip - the fresh root: mmdebstrap is missing (scripts/install-deps.sh test installs it)"
else
    CHROOT="$TMP/chroot"
    sources=$(ls /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list 2>/dev/null | head -n1)
    started=$(date +%s)
    # The host's Debian sources; lamp's dependencies as apt resolves them.
    if mmdebstrap --variant=apt --mode=root --quiet \
        --customize-hook="copy-in '$deb' /tmp" \
        --customize-hook="chroot \"\$1\" apt-get install -y /tmp/$(basename "$deb")" \
        bookworm "$CHROOT" "$sources" >"$TMP/mmdebstrap.log" 2>&1; then
        echo "made the root and installed the package in $(($(date +%s) - started)) s"
        check "apt-get installed lamp" [ "$(chroot "$CHROOT" dpkg-query -W -f='${Status}' lamp)" = "install ok installed" ]
        gpio_gid=$(chroot "$CHROOT" getent group gpio | cut -d: -f3)
        check "its postinst made the gpio group, a system group (gid $gpio_gid)" \
            sh -c '[ -n "$1" ] && [ "$1" -lt 1000 ]' - "$gpio_gid"
        check "and runs again without harm" chroot "$CHROOT" /var/lib/dpkg/info/lamp.postinst configure 1.0.0
        check "keeping the group" [ "$(chroot "$CHROOT" getent group gpio | cut -d: -f3)" = "$gpio_gid" ]
        # The loader finds $ORIGIN through /proc.
        mount -t proc proc "$CHROOT/proc"
        CHROOT_PROC="$CHROOT/proc"
        mkdir -p "$CHROOT/home/user" "$CHROOT/run/user/1000"
        chown 1000:1000 "$CHROOT/home/user" "$CHROOT/run/user/1000"
        chmod 700 "$CHROOT/run/user/1000"
        # chroot_entry ENTRY: the installed entry's Exec line, run in the
        # root as uid 1000, on this X server; sets PID.
        chroot_entry() {
            command=$(sed -n 's/^Exec=//p' "$CHROOT/usr/share/applications/$1.desktop")
            chroot "$CHROOT" setpriv --reuid=1000 --regid=1000 --clear-groups \
                env -i HOME=/home/user DISPLAY="$DISPLAY" XDG_RUNTIME_DIR=/run/user/1000 \
                LANG=C.UTF-8 PATH=/usr/bin:/bin sh -c "cd / && exec $command" >>"$TMP/chroot-$1.log" 2>&1 &
            PID=$!
            STARTED_PIDS="$STARTED_PIDS $PID"
        }
        WORK="$CHROOT/home/user/.local/share/lamp"
        PORTS="$CHROOT/run/user/1000/inpout32/ports"
        chroot_entry lampswitch
        panel_pid=$PID
        open_panel "the installed panel opens with no error box"
        panel=$PANEL
        check "on config.lamp seeded with 0" file_is '0'
        click_switch "$panel"
        check_within "its click writes 1 to the port" 10 port_is 1
        check_within "and the library's line is in the installed launcher's log" 5 \
            grep -q "^inpout32: .*; using the virtual port /run/user/1000/inpout32/ports\$" "$WORK/lampswitch.log"
        chroot_entry lamp-clock
        clock_pid=$PID
        wait_window 'Лампа 2.0' >/dev/null
        check "the installed clock opens with no error box" [ "$(count_windows Clock)" = 0 ]
        set_port 0
        check_within "and keeps the lamp on" 10 port_is 1
        stop_program "$clock_pid"
        stop_program "$panel_pid"
        umount "$CHROOT_PROC"
        CHROOT_PROC=""

        chroot "$CHROOT" dpkg-query -L lamp >"$TMP/lamp.files"
        chroot "$CHROOT" apt-get remove -y lamp >"$TMP/remove.log" 2>&1
        check "apt-get remove removed it, with no configuration left" \
            sh -c "! chroot '$CHROOT' dpkg-query -W -f='\${Status}' lamp 2>/dev/null | grep -q ."
        left=""
        while IFS= read -r path; do
            # Folders other packages share (/usr, /usr/share/man/man1) stay.
            [ -e "$CHROOT$path" ] || [ -L "$CHROOT$path" ] || continue
            if [ -d "$CHROOT$path" ] && [ ! -L "$CHROOT$path" ] &&
                chroot "$CHROOT" dpkg-query -S "$path" >/dev/null 2>&1; then
                continue
            fi
            left="$left $path"
        done <"$TMP/lamp.files"
        check "nothing of the package is left behind${left:+:$left}" [ -z "$left" ]
        check "nor dpkg's record of it" sh -c "! ls '$CHROOT'/var/lib/dpkg/info/lamp.* 2>/dev/null"
        check "the gpio group stays, as system groups do" sh -c "chroot '$CHROOT' getent group gpio >/dev/null"
    else
        sed 's/^/  /' "$TMP/mmdebstrap.log" >&2
        check "mmdebstrap made a Debian root with the package installed" false
    fi
fi

finish
