#!/usr/bin/env bash
# The real game's window on a real X server of 1920 x 1080, read back from screenshots: full
# screen with and without a window manager, the way back to the window, a resize, the icon, and
# the window's place, size and full screen kept between runs in the settings file.
# Usage: window_x11_test.sh GAME SOURCE-DIR
set -u
game=$1
source_dir=$2
work=$(mktemp -d)
xvfb_pid=""
wm_pid=""
game_pid=""
failures=0
stop_x() {
  for pid in "$game_pid" "$wm_pid" "$xvfb_pid"; do [ -z "$pid" ] || { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }; done
  game_pid="" wm_pid="" xvfb_pid=""
}
trap 'stop_x; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# Without the game's window every later step would act on no window, and some would wait for
# one for ever: the run ends here, with what the game said.
give_up() {
  fail "$*"
  cat "$work/err"
  kill -0 "$game_pid" 2>/dev/null || echo "(the game is no longer running)"
  echo "$failures failures"
  exit 1
}
mkdir "$work/play" && ln -s "$source_dir/data" "$work/play/data" || exit 2
export XDG_CONFIG_HOME="$work/config"
settings="$XDG_CONFIG_HOME/vantriq/settings.json"

start_x() {  # start_x [wm]
  local fifo="$work/displayfd"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r display <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$display"
  if [ "${1:-}" = wm ]; then
    evilwm -fn fixed >/dev/null 2>&1 &
    wm_pid=$!
    for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
  fi
}

start_game() {  # start_game [ARGS...]: the window's id in $window
  if ! try_start_game "$@"; then
    # Seen once in some twenty runs under the window manager: the game gone and no window, with
    # nothing on its standard error. Said here, so that it is not lost, and tried once more.
    echo "NOTE: the game's window did not stand with $*; its output: $(cat "$work/out" "$work/err")"
    stop_game
    try_start_game "$@" || give_up "no window that stands with $*"
  fi
}

try_start_game() {
  (cd "$work/play" && exec env SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy "$game" --server-url "" "$@" \
    >"$work/out" 2>"$work/err") &
  game_pid=$!
  window=$(timeout 20 xdotool search --sync --name 'Vantriq Game - Online Version' | head -n 1)
  [ -n "$window" ] || return 1
  sleep 1.5  # the window manager's answer and a few frames
  # The window found first may have been replaced while the game started: take the one that
  # stands, waiting while a replacement is still under way on a busy machine.
  window=""
  for _ in $(seq 100); do
    window=$(xdotool search --name 'Vantriq Game - Online Version' 2>/dev/null | tail -n 1)
    [ -n "$window" ] && xwininfo -id "$window" >/dev/null 2>&1 && return 0
    window=""
    sleep 0.1
  done
  return 1
}

stop_game() {
  [ -z "$game_pid" ] || { kill "$game_pid" 2>/dev/null; wait "$game_pid" 2>/dev/null; }
  game_pid=""
}

geometry() { xwininfo -id "$window" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
  /Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h "+" x "+" y}'; }
shot() { import -window root "$work/$1.png" 2>/dev/null; }
# Pixels within GEOMETRY of SHOT whose colour is within 4 % of COLOUR.
count() { convert "$work/$1.png" -precision 12 -crop "$2" +repage -fuzz 4% -fill white -opaque "$3" -fill black +opaque white \
  -format '%[fx:round(mean*w*h)]' info:; }
# Pixels of two same-sized crops that differ by more than the fuzz.
differing() { compare -metric AE -fuzz 4% "$work/$1.png[$3]" "$work/$2.png[$4]" null: 2>&1 | cut -d' ' -f1; }
background='rgb(50,50,100)'

# The whole picture, scaled to FIT (WxH+X+Y) of the root window, with black all round it: the
# HUD's white text at its top-left, the playfield's background at all four of its corners.
check_whole_picture() {  # NAME SHOT FIT SCREEN-AREA
  local name=$1 s=$2 fit=$3 area=$4 w h x y
  IFS='x+' read -r w h x y <<<"$fit"
  local k=$((w / 8))  # a tenth of the picture's width, in screen pixels
  [ "$(count "$s" "${k}x$((h / 15))+$((x + k / 4))+$y" white)" -gt 50 ] || fail "$name: no HUD at the picture's top-left"
  for corner in "+$x+$((y + h - 4))" "+$((x + w - 4))+$((y + h - 4))" "+$((x + w - 4))+$((y + h / 10))"; do
    [ "$(count "$s" "4x4$corner" "$background")" -eq 16 ] || fail "$name: the playfield does not reach $corner"
  done
  # Outside the picture, within the area: black only.
  local total outside_black
  IFS='x+' read -r aw ah ax ay <<<"$area"
  total=$(count "$s" "$area" black)
  outside_black=$((aw * ah - w * h))
  [ "$total" -ge "$outside_black" ] || fail "$name: the bars are not black ($total black of $outside_black)"
}

# Started, then F11 to full screen and back ROUNDS times: the whole picture over the screen,
# then the window where it stood, at its size, with the picture of before. The game runs on.
check_full_screen_key() {  # NAME ROUNDS [GAME-ARGS...]
  local name=$1 rounds=$2 before round
  shift 2
  start_game "$@"
  before=$(geometry)
  import -window "$window" "$work/${name}_before.png"
  for ((round = 1; round <= rounds; round++)); do
    xdotool key --window "$window" F11
    sleep 0.5
    [ "$(geometry)" = "1920x1080+0+0" ] || fail "$name, F11, round $round: the window is $(geometry), not the screen"
    shot "${name}_full"
    check_whole_picture "$name, F11, round $round" "${name}_full" 1440x1080+240+0 1920x1080+0+0
    xdotool key --window "$window" F11
    sleep 0.2  # the next frames
    [ "$(geometry)" = "$before" ] || fail "$name, F11 again, round $round: the window is $(geometry), not $before"
    import -window "$window" "$work/${name}_after.png"
    [ "$(identify -format %wx%h "$work/${name}_after.png")" = 800x600 ] ||
      fail "$name, back from full screen, round $round: not 800 x 600"
    [ "$(differing "${name}_before" "${name}_after" 800x600+0+0 800x600+0+0)" -lt 2000 ] ||
      fail "$name, back from full screen, round $round: not the picture of before"
  done
}

# Without a window manager, after F11: a game started in full screen covers the screen too.
check_started_full_screen() {
  stop_game
  start_game --fullscreen
  [ "$(geometry)" = "1920x1080+0+0" ] || fail "--fullscreen: the window is $(geometry), not the screen"
  shot bare_full
  check_whole_picture "--fullscreen" bare_full 1440x1080+240+0 1920x1080+0+0
  stop_game
}

# With a window manager, after F11: the icon, a resize, and the window kept between runs.
check_window_kept() {
  xprop -id "$window" _NET_WM_ICON | grep -q 'Icon (64 x 64)' || fail "the window has no 64 x 64 icon"

  # Resized and moved: the picture as large as fits, bars black; then remembered.
  xdotool windowmove --sync "$window" 100 80 windowsize --sync "$window" 1000 700
  sleep 0.3
  shot wm_resized
  IFS='x+' read -r _ _ wx wy <<<"$(geometry)"
  check_whole_picture "1000 x 700" wm_resized "933x700+$((wx + 33))+$wy" "1000x700+$wx+$wy"
  resized=$(geometry)
  xdotool key --window "$window" Escape
  wait "$game_pid" 2>/dev/null
  game_pid=""
  grep -q '"width": 1000, "height": 700, "full_screen": false' "$settings" || fail "not kept: $(cat "$settings")"
  start_game
  [ "$(geometry)" = "$resized" ] || fail "the next run's window is $(geometry), not $resized"
  grep -q settings "$work/out" && fail "standard output speaks of the settings"
  xdotool key --window "$window" F11
  sleep 1.2  # at rest for a frame, then written
  grep -q '"full_screen": true' "$settings" || fail "full screen not kept: $(cat "$settings")"
  stop_game
  start_game
  [ "$(geometry)" = "1920x1080+0+0" ] || fail "the remembered full screen: the window is $(geometry)"
  stop_game
  start_game --windowed
  [ "$(geometry)" = "$resized" ] || fail "--windowed over a remembered full screen: the window is $(geometry)"
  stop_game

  # A broken file: the defaults, and one line on standard error.
  echo '{"window": {"width": "wide"' >"$settings"
  start_game
  [ "$(geometry | cut -d+ -f1)" = "800x600" ] || fail "a broken settings file: the window is $(geometry)"
  [ "$(grep -c "settings.json" "$work/err")" -eq 1 ] || { fail "a broken settings file is not said once"; cat "$work/err"; }
  grep -q settings "$work/out" && fail "standard output speaks of the settings"
  stop_game
}

# Each case: its name, the window manager (none, or wm), the rounds, the game's arguments, and
# what the same X server is then used for.
full_screen_cases=(
  "without a window manager|none|1|--windowed|check_started_full_screen"
  "with a window manager|wm|2||check_window_kept"
)
for full_screen_case in "${full_screen_cases[@]}"; do
  IFS="|" read -r name manager rounds args followed_by <<<"$full_screen_case"
  echo "== $name"
  if [ "$manager" = wm ]; then start_x wm; else start_x; fi
  rm -f "$settings"
  # shellcheck disable=SC2086  # the game's arguments, one word each
  check_full_screen_key "${name// /_}" "$rounds" $args
  "$followed_by"
  stop_x
done

echo "$failures failures"
[ "$failures" -eq 0 ]
