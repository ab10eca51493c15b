# Shell functions that start the bundled leaderboard service for one game and stop it after.
# Sourced by scripts/play, and installed beside the game for its launcher:
#
#   source "$root/scripts/lib/service.sh"
#   [ -n "$server_url" ] && export VANTRIQ_SERVER_URL="$server_url"   # from --server-url
#   vantriq_service_start [service-binary] || exit 1   # default: build/vantriq-leaderboard
#   trap vantriq_service_stop EXIT
#   "$root/build/vantriq" ...        # not exec: the trap must run when the game ends
#
# When VANTRIQ_SERVER_URL is already set, nothing is started. Otherwise, unless something already
# answers on 127.0.0.1:8080 (VANTRIQ_LEADERBOARD_PORT picks another port), the service is started
# there with its database under ${XDG_DATA_HOME:-$HOME/.local/share}/vantriq/, and
# VANTRIQ_SERVER_URL is exported pointing at it. The service's log goes to leaderboard.log beside
# the database.

VANTRIQ_SERVICE_HOST=127.0.0.1
VANTRIQ_SERVICE_PORT=${VANTRIQ_LEADERBOARD_PORT:-8080}
VANTRIQ_SERVICE_PID=

_vantriq_service_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# True when something accepts connections on host:port.
_vantriq_service_answers() {
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

vantriq_service_start() {
    if [ -n "${VANTRIQ_SERVER_URL:-}" ]; then
        return 0
    fi
    # A port the game can be pointed at: 0 (any free port) would leave it without an address.
    if ! [[ "$VANTRIQ_SERVICE_PORT" =~ ^[1-9][0-9]{0,4}$ ]] || [ "$VANTRIQ_SERVICE_PORT" -gt 65535 ]; then
        echo "not a port for the leaderboard service: $VANTRIQ_SERVICE_PORT (VANTRIQ_LEADERBOARD_PORT)" >&2
        return 1
    fi
    local url="http://$VANTRIQ_SERVICE_HOST:$VANTRIQ_SERVICE_PORT"
    if _vantriq_service_answers "$VANTRIQ_SERVICE_HOST" "$VANTRIQ_SERVICE_PORT"; then
        export VANTRIQ_SERVER_URL="$url"
        return 0
    fi

    local binary="${1:-$_vantriq_service_root/build/vantriq-leaderboard}"
    if [ ! -x "$binary" ]; then
        echo "leaderboard service not found: $binary" >&2
        return 1
    fi
    # The base directory rules ignore a relative XDG_DATA_HOME; so does the game's launcher.
    local data_root="${XDG_DATA_HOME:-}"
    [[ "$data_root" == /* ]] || data_root="$HOME/.local/share"
    local data_dir="$data_root/vantriq"
    mkdir -p "$data_dir" || return 1
    local log="$data_dir/leaderboard.log"

    # The service says "listening on ..." once it accepts connections; reading its stderr through
    # a pipe waits for exactly that, and an early exit shows up as the end of the pipe.
    local fifo_dir
    fifo_dir="$(mktemp -d)"
    mkfifo "$fifo_dir/stderr"
    "$binary" --host "$VANTRIQ_SERVICE_HOST" --port "$VANTRIQ_SERVICE_PORT" \
        --db "$data_dir/leaderboard.db" 2>"$fifo_dir/stderr" &
    VANTRIQ_SERVICE_PID=$!
    local line ready= said=
    exec {_vantriq_fd}<"$fifo_dir/stderr"
    rm -rf "$fifo_dir"
    while IFS= read -r line <&"$_vantriq_fd"; do
        printf '%s\n' "$line" >>"$log"
        said+="$line"$'\n'
        case "$line" in
        "listening on "*) ready=1; break ;;
        esac
    done
    if [ -z "$ready" ]; then
        exec {_vantriq_fd}<&-
        wait "$VANTRIQ_SERVICE_PID" 2>/dev/null || true
        VANTRIQ_SERVICE_PID=
        printf '%s' "$said" >&2
        echo "the leaderboard service did not start; see $log" >&2
        return 1
    fi
    # Keep draining its log so that the service never blocks on a full pipe.
    cat <&"$_vantriq_fd" >>"$log" &
    exec {_vantriq_fd}<&-
    export VANTRIQ_SERVER_URL="$url"
}

# Stops the service if vantriq_service_start started it; it finishes the answers under way.
vantriq_service_stop() {
    if [ -n "$VANTRIQ_SERVICE_PID" ]; then
        kill -TERM "$VANTRIQ_SERVICE_PID" 2>/dev/null || true
        wait "$VANTRIQ_SERVICE_PID" 2>/dev/null || true
        VANTRIQ_SERVICE_PID=
    fi
}
