# Sourced by the shell tests (the window test, the install and package
# checks) and the window benchmark: the start that each of them makes.
#
# fail MESSAGE: prints "FAIL: MESSAGE" on standard error and ends the script
# with status 1.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# need_tools TOOL...: fails naming the first TOOL that is not on PATH.
need_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (run tools/install-deps.sh test)"
  done
}

# make_work NAME: WORK is a new folder zindrel-NAME-XXXXXX in TMPDIR (or
# /tmp). However the script ends, the processes in GAME_PID and XVFB_PID
# (empty until the script sets them) are sent SIGTERM and WORK is removed;
# KEEP=1 keeps it and says where it is.
make_work() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/zindrel-$1-XXXXXX") || fail "cannot make a temporary folder"
  XVFB_PID=""
  GAME_PID=""
  trap end_work EXIT
  trap 'exit 1' INT TERM HUP
}

end_work() {
  [ -n "$GAME_PID" ] && kill -TERM "$GAME_PID" 2>/dev/null
  [ -n "$XVFB_PID" ] && kill -TERM "$XVFB_PID" 2>/dev/null
  if [ "${KEEP:-0}" = 1 ]; then
    echo "kept $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
