#!/bin/sh
# The Debian package as a user gets it: built by CPack from this build,
# unpacked into a scratch root, its menu entries validated, and both
# programs started from there the way the menu starts them, with no
# LD_LIBRARY_PATH, in a private X server on a virtual port.
: "${LAMP_BUILD:?LAMP_BUILD must name the build folder}"
LAMP_BIN=unset-until-unpacked
. "${LAMP_E2E_LIB:?LAMP_E2E_LIB must name tests/e2e/lib.sh}"
unset LD_LIBRARY_PATH XDG_DATA_HOME LAMP_DIR

echo "# the package"
(cd "$LAMP_BUILD" && cpack -G DEB -B "$TMP/pkg" --config CPackConfig.cmake) >"$TMP/cpack.log" 2>&1 ||
    { cat "$TMP/cpack.log" >&2; exit 1; }
deb=$(ls "$TMP"/pkg/*.deb)
echo "built $(basename "$deb")"
ROOT="$TMP/root"
dpkg-deb -x "$deb" "$ROOT"
LAMP_BIN="$ROOT/usr/bin"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"

for f in usr/bin/lampswitch usr/bin/clock usr/bin/lamp-launch; do
    check "$f is an executable" [ -f "$ROOT/$f" ] && [ -x "$ROOT/$f" ]
done
check "usr/lib/lamp/libinpout32.so.1 links to libinpout32.so.1.0.0" \
    [ "$(readlink "$ROOT/usr/lib/lamp/libinpout32.so.1")" = libinpout32.so.1.0.0 ]
check "the library is there, in the private folder" [ -f "$ROOT/usr/lib/lamp/libinpout32.so.1.0.0" ]
check "nothing of it in the system's library folder" sh -c "! ls '$ROOT'/usr/lib/libinpout32* 2>/dev/null"
check "no header or unversioned link in the run-time package" \
    [ ! -e "$ROOT/usr/include" ] && [ ! -e "$ROOT/usr/lib/lamp/libinpout32.so" ]
# Exactly that entry, in the package and in the build tree: an empty entry
# would make the loader look in the current folder, the state file's.
for program in lampswitch clock; do
    for tree in "$ROOT/usr" "$LAMP_BUILD"; do
        check "$tree/bin/$program has RUNPATH \$ORIGIN/../lib/lamp and nothing else" sh -c \
            "readelf -d '$tree/bin/$program' | grep -F '(RUNPATH)' | grep -qF '[\$ORIGIN/../lib/lamp]'"
    done
done
check "no maintainer scripts (a private library needs no ldconfig)" \
    sh -c "! dpkg-deb --ctrl-tarfile '$deb' | tar -t | grep -Eq 'postinst|postrm|preinst|prerm|shlibs|triggers'"
doc="$ROOT/usr/share/doc/lamp"
check "usr/share/doc/lamp/copyright is there" [ -s "$doc/copyright" ]
check "the changelog's latest entry is this version" \
    [ "$(zcat "$doc/changelog.gz" | head -n1 | sed -n 's/^lamp (\([^)]*\)).*/\1/p')" = "$(dpkg-deb -f "$deb" Version)" ]

echo "# lintian"
lintian_code=0
lintian --fail-on error "$deb" >"$TMP/lintian.log" 2>&1 || lintian_code=$?
sed 's/^/  /' "$TMP/lintian.log"
check "lintian ran and failed nothing (exit $lintian_code)" [ "$lintian_code" = 0 ]
check "lintian reports no error" sh -c "! grep -q '^E:' '$TMP/lintian.log'"
depends_on() {
    printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep -qxF "$1"
}
for dep in libc6 libqt6core6 libqt6gui6 libqt6widgets6 libstdc++6; do
    check "depends on $dep" depends_on "$dep"
done
check "no dependency on the library it carries" sh -c "! printf '%s' '$depends' | grep -q inpout32"

for program in lampswitch clock; do
    resolved=$(ldd "$LAMP_BIN/$program" | awk '$1 == "libinpout32.so.1" { print $3 }')
    check "$program finds libinpout32 in the scratch root ($resolved)" \
        [ "$resolved" = "$ROOT/usr/bin/../lib/lamp/libinpout32.so.1" ]
    check "$program resolves every library" sh -c "! ldd '$LAMP_BIN/$program' | grep -q 'not found'"
done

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

echo "# the menu entries"
apps="$ROOT/usr/share/applications"
icon="$ROOT/usr/share/icons/hicolor/32x32/apps/lamp-clock.png"
for entry in lampswitch lamp-clock; do
    check "$entry.desktop passes desktop-file-validate" desktop-file-validate "$apps/$entry.desktop"
done
check "Лампа 1.0 is the panel's Russian name" grep -qx 'Name\[ru\]=Лампа 1.0' "$apps/lampswitch.desktop"
check "Лампа 2.0 is the clock's Russian name" grep -qx 'Name\[ru\]=Лампа 2.0' "$apps/lamp-clock.desktop"
check "the clock's entry names its icon" grep -qx 'Icon=lamp-clock' "$apps/lamp-clock.desktop"
# PNG signature, then IHDR width and height as 32-bit big-endian numbers.
check "the icon is a 32 x 32 PNG" sh -c "
    [ \"\$(od -An -tx1 -N8 '$icon' | tr -d ' ')\" = 89504e470d0a1a0a ] &&
    [ \"\$(od -An -tu1 -j16 -N8 '$icon' | tr -s ' ')\" = ' 0 0 0 32 0 0 0 32' ]"
check "in 24-bit colour" [ "$(od -An -tu1 -j24 -N2 "$icon" | tr -s ' ')" = " 8 2" ]

# start_entry ENTRY: runs the entry's Exec line as a menu would, from /,
# with the package's bin on PATH; sets PID.
start_entry() {
    command=$(sed -n 's/^Exec=//p' "$apps/$1.desktop")
    (cd / && PATH="$LAMP_BIN:$PATH" exec sh -c "exec $command" >>"$TMP/$1.log" 2>&1) &
    PID=$!
    STARTED_PIDS="$STARTED_PIDS $PID"
}

echo "# the programs, started by their menu entries in a fresh home"
start_xvfb
export HOME="$TMP/home"
mkdir -p "$HOME"
shared="$HOME/.local/share/lamp"
WORK="$shared" # for file_is
start_entry lampswitch
panel_pid=$PID
report=$(wait_window lampswitch)
check_within "the shared folder ~/.local/share/lamp is made" 5 test -d "$shared"
xdotool windowfocus --sync "$report" key Return
panel=$(wait_window 'Лампа 1.0')
click_switch "$panel"
check_within "a click on the panel writes 0 to the port" 10 port_is 0
check_within "and records 0 in the shared folder" 5 file_is '0'
click_switch "$panel"
check_within "the next click writes 1" 5 port_is 1
check_within "and records 1" 5 file_is '1'

start_entry lamp-clock
clock_pid=$PID
wait_window 'Лампа 2.0' >/dev/null
check "the clock shows no error report: it found config.lamp" [ "$(count_windows Clock)" = 0 ]
set_port 0
check_within "the clock puts the recorded 1 back on the port" 10 port_is 1
click_switch "$panel"
check_within "the panel's next click writes 0" 5 port_is 0
check_within "and records 0" 5 file_is '0'
set_port 1
check_within "which the clock keeps" 10 port_is 0
check "both started from the one folder" [ "$(readlink "/proc/$panel_pid/cwd")" = "$shared" ] &&
    [ "$(readlink "/proc/$clock_pid/cwd")" = "$shared" ]
stop_program "$clock_pid"
stop_program "$panel_pid"

echo "# LAMP_DIR moves the shared folder"
mkdir -p "$TMP/elsewhere"
printf '1' >"$TMP/elsewhere/config.lamp"
(cd / && LAMP_DIR="$TMP/elsewhere" exec "$LAMP_BIN/lamp-launch" lampswitch >>"$TMP/moved.log" 2>&1) &
STARTED_PIDS="$STARTED_PIDS $!"
moved_pid=$!
panel=$(wait_window 'Лампа 1.0')
click_switch "$panel"
WORK="$TMP/elsewhere"
check_within "a click records 0 in \$LAMP_DIR" 5 file_is '0'
check "and nothing in the default folder" [ "$(cat "$shared/config.lamp")" = 0 ]
stop_program "$moved_pid"

finish
