#!/bin/sh
# A room of zindrel-server with a real window in it, under Xvfb: the window
# makes the room (zindrel --new-room), a zindrel-headless guest joins by the
# invite link the window printed; the window's keys run the setup screen as
# the room's owner, the guest steers player 2 and leaves; the window's
# recording is the room's own, and the guest saw the same until it left.
#
#   tests/room_window_test.sh BUILD_DIR
#
# Needs what tests/window_test.sh needs. KEEP=1 keeps the folder.
set -u

BUILD=$(cd "${1:?usage: room_window_test.sh BUILD_DIR}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
ZINDREL=$BUILD/zindrel
HEADLESS=$BUILD/zindrel-headless
SERVER=$BUILD/zindrel-server

. "$HERE/tools/harness.sh"
need_tools Xvfb xset xdotool timeout
[ -x "$ZINDREL" ] || fail "no $ZINDREL (build with SDL)"
make_work room-window
SERVER_PID=""
OWNER_PID=""
GUEST_PID=""
stop_at_end KILL GUEST_PID OWNER_PID
stop_at_end TERM SERVER_PID

. "$HERE/tools/xvfb.sh"
start_display "$BUILD"
KEY_ESC=9
KEY_2=11

mkdir -p "$WORK/site" "$WORK/rec" "$WORK/owner" "$WORK/guest"
echo '<!doctype html>' >"$WORK/site/index.html"
"$SERVER" --port 0 --bind 127.0.0.1 --web-dir "$WORK/site" --record-dir "$WORK/rec" --idle-close 2 \
  >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
tries=0
until [ -s "$WORK/server.out" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 50 ] || fail "the server did not start ($(cat "$WORK/server.err"))"
  sleep 0.1
done
URL=$(head -n 1 "$WORK/server.out")

(cd "$WORK/owner" && exec env SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=software "$ZINDREL" --record run.zrp \
  --new-room "$URL" >out.txt 2>err.txt) &
OWNER_PID=$!
OWNER_WINDOW=$(timeout 10 xdotool search --sync --onlyvisible --name '^Zindrel - room ' 2>/dev/null | head -n 1)
[ -n "$OWNER_WINDOW" ] || fail "no window in a room ($(cat "$WORK/owner/err.txt"))"
LINK=$(sed -n 's/.*invite others with \(http:[^ ]*\).*/\1/p' "$WORK/owner/err.txt" | head -n 1)
[ -n "$LINK" ] || fail "the window printed no invite link ($(cat "$WORK/owner/err.txt"))"

# The guest turns down during the match.
printf '6000 press Down\n6100 release Down\n' >"$WORK/guest/script.txt"
(cd "$WORK/guest" && exec "$HEADLESS" --join "$LINK" --script script.txt --state-log state.log >out.txt 2>err.txt) &
GUEST_PID=$!
tries=0
until grep -q "as player 2" "$WORK/guest/err.txt" 2>/dev/null; do
  tries=$((tries + 1))
  [ "$tries" -lt 50 ] || fail "the guest did not join ($(cat "$WORK/guest/err.txt"))"
  sleep 0.1
done
tries=0
until xdotool getwindowname "$OWNER_WINDOW" | grep -q 'player 1 here (the owner'; do
  tries=$((tries + 1))
  [ "$tries" -lt 50 ] || fail "the window's title does not say it owns the room: $(xdotool getwindowname "$OWNER_WINDOW")"
  sleep 0.1
done

# The owner's 2 starts a match of two; Esc held ends it. The guest leaves
# (a stop signal); Esc again on the setup screen, the owner alone, ends the
# room's game.
"$XKEYS" focus "$OWNER_WINDOW" sleep 200 tap "$KEY_2"
sleep 9
"$XKEYS" focus "$OWNER_WINDOW" down "$KEY_ESC" sleep 300 up "$KEY_ESC"
sleep 1
kill -TERM "$GUEST_PID"
wait "$GUEST_PID"
status=$?
GUEST_PID=""
[ "$status" = 0 ] || fail "the guest ended with status $status ($(cat "$WORK/guest/err.txt"))"
sleep 1.5
"$XKEYS" focus "$OWNER_WINDOW" tap "$KEY_ESC"
taps=0
while kill -0 "$OWNER_PID" 2>/dev/null && [ "$taps" -lt 20 ]; do
  sleep 1
  kill -0 "$OWNER_PID" 2>/dev/null || break
  "$XKEYS" focus "$OWNER_WINDOW" tap "$KEY_ESC" 2>/dev/null
  taps=$((taps + 1))
done
wait "$OWNER_PID"
status=$?
OWNER_PID=""
[ "$status" = 0 ] || fail "the window ended with status $status ($(cat "$WORK/owner/err.txt"))"

# The room's recording, written as the room ended, is the window's, and the
# guest saw the same until it left; it holds the owner's 2 and the guest's
# Down as player 2's S.
tries=0
until [ -n "$(ls "$WORK/rec")" ] && grep -q "closed" "$WORK/server.err"; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || fail "the room wrote no recording ($(cat "$WORK/server.err"))"
  sleep 0.1
done
ROOM=$WORK/rec/$(ls "$WORK/rec" | head -n 1)
cmp -s "$ROOM" "$WORK/owner/run.zrp" || fail "the window's recording is not the room's"
"$HEADLESS" --replay "$ROOM" --state-log "$WORK/room.log" >/dev/null 2>"$WORK/replay.err" ||
  fail "the room's recording does not play back ($(cat "$WORK/replay.err"))"
# Each wait and its screen (its last line may be the end of a run stopped
# there).
seen=$(($(wc -l <"$WORK/guest/state.log") - 1))
[ "$seen" -gt 300 ] || fail "the guest saw only $seen waits"
head -n "$seen" "$WORK/guest/state.log" | awk '{ print $1, $3 }' >"$WORK/guest.seen"
head -n "$seen" "$WORK/room.log" | awk '{ print $1, $3 }' >"$WORK/room.seen"
cmp -s "$WORK/guest.seen" "$WORK/room.seen" || fail "the guest's screens differ from the room's"
keys=" $(/usr/bin/python3 "$HERE/tools/zrp_keys.py" "$ROOM") "
echo "$keys" | grep -q " 3:1 " || fail "the room's recording lacks the owner's 2 (keys pressed: $keys)"
echo "$keys" | grep -q " 31:1 " || fail "the room's recording lacks the guest's Down as S (keys pressed: $keys)"

echo "room window test passed"
exit 0
