#!/usr/bin/env bash
# Runs COPIES copies of one test command at once, each with its own output, and fails when any
# copy fails, showing that copy's output. Each case of the service's suites works in a folder
# of its own with a service on a port of its own, so the copies share only the machine: a
# loaded one stretches the moments between one process's steps and another's.
#   copies_at_once.sh COPIES COMMAND [ARGUMENT...]
set -uo pipefail
copies="$1"
shift
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

pids=()
for ((i = 1; i <= copies; i++)); do
    "$@" >"$work/copy$i.out" 2>&1 &
    pids+=("$!")
done
failed=0
for ((i = 1; i <= copies; i++)); do
    if ! wait "${pids[i - 1]}"; then
        echo "== copy $i of $copies failed:"
        cat "$work/copy$i.out"
        failed=1
    fi
done
[ "$failed" = 0 ] && echo "all $copies copies passed"
exit "$failed"
