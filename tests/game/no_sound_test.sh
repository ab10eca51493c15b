#!/bin/sh
# The real game wherever sound cannot be had: it starts, plays and quits as ever, writes at most
# one line to standard error and nothing about sound to standard output.
# Usage: no_sound_test.sh GAME SOURCE_DIR
game=$1
source_dir=$2
work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
failures=0

# make_data FOLDER KIND: a copy of the repository's data/ as FOLDER, in which one sound is
# replaced as KIND says (good, missing, broken).
make_data() {
  rm -rf "$1" && mkdir -p "$1" || exit 2
  ln -s "$source_dir/data/images" "$1/images"
  cp -r "$source_dir/data/sounds" "$1/sounds"
  case "$2" in
    missing) rm "$1/sounds/paddle.wav" ;;
    broken) printf 'RIFF\022\000\000\000WAVEfmt garbage' >"$1/sounds/paddle.wav" ;;
  esac
}

# check NAME LINES_ON_STDERR WORD_ON_STDERR SOUNDS ENV... [-- ARGS...]
check() {
  name=$1 want_lines=$2 want_word=$3 sounds=$4
  shift 4
  rm -rf "$work/run" && mkdir -p "$work/run" || exit 2
  make_data "$work/run/data" "$sounds"
  envs=""
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do envs="$envs $1"; shift; done
  [ "$1" = "--" ] && shift
  (cd "$work/run" && exec env SDL_VIDEODRIVER=dummy $envs "$game" --server-url "" "$@" >out 2>err) &
  pid=$!
  # SDL turns SIGTERM into a window close once the graphics layer has started, which is
  # before the game's first diagnostic line; the game then quits in its first frame.
  i=0
  while [ ! -s "$work/run/out" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
  kill -TERM "$pid"
  wait "$pid"
  rc=$?
  lines=$(wc -l <"$work/run/err")
  ok=1
  [ "$rc" -eq 0 ] || ok=0
  [ "$lines" -eq "$want_lines" ] || ok=0
  [ -z "$want_word" ] || grep -q "$want_word" "$work/run/err" || ok=0
  if grep -qiE 'sound|audio|alsa' "$work/run/out"; then ok=0; fi
  if [ $ok -eq 1 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: exit $rc, $lines line(s) on standard error:"
    sed 's/^/     | /' "$work/run/err"
    echo "     standard output:"
    sed 's/^/     | /' "$work/run/out"
    failures=$((failures + 1))
  fi
}

check "dummy audio driver: plays, says nothing"    0 ""                       good SDL_AUDIODRIVER=dummy
check "no such audio driver"                      1 "no sound"               good SDL_AUDIODRIVER=vantriq-none
check "no audio device, and libasound's own lines" 1 "no sound"               good SDL_AUDIODRIVER=alsa AUDIODEV=vantriq-none
check "a missing sound file"                      1 "data/sounds/paddle.wav" missing SDL_AUDIODRIVER=dummy
check "a broken sound file"                       1 "data/sounds/paddle.wav" broken SDL_AUDIODRIVER=dummy
check "muted, no audio device"                    1 "no sound"               good SDL_AUDIODRIVER=alsa AUDIODEV=vantriq-none -- --mute
# The sounds come from the data folder, wherever --data-dir puts it.
make_data "$work/elsewhere" missing
check "a sound missing under --data-dir"          1 "elsewhere/sounds/paddle.wav" good SDL_AUDIODRIVER=dummy -- --data-dir "$work/elsewhere"
exit $((failures > 0))
