# Sourced by the window tests, the install check and the window benchmark:
# starts Xvfb on a free display, finds the game's window, waits for the game
# to end.
#
# start_xvfb LOG: Xvfb's output goes to LOG; on success XVFB_PID holds its
# process id and DISPLAY names it (exported), with X auto-repeat off so that
# every key event is the one sent. Xvfb picks a free display number itself
# (-displayfd), so that runs started at once, by other test suites on the
# same machine too, never share one. Returns 1 if no display could be
# started.
start_xvfb() {
  display_file=$(mktemp "${TMPDIR:-/tmp}/zindrel-xvfb-XXXXXX") || return 1
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -noreset -nolisten tcp 3>"$display_file" >"$1" 2>&1 &
  XVFB_PID=$!
  tries=0
  while [ "$tries" -lt 100 ] && kill -0 "$XVFB_PID" 2>/dev/null && ! grep -q '^[0-9]' "$display_file"; do
    sleep 0.1
    tries=$((tries + 1))
  done
  n=$(head -n 1 "$display_file")
  rm -f "$display_file"
  if [ -n "$n" ] && DISPLAY=":$n" xset q >/dev/null 2>&1; then
    DISPLAY=":$n"
    export DISPLAY
    xset r off
    return 0
  fi
  kill -TERM "$XVFB_PID" 2>/dev/null
  XVFB_PID=""
  return 1
}

# find_window: WINDOW is the game's window, focused, once it shows (within
# 10 s). Returns 1 if none appeared.
find_window() {
  WINDOW=$(timeout 10 xdotool search --sync --onlyvisible --name '^Zindrel$' 2>/dev/null | head -n 1)
  [ -n "$WINDOW" ] || return 1
  xdotool windowfocus --sync "$WINDOW" 2>/dev/null || true
}

# wait_gone PID: waits up to 5 s for the process to end.
wait_gone() {
  waited=0
  while kill -0 "$1" 2>/dev/null && [ "$waited" -lt 50 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
}
