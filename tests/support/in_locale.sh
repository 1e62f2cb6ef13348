#!/bin/sh
# SPDX-License-Identifier: MIT
# in_locale.sh LOCALE COMMAND...: runs COMMAND with every locale category set
# to LOCALE, once it is sure the locale is installed and glibc's messages
# speak its language (else the run would quietly fall back to English).
set -eu
wanted=$1
shift
unset LANGUAGE
export LANG="$wanted" LC_ALL="$wanted"

# locale -a lists "ru_RU.utf8" for "ru_RU.UTF-8".
listed=$(printf '%s' "$wanted" | sed 's/\.[Uu][Tt][Ff]-\{0,1\}8$/.utf8/')
if ! locale -a 2>/dev/null | grep -qxF "$listed"; then
    echo "in_locale: the locale $wanted is not installed; scripts/install-deps.sh test generates it (as root)" >&2
    exit 1
fi
system_text='import locale, os; locale.setlocale(locale.LC_ALL, ""); print(os.strerror(2))'
if [ "$(python3 -c "$system_text")" = "$(LC_ALL=C python3 -c "$system_text")" ]; then
    echo "in_locale: glibc's messages for $wanted are missing; install Debian's locales package" >&2
    exit 1
fi
echo "# under $wanted: $(python3 -c "$system_text")"
exec "$@"
