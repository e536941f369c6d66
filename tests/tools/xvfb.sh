# Sourced by the window test and the window benchmark: starts Xvfb on the
# first free display number from 90 on, finds the game's window, waits for
# the game to end.
#
# start_xvfb LOG: Xvfb's output goes to LOG; on success XVFB_PID holds its
# process id and DISPLAY names it (exported), with X auto-repeat off so that
# every key event is the one sent. Returns 1 if no display could be started.
start_xvfb() {
  n=90
  while [ "$n" -lt 190 ]; do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -noreset -nolisten tcp >"$1" 2>&1 &
      XVFB_PID=$!
      tries=0
      while [ "$tries" -lt 50 ] && kill -0 "$XVFB_PID" 2>/dev/null && ! DISPLAY=":$n" xset q >/dev/null 2>&1; do
        sleep 0.1
        tries=$((tries + 1))
      done
      if DISPLAY=":$n" xset q >/dev/null 2>&1; then
        DISPLAY=":$n"
        export DISPLAY
        xset r off
        return 0
      fi
      kill -TERM "$XVFB_PID" 2>/dev/null
      XVFB_PID=""
    fi
    n=$((n + 1))
  done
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
