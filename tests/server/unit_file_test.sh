#!/usr/bin/env bash
# The shipped systemd unit: systemd's own checker finds nothing in it (warnings count), and
# its readiness check passes against a real service and fails without one.
#   unit_file_test.sh UNIT BINARY
set -euo pipefail
unit="$1"
binary="$2"
work="$(mktemp -d)"
service_pid=
cleanup() {
    [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

if command -v systemd-analyze >/dev/null; then
    # The checker wants the binary where ExecStart says; this build's stands in for it.
    sed "s|/usr/local/bin/vantriq-leaderboard|$binary|" "$unit" >"$work/vantriq-leaderboard.service"
    if ! out="$(systemd-analyze verify --man=no "$work/vantriq-leaderboard.service" 2>&1)" || [ -n "$out" ]; then
        echo "systemd-analyze verify: $out" >&2
        exit 1
    fi
else
    echo "systemd-analyze not installed: the unit is not verified"
fi

# The readiness command as systemd would run it: "$$" is a dollar sign, "\\" a backslash.
ready="$(sed -n 's/^ExecStartPost=//p' "$unit" | sed 's/\$\$/$/g; s/\\\\/\\/g')"
[ -n "$ready" ] || { echo "no ExecStartPost readiness check" >&2; exit 1; }
# The service picks a free port, so that no other program's port is taken for its own; the check
# without a service then runs on that port once the service is gone.
"$binary" --port 0 --db "$work/board.db" 2>"$work/log" &
service_pid=$!
port=
for _ in $(seq 100); do
    port="$(sed -n 's/^listening on .*://p' "$work/log")"
    [ -z "$port" ] || break
    sleep 0.1
done
[ -n "$port" ] || { echo "the service did not start" >&2; exit 1; }
if ! VANTRIQ_LEADERBOARD_PORT=$port eval "$ready"; then
    echo "the readiness check failed against a running service on port $port" >&2
    exit 1
fi
kill "$service_pid"
wait "$service_pid" || true
service_pid=
if VANTRIQ_LEADERBOARD_PORT=$port eval "timeout 2 $ready"; then
    echo "the readiness check passed with no service listening" >&2
    exit 1
fi
echo "unit verified, readiness check works"
