#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes an arm64 Debian 12 root with mmdebstrap from the archive this
# machine's apt uses, with the given packages, or keeps the one already in
# DIR when it was made with exactly these packages. Made under DIR.new and
# renamed when complete, so an interrupted run leaves no half root.
# Run where arm64 programs run (scripts/arm64-ns.sh). LAMP_ARCH=armhf: an
# armhf root.
#   scripts/arm64-root.sh DIR [PACKAGE...]
set -eu
dir=$1
shift
arch=${LAMP_ARCH:-arm64}
wanted="bookworm $arch apt: $*"
stamp="$dir/.lamp-root"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
    exit 0
fi
# The machine's own Debian sources, which name its mirror.
sources=""
for file in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    [ -s "$file" ] && { sources=$file; break; }
done
[ -n "$sources" ] || { echo "arm64-root: no Debian sources in /etc/apt to take the mirror from" >&2; exit 1; }
rm -rf "$dir" "$dir.new"
mkdir -p "$(dirname "$dir")"
started=$(date +%s)
include=$(echo "$@" | tr ' ' ',')
# check/qemu wants arch-test; the caller has made arm64 run already.
mmdebstrap --arch="$arch" --variant=apt --mode=root --quiet --skip=check/qemu \
    ${include:+--include="$include"} bookworm "$dir.new" "$sources"
printf '%s\n' "$wanted" >"$dir.new/.lamp-root"
mv "$dir.new" "$dir"
echo "arm64-root: made $dir in $(($(date +%s) - started)) s"
