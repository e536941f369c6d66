# Sourced by the shell tests (the window tests, the install and package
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

# check_doc_links DIR: DIR holds README.md (uncompressed), and every link
# of it and of the Markdown files in DIR/docs/ to a file (not a web
# address; an #anchor aside) leads to a file that is there; fails naming
# the first that does not.
check_doc_links() {
  [ -f "$1/README.md" ] || fail "no README.md in $1"
  for page in "$1/README.md" "$1"/docs/*.md; do
    [ -f "$page" ] || continue
    for target in $(grep -o '\]([^)]*)' "$page" | sed 's/^](\(.*\))$/\1/'); do
      case "$target" in
        *://* | mailto:* | \#*) continue ;;
      esac
      [ -e "$(dirname "$page")/${target%%#*}" ] || fail "${page#"$1"/} links to $target, which is not there"
    done
  done
}

# make_work NAME: WORK is a new folder zindrel-NAME-XXXXXX in TMPDIR (or
# /tmp). However the script ends, the processes named by stop_at_end are
# ended, then those in GAME_PID and XVFB_PID (empty until the script sets
# them) are sent SIGTERM, and WORK is removed; KEEP=1 keeps it and says
# where it is.
make_work() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/zindrel-$1-XXXXXX") || fail "cannot make a temporary folder"
  XVFB_PID=""
  GAME_PID=""
  STOP_AT_END=""
  trap end_work EXIT
  trap 'exit 1' INT TERM HUP
}

# stop_at_end SIGNAL VAR...: however the script ends, each process whose id
# the variable VAR holds then (none while it is empty) is sent SIGNAL (KILL,
# TERM) and waited for, in the order given. A script that ends a process
# itself empties its VAR.
stop_at_end() {
  signal=$1
  shift
  for var in "$@"; do
    STOP_AT_END="$STOP_AT_END $signal:$var"
  done
}

end_work() {
  for entry in $STOP_AT_END; do
    eval "pid=\${${entry#*:}:-}"
    [ -n "$pid" ] && kill "-${entry%%:*}" "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  [ -n "$GAME_PID" ] && kill -TERM "$GAME_PID" 2>/dev/null
  [ -n "$XVFB_PID" ] && kill -TERM "$XVFB_PID" 2>/dev/null
  if [ "${KEEP:-0}" = 1 ]; then
    echo "kept $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}

# start_display BUILD: an X display of its own (start_xvfb, from
# tests/tools/xvfb.sh, which the script sources first) with its log in
# WORK, and XKEYS the build's XTest helper; fails saying why.
start_display() {
  start_xvfb "$WORK/xvfb.log" || fail "could not start Xvfb: $(cat "$WORK/xvfb.log")"
  XKEYS=$1/tests/xkeys
  [ -x "$XKEYS" ] || fail "no $XKEYS (the XTest helper, built with the tests)"
}
