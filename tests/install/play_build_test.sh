#!/usr/bin/env bash
# scripts/play's build step, in a scratch copy of the scripts with a cmake on PATH that only
# writes down how it was called and prints progress as CMake does: the first build says what it
# does, shows the progress and how long it took, and builds the game and the service alone; a
# later one is silent; a failed first build starts no game; scripts/build as scripts/test calls
# it still builds everything.
#
# Usage: play_build_test.sh SOURCE_DIR
set -uo pipefail

source_dir=$1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# shellcheck source=checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
failures=0

repo="$work/repo"
mkdir -p "$repo/scripts/lib" "$work/bin"
cp "$source_dir/scripts/play" "$source_dir/scripts/build" "$repo/scripts/"
cp "$source_dir/scripts/lib/service.sh" "$repo/scripts/lib/"
# Packages are not this test's business.
printf '#!/bin/sh\necho "setup $*" >>"$CALLS"\n' >"$repo/scripts/setup"
chmod +x "$repo/scripts/setup"

# The build makes two programs that print their arguments; CMAKE_FAILS makes the build fail.
cat >"$work/bin/cmake" <<'STUB'
#!/bin/bash
echo "cmake $*" >>"$CALLS"
[ "$1" = --build ] || { echo "-- Configuring done"; exit 0; }
[ -z "${CMAKE_FAILS:-}" ] || { echo "make: *** [all] Error 2" >&2; exit 2; }
if [ ! -e build/vantriq ]; then
    echo "[ 50%] Building CXX object CMakeFiles/vantriq.dir/game/main.cpp.o"
    echo "[100%] Linking CXX executable vantriq"
fi
echo "[100%] Built target vantriq"
mkdir -p build
for program in vantriq vantriq-leaderboard; do
    printf '#!/bin/sh\necho "%s $*"\n' "$program" >"build/$program"
    chmod +x "build/$program"
done
STUB
chmod +x "$work/bin/cmake"
export PATH="$work/bin:$PATH" CALLS="$work/calls" VANTRIQ_JOBS=3 XDG_DATA_HOME="$work/data"
unset VANTRIQ_SERVER_URL CMAKE_FAILS

# play NAME: scripts/play offline, its outputs in NAME.out and NAME.err, the calls in NAME.calls.
play() {
    local name=$1 status=0
    shift
    : >"$CALLS"
    "$@" "$repo/scripts/play" --server-url "" >"$work/$name.out" 2>"$work/$name.err" || status=$?
    mv "$CALLS" "$work/$name.calls"
    return "$status"
}
# Whether a file holds a line (a whole line, not a pattern).
has_line() { grep -qxF -- "$2" "$1"; }

# ---- the first build -----------------------------------------------------------------------------
# A first build that fails says what it did, and no game starts.
if play failed env CMAKE_FAILS=1; then fail "failed: scripts/play went on after a failed build"; fi
[ ! -s "$work/failed.out" ] || fail "failed: the game started: $(cat "$work/failed.out")"
has_line "$work/failed.err" "make: *** [all] Error 2" || fail "failed: the build's error is not shown: $(cat "$work/failed.err")"
! grep -q "took" "$work/failed.err" || fail "failed: a failed build says how long it took"

play first || fail "first: scripts/play failed: $(cat "$work/first.err")"
want_err=(
    "scripts/play: building the game and the service into build/ (the first time takes a few minutes)"
    "[ 50%] Building CXX object CMakeFiles/vantriq.dir/game/main.cpp.o"
    "[100%] Linking CXX executable vantriq"
    "[100%] Built target vantriq"
)
mapfile -t got_err <"$work/first.err"
if [ "${#got_err[@]}" -ne 5 ] || [ "${got_err[*]:0:4}" != "${want_err[*]}" ] ||
    ! [[ "${got_err[4]}" =~ ^"scripts/play: the first build took "([0-9]+" min ")?[0-9]+" s"$ ]]; then
    fail "first: standard error is not the build's line, its progress and its time: $(cat "$work/first.err")"
fi
has_line "$work/first.out" "vantriq --save-dir $work/data/vantriq --server-url " ||
    fail "first: standard output is not the game's alone: $(cat "$work/first.out")"
has_line "$work/first.calls" "setup play" || fail "first: what playing needs is not installed: $(cat "$work/first.calls")"
has_line "$work/first.calls" "cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo" ||
    fail "first: configured otherwise: $(cat "$work/first.calls")"
# The game and the service, and the suites left as the cache has them.
has_line "$work/first.calls" "cmake --build build --parallel 3 --target vantriq vantriq-leaderboard" ||
    fail "first: built other targets: $(cat "$work/first.calls")"

# ---- later runs --------------------------------------------------------------------------------
play later || fail "later: scripts/play failed: $(cat "$work/later.err")"
[ ! -s "$work/later.err" ] || fail "later: a build with nothing to do said: $(cat "$work/later.err")"
has_line "$work/later.calls" "cmake --build build --parallel 3 --target vantriq vantriq-leaderboard" ||
    fail "later: what changed is not built: $(cat "$work/later.calls")"

# ---- scripts/test's build --------------------------------------------------------------------------
: >"$CALLS"
(cd "$repo" && scripts/build -DVANTRIQ_TESTS=ON >/dev/null) || fail "tests: scripts/build failed"
has_line "$CALLS" "cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRIQ_TESTS=ON" ||
    fail "tests: the suites are not configured: $(cat "$CALLS")"
has_line "$CALLS" "cmake --build build --parallel 3" || fail "tests: not everything is built: $(cat "$CALLS")"
: >"$CALLS"
(cd "$repo" && scripts/build -DVANTRIQ_GAME=OFF >/dev/null) || fail "service alone: scripts/build failed"
has_line "$CALLS" "setup serve" || fail "service alone: installs for the game too: $(cat "$CALLS")"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "scripts/play's build passed"
