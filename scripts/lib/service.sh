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
# free. The service listens on a free port of 127.0.0.1 (VANTRIQ_LEADERBOARD_PORT picks one; a
# service of someone else's that already answers there is used as it is), and
# leaderboard.address names its process and port for the games that come later.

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

# True when process $1 is a service on database $3 and answers on port $2: the address file
# may outlive its service (a crash, a reboot) and its number be another process's by now.
_vantriq_service_running() {
    [[ "$1" =~ ^[0-9]+$ && "$2" =~ ^[0-9]+$ ]] || return 1
    tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | grep -qxF -- "$3" || return 1
    _vantriq_service_answers "$VANTRIQ_SERVICE_HOST" "$2"
}

# Runs in a session of its own, so that neither a terminal's Ctrl+C nor its hang-up reaches the
# service that other games may be using: starts the service, and stops it as soon as no game
# holds leaderboard.lock. Its output is the log's, and it says there how the service ended when
# that was not its own doing, or not clean.
# Usage: _vantriq_service_keep BINARY DB PORT LOCK ADDRESS
_vantriq_service_keep() {
    local binary=$1 db=$2 port=$3 address=$5 lock
    exec {lock}>>"$4"
    # The player's own board takes every game, and marks those whose replay it verified.
    "$binary" --host "$VANTRIQ_SERVICE_HOST" --port "$port" --db "$db" --replays accept {lock}>&- &
    local service=$!
    # The launcher, waiting under the address file's lock, adds the port once it is known.
    printf '%s\n' "$service" >"$address"
    trap 'kill -TERM "$service" 2>/dev/null' TERM INT HUP
    flock -x "$lock" &
    local free=$! ended= status
    # A trapped signal ends the wait early, with no process named.
    while [ -z "$ended" ]; do
        wait -n -p ended "$service" "$free" 2>/dev/null
        status=$?
    done
    if [ "$ended" = "$free" ]; then
        # Holding the lock, so that no game comes to the service while it stops.
        kill -TERM "$service" 2>/dev/null
        wait "$service" 2>/dev/null
        status=$?
        : >"$address"
        [ "$status" -eq 0 ] && return 0
    else
        kill "$free" 2>/dev/null
    fi
    # Also the end of a start that failed, for the launcher that waits for one line or the other.
    if [ "$status" -gt 128 ]; then
        echo "vantriq: the leaderboard service was ended by signal $(kill -l "$status")"
    else
        echo "vantriq: the leaderboard service ended with status $status"
    fi
}

# Starts the keeper, waits until the service says "listening on ..." in the log and sets
# _vantriq_service_port. On failure it writes what the service said, and where, to stderr.
# Usage: _vantriq_service_launch BINARY DB PORT LOCK ADDRESS LOG START_FD
_vantriq_service_launch() {
    local keep=("$1" "$2" "$3" "$4" "$5") log=$6 start_fd=$7 offset
    : >>"$log" || return 1
    offset=$(stat -c %s "$log") || return 1
    # setsid waits for the keeper if it must fork, so that $! is the keeper or ends with it.
    setsid -w bash -c 'source "$0" && _vantriq_service_keep "$@"' "$_vantriq_service_lib" "${keep[@]}" \
        </dev/null >>"$log" 2>&1 {start_fd}>&- {VANTRIQ_SERVICE_LOCK_FD}>&- &
    local keeper=$!
    local line said= port= ended=
    while IFS= read -r -t "$_vantriq_service_start_s" line; do
        said+="$line"$'\n'
        case "$line" in
        "listening on "*) port=${line##*:}; break ;;
        "vantriq: the leaderboard service "*) ended=1; break ;;
        esac
    done < <(exec tail -c "+$((offset + 1))" -f "$log" \
        {start_fd}>&- {VANTRIQ_SERVICE_LOCK_FD}>&-)
    kill "$!" 2>/dev/null
    if [ -z "$port" ]; then
        if [ -z "$ended" ]; then
            echo "vantriq: the leaderboard service did not listen within $_vantriq_service_start_s s" >>"$log"
            said+="vantriq: the leaderboard service did not listen within $_vantriq_service_start_s s"$'\n'
            kill -TERM "$keeper" 2>/dev/null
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
    if _vantriq_service_running "$pid" "$running_port" "$db"; then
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
