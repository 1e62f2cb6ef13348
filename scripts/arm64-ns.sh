#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command where arm64 programs run: in a user, mount and PID
# namespace of its own, with qemu-aarch64-static registered for arm64 ELF
# files in a binfmt_misc instance that only this namespace sees (Linux 6.7
# and later), so the machine's own binfmt_misc stays as it was. A kernel
# that cannot give the namespace an instance of its own leaves the
# machine's, which serves if arm64 is registered there.
#   scripts/arm64-ns.sh COMMAND [ARGUMENT...]
# LAMP_ARCH=armhf: the same for armhf (32-bit ARM) programs, with
# qemu-arm-static.
# As root only: the namespace maps uids 0-65535 to themselves, so that
# the files a Debian root holds keep their owners. Exit 77 (nothing run)
# where arm64 programs cannot run; the reason is on stderr.
set -eu
arch=${LAMP_ARCH:-arm64}
case "$arch" in
arm64) cpu=aarch64 ;;
armhf) cpu=arm ;;
*) echo "arm64-ns: LAMP_ARCH=$arch: only arm64 and armhf" >&2; exit 2 ;;
esac
qemu=/usr/bin/qemu-$cpu-static
# Debian's registration line (qemu-user-static), with F: the kernel opens
# qemu when registering, so no root needs a copy of it.
binfmt=/usr/lib/binfmt.d/qemu-$cpu.conf

if [ "${LAMP_ARM64_NS:-}" != inside ]; then
    [ "$(id -u)" = 0 ] || { echo "arm64-ns: needs root (the namespace keeps the root's file owners)" >&2; exit 77; }
    [ -x "$qemu" ] && [ -r "$binfmt" ] ||
        { echo "arm64-ns: $qemu is missing: install qemu-user-static" >&2; exit 77; }
    self=$(readlink -f "$0")
    # unshare's own process enters the namespace and waits there until the
    # uid and gid maps, written from outside, are in place.
    LAMP_ARM64_NS=inside unshare --user --mount --pid --fork --mount-proc --propagation private \
        sh -c 'while [ -z "$(cat /proc/self/uid_map)" ]; do sleep 0.02; done; exec "$@"' - "$self" "$@" &
    ns=$!
    mapped=""
    for _ in $(seq 250); do
        if [ "$(readlink "/proc/$ns/ns/user" 2>/dev/null)" != "$(readlink /proc/self/ns/user)" ]; then
            echo "0 0 65536" >"/proc/$ns/uid_map" && echo "0 0 65536" >"/proc/$ns/gid_map" && mapped=yes
            break
        fi
        kill -0 "$ns" 2>/dev/null || break
        sleep 0.02
    done
    if [ -z "$mapped" ]; then
        kill "$ns" 2>/dev/null || true
        wait "$ns" 2>/dev/null || true
        echo "arm64-ns: no user namespace could be made (unshare --user refused)" >&2
        exit 77
    fi
    code=0
    wait "$ns" || code=$?
    exit "$code"
fi

# Inside: a binfmt_misc of our own, or the machine's.
unset LAMP_ARM64_NS
dir=/proc/sys/fs/binfmt_misc
if mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null; then
    [ -e "$dir/qemu-$cpu" ] || tr -d '\n' <"$binfmt" >"$dir/register"
elif [ ! -e "$dir/qemu-$cpu" ] || ! grep -qx enabled "$dir/qemu-$cpu"; then
    echo "arm64-ns: $arch programs cannot run here: this kernel gives a namespace no binfmt_misc of its own" \
        "and the machine has no qemu-$cpu registered (mount binfmt_misc and run update-binfmts --enable qemu-$cpu)" >&2
    exit 77
fi
exec "$@"
