# Shell functions that give a game the player's own bundled leaderboard service. Sourced by
# scripts/play, and installed beside the game for its launcher:
#
#   source "$root/scripts/lib/service.sh"
#   folder="$(vantriq_player_folder)" || exit 1   # the player file and the board live here
#   vantriq_service_wanted "$@" || exec "$root/build/vantriq" --save-dir "$folder" "$@"
#   vantriq_service_start [service-binary] || echo "playing without the leaderboard" >&2
#   exec "$root/build/vantriq" --save-dir "$folder" ...  # exec: the game holds the service's lock
#
# When VANTRIQ_SERVER_URL is already set, nothing is started. Otherwise each user has one service,
# with its database, its log and its lock files in that user's folder; the games of one user all
# use it, whenever each starts, and it stops by itself once no game that uses it is left. Every
# game holds a shared lock on leaderboard.lock, through a descriptor that the game inherits and
# the kernel closes whatever way the game ends; the service's keeper waits for the lock to be
# free, and starts the service again on its port when it dies before (a few times a minute at
# most, each said in leaderboard.log). The service listens on a free port of 127.0.0.1
# (VANTRIQ_LEADERBOARD_PORT picks one; a service of someone else's that already answers there
# is used as it is), and leaderboard.address names its keeper's process and the port for the
# games that come later.

VANTRIQ_SERVICE_HOST=127.0.0.1
# Stays open in the caller, and in the game it execs, while the game uses the service.
VANTRIQ_SERVICE_LOCK_FD=

_vantriq_service_lib="$(readlink -f "${BASH_SOURCE[0]}")"
_vantriq_service_root="$(cd "$(dirname "$_vantriq_service_lib")/../.." && pwd)"
# How long a starting service may take to say that it listens (a board of a million nicknames
# loads in a few seconds).
_vantriq_service_start_s=60

# The folder for the player's files and the board: ${XDG_DATA_HOME:-~/.local/share}/vantriq. The
# base directory rules ignore a relative XDG_DATA_HOME.
vantriq_player_folder() {
    local root="${XDG_DATA_HOME:-}"
    [[ "$root" == /* ]] || root="${HOME:?HOME is not set}/.local/share"
    printf '%s\n' "$root/vantriq"
}

# True unless the game's arguments leave the bundled service unused: they name a server
# (--server-url, "" for none), or ask only for the game's help or version. The one list of
# them, for scripts/play and the installed launcher.
vantriq_service_wanted() {
    local arg
    for arg in "$@"; do
        case "$arg" in
        --server-url | --server-url=* | --help | -h | --version) return 1 ;;
        esac
    done
    return 0
}

# True when something accepts connections on host:port.
_vantriq_service_answers() {
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# The keeper's command line, by which the launchers know it among the user's processes.
_vantriq_service_keeper_script='source "$0" && _vantriq_service_keep "$@"'
# At most this many starts again of a service that died, in any minute: a service that dies at
# once (a broken board, a port taken meanwhile) is tried again now and then, not in a loop.
_vantriq_service_tries_a_minute=3

# True when process $1 is the keeper of a service on database $3 and the service's port $2 is
# known: the address file may outlive its keeper (a crash, a reboot) and its number be another
# process's by now. The service itself may be between two runs; its keeper brings it back there.
_vantriq_service_kept() {
    [[ "$1" =~ ^[0-9]+$ && "$2" =~ ^[0-9]+$ ]] || return 1
    local words
    # Errors first: the process may have gone, and bash reports a failed redirection itself.
    words="$(tr '\0' '\n' 2>/dev/null <"/proc/$1/cmdline")" || return 1
    grep -qxF -- "$_vantriq_service_keeper_script" <<<"$words" && grep -qxF -- "$3" <<<"$words"
}

# The service's port as the launcher wrote it into the address file ADDRESS once the service
# listened, read under the file's lock; fails when there is none: the service never listened.
_vantriq_service_port_of() {
    local pid port
    {
        flock -s 3 && read -r pid port <&3
    } 3<"$1" 2>/dev/null
    [[ "${port:-}" =~ ^[0-9]+$ ]] && printf '%s\n' "$port"
}

# Says in the log how the service ended ($1, its status), when that was not its own doing.
_vantriq_service_say_end() {
    if [ "$1" -gt 128 ]; then
        echo "vantriq: the leaderboard service was ended by signal $(kill -l "$1")"
    else
        echo "vantriq: the leaderboard service ended with status $1"
    fi
}

# Called by the keeper before it starts the service again: when it did so
# _vantriq_service_tries_a_minute times within the last minute, says so and waits until the
# oldest of those is a minute old. Fails when the games leave first (the keeper's lock watcher
# $free ends) or the keeper is told to stop. Reads and trims the keeper's tries.
_vantriq_service_await_try() {
    while [ "${#tries[@]}" -gt 0 ] && [ $((tries[0] + 60)) -le "$EPOCHSECONDS" ]; do
        tries=("${tries[@]:1}")
    done
    [ "${#tries[@]}" -lt "$_vantriq_service_tries_a_minute" ] && return 0
    local pause=$((tries[0] + 60 - EPOCHSECONDS)) sleeper waited=''
    echo "vantriq: started the leaderboard service again ${#tries[@]} times within a minute; the next try in $pause s"
    sleep "$pause" {lock}>&- &
    sleeper=$!
    # A trapped signal ends the wait early, with no process named.
    while [ -z "$waited" ] && [ -z "$stopping" ]; do
        wait -n -p waited "$sleeper" "$free" 2>/dev/null
    done
    if [ "$waited" != "$sleeper" ]; then
        kill "$sleeper" 2>/dev/null
        return 1
    fi
    tries=("${tries[@]:1}")
}

# Runs in a session of its own, so that neither a terminal's Ctrl+C nor its hang-up reaches the
# service that other games may be using: starts the service, starts it again on the same port
# when it dies while games hold leaderboard.lock (their --server-url names that port), and
# stops it as soon as no game holds the lock. Its output is the log's, and it says there how
# the service ended when that was not its own doing, or not clean, and each start again.
# Usage: _vantriq_service_keep BINARY DB PORT LOCK ADDRESS
_vantriq_service_keep() {
    local binary=$1 db=$2 port=$3 address=$5 lock
    exec {lock}>>"$4"
    # The address file names the keeper, which lasts as long as games are served, also between
    # two runs of the service. The launcher, waiting under the file's lock, adds the port once
    # it is known.
    printf '%s\n' "$$" >"$address"
    local service= stopping=
    trap 'stopping=1; [ -n "$service" ] && kill -TERM "$service" 2>/dev/null' TERM INT HUP
    flock -x "$lock" &
    local free=$! ended status tries=()
    while :; do
        # The player's own board takes every game, and marks those whose replay it verified.
        "$binary" --host "$VANTRIQ_SERVICE_HOST" --port "$port" --db "$db" --replays accept {lock}>&- &
        service=$!
        ended=
        # A trapped signal ends the wait early, with no process named.
        while [ -z "$ended" ]; do
            wait -n -p ended "$service" "$free" 2>/dev/null
            status=$?
        done
        [ "$ended" = "$free" ] && break
        service=
        # Also the end of a start that failed, for the launcher that waits for one line or the other.
        _vantriq_service_say_end "$status"
        if [ -n "$stopping" ] || ! port="$(_vantriq_service_port_of "$address")"; then
            kill "$free" 2>/dev/null
            return 0
        fi
        if ! _vantriq_service_await_try; then
            if [ -z "$stopping" ]; then
                : >"$address"
                echo "vantriq: no game uses the leaderboard service any more; it is not started again"
            fi
            kill "$free" 2>/dev/null
            return 0
        fi
        tries+=("$EPOCHSECONDS")
        echo "vantriq: starting the leaderboard service again on port $port"
    done
    # Holding the lock, so that no game comes to the service while it stops.
    kill -TERM "$service" 2>/dev/null
    wait "$service" 2>/dev/null
    status=$?
    : >"$address"
    [ "$status" -eq 0 ] || _vantriq_service_say_end "$status"
}

# Starts the keeper, waits until the service says "listening on ..." in the log and sets
# _vantriq_service_port. On failure it writes what the service said, and where, to stderr.
# Usage: _vantriq_service_launch BINARY DB PORT LOCK ADDRESS LOG START_FD
_vantriq_service_launch() {
    local keep=("$1" "$2" "$3" "$4" "$5") address=$5 log=$6 start_fd=$7 offset
    : >>"$log" || return 1
    offset=$(stat -c %s "$log") || return 1
    # The keeper is no child of this shell: the game takes the shell's place by exec, and never
    # reaps a child of its own; setsid forks it off and ends at once.
    setsid -f bash -c "$_vantriq_service_keeper_script" "$_vantriq_service_lib" "${keep[@]}" \
        </dev/null >>"$log" 2>&1 {start_fd}>&- {VANTRIQ_SERVICE_LOCK_FD}>&-
    local line said= port= ended= keeper
    while IFS= read -r -t "$_vantriq_service_start_s" line; do
        said+="$line"$'\n'
        case "$line" in
        "listening on "*) port=${line##*:}; break ;;
        "vantriq: the leaderboard service "*) ended=1; break ;;
        esac
    done < <(exec tail -c "+$((offset + 1))" -f "$log" \
        {start_fd}>&- {VANTRIQ_SERVICE_LOCK_FD}>&-)
    # Reaped here, for the same reason.
    kill "$!" 2>/dev/null
    wait "$!" 2>/dev/null
    if [ -z "$port" ]; then
        if [ -z "$ended" ]; then
            echo "vantriq: the leaderboard service did not listen within $_vantriq_service_start_s s" >>"$log"
            said+="vantriq: the leaderboard service did not listen within $_vantriq_service_start_s s"$'\n'
            read -r keeper _ <"$address" && kill -TERM "$keeper" 2>/dev/null
        fi
        printf '%s' "$said" >&2
        echo "the leaderboard service did not start; see $log" >&2
        return 1
    fi
    _vantriq_service_port=$port
}

# Points VANTRIQ_SERVER_URL at the player's service, starting it when none runs, and keeps
# VANTRIQ_SERVICE_LOCK_FD open for the game. Returns non-zero, having said why on standard
# error, when there is no service to play against.
vantriq_service_start() {
    if [ -n "${VANTRIQ_SERVER_URL:-}" ]; then
        return 0
    fi
    local port=0
    if [ -n "${VANTRIQ_LEADERBOARD_PORT:-}" ]; then
        port=$VANTRIQ_LEADERBOARD_PORT
        # A port the game can be pointed at: 0, any free port, is what happens without one.
        if ! [[ "$port" =~ ^[1-9][0-9]{0,4}$ ]] || [ "$port" -gt 65535 ]; then
            echo "not a port for the leaderboard service: $port (VANTRIQ_LEADERBOARD_PORT)" >&2
            return 1
        fi
    fi
    local binary="${1:-$_vantriq_service_root/build/vantriq-leaderboard}"
    if [ ! -x "$binary" ]; then
        echo "leaderboard service not found: $binary" >&2
        return 1
    fi
    local folder
    folder="$(vantriq_player_folder)" || return 1
    mkdir -p "$folder" || return 1
    local db="$folder/leaderboard.db" log="$folder/leaderboard.log"
    local address="$folder/leaderboard.address" lock="$folder/leaderboard.lock"

    # One game at a time looks for the service and starts it, holding the address file's lock.
    local start_fd
    exec {start_fd}<>"$address" || return 1
    flock -x "$start_fd"
    exec {VANTRIQ_SERVICE_LOCK_FD}>>"$lock" || { exec {start_fd}>&-; return 1; }
    flock -s "$VANTRIQ_SERVICE_LOCK_FD"
    local pid= running_port= ok=0
    read -r pid running_port <"$address" || true
    if _vantriq_service_kept "$pid" "$running_port" "$db"; then
        port=$running_port
    elif [ "$port" -ne 0 ] && _vantriq_service_answers "$VANTRIQ_SERVICE_HOST" "$port"; then
        # Not ours: nothing of ours to keep running.
        exec {VANTRIQ_SERVICE_LOCK_FD}>&-
        VANTRIQ_SERVICE_LOCK_FD=
    elif _vantriq_service_launch "$binary" "$db" "$port" "$lock" "$address" "$log" "$start_fd"; then
        port=$_vantriq_service_port
        read -r pid _ <"$address" || true
        printf '%s %s\n' "$pid" "$port" >"$address"
    else
        ok=1
    fi
    exec {start_fd}>&-
    if [ "$ok" -ne 0 ]; then
        exec {VANTRIQ_SERVICE_LOCK_FD}>&-
        VANTRIQ_SERVICE_LOCK_FD=
        return 1
    fi
    export VANTRIQ_SERVER_URL="http://$VANTRIQ_SERVICE_HOST:$port"
}
