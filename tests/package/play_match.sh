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
