#!/usr/bin/env bash
# The README's key tables own the keys: every key that a row of them names (a capitalised word
# of the table's first column, such as P, F11 or Alt+Enter) is named in the game's --help under
# "Keys:", and in the manual page's KEYS and WATCHING sections.
#
# Usage: help_keys_test.sh README PAGE PROGRAM
set -uo pipefail

readme=$1 page=$2 program=$3
failures=0

# shellcheck source=checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

help="$("$program" --help 2>&1)" || fail "$program --help: status $?"
# From "Keys:" to the next blank line.
help_keys="$(awk '/^Keys:/ { on = 1 } on && /^$/ { exit } on' <<<"$help")"
[ -n "$help_keys" ] || fail "$program --help has no Keys: section"

# The first column of each row of the tables whose heading starts "| Key |".
keys="$(awk -F'|' '
    /^\| Key \|/ { table = 1; next }
    table && /^\|---/ { next }
    table && /^\|/ { print $2; next }
    { table = 0 }
' "$readme" | tr -cs 'A-Za-z0-9+' '\n' | grep -E '^[A-Z][A-Za-z0-9+]*$' | sort -u)"
[ -n "$keys" ] || fail "no key found in the tables of $readme"

# The page's KEYS and WATCHING sections, with groff's escapes dropped.
page_keys="$(awk '/^\.SH (KEYS|WATCHING)$/ { on = 1; next } /^\.SH / { on = 0 } on' "$page" | sed -E 's/\\f[BIRP]//g; s/\\-/-/g; s/\\\(..//g')"

for key in $keys; do
    grep -qwF -- "$key" <<<"$help_keys" || fail "$program --help's Keys: do not name $key, which $readme's key tables do"
    grep -qwF -- "$key" <<<"$page_keys" || fail "$page's KEYS and WATCHING do not name $key, which $readme's key tables do"
done

[ "$failures" -eq 0 ] || exit 1
echo "$(wc -w <<<"$keys") keys of $readme, each in --help and in $page"
