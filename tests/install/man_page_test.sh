#!/usr/bin/env bash
# The manual page owns a program's options: every option and command that the program's --help
# prints (and each named subcommand's --help) has a tagged paragraph of its own in the page,
# every environment variable the help names is in the page, every option the page tags is one
# the program takes, and groff formats the page without a warning, for a terminal that shows
# UTF-8 and for one that shows ASCII only (as man in the C locale does).
#
# Usage: man_page_test.sh PAGE PROGRAM [SUBCOMMAND...]
set -uo pipefail

page=$1 program=$2
shift 2
failures=0

# shellcheck source=checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

help="$("$program" --help 2>&1)" || fail "$program --help: status $?"
for sub in "$@"; do
    sub_help="$("$program" "$sub" --help 2>&1)" || fail "$program $sub --help: status $?"
    help+=$'\n'"$sub_help"
done

# The words a page tags: the line after each .TP, with its font escapes and macro dropped.
tags="$(awk '
    tagged { tagged = 0; print }
    /^\.TP/ { tagged = 1 }
' "$page" | sed -E 's/^\.[A-Z]+ *//; s/\\f[BIRP]//g; s/\\-/-/g; s/\\\(..//g; s/\\&//g; s/"//g')"

# Options as --help prints them: --name, at a line's start or after a usage bracket or bar.
options="$(grep -oE -- '(^|[[ |])--[a-z][a-z0-9-]*' <<<"$help" | grep -oE -- '--[a-z0-9-]+' | sort -u)"
# Commands as a usage text lists them: a lower-case word two spaces in, then its arguments.
commands="$(grep -oE '^  [a-z]+( |$)' <<<"$help" | awk '{ print $1 }' | sort -u)"
[ -n "$options" ] || fail "no option found in $program --help"

tagged_words="$(tr ' ,|[]' '\n' <<<"$tags" | sed '/^$/d' | sort -u)"
for word in $options $commands; do
    grep -qxF -- "$word" <<<"$tagged_words" || fail "$page has no paragraph for $word, which --help prints"
done
for word in $(grep -oE -- '^--[a-z0-9-]+$' <<<"$tagged_words"); do
    grep -qxF -- "$word" <<<"$options" || fail "$page tags $word, which $program --help does not print"
done
for variable in $(grep -oE 'VANTRIQ_[A-Z_]*[A-Z]' <<<"$help" | sort -u); do
    grep -qF -- "$variable" "$page" || fail "$page does not name $variable, which --help prints"
done

for device in utf8 ascii; do
    warnings="$(groff -man -ww -z -T"$device" "$page" 2>&1)"
    [ -z "$warnings" ] || fail "groff -ww -T$device $page: $warnings"
done

[ "$failures" -eq 0 ] || exit 1
echo "$page: $(wc -w <<<"$options $commands") options and commands of --help, each with its paragraph"
