#!/bin/sh
# SPDX-License-Identifier: MIT
# Starts the programs together in one demo folder, as a user would: both are
# started in the folder that holds their shared config.lamp. On the virtual
# port portview comes along to show the port's lines; it is closed when both
# lamp programs have been closed.
#
# Whether the virtual port is in use, and its file, are the port library's
# own answers (inpout32 show), from its variables and settings files.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/bin"
demo="${LAMP_DEMO_DIR:-$root/build/demo}"

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "run-demo: no display (DISPLAY is not set); start it from a desktop session" >&2
    exit 1
fi

mkdir -p "$demo"
cd "$demo"
echo "Demo folder: $demo (the lamp state is $demo/config.lamp)"
# A new demo starts with the lamp recorded off, rather than with both
# programs reporting that the state file is missing.
[ -e config.lamp ] || printf 0 >config.lamp
"$bin/inpout32" show | sed 's/^/  /'
backend=$("$bin/inpout32" show --backend)
if [ "$backend" = virtual ]; then
    ports=$("$bin/inpout32" show --port-file)
    echo "The lamp is the byte at offset 888 of the virtual port file:"
    echo "  od -An -tu1 -j888 -N1 '$ports'"
fi

pids=""
for program in lampswitch clock; do
    if [ -x "$bin/$program" ]; then
        "$bin/$program" &
        pids="$pids $!"
    fi
done

viewer=""
if [ "$backend" = virtual ] && [ -x "$bin/portview" ]; then
    echo "portview shows the virtual port."
    "$bin/portview" &
    viewer=$!
    trap 'kill "$viewer" 2>/dev/null || true' EXIT
fi

# The demo ends when both lamp programs have been closed.
for pid in $pids; do
    wait "$pid" || true
done
if [ -n "$viewer" ]; then
    kill "$viewer" 2>/dev/null || true
    wait "$viewer" 2>/dev/null || true
fi
