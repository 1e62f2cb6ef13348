#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when an include does not name its folder ("platform/file_save.h",
# not "file_save.h"), or when a file outside the port library and its tests
# includes a header of the library other than its core (inpout32/core.h) and
# Out32's inpout32.h; names the lines.
set -eu
cd "${1:?usage: check_includes.sh SOURCE_DIR}"
# Paths from the source root, as git names them: the folder rules below match them.
files=$(git ls-files -- '*.c' '*.cpp' '*.h' 2>/dev/null \
    || find . -name '*.[ch]' -o -name '*.cpp' | grep -v '^\./build' | sed 's|^\./||')
[ -n "$files" ] || { echo "no C or C++ files found" >&2; exit 1; }
bare="" private=""
for file in $files; do
    [ -f "$file" ] || continue
    # A quoted include without a folder: only Out32's header and moc's files.
    found=$(grep -Hn '^#include "[^/"]*"' "$file" | grep -v '"inpout32\.h"\|\.moc"' || true)
    [ -z "$found" ] || bare="$bare$found
"
    case "$file" in
    inpout32/* | tests/inpout32/* | tests/qemu/*) ;;
    *)
        found=$(grep -Hn '^#include "inpout32/' "$file" | grep -v '"inpout32/core\.h"' || true)
        [ -z "$found" ] || private="$private$found
"
        ;;
    esac
done
status=0
if [ -n "$bare" ]; then
    printf 'includes without their folder (write "<folder>/<name>.h"):\n%s' "$bare" >&2
    status=1
fi
if [ -n "$private" ]; then
    printf "private headers of the port library included from outside it (include inpout32/core.h):\n%s" "$private" >&2
    status=1
fi
[ $status -eq 0 ] && echo "$(echo "$files" | wc -w) files: every include names its folder; the port library's users include its core only"
exit $status
