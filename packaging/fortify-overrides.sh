#!/bin/sh
# SPDX-License-Identifier: MIT
# fortify-overrides.sh DESTDIR PREFIX: writes the installed tree's
# DESTDIR/PREFIX/share/lintian/overrides/lamp,
# overriding lintian's hardening-no-fortify-functions for each installed
# ELF file that has no fortified (__*_chk) call. Everything is compiled
# with -D_FORTIFY_SOURCE=2 (build_flags.cmake), but a binary whose calls
# of memcpy, read and the like all go to buffers of a size the compiler
# cannot know gets no checked call, and lintian then cannot tell it from
# an unfortified one. Which binaries those are changes with the code, so
# the list is made from the binaries themselves, at install.
set -eu
destdir=$1
prefix=$destdir$2
overrides="$prefix/share/lintian/overrides/lamp"
lines=""
for elf in "$prefix"/bin/* "$prefix"/lib/lamp/*.so.*.*.*; do
    [ -f "$elf" ] && [ ! -L "$elf" ] || continue
    head -c4 "$elf" | grep -q ELF || continue
    readelf --dyn-syms -W "$elf" | grep -Eq '__[a-z0-9_]+_chk@' && continue
    lines="$lines
lamp: hardening-no-fortify-functions [${elf#"$destdir"/}]"
done
if [ -z "$lines" ]; then
    rm -f "$overrides"
    exit 0
fi
mkdir -p "$(dirname "$overrides")"
{
    echo "# Built with -D_FORTIFY_SOURCE=2; none of these binaries' calls has a"
    echo "# buffer size the compiler can check, so none became a __*_chk call."
    printf '%s\n' "$lines" | sed '/^$/d'
} >"$overrides"
