#!/bin/sh
# Installs the Debian packages the project needs and that are missing.
#   scripts/install-deps.sh build   - to build and run the programs
#   scripts/install-deps.sh test    - also what the test suite needs
# As root it runs apt-get; otherwise it prints the line to run.
set -eu

build_packages="cmake g++ make qt6-base-dev fonts-dejavu-core dpkg-dev file"
test_packages="xvfb xdotool x11-utils libx11-dev python3 e2fsprogs util-linux qemu-system-x86 busybox-static cpio xz-utils gcc-12 libelf1 desktop-file-utils imagemagick g++-aarch64-linux-gnu qemu-user-static"

case "${1:-build}" in
build) wanted="$build_packages" ;;
test) wanted="$build_packages $test_packages" ;;
*) echo "usage: $0 build|test" >&2; exit 2 ;;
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
[ -z "$missing" ] && [ -z "$need_lists" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    [ -z "$missing" ] && { echo "Run 'sudo apt-get update' for the emulated-PC test" >&2; exit 0; }
    echo "Missing packages:$missing" >&2
    echo "Install them with:  sudo apt-get update && sudo apt-get install -y$missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
[ -n "$missing" ] && apt-get install -y --no-install-recommends $missing
exit 0
