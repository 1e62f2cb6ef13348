#!/bin/sh
# SPDX-License-Identifier: MIT
# Cross-builds the port library and out32_call for arm64, then runs them
# under qemu-aarch64-static: the virtual port gets the byte, forced direct
# port I/O says once that it does not exist there, auto leaves it out, and
# the library exports only Out32.
#   cross_test.sh SOURCE_DIR BUILD_DIR [WERROR]
set -eu
src=$1 build=$2 werror=${3:-OFF}
for tool in aarch64-linux-gnu-g++ qemu-aarch64-static; do
    command -v "$tool" >/dev/null || {
        echo "FAIL: $tool is missing; run scripts/install-deps.sh test" >&2; exit 1; }
done
case "$werror" in ON|on|1|TRUE|true) werror=ON ;; *) werror=OFF ;; esac

cmake -S "$src/project" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAMP_WERROR="$werror" >/dev/null
cmake --build "$build" -j"$(nproc)"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

file -L "$build/lib/libinpout32.so" | grep -q 'ARM aarch64' || fail "not an arm64 library: $(file -L "$build/lib/libinpout32.so")"
exports=$(aarch64-linux-gnu-nm -D --defined-only "$build/lib/libinpout32.so" | awk '{print $NF}')
[ "$exports" = Out32 ] || fail "the library exports more than Out32: $exports"

# Runs out32_call under qemu with only the given variables; stderr to $tmp/err.
run() {
    env -i PATH="$PATH" XDG_CONFIG_HOME="$tmp/config" INPOUT32_TEST_ROOT="$tmp/root" "$@" \
        qemu-aarch64-static -L /usr/aarch64-linux-gnu "$build/bin/out32_call" 888 165 888 90 889 7 2>"$tmp/err"
}
byte() { od -An -tu1 -j"$2" -N1 "$1" | tr -d ' '; }
mkdir -p "$tmp/root"

run INPOUT32_BACKEND=virtual INPOUT32_VIRTUAL_FILE="$tmp/ports"
[ ! -s "$tmp/err" ] || fail "virtual: unexpected stderr: $(cat "$tmp/err")"
[ "$(byte "$tmp/ports" 888)" = 90 ] || fail "virtual: port 888 holds $(byte "$tmp/ports" 888), not 90"
[ "$(byte "$tmp/ports" 889)" = 7 ] || fail "virtual: port 889 holds $(byte "$tmp/ports" 889), not 7"

run INPOUT32_BACKEND=direct INPOUT32_VIRTUAL_FILE="$tmp/direct-ports"
[ "$(wc -l <"$tmp/err")" = 1 ] || fail "direct: expected one line, got: $(cat "$tmp/err")"
grep -q '^inpout32: INPOUT32_BACKEND=direct: direct port I/O exists only on x86 .*; nothing is written$' "$tmp/err" ||
    fail "direct: $(cat "$tmp/err")"
[ ! -e "$tmp/direct-ports" ] || fail "direct: the virtual port was written"

# No parallel port under the test root: auto goes from ppdev to the virtual port.
run INPOUT32_VIRTUAL_FILE="$tmp/auto-ports"
[ "$(wc -l <"$tmp/err")" = 1 ] || fail "auto: expected one line, got: $(cat "$tmp/err")"
grep -q "no parallel port at 0x378 .*; using the virtual port $tmp/auto-ports\$" "$tmp/err" || fail "auto: $(cat "$tmp/err")"
[ "$(byte "$tmp/auto-ports" 888)" = 90 ] || fail "auto: port 888 holds $(byte "$tmp/auto-ports" 888), not 90"

# A mapping but no chip: one line, nothing written.
run INPOUT32_GPIO=gpiochip0:GPIO17 INPOUT32_VIRTUAL_FILE="$tmp/gpio-ports"
grep -q "^inpout32: INPOUT32_GPIO=gpiochip0:GPIO17: no GPIO chip /dev/gpiochip0 " "$tmp/err" || fail "gpio: $(cat "$tmp/err")"
[ ! -e "$tmp/gpio-ports" ] || fail "gpio: the virtual port was written"
echo "arm64 library: virtual port, direct, auto and gpio behave"
