# Sourced by the install and package checks (which define fail and WORK).
#
# play_match HEADLESS: the zindrel-headless at that path plays a short match
# of one computer player in a folder of its own under WORK, then quits: it
# must end with status 0 and the exit notice, and leave no file behind.
play_match() {
  rm -rf "$WORK/run"
  mkdir "$WORK/run"
  cat >"$WORK/script" <<'SCRIPT'
200 press F1
300 press 1
5000 press Esc
5600 release Esc
6000 press Esc
SCRIPT
  (cd "$WORK/run" && "$1" --seed 3 --script ../script >../play.out 2>../play.err)
  status=$?
  [ "$status" = 0 ] || fail "$1 ended with $status: $(cat "$WORK/play.err")"
  tail -n 1 "$WORK/play.out" | grep -q "^We hope you've enjoyed the game.$" ||
    fail "no exit notice from $1: $(tail -n 3 "$WORK/play.out")"
  [ -z "$(ls -A "$WORK/run")" ] || fail "$1 left files where it ran: $(ls -A "$WORK/run")"
}

# play_room SERVER HEADLESS: the zindrel-server at that path serves on a free
# port of 127.0.0.1 (its rooms are the zindrel-headless beside it); the
# zindrel-headless at HEADLESS makes a room there and quits it at once; a
# stop signal then ends the server with status 0.
play_room() {
  rm -rf "$WORK/room"
  mkdir "$WORK/room"
  "$1" --port 0 --bind 127.0.0.1 >"$WORK/room/server.out" 2>"$WORK/room/server.err" &
  server=$!
  tries=0
  until [ -s "$WORK/room/server.out" ] || [ "$tries" -ge 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  url=$(head -n 1 "$WORK/room/server.out")
  case "$url" in
    http://127.0.0.1:*/) ;;
    *) kill "$server" 2>/dev/null; fail "$1 did not say where it serves: $(cat "$WORK/room/server.err")" ;;
  esac
  printf '1000 press Esc\n1100 release Esc\n' >"$WORK/room/script"
  (cd "$WORK/room" && "$2" --new-room "$url" --script script >owner.out 2>owner.err)
  status=$?
  kill -TERM "$server"
  wait "$server"
  server_status=$?
  [ "$status" = 0 ] && grep -q "joined a new room at" "$WORK/room/owner.err" ||
    fail "$2 --new-room $url ended with $status: $(cat "$WORK/room/owner.err") (server: $(cat "$WORK/room/server.err"))"
  [ "$server_status" = 0 ] || fail "$1 ended with $server_status after SIGTERM: $(cat "$WORK/room/server.err")"
}
