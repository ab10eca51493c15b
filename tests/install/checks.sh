# Shell helpers of the install tests, sourced by each; `fail` counts in the script's `failures`.

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# Polls a command every 0.1 s until it succeeds or `seconds` pass; only a hang makes it fail.
wait_until() {
    local seconds=$1
    shift
    local tries=$((seconds * 10))
    while ! "$@"; do
        tries=$((tries - 1))
        [ "$tries" -le 0 ] && return 1
        sleep 0.1
    done
}
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
not_answers() { ! answers "$1"; }
running() { kill -0 "$1" 2>/dev/null; }
stopped() { ! running "$1"; }
exists() { [ -e "$1" ]; }
