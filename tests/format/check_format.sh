#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when a C or C++ file of the tree is not as clang-format, with the
# tree's .clang-format, would write it; names the files and how to mend them.
set -eu
cd "${1:?usage: check_format.sh SOURCE_DIR}"
command -v clang-format >/dev/null || { echo "clang-format is missing: scripts/install-deps.sh test installs it" >&2; exit 1; }
files=$(git ls-files -- '*.c' '*.cpp' '*.h' 2>/dev/null || find . -name '*.[ch]' -o -name '*.cpp' | grep -v '^./build')
[ -n "$files" ] || { echo "no C or C++ files found" >&2; exit 1; }
unformatted=""
for file in $files; do
    [ -f "$file" ] || continue
    clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted="$unformatted $file"
done
if [ -n "$unformatted" ]; then
    echo "not formatted as .clang-format says:$unformatted" >&2
    echo "mend with: clang-format -i$unformatted" >&2
    exit 1
fi
echo "$(echo "$files" | wc -w) files formatted as .clang-format says"
