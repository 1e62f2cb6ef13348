#!/bin/sh
# Starts the programs together in one demo folder, as a user would: both are
# started in the folder that holds their shared config.lamp. On the virtual
# port portview comes along to show the port's lines; it is closed when both
# lamp programs have been closed.
#
# "On the virtual port" here means: INPOUT32_BACKEND=virtual, or the backend
# is left to the library (auto) and no /dev/parport* can be opened for
# reading and writing. (Run as root on a kernel that allows ioperm, the
# library would drive port 0x378 directly instead; portview then shows an
# idle file.)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/bin"
demo="${LAMP_DEMO_DIR:-$root/build/demo}"

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "run-demo: no display (DISPLAY is not set); start it from a desktop session" >&2
    exit 1
fi

on_virtual_port() {
    case "${INPOUT32_BACKEND:-auto}" in
    virtual) return 0 ;;
    ppdev | direct) return 1 ;;
    esac
    for device in /dev/parport*; do
        [ -r "$device" ] && [ -w "$device" ] && return 1
    done
    return 0
}

mkdir -p "$demo"
cd "$demo"
echo "Demo folder: $demo (the lamp state is $demo/config.lamp)"
# A new demo starts with the lamp recorded off, rather than with both
# programs reporting that the state file is missing.
[ -e config.lamp ] || printf 0 >config.lamp
# The virtual port file, by the port library's rules.
. "$root/scripts/virtual-port-file.sh"
ports=$(virtual_port_file)
echo "Without a parallel port the lamp is the byte at offset 888 of the virtual port file:"
echo "  od -An -tu1 -j888 -N1 '$ports'"

pids=""
for program in lampswitch clock; do
    if [ -x "$bin/$program" ]; then
        "$bin/$program" &
        pids="$pids $!"
    fi
done

viewer=""
if on_virtual_port && [ -x "$bin/portview" ]; then
    echo "No parallel port to open: portview shows the virtual port."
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
