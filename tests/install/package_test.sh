#!/usr/bin/env bash
# Makes the two Debian packages with cpack, checks their fields and lintian's verdict, unpacks both
# into a scratch root as dpkg would lay them out, makes the service's user there from its
# sysusers.d file, then starts the unpacked service (it answers on loopback) and plays the
# unpacked game under a real Xvfb (its window opens and draws, Esc quits it).
#
# Usage: package_test.sh BUILD_DIR VERSION APP_ID SYSTEM_UNIT_DIR
#   the last word: whether the service's package may still depend on SDL
set -uo pipefail

build=$1 version=$2 app_id=$3 unit_dir=$4
work="$(mktemp -d)"
root="$work/root"
failures=0
xvfb_pid='' launcher_pid='' service_pid=''

cleanup() {
    [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
    [ -n "$launcher_pid" ] && kill -TERM "$launcher_pid" 2>/dev/null && wait "$launcher_pid" 2>/dev/null
    kill_programs_under "$root"
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# ---- the packages -----------------------------------------------------------------------------

packages="$build/packages"
rm -rf "$packages"
if ! (cd "$build" && cpack -G DEB -B "$packages") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G DEB" >&2
    exit 1
fi
arch="$(dpkg --print-architecture)"
game_deb="$packages/vantriq_${version}_$arch.deb"
service_deb="$packages/vantriq-leaderboard_${version}_$arch.deb"
for deb in "$game_deb" "$service_deb"; do
    [ -s "$deb" ] || { echo "FAIL: cpack made no $deb: $(ls "$packages")" >&2; exit 1; }
done

field() { dpkg-deb -f "$1" "$2"; }
for check in "$game_deb vantriq" "$service_deb vantriq-leaderboard"; do
    read -r deb name <<<"$check"
    [ "$(field "$deb" Package)" = "$name" ] || fail "$deb: Package $(field "$deb" Package), want $name"
    [ "$(field "$deb" Version)" = "$version" ] || fail "$name: Version $(field "$deb" Version), want $version"
    # dpkg-shlibdeps put the C++ runtime and ICU there; nobody wrote them by hand.
    for library in libc6 libstdc++6 libicu; do
        [[ "$(field "$deb" Depends)" == *"$library"* ]] || fail "$name depends on no $library: $(field "$deb" Depends)"
    done
done
game_depends="$(field "$game_deb" Depends)"
for wanted in "vantriq-leaderboard (= $version)" libsdl2-2.0-0 libsdl2-mixer libcurl fonts-freefont-ttf \
    fonts-noto-core fonts-noto-cjk fonts-symbola; do
    [[ "$game_depends" == *"$wanted"* ]] || fail "vantriq depends on no $wanted: $game_depends"
done
service_depends="$(field "$service_deb" Depends)"
# Nothing of a display, of sound or of the game's client.
for unwanted in libsdl libx11 libwayland libasound libpulse libcurl fonts-; do
    [[ "$service_depends" != *"$unwanted"* ]] || fail "vantriq-leaderboard depends on $unwanted: $service_depends"
done
[[ "$service_depends" == *systemd-sysusers* ]] || fail "vantriq-leaderboard depends on nothing that makes its user: $service_depends"

# lintian: no error; what it still warns of is shown.
lintian --tag-display-limit 0 "$game_deb" "$service_deb" >"$work/lintian.log" 2>&1
grep -v 'running with root privileges' "$work/lintian.log" >&2
grep -q '^E:' "$work/lintian.log" && fail "lintian reports errors"

# ---- the unpacked tree ------------------------------------------------------------------------

mkdir -p "$root"
for deb in "$game_deb" "$service_deb"; do
    dpkg -x "$deb" "$root" || fail "dpkg -x $deb"
done
while read -r path; do
    [ -s "$root/$path" ] || fail "not in the packages: $path"
done <<LIST
usr/bin/vantriq
usr/libexec/vantriq/vantriq
usr/share/vantriq/images/paddle.png
usr/share/applications/$app_id.desktop
usr/share/metainfo/$app_id.metainfo.xml
usr/share/icons/hicolor/48x48/apps/$app_id.png
usr/share/man/man6/vantriq.6.gz
usr/share/doc/vantriq/copyright
usr/bin/vantriq-leaderboard
usr/share/vantriq-leaderboard/web/board.html
usr/share/man/man1/vantriq-leaderboard.1.gz
usr/share/doc/vantriq-leaderboard/copyright
$unit_dir/vantriq-leaderboard.service
$unit_dir/vantriq-leaderboard-replica.service
$unit_dir/vantriq-leaderboard-backup.service
$unit_dir/vantriq-leaderboard-backup.timer
usr/lib/sysusers.d/vantriq-leaderboard.conf
LIST
# Each package holds only its own side.
dpkg-deb -c "$service_deb" | grep -qE 'libexec/vantriq|share/vantriq/|applications/' && fail "the service's package holds the game's files"
dpkg-deb -c "$game_deb" | grep -qE 'bin/vantriq-leaderboard|systemd' && fail "the game's package holds the service's files"

for binary in usr/libexec/vantriq/vantriq usr/bin/vantriq-leaderboard; do
    kind="$(file -b "$root/$binary")"
    [[ "$kind" == ELF*", stripped"* ]] || fail "$binary is not a stripped program: $kind"
done

# The files written at install time name /usr, not the staging folder cpack installed into.
leaks="$(grep -rlF -e "$build" -e _CPack_Packages "$root" 2>/dev/null)"
[ -z "$leaks" ] || fail "files that name the build folder: $leaks"
grep -qx 'Exec="/usr/bin/vantriq"' "$root/usr/share/applications/$app_id.desktop" ||
    fail "the desktop entry: $(grep '^Exec=' "$root/usr/share/applications/$app_id.desktop")"
for unit in vantriq-leaderboard.service vantriq-leaderboard-replica.service; do
    grep -qx 'ExecStart=/usr/bin/vantriq-leaderboard' "$root/$unit_dir/$unit" ||
        fail "$unit: $(grep '^ExecStart=' "$root/$unit_dir/$unit")"
done

# The user that the replicas' units run as, made as the postinst makes it.
dpkg-deb -e "$service_deb" "$work/control"
[ -x "$work/control/postinst" ] && sh -n "$work/control/postinst" || fail "the service's postinst is no shell script"
grep -q 'systemd-sysusers.*vantriq-leaderboard.conf' "$work/control/postinst" || fail "the postinst makes no user"
mkdir -p "$root/etc"
systemd-sysusers --root="$root" vantriq-leaderboard.conf >"$work/sysusers.log" 2>&1 || fail "systemd-sysusers: $(cat "$work/sysusers.log")"
grep -q '^vantriq:x:[0-9]*:[0-9]*:[^:]*:/var/lib/vantriq:' "$root/etc/passwd" 2>/dev/null ||
    fail "no vantriq user made: $(cat "$root/etc/passwd" 2>/dev/null)"
user_uid="$(awk -F: '$1 == "vantriq" {print $3}' "$root/etc/passwd" 2>/dev/null)"
[ -n "$user_uid" ] && [ "$user_uid" -lt 1000 ] || fail "the vantriq user is no system user (uid ${user_uid:-none})"

# ---- the unpacked service ---------------------------------------------------------------------

(cd "$work" && exec "$root/usr/bin/vantriq-leaderboard" --host 127.0.0.1 --port 0 --db "$work/board.db" 2>"$work/service.log") &
service_pid=$!
listening() { grep -q '^listening on ' "$work/service.log"; }
if wait_until 30 listening; then
    port="$(sed -n 's/^listening on .*://p' "$work/service.log")"
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/healthz")" = 200 ] ||
        fail "the unpacked service's /healthz is not 200"
    top="$(curl -sf "http://127.0.0.1:$port/api/scores/top")" || fail "the unpacked service's top list: no answer"
    [[ "$top" == *'"success": true'* || "$top" == *'"success":true'* ]] || fail "the unpacked service's top list: $top"
    [[ "$(curl -sf "http://127.0.0.1:$port/")" == *'board.css'* ]] || fail "the unpacked service serves no board page"
else
    fail "the unpacked service did not start: $(cat "$work/service.log")"
fi
kill -TERM "$service_pid" 2>/dev/null
status=0
wait "$service_pid" || status=$?
service_pid=
[ "$status" -eq 0 ] || fail "the unpacked service ended with status $status on SIGTERM"

# ---- the unpacked game under Xvfb -------------------------------------------------------------

start_xvfb
export SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy
unset VANTRIQ_SERVER_URL XDG_DATA_HOME

# A port nobody answers on for the bundled service, below the kernel's range for ephemeral ports.
port=
for _ in $(seq 1 50); do
    candidate=$((20000 + RANDOM % 12000))
    if not_answers "$candidate"; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "FAIL: no free port" >&2; exit 1; }

window=
window_open() {
    window="$(xdotool search --onlyvisible --name '^Vantriq Game - Online Version$' 2>/dev/null | head -n 1)"
    [ -n "$window" ]
}
mkdir -p "$work/cwd"
(cd "$work/cwd" && exec env HOME="$work/home" VANTRIQ_LEADERBOARD_PORT="$port" "$root/usr/bin/vantriq" \
    >"$work/game.out" 2>"$work/game.err") &
launcher_pid=$!
if wait_until 60 window_open; then
    # The bundled service from the package beside the game answers, and the game has drawn.
    wait_until 30 exists "$work/home/.local/share/vantriq/scores_cache.json" ||
        fail "the unpacked game read no list from its bundled service: $(cat "$work/game.err")"
    import -display "$DISPLAY" -window root "$work/screen.png" 2>"$work/import.err" || fail "no screenshot: $(cat "$work/import.err")"
    colours="$(identify -format '%k' "$work/screen.png" 2>/dev/null)"
    [ -s "$work/screen.png" ] && [ "${colours:-0}" -gt 16 ] || fail "the screenshot is empty (${colours:-0} colours)"
    xdotool windowfocus --sync "$window" key Escape
    if wait_until 30 stopped "$launcher_pid"; then
        status=0
        wait "$launcher_pid" || status=$?
        launcher_pid=
        [ "$status" -eq 0 ] || fail "the unpacked game ended with status $status on Esc"
        wait_until 10 not_answers "$port" || fail "the bundled service still runs after the game"
    else
        fail "the unpacked game did not quit on Esc"
    fi
else
    fail "the unpacked game's window did not open: $(cat "$work/game.err")"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "both packages passed"
