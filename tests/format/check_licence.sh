#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when a source, build or script file of the tree does not name its
# licence (an SPDX line within its first three lines); names the files.
set -eu
cd "${1:?usage: check_licence.sh SOURCE_DIR}"
files=$(git ls-files -- '*.c' '*.cpp' '*.h' '*.sh' '*.py' '*.cmake' '*CMakeLists.txt' Makefile .ci/run \
    packaging/lamp-launch packaging/strip packaging/postinst 2>/dev/null \
    || find . \( -name '*.[ch]' -o -name '*.cpp' -o -name '*.sh' -o -name '*.py' -o -name '*.cmake' \
        -o -name CMakeLists.txt \) | grep -v '^\./build' | sed 's|^\./||')
[ -n "$files" ] || { echo "no source files found" >&2; exit 1; }
missing=""
for file in $files; do
    [ -f "$file" ] || continue
    head -n 3 "$file" | grep -q 'SPDX-License-Identifier: MIT' || missing="$missing  $file
"
done
if [ -n "$missing" ]; then
    printf 'files without the licence line ("SPDX-License-Identifier: MIT" in a comment at the head):\n%s' "$missing" >&2
    exit 1
fi
echo "$(echo "$files" | wc -w) files name their licence"
