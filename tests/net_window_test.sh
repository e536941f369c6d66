#!/bin/sh
# Network play in real windows under Xvfb: a host window and a guest window
# on 127.0.0.1. The host's keyboard starts a two-player match; the guest's
# arrows, typed into the guest's window, steer player 2 in both; both titles
# say who is which player; both recordings are the same and play back.
# Below each picture a status strip of the window's own says who is who (a
# block in the side's snake colour), the news ("waiting for the host to
# start", "player 2 joined") and, when a host vanishes, why the guest's
# connection ended, for a few seconds before its window closes (and, while
# it tries to come back, that it does).
#
#   tests/net_window_test.sh BUILD_DIR
#
# Needs what tests/window_test.sh needs. KEEP=1 keeps the folder.
set -u

BUILD=$(cd "${1:?usage: net_window_test.sh BUILD_DIR}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
ZINDREL=$BUILD/zindrel
HEADLESS=$BUILD/zindrel-headless

. "$HERE/tools/harness.sh"
need_tools Xvfb xset xdotool import compare cc timeout
[ -x "$ZINDREL" ] || fail "no $ZINDREL (build with SDL)"
make_work net-window
HOST_PID=""
GUEST_PID=""
stop_at_end KILL GUEST_PID HOST_PID

. "$HERE/tools/xvfb.sh"
start_display "$BUILD"

# X keycodes (evdev).
KEY_ESC=9
KEY_2=11
KEY_LEFT=113
KEY_DOWN=116

# A free UDP port on 127.0.0.1.
PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# window_named REGEX: the id of the visible window whose title matches (10 s).
window_named() {
  timeout 10 xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -n 1
}

run_game() {
  name=$1
  shift
  mkdir -p "$WORK/$name"
  (cd "$WORK/$name" && exec env SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=software SDL_FRAMEBUFFER_ACCELERATION=0 ZINDREL_TRACE_WAITS=trace.txt "$ZINDREL" --record run.zrp "$@" \
    >out.txt 2>err.txt) &
}

# A host's window and a guest's that joined it (WHICH names them in a
# failure): HOST_PID, HOST_WINDOW, GUEST_PID, GUEST_WINDOW.
start_host_and_guest() {
  run_game host --host "$PORT"
  HOST_PID=$!
  HOST_WINDOW=$(window_named '^Zindrel - host on port')
  [ -n "$HOST_WINDOW" ] || fail "no ${1}host window ($(cat "$WORK/host/err.txt"))"
  run_game guest --join "127.0.0.1:$PORT"
  GUEST_PID=$!
  GUEST_WINDOW=$(window_named '^Zindrel - player 2 here')
  [ -n "$GUEST_WINDOW" ] || fail "no ${1}guest window ($(cat "$WORK/guest/err.txt"))"
}

start_host_and_guest ""

# Side by side (a window that covers another hides its picture).
xdotool windowsize "$HOST_WINDOW" 640 480 windowmove "$HOST_WINDOW" 0 0
xdotool windowsize "$GUEST_WINDOW" 640 480 windowmove "$GUEST_WINDOW" 640 0

# The host's title names the guest's player once it has joined.
tries=0
until xdotool getwindowname "$HOST_WINDOW" | grep -q 'player 2 a guest'; do
  tries=$((tries + 1))
  [ "$tries" -lt 50 ] || fail "the host's title does not name the guest: $(xdotool getwindowname "$HOST_WINDOW")"
  sleep 0.1
done

# shot WINDOW FILE; blue_frame FILE: the match's frame (palette entry 1,
# 0000FF) shows.
shot() { import -window "$1" "$2" 2>/dev/null; }
# strip_has FILE COLOUR: the status strip (the bottom 20 rows of a 640x480
# window) shows COLOUR.
strip_has() {
  [ "$(convert "$1" -crop 640x20+0+460 +repage -fill black +opaque "$2" -format '%[fx:maxima.r+maxima.g+maxima.b>0]' info: 2>/dev/null)" = 1 ]
}
# Each side's strip leads with its snake's colour (player 1 red, player 2
# green), before any match, and writes in grey below the picture.
host_strip() { strip_has "$1" '#FF0000' && strip_has "$1" '#C0C0C0'; }
guest_strip() { strip_has "$1" '#00FF00' && strip_has "$1" '#C0C0C0' && strip_has "$1" '#FFFF55'; }
waited=0
until shot "$HOST_WINDOW" "$WORK/host-strip.png" && host_strip "$WORK/host-strip.png" &&
  shot "$GUEST_WINDOW" "$WORK/guest-strip.png" && guest_strip "$WORK/guest-strip.png"; do
  waited=$((waited + 1))
  [ "$waited" -lt 40 ] || fail "no status strip in both windows (KEEP=1 keeps the shots)"
  sleep 0.2
done
# The strip is a band of the window's own across its whole width, below the
# picture (which keeps its 4:3 box above it).
[ "$(convert "$WORK/guest-strip.png" -format '%[hex:p{639,470}] %[hex:p{639,455}]' info:)" = "101010 000000" ] ||
  fail "the guest's strip is not a band of its own below the picture"

blue_frame() {
  [ "$(convert "$1" -fill black +opaque '#0000FF' -format '%[fx:mean>0.002]' info: 2>/dev/null)" = 1 ]
}
# both_show CHECK: within 8 s a shot of each window passes CHECK.
both_show() {
  for side in host guest; do
    window=$HOST_WINDOW
    [ "$side" = guest ] && window=$GUEST_WINDOW
    waited=0
    until shot "$window" "$WORK/$side.png" && "$1" "$WORK/$side.png"; do
      waited=$((waited + 1))
      [ "$waited" -lt 40 ] || return 1
      sleep 0.2
    done
  done
}

"$XKEYS" focus "$HOST_WINDOW" sleep 200 tap "$KEY_2"
both_show blue_frame || fail "the match's frame does not show in both windows"
sleep 2
# The guest's arrows, in the guest's window.
"$XKEYS" focus "$GUEST_WINDOW" sleep 200 down "$KEY_DOWN" sleep 150 up "$KEY_DOWN" sleep 400 \
  down "$KEY_LEFT" sleep 150 up "$KEY_LEFT" sleep 400
# Esc held at the host ends the match; Esc again quits, and the guest ends
# with it. The setup screen reads that Esc only once its fade is over, which
# takes longer on a busy machine: it is typed again until the host is gone.
"$XKEYS" focus "$HOST_WINDOW" sleep 200 down "$KEY_ESC" sleep 300 up "$KEY_ESC" sleep 2500 tap "$KEY_ESC"
taps=0
while kill -0 "$HOST_PID" 2>/dev/null && [ "$taps" -lt 20 ]; do
  sleep 1
  kill -0 "$HOST_PID" 2>/dev/null || break
  "$XKEYS" focus "$HOST_WINDOW" tap "$KEY_ESC" 2>/dev/null
  taps=$((taps + 1))
done

wait_gone "$HOST_PID"
wait "$HOST_PID"
status=$?
HOST_PID=""
[ "$status" = 0 ] || fail "the host ended with status $status ($(cat "$WORK/host/err.txt"))"
wait_gone "$GUEST_PID"
wait "$GUEST_PID"
status=$?
GUEST_PID=""
[ "$status" = 0 ] || fail "the guest ended with status $status ($(cat "$WORK/guest/err.txt"))"
grep -q "the host ended the game" "$WORK/guest/err.txt" || fail "the guest did not say that the host ended the game"

cmp -s "$WORK/host/run.zrp" "$WORK/guest/run.zrp" || fail "the two windows' recordings differ"
# The guest's Down and Left became player 2's S and A on the host.
keys=$(/usr/bin/python3 - "$WORK/host/run.zrp" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
pos = 4
def varint():
    global pos
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value
for _ in range(4):
    varint()
pressed = []
while True:
    kind = varint()
    varint()
    varint()
    if kind == 0:
        break
    if kind == 4:
        length = varint()
        pos += length
        varint()
        length = varint()
        pos += length
    else:
        key = varint()
        if kind == 1:
            pressed.append(str(key))
print(" ".join(pressed))
PY
)
echo " $keys " | grep -Eq " 31 (.* )?30 " || fail "the host's recording has no S then A from the guest (keys pressed: $keys)"
"$HEADLESS" --replay "$WORK/guest/run.zrp" >/dev/null 2>"$WORK/replay.err" ||
  fail "the guest's recording does not play back ($(cat "$WORK/replay.err"))"

# The trace has what the strips said, line by line.
grep -q '^N [0-9]* You: player 1, the host  Guest: player 2  Watching: 0.* / player 2 joined$' "$WORK/host/trace.txt" ||
  fail "the host's strip never said that player 2 joined: $(grep '^N' "$WORK/host/trace.txt" | head -n 5)"
# The setup screen names the host's keys for player 2: the guest's strip
# names its own (the arrows, CP437's arrow glyphs as its setup screen shows them).
OWN_KEYS=$(printf 'Your keys: \030=\030 \033=\033 \031=\031 \032=\032')
grep -aq "^N [0-9]* You: player 2  Host: player 1.* / waiting for the host to start  $OWN_KEYS\$" "$WORK/guest/trace.txt" ||
  fail "the guest's strip never said that it waits for the host, with its own keys: $(grep -a '^N' "$WORK/guest/trace.txt" | head -n 5)"
grep -Eq '^N [0-9]* .*Ping [0-9]+ ms' "$WORK/guest/trace.txt" || fail "the guest's strip shows no ping"

# A host that vanishes: the guest's strip says why its connection ended,
# in red, while its window stays a few seconds; then it ends with status 6.
rm -rf "$WORK/host" "$WORK/guest"
start_host_and_guest "second "
xdotool windowsize "$GUEST_WINDOW" 640 480 windowmove "$GUEST_WINDOW" 640 0
sleep 1
kill -KILL "$HOST_PID"
wait "$HOST_PID" 2>/dev/null
HOST_PID=""
waited=0
until shot "$GUEST_WINDOW" "$WORK/ended.png" && strip_has "$WORK/ended.png" '#FF5555'; do
  waited=$((waited + 1))
  kill -0 "$GUEST_PID" 2>/dev/null || fail "the guest's window closed without saying why ($(cat "$WORK/guest/err.txt"))"
  [ "$waited" -lt 150 ] || fail "the guest's strip never said why its connection ended"
  sleep 0.2
done
sleep 1
kill -0 "$GUEST_PID" 2>/dev/null || fail "the guest's window did not stay to show why its connection ended"
wait_gone "$GUEST_PID"
wait "$GUEST_PID"
status=$?
GUEST_PID=""
[ "$status" = 6 ] || fail "the guest whose host vanished ended with status $status ($(cat "$WORK/guest/err.txt"))"
grep -q '^N [0-9]* .* / Connection ended: the connection to the host was lost' "$WORK/guest/trace.txt" ||
  fail "the guest's trace has no end of the connection: $(grep '^N' "$WORK/guest/trace.txt" | tail -n 3)"
# Until then, through its ten seconds of trying, it said that it was coming back.
grep -a '^N' "$WORK/guest/trace.txt" | grep -v 'Connection ended' | tail -n 1 |
  grep -q ' / the connection to the host went: coming back$' ||
  fail "the guest's strip did not say that it was coming back until it gave up: $(grep -a '^N' "$WORK/guest/trace.txt" | tail -n 3)"

echo "network window test passed"
exit 0
