#!/bin/sh
# Starts the programs together in one demo folder, as a user would: both are
# started in the folder that holds their shared config.lamp.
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
echo "Without a parallel port the lamp is the byte at offset 888 of the virtual port file:"
echo "  od -An -tu1 -j888 -N1 \"\${XDG_RUNTIME_DIR:-/tmp/inpout32-\$(id -u)}/inpout32/ports\""

pids=""
for program in lampswitch clock; do
    if [ -x "$bin/$program" ]; then
        "$bin/$program" &
        pids="$pids $!"
    fi
done
# The demo ends when every program has been closed.
for pid in $pids; do
    wait "$pid" || true
done
