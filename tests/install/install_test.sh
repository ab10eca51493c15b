#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the tree as a desktop sees it, then plays
# the installed game under a real Xvfb from an unrelated folder: its window opens, its files
# land in the XDG data folder, the bundled service is started and stopped with it, and
# --save-dir and --data-dir win over the installed defaults.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR APP_ID VERSION RELEASE_DATE
set -uo pipefail

build=$1 source=$2 app_id=$3 version=$4 release_date=$5
work="$(mktemp -d)"
# A space in the prefix: the desktop entry and the launcher must quote it.
prefix="$work/games prefix"
failures=0
xvfb_pid='' launcher_pid=''

cleanup() {
    [ -n "$launcher_pid" ] && kill -TERM "$launcher_pid" 2>/dev/null && wait "$launcher_pid" 2>/dev/null
    kill_programs_under "$prefix"
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# ---- the installed tree ----------------------------------------------------------------------

# As the README says to install: stripped.
if ! cmake --install "$build" --strip --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install" >&2
    exit 1
fi

desktop="share/applications/$app_id.desktop"
metainfo="share/metainfo/$app_id.metainfo.xml"
# A prefix that systemd never reads gets the units as examples.
examples="share/doc/vantriq-leaderboard/examples"
while read -r kind path; do
    case "$kind" in
    program) if ! [ -f "$prefix/$path" ] || ! [ -x "$prefix/$path" ]; then fail "not an installed program: $path"; fi ;;
    file) if ! [ -s "$prefix/$path" ]; then fail "missing or empty: $path"; fi ;;
    esac
done <<LIST
program bin/vantriq
program bin/vantriq-leaderboard
file share/vantriq/images/blocks.png
file share/vantriq/images/paddle.png
file share/vantriq/images/ball.png
file $desktop
file $metainfo
file share/man/man6/vantriq.6.gz
file share/man/man1/vantriq-leaderboard.1.gz
file share/doc/vantriq/copyright
file share/doc/vantriq/changelog.gz
file share/doc/vantriq-leaderboard/copyright
file share/doc/vantriq-leaderboard/changelog.gz
file $examples/systemd/vantriq-leaderboard.service
file $examples/systemd/vantriq-leaderboard-replica.service
file $examples/systemd/vantriq-leaderboard-backup.service
file $examples/systemd/vantriq-leaderboard-backup.timer
file $examples/sysusers.d/vantriq-leaderboard.conf
file share/vantriq-leaderboard/web/board.html
file share/vantriq-leaderboard/web/board.css
file share/vantriq-leaderboard/web/board.js
LIST

# The data folder holds the repository's data as it is, sounds included when there are any.
for folder in images sounds; do
    [ -d "$source/data/$folder" ] || continue
    diff -r "$source/data/$folder" "$prefix/share/vantriq/$folder" >&2 || fail "share/vantriq/$folder differs from data/$folder"
done

for binary in libexec/vantriq/vantriq bin/vantriq-leaderboard; do
    kind="$(file -b "$prefix/$binary")"
    [[ "$kind" == ELF*", stripped"* ]] || fail "$binary is not a stripped program: $kind"
done
# The copyright file carries the LICENSE's text (one space in, a dot for each empty line).
for doc in share/doc/vantriq share/doc/vantriq-leaderboard; do
    sed -n '/^License: /,$p' "$prefix/$doc/copyright" | tail -n +2 | sed 's/^ //; s/^\.$//' |
        diff - <(tail -n +3 "$source/LICENSE") >&2 || fail "$doc/copyright does not carry the LICENSE"
    zcat "$prefix/$doc/changelog.gz" | head -n 1 | grep -qF "($version)" || fail "$doc/changelog.gz is not of $version"
done
[ -z "$(find "$prefix" -path '*/man/*' -name '*.[0-9]')" ] || fail "uncompressed man pages: $(find "$prefix" -path '*/man/*' -name '*.[0-9]')"

for size in 48 128 256; do
    icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
    got="$(identify -format '%m %w %h %A' "$icon" 2>&1)"
    # A square PNG of its size with an alpha channel, and not one flat colour.
    case "$got" in
    "PNG $size $size Blend" | "PNG $size $size True") ;;
    *) fail "icon ${size}x${size}: $got" ;;
    esac
    colours="$(identify -format '%k' "$icon" 2>/dev/null)"
    [ "${colours:-0}" -gt 50 ] || fail "icon ${size}x${size} has only ${colours:-0} colours"
done

desktop-file-validate "$prefix/$desktop" >&2 || fail "desktop-file-validate $desktop"
# Pedantic, and nothing beyond notes: a warning fails as an error does.
validation="$(appstreamcli validate --no-net --pedantic "$prefix/$metainfo" 2>&1)" ||
    fail "appstreamcli validate --no-net $metainfo: $validation"
! grep -q '^[EW]:' <<<"$validation" || fail "appstreamcli validate --no-net --pedantic $metainfo: $validation"
for page in share/man/man6/vantriq.6.gz share/man/man1/vantriq-leaderboard.1.gz; do
    warnings="$(zcat "$prefix/$page" | groff -man -ww -z -Tutf8 2>&1)"
    [ -z "$warnings" ] || fail "$page: $warnings"
done

# The entry starts the installed command by its full path (desktop quoting: \\ stands for \).
exec_line="$(sed -n 's/^Exec=//p' "$prefix/$desktop")"
want_exec="\"$prefix/bin/vantriq\""
[ "$exec_line" = "$want_exec" ] || fail "Exec=$exec_line, want Exec=$want_exec"
grep -qx "Icon=$app_id" "$prefix/$desktop" || fail "the entry's Icon is not $app_id"
grep -qx "StartupWMClass=$app_id" "$prefix/$desktop" || fail "the entry's StartupWMClass is not $app_id"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$prefix/$metainfo" ||
    fail "the metadata does not launch $app_id.desktop"
while read -r want; do
    grep -qF -- "$want" "$prefix/$metainfo" || fail "the metadata has no $want"
done <<WANT
<project_license>MIT</project_license>
<release version="$version" date="$release_date"
<developer id="
<name>The Vantriq developers</name>
<control>gamepad</control>
WANT
# No address that leads nowhere: the project has no home page of its own yet.
! grep -q 'example\.' "$prefix/$metainfo" || fail "the metadata names a placeholder address"

# The installed units start the installed service by its full path (quoted: the prefix has a
# space), and systemd's own checker finds nothing in them.
units="$prefix/$examples/systemd"
[ ! -e "$prefix/lib/systemd" ] || fail "units under a user's prefix, where systemd never looks"
for unit in vantriq-leaderboard.service vantriq-leaderboard-replica.service; do
    exec_start="$(sed -n 's/^ExecStart=//p' "$units/$unit")"
    want_start="\"$prefix/bin/vantriq-leaderboard\""
    [ "$exec_start" = "$want_start" ] || fail "$unit: ExecStart=$exec_start, want ExecStart=$want_start"
    ! grep -q /usr/local/bin "$units/$unit" || fail "$unit still names /usr/local/bin"
done
if command -v systemd-analyze >/dev/null; then
    if ! out="$(cd "$units" && systemd-analyze verify --man=no ./*.service ./*.timer 2>&1)" || [ -n "$out" ]; then
        fail "systemd-analyze verify on the installed units: $out"
    fi
fi

# --help and --version go through the installed command to the game, and start nothing.
help="$(cd "$work" && HOME="$work/home-help" "$prefix/bin/vantriq" --help)" || fail "vantriq --help failed"
[[ "$help" == *"--save-dir DIR"* && "$help" == *"--data-dir DIR"* ]] || fail "vantriq --help: $help"
[ ! -e "$work/home-help" ] || fail "vantriq --help wrote under HOME"
said="$(cd "$work" && HOME="$work/home-version" "$prefix/bin/vantriq" --version 2>&1)" || fail "vantriq --version failed"
[ "$said" = "vantriq $version" ] || fail "vantriq --version: $said, want vantriq $version"
[ ! -e "$work/home-version" ] || fail "vantriq --version wrote under HOME"
! pgrep -f -- "--db $work/home-" >/dev/null || fail "vantriq --help or --version started a service"
"$prefix/bin/vantriq-leaderboard" --help | grep -q -- "--db PATH" || fail "vantriq-leaderboard --help"
said="$("$prefix/bin/vantriq-leaderboard" --version 2>&1)"
[ "$said" = "vantriq-leaderboard $version" ] || fail "vantriq-leaderboard --version: $said"

# The installed service serves the board's page from the installed files, run from elsewhere.
diff -r "$source/server/web" "$prefix/share/vantriq-leaderboard/web" >&2 || fail "share/vantriq-leaderboard/web differs from server/web"
(cd "$work" && exec "$prefix/bin/vantriq-leaderboard" --port 0 --db "$work/page.db" 2>"$work/page.log") &
page_service=$!
for _ in $(seq 200); do grep -q '^listening on ' "$work/page.log" && break; sleep 0.05; done
page_port="$(sed -n 's/^listening on .*://p' "$work/page.log")"
page="$(curl -sf "http://127.0.0.1:$page_port/")" || fail "the installed service serves no page: $(cat "$work/page.log")"
[[ "$page" == *'href="board.css?v='* ]] || fail "the installed service's page: $page"
curl -sf "http://127.0.0.1:$page_port/board.js" | cmp -s - "$source/server/web/board.js" || fail "the installed service's script"
kill -TERM "$page_service"; wait "$page_service"

# ---- the installed game under Xvfb ----------------------------------------------------------

start_xvfb
export SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy
unset VANTRIQ_SERVER_URL VANTRIQ_LEADERBOARD_PORT XDG_DATA_HOME

# A port nobody answers on, for the bundled service that the game starts; below the kernel's
# range for ephemeral ports, so that no other test's loopback server is handed it meanwhile.
port=
for _ in $(seq 1 50); do
    candidate=$((20000 + RANDOM % 12000))
    if not_answers "$candidate"; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "FAIL: no free port" >&2; exit 1; }

window_open() {
    window="$(xdotool search --onlyvisible --name '^Vantriq Game - Online Version$' 2>/dev/null | head -n 1)"
    [ -n "$window" ]
}

# Starts the installed game from an empty folder of its own with the given environment and
# arguments, waits for its window and sets `window`, `launcher_pid` and `cwd`.
start_game() {
    local name=$1
    shift
    cwd="$work/$name-cwd"
    mkdir -p "$cwd"
    (cd "$cwd" && exec env "$@" >"$work/$name.out" 2>"$work/$name.err") &
    launcher_pid=$!
    if ! wait_until 60 window_open; then
        fail "$name: the window did not open"
        cat "$work/$name.err" >&2
        return 1
    fi
}

# Quits with Esc, as a player does, and waits for the launcher to end.
quit_game() {
    local name=$1
    xdotool windowfocus --sync "$window" key Escape
    if ! wait_until 30 stopped "$launcher_pid"; then
        fail "$name: the game did not quit on Esc"
        return 1
    fi
    local status=0
    wait "$launcher_pid" || status=$?
    launcher_pid=
    [ "$status" -eq 0 ] || fail "$name: exit status $status, want 0"
}

profile='{"nickname": "", "best_score": 0}'

# 1. As from the menu: the entry's command, with XDG_DATA_HOME set, no server configured.
xdg="$work/xdg data"
command="$prefix/bin/vantriq"
if start_game menu HOME="$work/home" XDG_DATA_HOME="$xdg" VANTRIQ_LEADERBOARD_PORT="$port" "$command"; then
    save="$xdg/vantriq"
    wait_until 30 exists "$save/player_info.json" || fail "menu: no player_info.json in $save"
    [ "$(cat "$save/player_info.json" 2>/dev/null)" = "$profile" ] || fail "menu: player_info.json holds $(cat "$save/player_info.json")"
    # The first read of the bundled service's empty list writes the cache.
    wait_until 30 exists "$save/scores_cache.json" || fail "menu: no scores_cache.json: the bundled service was not read"
    [ -f "$save/leaderboard.db" ] || fail "menu: the bundled service's database is not in $save"
    grep -q "^listening on 127.0.0.1:$port" "$save/leaderboard.log" 2>/dev/null || fail "menu: no service log in $save"
    answers "$port" || fail "menu: nothing answers on the bundled service's port $port"
    [ -z "$(ls -A "$cwd")" ] || fail "menu: files in the working folder: $(ls -A "$cwd")"
    # The window's class is the entry's StartupWMClass, so the desktop shows it with the icon.
    [ "$(xdotool search --class "^$app_id\$" 2>/dev/null | head -n 1)" = "$window" ] ||
        fail "menu: the window's class is not $app_id"
    [ ! -e "$work/home/.local" ] || fail "menu: files under HOME despite XDG_DATA_HOME"
    ! grep -q "listening on" "$work/menu.out" || fail "menu: the service's lines reached the game's standard output"
    quit_game menu && { wait_until 10 not_answers "$port" || fail "menu: the bundled service still runs after the game"; }
fi

# 2. Offline, with a relative XDG_DATA_HOME, which the base directory rules say to ignore:
#    ~/.local/share/vantriq, nothing in the working folder, and no service started.
if start_game offline HOME="$work/home2" XDG_DATA_HOME="relative/data" "$command" --server-url ""; then
    save="$work/home2/.local/share/vantriq"
    wait_until 30 exists "$save/player_info.json" || fail "offline: no player_info.json in $save"
    [ ! -e "$save/leaderboard.db" ] || fail "offline: a service was started although a server was given"
    [ -z "$(ls -A "$cwd")" ] || fail "offline: files in the working folder: $(ls -A "$cwd")"
    quit_game offline
fi

# 3. A bundled service that cannot start: one line on standard error, and the game plays on.
if start_game unstartable HOME="$work/home6" VANTRIQ_LEADERBOARD_PORT=0 "$command"; then
    wait_until 30 exists "$work/home6/.local/share/vantriq/player_info.json" || fail "unstartable: no player_info.json"
    grep -q "playing without the leaderboard" "$work/unstartable.err" ||
        fail "unstartable: nothing said on standard error: $(cat "$work/unstartable.err")"
    quit_game unstartable
fi

# 4. --save-dir wins over the installed default.
if start_game saves HOME="$work/home3" XDG_DATA_HOME="$work/xdg3" "$command" --server-url "" --save-dir "$work/my saves/deep"; then
    wait_until 30 exists "$work/my saves/deep/player_info.json" || fail "saves: no player_info.json in --save-dir"
    [ ! -e "$work/xdg3/vantriq/player_info.json" ] || fail "saves: player_info.json in the XDG folder despite --save-dir"
    quit_game saves
fi

# 5. The session ending: SIGTERM to the command ends the game and stops the service it started.
if start_game signal HOME="$work/home5" VANTRIQ_LEADERBOARD_PORT="$port" "$command"; then
    wait_until 30 answers "$port" || fail "signal: the bundled service did not start"
    game_pid="$(xdotool getwindowpid "$window" 2>/dev/null)"
    kill -TERM "$launcher_pid"
    if wait_until 30 stopped "$launcher_pid"; then
        status=0
        wait "$launcher_pid" || status=$?
        launcher_pid=
        [ "$status" -eq 0 ] || fail "signal: exit status $status, want 0 (the game quits cleanly)"
        [ -n "$game_pid" ] || fail "signal: the window names no process"
        [ -n "$game_pid" ] && running "$game_pid" && fail "signal: the game outlived its command"
        wait_until 10 not_answers "$port" || fail "signal: the bundled service still runs after the game"
    else
        fail "signal: the command did not end on SIGTERM"
    fi
fi

# 6. --data-dir wins too: a folder without a paddle ends the game with the file's name.
mkdir -p "$work/thin data/images"
cp "$prefix/share/vantriq/images/ball.png" "$prefix/share/vantriq/images/blocks.png" "$work/thin data/images/"
status=0
(cd "$work" && HOME="$work/home4" "$command" --server-url "" --data-dir "$work/thin data" >"$work/data.out" 2>"$work/data.err") || status=$?
[ "$status" -eq 1 ] || fail "data: exit status $status, want 1"
grep -qF "$work/thin data/images/paddle.png" "$work/data.err" || fail "data: the message does not name the missing paddle: $(cat "$work/data.err")"
[ ! -s "$work/data.out" ] || fail "data: standard output is not empty: $(cat "$work/data.out")"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "the installed tree and game passed"
