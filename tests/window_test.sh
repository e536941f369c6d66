#!/bin/sh
# The real zindrel in a real X display (Xvfb): keys typed through XTest,
# the window's picture read back with ImageMagick and compared with what the
# headless machine renders for the same screen.
#
#   tests/window_test.sh BUILD_DIR
#
# Needs Xvfb, xset, xdotool, xprop, ImageMagick (import, convert, compare), a C
# compiler and the X11/XTest headers (tools/install-deps.sh test installs
# them). Set KEEP=1 to keep the folder with the screenshots.
set -u

BUILD=$(cd "${1:?usage: window_test.sh BUILD_DIR}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
ZINDREL=$BUILD/zindrel
HEADLESS=$BUILD/zindrel-headless

. "$HERE/tools/harness.sh"
need_tools Xvfb xset xdotool xprop import convert compare od cc timeout
[ -x "$ZINDREL" ] || fail "no $ZINDREL (build with SDL)"
[ -x "$HEADLESS" ] || fail "no $HEADLESS"
make_work window

# ---- The X display ---------------------------------------------------------------

. "$HERE/tools/xvfb.sh"
start_display "$BUILD"

# X keycodes (evdev) of the keys used.
KEY_ESC=9
KEY_1=10
KEY_2=11
# The frame shows 1.5 s before the first tick; Esc counts only from then on.
START_DELAY=1.6

# ---- What the screens must look like ---------------------------------------

mkdir -p "$WORK/expect"
printf '0 dump setup\n' >"$WORK/expect/script"
(cd "$WORK/expect" && "$HEADLESS" --script script --dump-dir . >/dev/null 2>&1)
[ -f "$WORK/expect/setup.png" ] || fail "zindrel-headless wrote no picture of the setup screen"
# Sharp scaling of the 640x400 text screen to 960x720 is one step of plain
# bilinear (no whole factor fits), which ImageMagick's triangle filter does
# within rounding; nearest is exact.
convert "$WORK/expect/setup.png" -filter triangle -resize '960x720!' "$WORK/expect/setup_sharp.png"
convert "$WORK/expect/setup.png" -filter point -resize '960x720!' "$WORK/expect/setup_nearest.png"

# ---- Helpers ------------------------------------------------------------------

# start_game NAME [ARGS]: runs zindrel in its own folder, waits for its window.
# RENDER_DRIVER (default software; empty: not set) is SDL_RENDER_DRIVER.
start_game() {
  name=$1
  shift
  mkdir -p "$WORK/$name"
  driver=${RENDER_DRIVER-software}
  (cd "$WORK/$name" && if [ -n "$driver" ]; then export SDL_RENDER_DRIVER="$driver"; else unset SDL_RENDER_DRIVER; fi &&
    exec env SDL_VIDEODRIVER=x11 SDL_FRAMEBUFFER_ACCELERATION=0 ZINDREL_TRACE_WAITS=trace.txt "$ZINDREL" "$@" \
    >out.txt 2>err.txt) &
  GAME_PID=$!
  GAME_DIR=$WORK/$name
  find_window || fail "$name: no window appeared ($(cat "$GAME_DIR/err.txt"))"
  SHOTS=0
}

# shot: a screenshot of the window into $SHOT.
shot() {
  SHOTS=$((SHOTS + 1))
  SHOT=$GAME_DIR/shot$SHOTS.png
  import -window "$WINDOW" "$SHOT" 2>/dev/null
}

# eventually SECONDS CHECK...: takes screenshots until CHECK holds for one.
eventually() {
  limit=$(($1 * 10))
  shift
  waited=0
  while [ "$waited" -lt "$limit" ]; do
    shot
    if "$@"; then
      return 0
    fi
    sleep 0.2
    waited=$((waited + 3))
  done
  return 1
}

# looks_like EXPECTED [FUZZ]: the last shot equals the picture, within FUZZ.
looks_like() {
  compare -metric AE -fuzz "${2:-0}" "$SHOT" "$1" null: 2>/dev/null
}

setup_sharp() { looks_like "$WORK/expect/setup_sharp.png" 2%; }
setup_nearest() { looks_like "$WORK/expect/setup_nearest.png"; }

# The game screen at 960x720: the frame (palette entry 1 = 0000FF) spans
# source x 3-316 and y 12-188, that is 314 x 3 = 942 pixels across and
# 177 x 3.6 = 637 down (the exact-blue rows: 636 +- 2), from (9, 43 +- 1):
# pixels 1.2 times as tall as wide, the screen at 4:3.
frame_shown() {
  box=$(convert "$SHOT" -crop 960x688+0+0 +repage -fill black +opaque '#0000FF' -format '%@' info: 2>/dev/null)
  w=${box%%x*}
  rest=${box#*x}
  h=${rest%%+*}
  rest=${rest#*+}
  x=${rest%%+*}
  y=${rest#*+}
  [ "$w" = 942 ] && [ "$x" = 9 ] && [ "$h" -ge 634 ] && [ "$h" -le 638 ] && [ "$y" -ge 42 ] && [ "$y" -le 45 ]
}

# column_is X Y H HEX: the H pixels of column X from row Y all have colour HEX.
column_is() {
  [ "$(convert "$SHOT" -crop "1x$3+$1+$2" +repage -format '%k %[hex:p{0,0}]' info:)" = "1 $4" ]
}

# count_of HEX [GEOMETRY]: how many pixels of the last shot (or of a part of
# it) have exactly this colour.
count_of() {
  convert "$SHOT" -crop "${2:-100%x100%+0+0}" +repage -fill white +opaque "#$1" -fill black -opaque "#$1" \
    -format '%[fx:int((1-mean)*w*h+0.5)]' info:
}

# The game ended as quitting does: status 0 and the exit notice.
ends_with_notice() {
  what=$1
  wait_gone "$GAME_PID"
  kill -0 "$GAME_PID" 2>/dev/null && fail "$what: the program is still running"
  wait "$GAME_PID"
  status=$?
  GAME_PID=""
  [ "$status" = 0 ] || fail "$what: exit status $status, not 0 ($(cat "$GAME_DIR/err.txt"))"
  grep -q "We hope you've enjoyed the game." "$GAME_DIR/out.txt" || fail "$what: no exit notice on standard output"
}

# ---- 1. Sharp scaling: the setup screen, a match, keys, Esc -----------------

start_game sharp
eventually 5 setup_sharp || fail "sharp: the setup screen differs from the headless one ($SHOT)"

# The window's own icon (_NET_WM_ICON): width, height, then the 64-pixel
# drawing pixel for pixel as the build's icon-64.png has it, 0xAARRGGBB.
argb_numbers() {
  convert "$1" -depth 8 RGBA:- | od -An -v -tu1 | awk '{
    for (i = 1; i <= NF; ++i) {
      v[n++ % 4] = $i
      if (n % 4 == 0) { printf "%s%.0f", sep, v[3] * 16777216 + v[0] * 65536 + v[1] * 256 + v[2]; sep = ", " }
    } }'
}
icon_expected="64, 64, $(argb_numbers "$BUILD/dist/pictures/icon-64.png")"
icon=$(xprop -id "$WINDOW" -notype -f _NET_WM_ICON 32c '=$0+\n' _NET_WM_ICON)
[ "${icon#_NET_WM_ICON=}" = "$icon_expected" ] || fail "sharp: the window's icon is not the drawing: $(echo "$icon" | cut -c1-80)"

"$XKEYS" tap "$KEY_1"
eventually 8 frame_shown || fail "sharp: after 1 no frame at 4:3 ($SHOT, frame box $box)"
# Across, the factor is a whole 3: the frame's left stroke (source x 3-4) is
# exactly blue from x 9 to 14 and the pixel left of it exactly black.
column_is 8 60 600 000000 || fail "sharp: blur left of the frame ($SHOT)"
column_is 9 60 600 0000FF || fail "sharp: the frame's edge is not exactly blue ($SHOT)"
# Down, the factor is 3.6: the top stroke (one source row, y 12) shows as
# exactly blue rows with at most one blended row at each side.
blue=$(count_of 0000FF 1x17+480+30)
black=$(count_of 000000 1x17+480+30)
[ "$blue" -ge 2 ] && [ $((17 - blue - black)) -le 2 ] ||
  fail "sharp: the top stroke is blurred: $blue exact rows, $((17 - blue - black)) blended ($SHOT)"
[ "$(count_of FF0000)" -gt 0 ] || fail "sharp: nothing in player 1's red (FF0000) ($SHOT)"

# A key typed during the match never reaches the setup screen; Esc held ends
# the match (once its start delay is over), and after the fade-out the setup
# screen waits again.
sleep "$START_DELAY"
"$XKEYS" tap "$KEY_2" down "$KEY_ESC" sleep 300 up "$KEY_ESC"
eventually 8 setup_sharp || fail "sharp: Esc did not bring back the setup screen ($SHOT)"
sleep 0.5
shot
setup_sharp || fail "sharp: the key typed during the match started a match ($SHOT)"

# A key typed during the fade-out is read by the next setup screen.
"$XKEYS" tap "$KEY_1"
eventually 8 frame_shown || fail "sharp: the second match did not start ($SHOT)"
sleep "$START_DELAY"
"$XKEYS" down "$KEY_ESC" sleep 300 up "$KEY_ESC" sleep 500 tap "$KEY_1"
sleep 1.5
eventually 8 frame_shown || fail "sharp: the key typed during the fade-out was lost ($SHOT)"
sleep "$START_DELAY"
"$XKEYS" down "$KEY_ESC" sleep 300 up "$KEY_ESC"
eventually 8 setup_sharp || fail "sharp: Esc did not end the third match ($SHOT)"

"$XKEYS" tap "$KEY_ESC"
ends_with_notice "sharp: Esc on the setup screen"

# ---- 2. Nearest scaling: exact pixels, black bars, closing the window --------

start_game nearest --scale nearest
eventually 5 setup_nearest || fail "nearest: the setup screen is not the exact nearest picture ($SHOT)"

# Keys of every kind reach the machine as their KeyCodes (read back from the
# trace): keypad 8 with Num Lock toggled between, Pause, PrintScreen, the
# grey keys; then two keys held while the window loses the focus go up at
# once. None of them does anything on the setup screen.
"$XKEYS" tap 80 tap 77 tap 80 tap 77 tap 127 tap 107 tap 104 tap 106 tap 105 tap 108 tap 111 \
  down 80 down 17 sleep 200 focus 0 sleep 200 up 80 up 17 sleep 100 focus "$WINDOW" sleep 200
KEYS_EXPECTED="72 1 72 0 69 1 69 0 72 1 72 0 69 1 69 0 256 1 256 0 183 1 183 0 156 1 156 0 181 1 181 0 157 1 157 0 \
184 1 184 0 200 1 200 0 72 1 9 1 9 0 72 0"
eventually 2 setup_nearest || fail "nearest: a key changed the setup screen ($SHOT)"

# A wider window: the same 960x720 picture, centred between black bars.
xdotool windowsize "$WINDOW" 1200 720
wider() {
  convert "$SHOT" -crop 960x720+120+0 +repage "$GAME_DIR/box.png" &&
    compare -metric AE "$GAME_DIR/box.png" "$WORK/expect/setup_nearest.png" null: 2>/dev/null &&
    [ "$(convert "$SHOT" -crop 120x720+0+0 +repage -format '%k %[hex:p{0,0}]' info:)" = "1 000000" ] &&
    [ "$(convert "$SHOT" -crop 120x720+1080+0 +repage -format '%k %[hex:p{0,0}]' info:)" = "1 000000" ]
}
eventually 5 wider || fail "nearest: a 1200x720 window does not show the 4:3 picture between bars ($SHOT)"

"$XKEYS" close "$WINDOW"
ends_with_notice "nearest: closing the window"
keys=$(awk '$1 == "K" { printf "%s%s %s", sep, $3, $4; sep = " " }' "$GAME_DIR/trace.txt")
[ "$keys" = "$KEYS_EXPECTED" ] || fail "nearest: the keys reached the machine as
  $keys
  not
  $KEYS_EXPECTED"

# ---- 3. SIGTERM during a match ---------------------------------------------------

start_game signal
eventually 5 setup_sharp || fail "signal: no setup screen ($SHOT)"
"$XKEYS" tap "$KEY_1"
eventually 8 frame_shown || fail "signal: no match ($SHOT)"
kill -TERM "$GAME_PID"
ends_with_notice "signal: SIGTERM during a match"

# ---- 4. Esc held across the end of a match, with X's auto-repeat on ----------

# Held to end a match, Esc goes on repeating (X sends a press again every
# 33 ms after 300 ms) through the fade-out and on the setup screen, where a
# press would quit: the repeats are no press there, the game stays. A fresh
# Esc then quits.
start_game repeat
eventually 5 setup_sharp || fail "repeat: no setup screen ($SHOT)"
xset r on
xset r rate 300 30
"$XKEYS" tap "$KEY_1"
eventually 8 frame_shown || fail "repeat: no match ($SHOT)"
sleep "$START_DELAY"
"$XKEYS" down "$KEY_ESC" sleep 4500 up "$KEY_ESC"
xset r off
kill -0 "$GAME_PID" 2>/dev/null || fail "repeat: Esc held across the end of the match quit the game"
eventually 5 setup_sharp || fail "repeat: Esc held did not bring back the setup screen ($SHOT)"
"$XKEYS" tap "$KEY_ESC"
ends_with_notice "repeat: a fresh Esc on the setup screen"
# The window did get the repeats (the trace is written at the end): many
# presses of Esc (KeyCode 1) before its first release.
presses=$(awk '$1 == "K" && $3 == 1 { if ($4 == 0) exit; ++n } END { print n + 0 }' "$GAME_DIR/trace.txt")
[ "$presses" -ge 50 ] || fail "repeat: X sent no auto-repeat ($presses presses of Esc)"

# ---- 5. The key file of a build run from its build tree ------------------------

# Beside the build tree's marker the game keeps its keys in the current
# folder, not in the configuration folder the environment names. C and at
# once Esc leave the key change, which saves the keys; Esc quits.
mkdir -p "$WORK/xdg"
export XDG_CONFIG_HOME="$WORK/xdg"
start_game keys
unset XDG_CONFIG_HOME
eventually 5 setup_sharp || fail "keys: no setup screen ($SHOT)"
"$XKEYS" tap 54 sleep 400 tap "$KEY_ESC" sleep 400 tap "$KEY_ESC"
ends_with_notice "keys: Esc after the key change"
[ -f "$GAME_DIR/zindrel.cfg" ] || fail "keys: a build-tree run saved no zindrel.cfg in its current folder"
[ -z "$(ls -A "$WORK/xdg")" ] || fail "keys: a build-tree run wrote into XDG_CONFIG_HOME: $(ls -A "$WORK/xdg")"

# ---- 6. The drawing path without a GPU ------------------------------------------

# Xvfb has no GPU: SDL's OpenGL renderer would draw on Mesa's llvmpipe, so
# by default the game draws the picture itself; SDL_RENDER_DRIVER=opengl
# still gets the renderer. The trace's first line names the path taken.
# Mesa's driver is unloaded before a sanitized build looks for leaks, so
# what it leaves cannot be told from the game's: the OpenGL run is not
# checked for leaks.
asan_options=${ASAN_OPTIONS-}
for run in ":software" "opengl:opengl"; do
  RENDER_DRIVER=${run%%:*}
  ASAN_OPTIONS=$asan_options
  [ -n "$RENDER_DRIVER" ] && ASAN_OPTIONS="${asan_options:+$asan_options:}detect_leaks=0"
  export ASAN_OPTIONS
  start_game "drawing_${RENDER_DRIVER:-default}"
  eventually 5 setup_sharp || fail "drawing (SDL_RENDER_DRIVER '$RENDER_DRIVER'): no setup screen ($SHOT)"
  "$XKEYS" tap "$KEY_ESC"
  ends_with_notice "drawing (SDL_RENDER_DRIVER '$RENDER_DRIVER')"
  drawing=$(head -n 1 "$GAME_DIR/trace.txt")
  [ "$drawing" = "R ${run#*:}" ] ||
    fail "drawing: with SDL_RENDER_DRIVER '$RENDER_DRIVER' the trace starts '$drawing', not 'R ${run#*:}'"
done
unset RENDER_DRIVER
ASAN_OPTIONS=$asan_options

# ---- 5. Playback controls -------------------------------------------------------

# A recording of four computer players in the window: Space pauses (the
# picture stands still), "." steps one wait at a time, the arrows seek on and
# back (back: the recording runs again from its start), End runs fast to the
# end, where the playback is checked against the recording (status 4 and a
# message if it went out of step).
KEY_SPACE=65
KEY_PERIOD=60
KEY_LEFT=113
KEY_RIGHT=114
KEY_END=115
start_game playback --replay "$HERE/replays/four_players.zrp"
eventually 10 frame_shown || fail "playback: no match ($SHOT)"
sleep 2
"$XKEYS" tap "$KEY_SPACE"
sleep 0.4
shot
paused=$SHOT
sleep 0.6
shot
compare -metric AE "$paused" "$SHOT" null: 2>/dev/null || fail "playback: the picture moved while paused ($SHOT)"
"$XKEYS" tap "$KEY_PERIOD" sleep 100 tap "$KEY_PERIOD" sleep 100 tap "$KEY_PERIOD" sleep 100 tap "$KEY_PERIOD"
sleep 0.4
shot
compare -metric AE "$paused" "$SHOT" null: 2>/dev/null && fail "playback: four steps did not move the picture ($SHOT)"
"$XKEYS" tap "$KEY_RIGHT" sleep 200 tap "$KEY_RIGHT" sleep 200 tap "$KEY_LEFT" sleep 500
kill -0 "$GAME_PID" 2>/dev/null || fail "playback: a seek back ended the program ($(cat "$GAME_DIR/err.txt"))"
before_end=$(date +%s)
"$XKEYS" tap "$KEY_END"
ends_with_notice "playback: End"
[ $(($(date +%s) - before_end)) -le 10 ] || fail "playback: the seek to the end took more than 10 s"
[ -s "$GAME_DIR/err.txt" ] && fail "playback: $(cat "$GAME_DIR/err.txt")"

echo "window test passed"
exit 0
