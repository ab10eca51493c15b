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

# Kills whatever still runs a program from under `dir`: what the test's own tree left behind,
# such as a bundled service that the game failed to stop.
kill_programs_under() {
    local dir=$1 proc exe
    for proc in /proc/[0-9]*; do
        exe="$(readlink "$proc/exe" 2>/dev/null)" || continue
        [[ "$exe" == "$dir/"* ]] && kill -KILL "${proc#/proc/}" 2>/dev/null
    done
    return 0
}

# Starts an X server of the test's own on a free display (its number written to $work/display),
# sets xvfb_pid for the test's clean-up and exports DISPLAY; ends the test if none starts.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
    xvfb_pid=$!
    display_ready() { grep -qs '^[0-9]' "$work/display"; }
    wait_until 30 display_ready || { echo "FAIL: Xvfb did not start" >&2; exit 1; }
    DISPLAY=":$(head -n 1 "$work/display")"
    export DISPLAY
}
