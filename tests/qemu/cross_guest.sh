#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds guest programs for another architecture's emulated machine with a
# cross toolchain (tests/cross/project) and runs run_qemu_test.py with them
# as --program NAME=PATH, after the runner's own arguments.
#   cross_guest.sh TOOLCHAIN_FILE BUILD_DIR WERROR PROGRAM[,PROGRAM...] -- RUNNER_ARGUMENT...
set -eu
here=$(dirname "$(readlink -f "$0")")
toolchain=$1 build=$2 werror=$3 names=$4
shift 4
[ "${1:-}" = -- ] && shift
compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER \(.*\))$/\1/p' "$toolchain")
command -v "$compiler" >/dev/null || {
    echo "FAIL: $compiler is missing; run scripts/install-deps.sh test" >&2; exit 1; }
case "$werror" in ON|on|1|TRUE|true) werror=ON ;; *) werror=OFF ;; esac

cmake -S "$here/../cross/project" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAMP_WERROR="$werror" >/dev/null
for name in $(echo "$names" | tr ',' ' '); do
    cmake --build "$build" -j6 --target "$name"
    set -- "$@" --program "$name=$build/bin/$name"
done
exec python3 "$here/run_qemu_test.py" "$@"
