#!/usr/bin/env bash
# The installed game's bundled leaderboard service as players meet it, under a real Xvfb: two
# games of one user, started together or apart, share one service and neither is offline while
# the other runs; the service stops once the last of them ends, also when that one is killed;
# a service killed under a game comes back on its port, a few times a minute at most, and
# leaves no process <defunct> under the game;
# two users each have a service and a board of their own; and a service that cannot start is
# explained in the log that the message names.
#
# Usage: shared_service_test.sh BUILD_DIR
set -uo pipefail

build=$1
work="$(mktemp -d)"
# A second user runs the installed tree too.
chmod 755 "$work"
prefix="$work/prefix"
command="$prefix/bin/vantriq"
failures=0
xvfb_pid='' other_user=''
declare -A game_pid=()

cleanup() {
    local pid proc exe
    for pid in "${game_pid[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    # Whatever still runs from this test's own trees (a service that outlived its games).
    for proc in /proc/[0-9]*; do
        exe="$(readlink "$proc/exe" 2>/dev/null)" || continue
        [[ "$exe" == "$work/"* ]] && kill -KILL "${proc#/proc/}" 2>/dev/null
    done
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    [ -n "$other_user" ] && userdel "$other_user" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
# The port in a player folder's leaderboard.address, empty when no service runs.
service_port() { local pid port; read -r pid port <"$1/leaderboard.address" 2>/dev/null; echo "${port:-}"; }
has_service() { [ -n "$(service_port "$1")" ]; }
# Service processes running on the database in the given folder.
services_on() { pgrep -f -- "--db $1/leaderboard.db" | wc -l; }
no_services() { [ "$(services_on "$1")" -eq 0 ]; }

if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install" >&2
    exit 1
fi

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
display_ready() { grep -qs '^[0-9]' "$work/display"; }
wait_until 30 display_ready || { echo "FAIL: Xvfb did not start" >&2; exit 1; }
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy
unset VANTRIQ_SERVER_URL VANTRIQ_LEADERBOARD_PORT XDG_DATA_HOME

window_of() { xdotool search --all --onlyvisible --pid "$1" --name '^Vantriq Game' 2>/dev/null | head -n 1; }
has_window() { [ -n "$(window_of "$1")" ]; }

# launch_game NAME SAVE-DIR [PREFIX-COMMAND...] ENV...: the installed command from an empty
# folder, with a save folder of its own so that each game's leaderboard reads can be told apart;
# the player folder follows HOME. The command becomes the game itself: game_pid[NAME].
launch_game() {
    local name=$1 save=$2
    shift 2
    mkdir -p "$work/$name-cwd"
    chmod 777 "$work/$name-cwd"
    (cd "$work/$name-cwd" && exec "$@" "$command" --save-dir "$save" >"$work/$name.out" 2>"$work/$name.err") &
    game_pid[$name]=$!
}
await_window() {
    wait_until 60 has_window "${game_pid[$1]}" || { fail "$1: the window did not open"; cat "$work/$1.err" >&2; return 1; }
}
start_game() { launch_game "$@" && await_window "$1"; }

# True once the game has read the leaderboard from a service since its cache was removed.
online() { exists "$1/scores_cache.json"; }

# Asks the game to read the leaderboard again (R), as a player does, and waits for the read.
reads_again() {
    local name=$1 save=$2
    rm -f "$save/scores_cache.json"
    xdotool windowfocus --sync "$(window_of "${game_pid[$name]}")" key r 2>/dev/null
    wait_until 20 online "$save"
}

quit_game() {
    local name=$1 status=0
    xdotool windowfocus --sync "$(window_of "${game_pid[$name]}")" key Escape 2>/dev/null
    wait_until 30 stopped "${game_pid[$name]}" || { fail "$name: did not quit on Esc"; return 1; }
    wait "${game_pid[$name]}" || status=$?
    unset "game_pid[$name]"
    [ "$status" -eq 0 ] || fail "$name: exit status $status"
}

# ---- two games of one user ------------------------------------------------------------------
# started together, or the second 3 s after the first; the first quits, then the second.
while read -r case delay; do
    home="$work/home-$case"
    folder="$home/.local/share/vantriq"
    launch_game "$case-first" "$work/$case-first" env HOME="$home"
    sleep "$delay"
    launch_game "$case-second" "$work/$case-second" env HOME="$home"
    await_window "$case-first" && await_window "$case-second" || continue
    wait_until 30 online "$work/$case-first" || fail "$case: the first game is offline"
    wait_until 30 online "$work/$case-second" || fail "$case: the second game is offline"
    [ "$(services_on "$folder")" -eq 1 ] || fail "$case: $(services_on "$folder") services run, want 1"
    port="$(service_port "$folder")"
    [ "$(grep -c '^listening on' "$folder/leaderboard.log")" -eq 1 ] || fail "$case: the service was started more than once"

    quit_game "$case-first"
    answers "$port" || fail "$case: the service stopped with the first game"
    reads_again "$case-second" "$work/$case-second" || fail "$case: the second game is offline once the first has quit"
    quit_game "$case-second"
    wait_until 10 not_answers "$port" || fail "$case: the service still runs after both games"
    [ "$(services_on "$folder")" -eq 0 ] || fail "$case: a service process is left"
    for name in first second; do
        [ ! -s "$work/$case-$name.err" ] || fail "$case: the $name game said: $(cat "$work/$case-$name.err")"
    done
done <<CASES
together 0
apart 3
CASES

# ---- a game killed ---------------------------------------------------------------------------
# kill -9 of the command: its service stops by itself, and no shell writes "Killed".
home="$work/home-killed"
folder="$home/.local/share/vantriq"
if start_game killed "$work/killed" env HOME="$home"; then
    wait_until 30 online "$work/killed" || fail "killed: the game is offline"
    port="$(service_port "$folder")"
    kill -KILL "${game_pid[killed]}"
    wait "${game_pid[killed]}" 2>/dev/null
    unset "game_pid[killed]"
    wait_until 10 not_answers "$port" || fail "killed: the service outlived its only game"
    wait_until 10 no_services "$folder" || fail "killed: a service process is left"
    ! has_service "$folder" || fail "killed: leaderboard.address still names the stopped service"
    [ ! -s "$work/killed.err" ] || fail "killed: standard error: $(cat "$work/killed.err")"
fi

# ---- a service killed -------------------------------------------------------------------------
# kill -9 of the service while a game runs: its keeper starts it again on the same port, which
# the game's --server-url names, three times a minute at most, and says each in the log. The
# game started over an address file that names a process gone by now (a crash, a reboot).
home="$work/home-restarted"
folder="$home/.local/share/vantriq"
mkdir -p "$folder"
sleep 0 &
gone=$!
wait "$gone"
printf '%s 1\n' "$gone" >"$folder/leaderboard.address"
service_of() { pgrep -f -- "--db $1/leaderboard.db"; }
keeper_of() { pgrep -f -- "_vantriq_service_keep .* $1/leaderboard.db"; }
no_keeper() { [ -z "$(keeper_of "$1")" ]; }
answers_anew() { [ -n "$(service_of "$1")" ] && [ "$(service_of "$1")" != "$2" ] && answers "$3"; }

if start_game restarted "$work/restarted" env HOME="$home"; then
    wait_until 30 online "$work/restarted" || fail "restarted: the game is offline"
    port="$(service_port "$folder")"
    for try in 1 2 3; do
        service="$(service_of "$folder")"
        kill -KILL "$service"
        wait_until 30 answers_anew "$folder" "$service" "$port" || { fail "restarted: not started again after kill $try"; break; }
        [ "$(service_port "$folder")" = "$port" ] || fail "restarted: the address file names another port: $(cat "$folder/leaderboard.address")"
        reads_again restarted "$work/restarted" || fail "restarted: the game does not read the board again after kill $try"
    done
    if ps --ppid "${game_pid[restarted]}" -o stat= | grep -q '^Z'; then
        fail "restarted: a process is left <defunct> under the game: $(ps --ppid "${game_pid[restarted]}" -o pid=,stat=,args=)"
    fi
    # The fourth within the minute waits.
    service="$(service_of "$folder")"
    [ -n "$service" ] && kill -KILL "$service"
    wait_until 20 grep -q "the next try in" "$folder/leaderboard.log" || fail "restarted: a fourth start within a minute is not put off"
    starts="$(grep -c '^listening on' "$folder/leaderboard.log")"
    [ "$starts" -eq 4 ] || fail "restarted: the service was started $starts times, want 4 (once, and again 3 times)"
    [ "$(grep -c "^vantriq: starting the leaderboard service again on port $port\$" "$folder/leaderboard.log")" -eq 3 ] ||
        fail "restarted: the log does not say each start again: $(cat "$folder/leaderboard.log")"
    # The last game ends while the keeper waits: nothing of the service is left.
    quit_game restarted
    wait_until 10 grep -q "it is not started again" "$folder/leaderboard.log" || fail "restarted: the keeper does not say it stops"
    wait_until 10 no_keeper "$folder" || fail "restarted: the keeper outlived the last game"
    [ -z "$(service_of "$folder")" ] || fail "restarted: a service process is left"
    ! has_service "$folder" || fail "restarted: leaderboard.address still names the stopped service"
    [ ! -s "$work/restarted.err" ] || fail "restarted: standard error: $(cat "$work/restarted.err")"
fi

# ---- two users --------------------------------------------------------------------------------
# Each has a service and a board of their own, on ports of their own.
if [ "$(id -u)" -ne 0 ] || ! command -v useradd >/dev/null || ! command -v setpriv >/dev/null; then
    echo "skipped: two users (needs root, useradd and setpriv)"
else
    other_user="vantriq-t$$"
    other_home="$work/home-other"
    if useradd --system --no-create-home --home-dir "$other_home" --shell /usr/sbin/nologin "$other_user"; then
        mkdir -p "$other_home" "$work/other-saves" && chown "$other_user" "$other_home" "$work/other-saves"
        mine="$work/home-mine/.local/share/vantriq"
        theirs="$other_home/.local/share/vantriq"
        if start_game mine "$work/mine" env HOME="$work/home-mine" &&
            start_game theirs "$work/other-saves" setpriv --reuid="$other_user" --regid="$other_user" --clear-groups env HOME="$other_home"; then
            wait_until 30 online "$work/mine" || fail "two users: the first user's game is offline"
            wait_until 30 online "$work/other-saves" || fail "two users: the second user's game is offline"
            [ "$(services_on "$mine")" -eq 1 ] && [ "$(services_on "$theirs")" -eq 1 ] ||
                fail "two users: services on their boards: $(services_on "$mine") and $(services_on "$theirs"), want 1 each"
            [ "$(service_port "$mine")" != "$(service_port "$theirs")" ] || fail "two users: one port for both"
            [ "$(stat -c %U "$theirs/leaderboard.db" 2>/dev/null)" = "$other_user" ] ||
                fail "two users: the second user's board is not theirs"
            quit_game mine
            quit_game theirs
        fi
    else
        fail "could not add a user for the two-user case"
        other_user=
    fi
fi

# ---- services that do not start ------------------------------------------------------------------
# The message names a log, and that log holds the reason: what the service said, or how it ended
# when it said nothing. A service killed at once stands in for a crash.
fake="$work/fake-prefix"
cp -a "$prefix" "$fake"
printf '#!/bin/sh\nkill -KILL $$\n' >"$fake/bin/vantriq-leaderboard"
while read -r case binary reason; do
    home="$work/home-$case"
    folder="$home/.local/share/vantriq"
    mkdir -p "$folder"
    # A folder where the database file should be: the real service refuses it.
    [ "$case" = refused ] && mkdir "$folder/leaderboard.db"
    save="$work/$case"
    (cd "$work" && HOME="$home" timeout 30 "$binary" --save-dir "$save" >"$work/$case.out" 2>"$work/$case.err") &
    pid=$!
    wait_until 30 exists "$save/player_info.json" ||
        fail "$case: the game did not start: $(cat "$work/$case.err" "$folder/leaderboard.log" 2>&1)"
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    log="$(sed -n 's/^the leaderboard service did not start; see //p' "$work/$case.err")"
    if [ "$log" != "$folder/leaderboard.log" ]; then
        fail "$case: the message names no log, or another: $(cat "$work/$case.err")"
    elif ! grep -q -- "$reason" "$log"; then
        fail "$case: the log does not hold the reason ($reason): $(cat "$log")"
    fi
    grep -q "playing without the leaderboard" "$work/$case.err" || fail "$case: nothing says the game plays offline"
    ! grep -q "Killed" "$work/$case.err" || fail "$case: a shell's line on standard error: $(cat "$work/$case.err")"
done <<CASES
refused $command database
crashed $fake/bin/vantriq by signal KILL
CASES

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "the bundled service passed"
