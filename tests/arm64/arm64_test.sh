#!/bin/sh
# SPDX-License-Identifier: MIT
# The arm64 package end to end: built by the command of make package
# ARCH=arm64 in BUILD_DIR/arm64 (its build root is kept there between
# runs), given the package test's checks of the package itself, compared
# with the amd64 package of BUILD_DIR, then installed into a fresh arm64
# Debian root and used there (arm64_install.sh). Skips (77) where arm64
# programs cannot run.
#   arm64_test.sh SOURCE_DIR BUILD_DIR [PRESET]
# LAMP_ARCH=armhf: the armhf package (make package ARCH=armhf), in
# BUILD_DIR/armhf, the same way.
set -eu
src=$1 host_build=$2 preset=${3:-default}
arch=${LAMP_ARCH:-arm64}
case "$arch" in
arm64) qemu=qemu-aarch64-static elf='ELF 64-bit LSB .* ARM aarch64' ;;
armhf) qemu=qemu-arm-static elf='ELF 32-bit LSB .* ARM, EABI5' ;;
*) echo "FAIL: LAMP_ARCH=$arch: only arm64 and armhf" >&2; exit 1 ;;
esac
export LAMP_ARCH="$arch"
build="$host_build/$arch"
for tool in mmdebstrap "$qemu" lintian; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing; run scripts/install-deps.sh test" >&2; exit 1; }
done
code=0
"$src/scripts/arm64-ns.sh" true 2>"$host_build/$arch-ns.err" || code=$?
if [ "$code" = 77 ]; then
    echo "skip - $arch programs cannot run on this machine: $(cat "$host_build/$arch-ns.err")"
    exit 77
fi
[ "$code" = 0 ] || { cat "$host_build/$arch-ns.err" >&2; exit 1; }

echo "# the $arch package, built in an $arch root under emulation"
started=$(date +%s)
JOBS=${JOBS:-6} sh "$src/scripts/package-arm64.sh" "$build" "$preset" >"$host_build/$arch-package.log" 2>&1 ||
    { tail -n 50 "$host_build/$arch-package.log" >&2; echo "FAIL: the $arch package was not built" >&2; exit 1; }
grep '^arm64-root: ' "$host_build/$arch-package.log" || echo "(the build root was kept from an earlier run)"
echo "built in $(($(date +%s) - started)) s"
deb=$(ls "$build"/lamp_*_"$arch".deb)

failures=0
echo "# the package test's checks of the package"
LAMP_BUILD="$build" LAMP_SOURCE="$src" LAMP_E2E_LIB="$src/tests/e2e/lib.sh" LAMP_DEB="$deb" \
    LAMP_RUN="$qemu -L $build/root" LAMP_CHECKS_ONLY=1 \
    sh "$src/tests/packaging/package_test.sh" || failures=$((failures + 1))

echo "# the same package as for amd64"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$host_build" && cpack -G DEB -B "$tmp/amd64" --config CPackConfig.cmake) >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; exit 1; }
amd64=$(ls "$tmp"/amd64/*.deb)
ok() { echo "ok - $1"; }
fail() { echo "FAIL - $1" >&2; failures=$((failures + 1)); }
same_files() {
    if cmp -s "$2" "$3"; then ok "$1"; else
        fail "$1:"
        diff "$2" "$3" >&2 || true
    fi
}
same_value() {
    if [ "$2" = "$3" ]; then ok "$1 ($2)"; else fail "$1: $2 against $3"; fi
}
for d in "$deb" "$amd64"; do
    dpkg-deb -c "$d" | awk '{ print $1, $6, $7, $8 }' | sort >"$d.files"
    # md5sums of the files that are not ELF binaries, which must match.
    mkdir -p "$d.x" && dpkg-deb -x "$d" "$d.x"
    (cd "$d.x" && find . -type f | sort | while read -r f; do
        file -b "$f" | grep -q '^ELF' || md5sum "$f"
    done) >"$d.md5"
done
same_files "the same files, links and modes" "$deb.files" "$amd64.files"
same_files "the same bytes in every file that is not a binary" "$deb.md5" "$amd64.md5"
for field in Package Version Section Priority Recommends Maintainer Description; do
    same_value "the same $field" "$(dpkg-deb -f "$deb" "$field")" "$(dpkg-deb -f "$amd64" "$field")"
done
same_value "Architecture" "$(dpkg-deb -f "$deb" Architecture)" "$arch"
for binary in usr/bin/lampswitch usr/bin/clock usr/bin/portview usr/bin/inpout32 usr/lib/lamp/libinpout32.so.1.0.0; do
    if file -b "$deb.x/$binary" | grep -q "$elf"; then ok "$binary is an $arch binary"; else
        fail "$binary: $(file -b "$deb.x/$binary")"
    fi
done

echo "# installed and used in a fresh $arch Debian root"
code=0
LAMP_E2E_LIB="$src/tests/e2e/lib.sh" "$src/scripts/arm64-ns.sh" sh "$(dirname "$0")/arm64_install.sh" "$deb" "$build" || code=$?
[ "$code" = 0 ] || failures=$((failures + 1))
[ "$failures" = 0 ] || { echo "$failures part(s) failed" >&2; exit 1; }
echo "all parts passed"
