#!/bin/sh
# SPDX-License-Identifier: MIT
# lamp-launch as the source tree has it, with stand-in programs beside it:
# the private folder and config.lamp of a first start; folders it refuses
# (another user's, one others may write) and logs it never writes through
# (links, other files), their targets left as they were; the log moved
# aside by one start at a time; folder names that need care in the
# autostart entry and on the command line; the notification watcher reaped.
: "${LAMP_SOURCE:?LAMP_SOURCE must name the source folder}"
LAMP_BIN=unused-the-programs-are-stand-ins
. "${LAMP_E2E_LIB:?LAMP_E2E_LIB must name tests/e2e/lib.sh}"
unset LAMP_DIR XDG_DATA_HOME XDG_CONFIG_HOME
umask 022
chmod 755 "$TMP"

# The launcher finds the programs in its own folder: a copy of it, and
# stand-ins that say where they run and with which umask, as the port
# library's lines look. With STUB_STAY set a stand-in then stays, as a
# program that waits for no child it does not know of (sleep).
bin="$TMP/bin"
mkdir "$bin"
cp "$LAMP_SOURCE/packaging/lamp-launch" "$bin/"
chmod 755 "$bin/lamp-launch"
notified="$TMP/notified"
cat >"$bin/clock" <<EOF
#!/bin/sh
printf 'inpout32: %s runs in %s, umask %s\n' "\${0##*/}" "\$PWD" "\$(umask)" >&2
[ -z "\${STUB_STAY:-}" ] || exec sleep 60
EOF
cp "$bin/clock" "$bin/lampswitch"
cp "$bin/clock" "$bin/lamp-mqtt"
cat >"$bin/notify-send" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$notified"
EOF
chmod 755 "$bin/clock" "$bin/lampswitch" "$bin/lamp-mqtt" "$bin/notify-send"
PATH="$bin:$PATH"
# A session bus address, so that the launcher notifies, through the stand-in.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$TMP/no-bus"
export HOME="$TMP/home"
mkdir "$HOME"

# launch FOLDER COMMAND...: runs COMMAND (lamp-launch, maybe through env or
# setpriv) from FOLDER; sets code, its output in $TMP/out. Bounded, so that
# a launcher stuck on a FIFO fails the test.
launch() {
    code=0
    (cd "$1" && shift && exec timeout 20 "$@") >"$TMP/out" 2>&1 || code=$?
}
said() { [ "$(cat "$TMP/out")" = "lamp-launch: $1" ]; }
mode_is() { [ "$(stat -c %a "$2")" = "$1" ]; }
# stand_in_ran DIR: the stand-in's line is in DIR's clock.log: it ran there.
stand_in_ran() { grep -qxF "inpout32: clock runs in $1, umask 0077" "$1/clock.log"; }
victim_kept() { [ "$(cat "$TMP/victim")" = "the victim's own text" ]; }
show_output() { sed 's/^/  /' "$TMP/out"; }

echo "# a first start makes the folder and config.lamp private"
shared="$HOME/.local/share/lamp"
launch "$TMP" lamp-launch clock
show_output
check "lamp-launch exits 0" [ "$code" = 0 ]
check "the folder is made with mode 0700" mode_is 700 "$shared"
check "config.lamp holds 0" [ "$(cat "$shared/config.lamp")" = 0 ]
check "with mode 0600" mode_is 600 "$shared/config.lamp"
check "the log is 0600" mode_is 600 "$shared/clock.log"
check "the folders above it follow the user's umask" mode_is 755 "$HOME/.local/share"
check "the program ran there with umask 0077" stand_in_ran "$shared"
check "after the start line" grep -q "^[0-9-]* [0-9:]* clock started in $shared\$" "$shared/clock.log"

echo "# lamp-mqtt starts in the same folder, with a log of its own"
launch "$TMP" lamp-launch lamp-mqtt
show_output
check "lamp-launch lamp-mqtt exits 0" [ "$code" = 0 ]
check "lamp-mqtt ran in the lamp's folder with umask 0077" \
    grep -qxF "inpout32: lamp-mqtt runs in $shared, umask 0077" "$shared/lamp-mqtt.log"
check "after its start line" grep -q "^[0-9-]* [0-9:]* lamp-mqtt started in $shared\$" "$shared/lamp-mqtt.log"
check "its log is 0600" mode_is 600 "$shared/lamp-mqtt.log"
check "config.lamp was left as it was" [ "$(cat "$shared/config.lamp")" = 0 ]

echo "# folders that others may write are refused"
for mode in 777 1777 775 730; do
    folder="$TMP/open-$mode"
    mkdir "$folder"
    chmod "$mode" "$folder"
    printf '1' >"$folder/config.lamp"
    launch "$TMP" env LAMP_DIR="$folder" lamp-launch clock
    show_output
    check "mode $mode: exit 1" [ "$code" = 1 ]
    check "mode $mode: the message says why and what to do" said "others may write the lamp's folder $folder (mode $(printf '%04o' "0$mode")), so they could make your programs write through a link or hold config.lamp locked; make it yours alone (chmod 700 $folder), or set LAMP_DIR to a folder of your own"
    check "mode $mode: nothing was started or written" [ ! -e "$folder/clock.log" ]
done

echo "# another user's folder is refused, and what its log leads to kept"
# foreign OWNER FOLDER [RUNNER]: FOLDER, made by OWNER, holding a log that
# links to $TMP/victim, which RUNNER (default this user) may write; RUNNER
# starts the clock there; checks the refusal.
foreign() {
    owner=$1 folder=$2 runner=${3:-}
    rm -f "$TMP/victim"
    printf "the victim's own text" >"$TMP/victim"
    chmod 600 "$TMP/victim"
    [ -z "$runner" ] || chown "$runner" "$TMP/victim"
    mkdir -p "$folder"
    ln -s "$TMP/victim" "$folder/clock.log"
    [ "$owner" = "$(id -un)" ] || chown -h -R "$owner" "$folder"
    if [ -n "$runner" ]; then
        launch "$TMP" setpriv --reuid="$runner" --regid="$(id -gn "$runner")" --clear-groups \
            env HOME="$HOME" LAMP_DIR="$folder" lamp-launch clock
    else
        launch "$TMP" env LAMP_DIR="$folder" lamp-launch clock
    fi
    show_output
    check "$owner's folder, started as ${runner:-$(id -un)}: exit 1" [ "$code" = 1 ]
    check "the message names the owner and the way out" said "the lamp's folder $folder belongs to $owner, not to you (${runner:-$(id -un)}), and its owner could make your programs write through a link or hold config.lamp locked; start the programs as $owner, or set LAMP_DIR to a folder of your own (or move this one aside, mv $folder $folder.$owner, for a new one to be made)"
    check "the file its log leads to is untouched" victim_kept
}
if [ "$(id -u)" = 0 ]; then
    # Root with a user's home: the user's folder, whose log leads to a
    # root-only file.
    foreign nobody "$TMP/users-home/.local/share/lamp"
    # A user whose lamp folder someone else made, with a log that leads to
    # the user's own file.
    foreign root "$TMP/made-by-root/lamp" nobody
else
    # The other account here is root, whose folders this user cannot make:
    # one that root made, the file system's root folder.
    launch "$TMP" env LAMP_DIR=/ lamp-launch clock
    show_output
    check "root's folder /: exit 1" [ "$code" = 1 ]
    check "the message names the owner and the way out" said "the lamp's folder / belongs to root, not to you ($(id -un)), and its owner could make your programs write through a link or hold config.lamp locked; start the programs as root, or set LAMP_DIR to a folder of your own (or move this one aside, mv / /.root, for a new one to be made)"
fi

echo "# a log, or the launcher's lock, that is no plain file of the user's is refused"
victim_link() { ln -s "$TMP/victim" "$1"; }
dangling_link() { ln -s "$TMP/not-there" "$1"; }
hard_link() { ln "$TMP/victim" "$1"; }
fifo() { mkfifo "$1"; }
others_file() { printf "the victim's own text" >"$1" && chown nobody "$1"; }
for row in "victim_link clock.log:is a symbolic link" "dangling_link clock.log:is a symbolic link" \
    "hard_link clock.log:has another name as well (a hard link)" "fifo clock.log:is not a plain file" \
    "others_file clock.log:belongs to nobody, not to you ($(id -un))" \
    "victim_link .lamp-launch.lock:is a symbolic link"; do
    make=${row%% *} name=${row#* } problem=${row#*:}
    name=${name%%:*}
    if [ "$make" = others_file ] && [ "$(id -u)" != 0 ]; then
        echo "skip - $name belonging to another user: only root can give a file to another user"
        continue
    fi
    folder="$TMP/refused-$make-${name#.}"
    folder=${folder%.log}
    mkdir -m 700 "$folder"
    printf '1' >"$folder/config.lamp"
    rm -f "$TMP/victim"
    printf "the victim's own text" >"$TMP/victim"
    "$make" "$folder/$name"
    launch "$TMP" env LAMP_DIR="$folder" lamp-launch clock
    show_output
    check "$make $name: exit 1" [ "$code" = 1 ]
    check "$make $name: the message says why and what to do" said "$folder/$name $problem, and the launcher writes no other file than its own; remove it (rm $folder/$name) and start again"
    check "$make $name: the file it leads to is untouched" victim_kept
    check "$make $name: and no file was made where a link points" [ ! -e "$TMP/not-there" ]
done
echo "# an old log that is a link is replaced, not written through"
folder="$TMP/old-link"
mkdir -m 700 "$folder"
printf "the victim's own text" >"$TMP/victim"
head -c 300000 /dev/zero >"$folder/clock.log"
ln -s "$TMP/victim" "$folder/clock.log.old"
launch "$TMP" env LAMP_DIR="$folder" lamp-launch clock
check "exit 0" [ "$code" = 0 ]
check "the large log became clock.log.old" [ "$(stat -c %F:%s "$folder/clock.log.old")" = "regular file:300000" ]
check "and the file the link led to is untouched" victim_kept

echo "# two starts at once never lose the old log"
# Each round starts two launchers at once: both wait for a go file, and the
# second then counts to a number that grows with the round, so that over
# the rounds its start falls across the first one's move of the log.
folder="$TMP/race"
mkdir -m 700 "$folder"
# racer N LAG: a launcher that says it is ready and waits for go.
racer() {
    (
        : >"$TMP/ready$1"
        while [ ! -e "$TMP/go" ]; do :; done
        i=0
        while [ "$i" -lt "$2" ]; do i=$((i + 1)); done
        LAMP_DIR="$folder" exec "$bin/lamp-launch" clock
    ) >/dev/null 2>&1 &
}
both_ready() { [ -e "$TMP/ready1" ] && [ -e "$TMP/ready2" ]; }
lost="" starts_kept=yes
round=1
while [ "$round" -le 100 ]; do
    { head -c 300000 /dev/zero && echo "the old log $round"; } >"$folder/clock.log"
    rm -f "$TMP/go" "$TMP/ready1" "$TMP/ready2"
    racer 1 0
    first=$!
    racer 2 $((round % 50 * 40))
    second=$!
    wait_for "both launchers ready" 10 both_ready || true
    : >"$TMP/go"
    wait "$first" "$second" || true
    grep -qx "the old log $round" "$folder/clock.log.old" || lost="$lost $round"
    [ "$(grep -c ' clock started in ' "$folder/clock.log")" = 2 ] || starts_kept=""
    round=$((round + 1))
done
check "the old log was kept in all 100 rounds${lost:+ (lost in round$lost)}" [ -z "$lost" ]
check "and the new log holds both starts each time" [ -n "$starts_kept" ]

echo "# folder names that need care"
cwd="$TMP/cwd"
mkdir "$cwd"
entry="$HOME/.config/autostart/lamp-clock.desktop"
for bad in "$TMP/line
Exec=sh -c 'touch $TMP/ran'" "$TMP/tab	folder" "$TMP/$(printf 'bell\007')"; do
    rm -f "$entry"
    launch "$cwd" env LAMP_DIR="$bad" lamp-launch --autostart on
    show_output
    check "a control character: --autostart on exits 1" [ "$code" = 1 ]
    check "and says why" said "the lamp's folder, from LAMP_DIR, has a control character (a line break, a tab) in its name; set LAMP_DIR to a folder whose name has none"
    check "no autostart entry was written" [ ! -e "$entry" ]
    launch "$cwd" env LAMP_DIR="$bad" lamp-launch clock
    check "the start exits 1" [ "$code" = 1 ]
    check "and says why" said "the lamp's folder, from LAMP_DIR, has a control character (a line break, a tab) in its name; set LAMP_DIR to a folder whose name has none"
    check "and makes no folder" [ ! -e "$bad" ]
done
# run_entry: the autostart entry's one Exec line, run as a desktop runs it
# (the string's escaped backslashes undone, the rest as the shell quotes),
# from /; waits for it.
run_entry() {
    command=$(sed -n 's/^Exec=//p' "$entry" | sed 's/\\\\/\\/g')
    (cd / && sh -c "exec $command") >/dev/null 2>&1 || true
}
for name in 'back\slash' 'two\\back\\slashes' '-' '-n' 'rel/lamp' '-e \n'; do
    folder="$cwd/$name"
    # The checks' echo takes backslashes: doubled, they show as they are.
    shown=$(printf '%s' "$name" | sed 's/\\/\\\\/g')
    rm -rf "$folder" "$entry"
    launch "$cwd" env LAMP_DIR="$name" lamp-launch clock
    show_output
    check "LAMP_DIR=$shown: started, exit 0" [ "$code" = 0 ]
    check "LAMP_DIR=$shown: the program ran in that folder of the current one, with the log there" stand_in_ran "$folder"
    check "LAMP_DIR=$shown: the start line names it" grep -qF " clock started in $folder" "$folder/clock.log"
    check "LAMP_DIR=$shown: config.lamp seeded there" [ "$(cat "$folder/config.lamp" 2>/dev/null)" = 0 ]
    launch "$cwd" env LAMP_DIR="$name" lamp-launch --autostart on
    check "LAMP_DIR=$shown: --autostart on exits 0" [ "$code" = 0 ]
    check "LAMP_DIR=$shown: the entry is valid" desktop-file-validate "$entry"
    check "LAMP_DIR=$shown: and has one Exec line" [ "$(grep -c '^Exec=' "$entry")" = 1 ]
    if [ -d "$folder" ]; then : >"$folder/clock.log"; fi
    run_entry
    check "LAMP_DIR=$shown: which starts the clock in that folder, from /" stand_in_ran "$folder"
done

echo "# the notification watcher is reaped"
folder="$TMP/watched"
mkdir -m 700 "$folder"
: >"$notified"
(LAMP_DIR="$folder" STUB_STAY=1 exec "$bin/lamp-launch" clock >/dev/null 2>&1) &
program=$!
STARTED_PIDS="$STARTED_PIDS $program"
notified_line() {
    grep -F "Clock: how the lamp is driven clock runs in $folder, " "$notified" |
        grep -qF " (this and later lines: $folder/clock.log)"
}
check_within "the stand-in's line was notified" 10 notified_line
# child_states PID: the state letter of each child of PID, one a line.
child_states() {
    for stat in /proc/[0-9]*/stat; do
        line=$(cat "$stat" 2>/dev/null) || continue
        # After the command name, which may hold blanks: state, parent.
        set -- ${line##*) }
        [ "$2" = "$program" ] && echo "$1"
    done
    return 0
}
# The watcher ends after its notification (tail sees grep gone).
watcher_done() { ! child_states | grep -qv '^Z$'; }
wait_for "the watcher to end" 10 watcher_done || true
check "the program is left with no child, not even a zombie" [ -z "$(child_states)" ]
stop_program "$program"

finish
