#!/bin/sh
# SPDX-License-Identifier: MIT
# The arm64 package, built natively in an arm64 Debian 12 root of its own
# under qemu-user emulation: the root's own compiler, Qt, strip,
# dpkg-shlibdeps and CPack, so the package is made as on an arm64 machine
# and the build machine's packages stay as they were.
#   scripts/package-arm64.sh BUILD_DIR [PRESET]
# BUILD_DIR gets the package (lamp_<version>_arm64.deb), the CMake build
# tree and, in root/, the build root, kept between runs. LAMP_ARCH=armhf:
# the armhf package, the same way in an armhf root.
set -eu
arch=${LAMP_ARCH:-arm64}
build=$(mkdir -p "$1" && cd "$1" && pwd)
preset=${2:-default}
src=$(cd "$(dirname "$0")/.." && pwd)
root="$build/root"

if [ "${LAMP_ARM64_INSIDE:-}" != yes ]; then
    started=$(date +%s)
    LAMP_ARM64_INSIDE=yes "$src/scripts/arm64-ns.sh" "$0" "$@"
    echo "package-arm64: $(ls "$build"/lamp_*_"$arch".deb) in $(($(date +%s) - started)) s"
    exit 0
fi

"$src/scripts/arm64-root.sh" "$root" $("$src/scripts/install-deps.sh" list build)
# The source read-only, the build tree as itself; /proc for the loader's
# $ORIGIN, /dev for /dev/null.
mkdir -p "$root/lamp/src" "$root/lamp/build"
mount --bind -o ro "$src" "$root/lamp/src"
mount --bind "$build" "$root/lamp/build"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
in_root() {
    chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 sh -c "cd /lamp/src && $1"
}
# The package's files only: no tests in this tree.
in_root "cmake --preset $preset -B /lamp/build -DBUILD_TESTING=OFF >/dev/null"
in_root "cmake --build /lamp/build -j${JOBS:-$(nproc)}"
in_root "cd /lamp/build && cpack -G DEB"
