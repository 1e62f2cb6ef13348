#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages the project needs and that are missing.
#   scripts/install-deps.sh build   - to build and run the programs
#   scripts/install-deps.sh test    - also what the test suite needs
#   scripts/install-deps.sh arm64   - to build the arm64 package (make package ARCH=arm64)
#   scripts/install-deps.sh list build  - prints the build's packages (for an arm64 root)
# As root it runs apt-get; otherwise it prints the line to run.
set -eu

# libfontconfig-dev: the programs load the font configuration ahead of Qt.
# libmosquitto-dev for its header only (found with pkgconf): the library
# loads libmosquitto1 at run time, for the mqtt backend and lamp-mqtt.
build_packages="cmake g++ make qt6-base-dev libxcb1-dev libfontconfig-dev fonts-dejavu-core dpkg-dev file librsvg2-bin libmosquitto-dev pkgconf"
# Saves are tested on files with ACLs (setfacl, from acl) and on a FAT image
# (mkfs.fat, from dosfstools) mounted through FUSE (fusefat). strace counts
# the port library's system calls on a refused path. The mqtt tests run a
# real broker (mosquitto, its clients and mosquitto_passwd), our plug
# emulators link libmosquitto, and openssl makes the TLS listener's CA.
# The emulated arm64 machine is qemu-system-aarch64 (from qemu-system-arm),
# and gcc-12-aarch64-linux-gnu builds the GPIO chip's module for its kernel.
# The bench's map_timer sees a window's first paint through libXdamage.
test_packages="clang-format xvfb xdotool x11-utils libx11-dev libxdamage-dev python3 e2fsprogs util-linux qemu-system-x86 busybox-static cpio xz-utils gcc-12 libelf1 desktop-file-utils lintian appstream man-db python3-debian mmdebstrap imagemagick openbox xclip locales libc-l10n g++-aarch64-linux-gnu gcc-12-aarch64-linux-gnu qemu-user-static qemu-system-arm acl fusefat dosfstools strace mosquitto mosquitto-clients libmosquitto-dev openssl"

# The arm64 package is built in an arm64 root of its own under emulation
# (scripts/package-arm64.sh): the machine gets only the tools for that.
arm64_packages="mmdebstrap qemu-user-static"

case "${1:-build}" in
build) wanted="$build_packages" ;;
test) wanted="$build_packages $test_packages" ;;
arm64) wanted="$arm64_packages" ;;
list)
    [ "${2:-}" = build ] || { echo "usage: $0 list build" >&2; exit 2; }
    echo "$build_packages"
    exit 0
    ;;
*) echo "usage: $0 build|test|arm64|list build" >&2; exit 2 ;;
esac

missing=""
for package in $wanted; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
# The emulated-PC tests fetch Debian's kernel packages with apt-get download,
# which needs the package lists; gcc-12 (the kernel's compiler) and libelf1
# (for kbuild's objtool) build the simulated GPIO chip's module from them.
need_lists=""
if [ "${1:-build}" = test ] && ! apt-cache show linux-image-amd64 >/dev/null 2>&1; then
    need_lists=yes
fi
# The tests that meet system texts run again in Russian, the language of
# most of our users: glibc's messages (libc-l10n, with locales), and the
# locale generated from the locales package's sources.
test_locale="ru_RU.UTF-8"
need_locale=""
if [ "${1:-build}" = test ] && ! locale -a 2>/dev/null | grep -qxF ru_RU.utf8; then
    need_locale=yes
fi
[ -z "$missing" ] && [ -z "$need_lists" ] && [ -z "$need_locale" ] && exit 0

# Not root: one set of lines to run in this order (the locale needs the
# locales package first), installing what root would install.
if [ "$(id -u)" -ne 0 ]; then
    echo "Run as root, in this order:" >&2
    if [ -n "$missing" ]; then
        echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends$missing" >&2
    elif [ -n "$need_lists" ]; then
        echo "  sudo apt-get update    # the package lists, for the emulated-PC test" >&2
    fi
    [ -n "$need_locale" ] &&
        echo "  sudo sed -i 's/^# *$test_locale UTF-8/$test_locale UTF-8/' /etc/locale.gen && sudo locale-gen    # the $test_locale locale, for the tests" >&2
    [ -n "$missing" ] && { echo "Missing packages:$missing" >&2; exit 1; }
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
if [ -n "$missing" ] || [ -n "$need_lists" ]; then
    apt-get update
    [ -n "$missing" ] && apt-get install -y --no-install-recommends $missing
fi
if [ -n "$need_locale" ]; then
    if grep -q "^# *$test_locale UTF-8" /etc/locale.gen 2>/dev/null; then
        sed -i "s/^# *$test_locale UTF-8/$test_locale UTF-8/" /etc/locale.gen
    elif ! grep -q "^$test_locale UTF-8" /etc/locale.gen 2>/dev/null; then
        echo "$test_locale UTF-8" >>/etc/locale.gen
    fi
    locale-gen
fi
exit 0
