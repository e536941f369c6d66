#!/bin/sh
# The Debian package end to end: builds it from debian/ (tools/build-deb.sh),
# checks it with lintian (no errors; warnings are printed), checks that its
# library dependencies were found by dh_shlibdeps, installs it with dpkg -i,
# runs the installed game headless, removes it with dpkg --purge and checks
# that nothing of it is left.
#
#   tests/package/package_check.sh SOURCE_DIR
#
# Installing needs root and a machine where no other zindrel package is
# installed (CI machines are throwaway); elsewhere the package is unpacked
# with dpkg -x into a temporary folder instead and checked there. Runs of
# this test on one machine take turns through a lock file. KEEP=1 keeps the
# temporary folder.
set -u

SOURCE=$(cd "${1:?usage: package_check.sh SOURCE_DIR}" && pwd) || exit 1

. "$(dirname "$0")/../tools/harness.sh"
need_tools dpkg dpkg-deb dpkg-buildpackage dh lintian fakeroot flock desktop-file-validate appstreamcli

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zindrel-package-XXXXXX")
INSTALLED=""
cleanup() {
  if [ -n "$INSTALLED" ]; then
    dpkg --purge zindrel >/dev/null 2>&1
  fi
  if [ "${KEEP:-0}" = 1 ]; then
    echo "kept $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# ---- Build and lintian ---------------------------------------------------------

started=$(date +%s)
DEB=$("$SOURCE/tools/build-deb.sh" "$WORK/deb" | tail -n 1) || fail "the package did not build"
echo "package_check: built $(basename "$DEB") in $(($(date +%s) - started)) s"
[ -f "$DEB" ] || fail "no package file: $DEB"
CHANGES=${DEB%.deb}.changes

TMPDIR="$WORK" lintian --fail-on error "$CHANGES" >"$WORK/lintian" 2>&1
status=$?
grep -v "^running with root privileges" "$WORK/lintian" >"$WORK/lintian.tags"
if [ -s "$WORK/lintian.tags" ]; then
  echo "package_check: lintian says:"
  cat "$WORK/lintian.tags"
fi
[ "$status" = 0 ] || fail "lintian found errors"

# dh_shlibdeps, not debian/control, names the libraries the programs link.
grep -q '^Depends:.*\${shlibs:Depends}' "$SOURCE/debian/control" || fail "debian/control does not use \${shlibs:Depends}"
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
for library in libc6 libstdc++6 libsdl2-2.0-0 libpng16-16 libgif7; do
  printf '%s\n' "$DEPENDS" | grep -q "\\b$library\\b" || fail "the package does not depend on $library: $DEPENDS"
done
grep -q 'libsdl2-2.0-0\|libpng16\|libgif7' "$SOURCE/debian/control" && fail "debian/control names a library package by hand"

# The description says what the game is: its ways of playing too.
DESCRIPTION=$(dpkg-deb -f "$DEB" Description)
for what in keyboard gamepads network "web page"; do
  printf '%s\n' "$DESCRIPTION" | grep -q "$what" || fail "the package's description does not mention $what"
done

VERSION=$(dpkg-deb -f "$DEB" Version)
dpkg-deb -c "$DEB" | awk '{print $6}' | sed 's|^\./|/|' >"$WORK/contents"
grep -v '/$' "$WORK/contents" >"$WORK/files"
for path in /usr/games/zindrel /usr/games/zindrel-headless /usr/games/zindrel-server /usr/share/man/man6/zindrel.6.gz \
  /usr/share/man/man6/zindrel-headless.6.gz /usr/share/man/man6/zindrel-server.6.gz /usr/share/doc/zindrel/copyright; do
  grep -qx "$path" "$WORK/files" || fail "the package has no $path"
done
# The pictures the README shows stand beside it, where its links lead.
for picture in $(grep -o '!\[[^]]*\]([^)]*)' "$SOURCE/README.md" | sed 's/.*(\(.*\))/\1/'); do
  grep -qx "/usr/share/doc/zindrel/$picture" "$WORK/files" || fail "the package has no $picture beside its README"
done
# So do the documents it links to, uncompressed, and what they link to.
dpkg-deb -x "$DEB" "$WORK/unpacked" || fail "dpkg-deb -x failed"
check_doc_links "$WORK/unpacked/usr/share/doc/zindrel"
for page in "$SOURCE"/docs/*.md; do
  grep -qx "/usr/share/doc/zindrel/docs/${page##*/}" "$WORK/files" || fail "the package has no docs/${page##*/}"
done

# ---- Install, run, remove -------------------------------------------------------

# dpkg refuses at once while another dpkg or apt holds its lock: try again.
dpkg_retry() {
  tries=0
  while :; do
    dpkg "$@" >"$WORK/dpkg.log" 2>&1 && return 0
    grep -q "lock" "$WORK/dpkg.log" || return 1
    tries=$((tries + 1))
    [ "$tries" -lt 60 ] || return 1
    sleep 2
  done
}

. "$(dirname "$0")/play_match.sh"

# play ROOT: the game below ROOT plays a short match headless and quits, and
# the window program's version is the package's.
play() {
  play_match "$1/usr/games/zindrel-headless"
  play_room "$1/usr/games/zindrel-server" "$1/usr/games/zindrel-headless"
  first=$("$1/usr/games/zindrel" --version | head -n 1)
  [ "$first" = "zindrel (Zindrel) $VERSION" ] || fail "the installed zindrel --version says \"$first\" (package $VERSION)"
}

if [ "$(id -u)" = 0 ]; then
  exec 9>/tmp/zindrel-package-test.lock
  flock -w 600 9 || fail "another run of this test held the lock for 10 minutes"
fi
if [ "$(id -u)" = 0 ] && ! dpkg-query -W -f='${Status}' zindrel 2>/dev/null | grep -q "ok installed"; then
  INSTALLED=yes
  dpkg_retry -i "$DEB" || fail "dpkg -i: $(cat "$WORK/dpkg.log")"
  dpkg-query -W -f='${Status} ${Version}\n' zindrel | grep -q "^install ok installed $VERSION\$" ||
    fail "zindrel $VERSION is not installed after dpkg -i"
  while read -r path; do
    [ -e "$path" ] || fail "dpkg -i left out $path"
  done <"$WORK/files"
  play ""
  for file in /usr/share/applications/*.desktop; do
    grep -qx "$file" "$WORK/files" || continue
    desktop-file-validate "$file" >"$WORK/dfv" 2>&1 || fail "desktop-file-validate $file: $(cat "$WORK/dfv")"
  done
  for file in /usr/share/metainfo/*.metainfo.xml; do
    grep -qx "$file" "$WORK/files" || continue
    appstreamcli validate --no-net "$file" >"$WORK/asv" 2>&1 || fail "appstreamcli validate $file: $(cat "$WORK/asv")"
  done
  for page in zindrel zindrel-headless zindrel-server; do
    [ "$(man -w 6 "$page" 2>/dev/null)" = "/usr/share/man/man6/$page.6.gz" ] || fail "man does not find $page(6)"
  done
  dpkg_retry --purge zindrel || fail "dpkg --purge: $(cat "$WORK/dpkg.log")"
  INSTALLED=""
  dpkg-query -W -f='${Status}' zindrel 2>/dev/null | grep -q "ok installed" && fail "zindrel is still installed"
  left=""
  while read -r path; do
    [ -e "$path" ] && left="$left $path"
  done <"$WORK/files"
  for path in /usr/share/doc/zindrel /var/lib/dpkg/info/zindrel.list /var/lib/dpkg/info/zindrel.md5sums; do
    [ -e "$path" ] && left="$left $path"
  done
  [ -z "$left" ] || fail "the removal left:$left"
  echo "package_check: installed, played, purged; nothing left"
else
  echo "package_check: not root or a zindrel package already installed: unpacking with dpkg -x instead"
  dpkg -x "$DEB" "$WORK/root" || fail "dpkg -x failed"
  while read -r path; do
    [ -e "$WORK/root$path" ] || fail "dpkg -x left out $path"
  done <"$WORK/files"
  play "$WORK/root"
  rm -rf "$WORK/root"
  [ -e "$WORK/root" ] && fail "the unpacked package could not be removed"
  echo "package_check: unpacked, played, removed"
fi
echo "package_check: all checks passed"
