#!/bin/sh
# The installed game as a desktop user meets it: installs the build into a
# temporary prefix and checks that every file is where the freedesktop and
# Debian conventions put it (the README's pictures beside it, where its links
# lead), that the menu entry, the metainfo and the man
# pages pass their checkers, that both programs answer --version and --help
# alike, that the installed zindrel-headless plays a short script and quits
# with the exit notice, and that the installed game, run in a real X
# display (Xvfb) from the menu entry or a terminal, keeps its one key file
# in the configuration folder and nowhere else, unless --config or
# ZINDREL_CONFIG names another.
#
#   tests/package/install_check.sh BUILD_DIR
#
# Set KEEP=1 to keep the temporary folder.
set -u

BUILD=$(cd "${1:?usage: install_check.sh BUILD_DIR}" && pwd) || exit 1
TESTS=$(cd "$(dirname "$0")/.." && pwd)

. "$TESTS/tools/harness.sh"
need_tools cmake desktop-file-validate appstreamcli man identify convert Xvfb xset xdotool cc timeout
make_work install
umask 022

cache() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
VERSION=$(cache CMAKE_PROJECT_VERSION)
APP_ID=$(cache ZINDREL_APP_ID)
[ -n "$VERSION" ] && [ -n "$APP_ID" ] || fail "no version or app id in $BUILD/CMakeCache.txt"

# ---- Install, and exactly these files --------------------------------------

P=$WORK/prefix
cmake --install "$BUILD" --prefix "$P" >"$WORK/install.log" 2>&1 || fail "cmake --install failed: $(cat "$WORK/install.log")"

ICON_SIZES="16 22 24 32 48 64 128 256"
{
  echo "bin/zindrel 755"
  echo "bin/zindrel-headless 755"
  echo "bin/zindrel-server 755"
  echo "share/applications/$APP_ID.desktop 644"
  echo "share/metainfo/$APP_ID.metainfo.xml 644"
  for size in $ICON_SIZES; do
    echo "share/icons/hicolor/${size}x$size/apps/zindrel.png 644"
  done
  echo "share/man/man6/zindrel.6 644"
  echo "share/man/man6/zindrel-headless.6 644"
  echo "share/man/man6/zindrel-server.6 644"
  echo "share/doc/zindrel/README.md 644"
  echo "share/doc/zindrel/LICENSE 644"
  echo "share/doc/zindrel/screenshot-match.png 644"
  echo "share/doc/zindrel/screenshot-setup.png 644"
  for file in "$TESTS"/../docs/*.md setup.png match.gif match.zrp; do
    echo "share/doc/zindrel/docs/$(basename "$file") 644"
  done
} | sort >"$WORK/expected"
(cd "$P" && find . ! -type d -printf '%P %m\n' | sort) >"$WORK/installed"
diff "$WORK/expected" "$WORK/installed" >"$WORK/diff" || fail "installed files differ from the expected (< expected, > installed):
$(cat "$WORK/diff")"

for size in $ICON_SIZES; do
  got=$(identify -format '%wx%h' "$P/share/icons/hicolor/${size}x$size/apps/zindrel.png" 2>&1)
  [ "$got" = "${size}x$size" ] || fail "the ${size}x$size icon is $got"
  # drawn on a transparent background: the corner is clear, the middle is not
  alpha=$(convert "$P/share/icons/hicolor/${size}x$size/apps/zindrel.png" -alpha extract \
    -format '%[fx:p{0,0}] %[fx:maxima]' info: 2>&1)
  [ "$alpha" = "0 1" ] || fail "the ${size}x$size icon is not drawn on a transparent background (alpha $alpha)"
done
for shot in match setup; do
  got=$(identify -format '%wx%h' "$P/share/doc/zindrel/screenshot-$shot.png" 2>&1)
  [ "$got" = 1280x960 ] || fail "the $shot screenshot is $got"
done
cmp -s "$P/share/doc/zindrel/LICENSE" "$TESTS/../LICENSE" || fail "the installed LICENSE is not the project's"
cmp -s "$P/share/doc/zindrel/README.md" "$TESTS/../README.md" || fail "the installed README is not the project's"
# Every picture the installed README shows is beside it, where its link leads.
DOC=$P/share/doc/zindrel
pictures=$(grep -o '!\[[^]]*\]([^)]*)' "$DOC/README.md" | sed 's/.*(\(.*\))/\1/')
[ -n "$pictures" ] || fail "the installed README shows no pictures"
for picture in $pictures; do
  [ -f "$DOC/$picture" ] || fail "the installed README shows $picture, which is not installed beside it"
  cmp -s "$DOC/$picture" "$TESTS/../$picture" || fail "the installed $picture is not the project's"
done
# And every document it links to, and theirs.
check_doc_links "$DOC"
for page in "$TESTS"/../docs/*.md; do
  cmp -s "$DOC/docs/${page##*/}" "$page" || fail "the installed docs/${page##*/} is not the project's"
done

# ---- The menu entry and the metainfo ----------------------------------------

DESKTOP=$P/share/applications/$APP_ID.desktop
METAINFO=$P/share/metainfo/$APP_ID.metainfo.xml
desktop-file-validate "$DESKTOP" >"$WORK/dfv" 2>&1 || fail "desktop-file-validate: $(cat "$WORK/dfv")"
[ -s "$WORK/dfv" ] && fail "desktop-file-validate warns: $(cat "$WORK/dfv")"
appstreamcli validate --no-net "$METAINFO" >"$WORK/asv" 2>&1 || fail "appstreamcli validate: $(cat "$WORK/asv")"
grep -q "<launchable type=\"desktop-id\">$APP_ID.desktop</launchable>" "$METAINFO" ||
  fail "the metainfo does not launch $APP_ID.desktop"
grep -q "<release version=\"$VERSION\"" "$METAINFO" || fail "the metainfo's release is not $VERSION"
for control in keyboard gamepad; do
  grep -q "<control>$control</control>" "$METAINFO" || fail "the metainfo does not list $control among the controls"
done
ICON=$(sed -n 's/^Icon=//p' "$DESKTOP")
[ -f "$P/share/icons/hicolor/48x48/apps/$ICON.png" ] || fail "the menu entry's icon $ICON is not installed"
EXEC=$(sed -n 's/^Exec=//p' "$DESKTOP")
case "$EXEC" in
  zindrel\ *) ;;
  *) fail "the menu entry runs \"$EXEC\", not zindrel" ;;
esac
case "$EXEC" in
  *%*) fail "the menu entry's command has field codes: $EXEC" ;;
esac

# ---- The man pages -----------------------------------------------------------

for page in zindrel zindrel-headless zindrel-server; do
  file=$P/share/man/man6/$page.6
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page.6: $warnings"
  # Wide lines: no option is hyphenated across two.
  text=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -l "$file" 2>/dev/null | col -b)
  headings="NAME:SYNOPSIS:DESCRIPTION:OPTIONS:SIGNALS:EXIT STATUS:SEE ALSO"
  [ "$page" = zindrel ] && headings="$headings:GAMEPADS:NETWORK PLAY:THE WEB PAGE"
  old_ifs=$IFS
  IFS=:
  for heading in $headings; do
    printf '%s\n' "$text" | grep -q "^$heading\$" || fail "$page.6 has no $heading section"
  done
  IFS=$old_ifs
  # Every signal that stops the program is named (a closed connection's
  # SIGPIPE does not stop the server).
  signals="SIGINT SIGTERM SIGHUP SIGPIPE"
  [ "$page" = zindrel-server ] && signals="SIGINT SIGTERM SIGHUP"
  for signal in $signals; do
    printf '%s\n' "$text" | grep -q "$signal" || fail "$page.6 does not name $signal among the stop signals"
  done
  # Every option that --help lists is in the page.
  for option in $("$P/bin/$page" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    printf '%s\n' "$text" | grep -q -- "$option" ||
      fail "$page --help lists $option, which $page.6 does not: describe it in MANUAL.md"
  done
  grep -q "^\.TH .* \"Zindrel $VERSION\"" "$file" || fail "$page.6 is not for version $VERSION"
done

# ---- --version and --help: the same form for both -----------------------------

for program in zindrel zindrel-headless zindrel-server; do
  "$P/bin/$program" --version >"$WORK/$program.version" 2>&1 || fail "$program --version failed"
  first=$(head -n 1 "$WORK/$program.version")
  [ "$first" = "$program (Zindrel) $VERSION" ] || fail "$program --version says \"$first\""
  tail -n +2 "$WORK/$program.version" >"$WORK/$program.version.rest"
  "$P/bin/$program" --help >"$WORK/$program.help" 2>"$WORK/$program.help.err" || fail "$program --help failed"
  [ -s "$WORK/$program.help.err" ] && fail "$program --help wrote to standard error"
  first=$(head -n 1 "$WORK/$program.help")
  [ "$first" = "Usage: $program [OPTION]..." ] || fail "$program --help begins \"$first\""
  grep -q -- "--version *output version information and exit" "$WORK/$program.help" ||
    fail "$program --help does not list --version"
  "$P/bin/$program" --no-such-option >/dev/null 2>"$WORK/$program.bad"
  status=$?
  [ "$status" = 2 ] || fail "$program --no-such-option ended with $status"
  grep -q "Try '$program --help' for more information." "$WORK/$program.bad" ||
    fail "$program --no-such-option says: $(cat "$WORK/$program.bad")"
done
cmp -s "$WORK/zindrel.version.rest" "$WORK/zindrel-headless.version.rest" ||
  fail "the two programs' --version texts differ below their first line"
grep -q "^License MIT" "$WORK/zindrel.version" || fail "--version does not name the MIT licence"

# ---- The installed zindrel-headless plays a match and quits -------------------

. "$TESTS/package/play_match.sh"
play_match "$P/bin/zindrel-headless"
play_room "$P/bin/zindrel-server" "$P/bin/zindrel-headless"

# ---- The menu entry's start keeps the key file in XDG_CONFIG_HOME --------------

. "$TESTS/tools/xvfb.sh"
start_display "$BUILD"
KEY_ESC=9
KEY_C=54

# start_game NAME XDG COMMAND: runs COMMAND in the new folder $WORK/NAME
# with HOME $WORK/NAME.home and XDG_CONFIG_HOME XDG (unset if empty), and
# waits for its window; its standard error goes to $WORK/NAME.err.
start_game() {
  mkdir "$WORK/$1" "$WORK/$1.home"
  (cd "$WORK/$1" && if [ -n "$2" ]; then export XDG_CONFIG_HOME="$2"; else unset XDG_CONFIG_HOME; fi &&
    exec env HOME="$WORK/$1.home" PATH="$P/bin:$PATH" SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=software \
    sh -c "exec $3" >"$WORK/$1.out" 2>"$WORK/$1.err") &
  GAME_PID=$!
  GAME_NAME=$1
  find_window || fail "$1: no window: $(cat "$WORK/$1.err")"
}

# save_and_quit: C and at once Esc leave the key change, which saves the
# keys; Esc quits. The game must end with status 0.
save_and_quit() {
  sleep 0.5
  "$XKEYS" tap "$KEY_C" sleep 400 tap "$KEY_ESC" sleep 400 tap "$KEY_ESC"
  wait_gone "$GAME_PID"
  kill -0 "$GAME_PID" 2>/dev/null && fail "$GAME_NAME: the game did not quit"
  wait "$GAME_PID"
  status=$?
  GAME_PID=""
  [ "$status" = 0 ] || fail "$GAME_NAME: the game ended with $status: $(cat "$WORK/$GAME_NAME.err")"
}

# The desktop starts the game in some folder of its own, here "desktop"; the
# configuration folder and the one above it do not exist yet.
start_game desktop "$WORK/config/user" "$EXEC"
# The desktop knows the window as the menu entry's by its class.
WM_CLASS=$(sed -n 's/^StartupWMClass=//p' "$DESKTOP")
xdotool search --classname "^$WM_CLASS\$" 2>/dev/null | grep -qx "$WINDOW" ||
  fail "the window's class is not the menu entry's StartupWMClass \"$WM_CLASS\""
save_and_quit
KEYS=$WORK/config/user/zindrel/zindrel.cfg
[ -f "$KEYS" ] || fail "no key file in XDG_CONFIG_HOME/zindrel (found: $(cd "$WORK" && find desktop desktop.home config 2>/dev/null))"
cmp -s "$KEYS" "$TESTS/data/bindings_builtin.cfg" || fail "the saved key file does not hold the built-in keys"
for folder in "$WORK/config/user" "$WORK/config/user/zindrel"; do
  mode=$(stat -c %a "$folder")
  [ "$mode" = 700 ] || fail "$folder was made with mode $mode"
done
[ -z "$(ls -A "$WORK/desktop")" ] || fail "the menu start left files where it was started: $(ls -A "$WORK/desktop")"
[ -z "$(ls -A "$WORK/desktop.home")" ] || fail "the menu start wrote to HOME although XDG_CONFIG_HOME was set"

# The installed game started from a terminal keeps the same one key file,
# in the configuration folder; --config and ZINDREL_CONFIG name another; a
# save that fails is one line on standard error (the game goes on).
start_game terminal "" zindrel
save_and_quit
[ -f "$WORK/terminal.home/.config/zindrel/zindrel.cfg" ] ||
  fail "zindrel started from a terminal kept no key file in ~/.config/zindrel (found: $(cd "$WORK" && find terminal terminal.home))"
[ -z "$(ls -A "$WORK/terminal")" ] || fail "zindrel started from a terminal left files in its folder: $(ls -A "$WORK/terminal")"
start_game option "" "zindrel --config '$WORK/mine.cfg'"
save_and_quit
cmp -s "$WORK/mine.cfg" "$TESTS/data/bindings_builtin.cfg" || fail "--config FILE: the keys were not saved in FILE"
start_game variable "" "env ZINDREL_CONFIG='$WORK/variable.cfg' zindrel"
save_and_quit
cmp -s "$WORK/variable.cfg" "$TESTS/data/bindings_builtin.cfg" || fail "ZINDREL_CONFIG=FILE: the keys were not saved in FILE"
for name in option variable; do
  [ -z "$(find "$WORK/$name" "$WORK/$name.home" -mindepth 1)" ] || fail "$name: files beside the named key file: $(cd "$WORK" && find "$name" "$name.home")"
done
start_game unsaved "" "zindrel --config '$WORK/missing/keys.cfg'"
save_and_quit
[ "$(wc -l <"$WORK/unsaved.err")" = 1 ] && grep -q "^zindrel: the keys were not saved in $WORK/missing/keys.cfg: " "$WORK/unsaved.err" ||
  fail "a save that failed is not one line on standard error: $(cat "$WORK/unsaved.err")"

# Folders the game refuses for the key file, before any window opens.
mkdir -m 777 "$WORK/open" "$WORK/open/zindrel"
for case in "$WORK/open:may be written by anyone" "$WORK/config/../elsewhere:holds a"; do
  xdg=${case%%:*}
  reason=${case#*:}
  (cd "$WORK/desktop" && env XDG_CONFIG_HOME="$xdg" "$P/bin/zindrel" --user-config >/dev/null 2>"$WORK/refused.err")
  status=$?
  [ "$status" = 1 ] || fail "XDG_CONFIG_HOME=$xdg: the game ended with $status, not 1"
  grep -q "$reason" "$WORK/refused.err" || fail "XDG_CONFIG_HOME=$xdg: the game says $(cat "$WORK/refused.err")"
done
[ -e "$WORK/elsewhere" ] && fail "a refused XDG_CONFIG_HOME with a .. step was made all the same"
[ -z "$(ls -A "$WORK/open/zindrel")" ] || fail "the game wrote into a folder anyone may write"

echo "install_check: all checks passed"
