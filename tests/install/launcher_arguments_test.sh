#!/usr/bin/env bash
# Which arguments of scripts/play and of the installed vantriq start no bundled service: both
# launchers ask vantriq_service_wanted, whose list this table pins down.
#
# Usage: launcher_arguments_test.sh SOURCE_DIR
set -uo pipefail

# shellcheck source=../../scripts/lib/service.sh
source "$1/scripts/lib/service.sh"
failures=0

# Each case: what is expected (wanted or skipped), then the arguments, split on '|'.
cases=(
    "wanted|"
    "wanted|--mute"
    "wanted|--fullscreen|--mute"
    "wanted|--save-dir|/tmp/saves"
    "wanted|--replay|game.replay"
    # A value that spells an option is still a value of the option before it, but the launchers
    # read words alone, as they always have: such a save folder skips the service.
    "skipped|--save-dir|--help"
    "skipped|--server-url|http://127.0.0.1:8080"
    "skipped|--server-url="
    "skipped|--server-url=http://example.invalid"
    "skipped|--server-url|"
    "skipped|--mute|--help"
    "skipped|-h"
    "skipped|--version"
    "wanted|--server-urls"
    "wanted|-help"
    "wanted|--versions"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r -a words <<<"$entry"
    expected=${words[0]}
    args=("${words[@]:1}")
    if vantriq_service_wanted "${args[@]}"; then got=wanted; else got=skipped; fi
    if [ "$got" != "$expected" ]; then
        echo "FAIL: ${args[*]@Q}: the service is $got, want $expected" >&2
        failures=$((failures + 1))
    fi
done

# Both launchers ask it, and neither keeps a list of its own.
for launcher in "$1/scripts/play" "$1/deploy/install/vantriq.in"; do
    if ! grep -q 'vantriq_service_wanted "\$@"' "$launcher"; then
        echo "FAIL: $launcher does not ask vantriq_service_wanted" >&2
        failures=$((failures + 1))
    fi
    if grep -q -- '--server-url=\*' "$launcher"; then
        echo "FAIL: $launcher lists the arguments itself" >&2
        failures=$((failures + 1))
    fi
done

[ "$failures" -eq 0 ] && echo "launcher arguments: all cases pass"
exit $((failures > 0))
