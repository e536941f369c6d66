#!/bin/sh
# Installs the Debian packages that the build (and, with "test", the tests)
# need, as far as they are missing. Uses sudo when not run as root. With
# "web" or "test" it also fetches Debian's libsodium source package, which
# the page is built with (see fetch_sodium_source below; no root needed).
set -e

root=$(cd "$(dirname "$0")/.." && pwd)

BUILD_PACKAGES="g++ make cmake pkg-config libsdl2-dev libx11-dev libpng-dev libgif-dev libgtest-dev libenet-dev libsodium-dev libwebsockets-dev libwebsockets-evlib-uv libuv1-dev zlib1g-dev"
TEST_PACKAGES="$BUILD_PACKAGES xvfb xdotool x11-xserver-utils x11-utils imagemagick libxtst-dev"
# The window test's OpenGL run: Mesa's rasterisers for Xvfb.
TEST_PACKAGES="$TEST_PACKAGES libgl1-mesa-dri"

FUZZ_PACKAGES="clang libclang-rt-14-dev"
# make deb, and the tests of the installation and the package.
PACKAGE_PACKAGES="build-essential debhelper dpkg-dev fakeroot lintian desktop-file-utils appstream man-db bsdextrautils"
TEST_PACKAGES="$TEST_PACKAGES $PACKAGE_PACKAGES"
# The page compiles libsodium from Debian's source package (dpkg-source
# unpacks it with Debian's patches).
WEB_PACKAGES="emscripten cmake make dpkg-dev debian-archive-keyring"
# The web page's tests: the page built, served and driven in Chromium.
TEST_PACKAGES="$TEST_PACKAGES $WEB_PACKAGES chromium chromium-driver python3-selenium python3-pil firefox-esr"
# The network window test finds a free port and reads its recordings with python3.
TEST_PACKAGES="$TEST_PACKAGES python3"
# The TLS reverse proxy test runs nginx in front of zindrel-server with a
# certificate that openssl makes.
TEST_PACKAGES="$TEST_PACKAGES nginx-light openssl"

case "$1" in
  test) wanted="$TEST_PACKAGES" ;;
  fuzz) wanted="$FUZZ_PACKAGES" ;;
  package) wanted="$BUILD_PACKAGES $PACKAGE_PACKAGES" ;;
  web) wanted="$WEB_PACKAGES" ;;
  *) wanted="$BUILD_PACKAGES" ;;
esac

missing=""
for package in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done

if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    run=""
  elif command -v sudo >/dev/null 2>&1; then
    run="sudo"
  else
    echo "install-deps: these packages are missing and neither root nor sudo is available:$missing" >&2
    exit 1
  fi
  echo "install-deps: installing$missing"
  $run env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $run env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi

# Debian's libsodium source package (the version Debian 12 ships, with
# Debian's patches), unpacked into ZINDREL_DEPS_DIR (by default build-deps/
# in the source tree) as libsodium/, where the page's build looks for it.
# apt fetches it from Debian's own source archive, checked against the
# archive's signed index, as the caller (no root needed), with a source
# list, index and cache of its own in a folder of its own: the system's
# are neither read nor touched.
fetch_sodium_source() {
  deps=${ZINDREL_DEPS_DIR:-$root/build-deps}
  [ -f "$deps/libsodium/src/libsodium/include/sodium.h" ] && return 0
  mkdir -p "$deps"
  work=$(mktemp -d "$deps/fetch.XXXXXX")
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/download"
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    > "$work/src.sources"
  # (The .dsc's own signature is the uploader's, whose key is in no keyring
  # here; apt has checked the files against the archive's signed index.)
  set -- -o Dir::Etc::SourceList="$work/src.sources" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o Debug::NoLocking=1 \
    -o APT::Sandbox::User="$(id -un)"
  echo "install-deps: fetching Debian's libsodium source package into $deps"
  if ! apt-get "$@" update -q >"$work/log" 2>&1 ||
    ! (cd "$work/download" && apt-get "$@" source --download-only -q libsodium) >>"$work/log" 2>&1; then
    cat "$work/log" >&2
    rm -rf "$work"
    echo "install-deps: could not fetch libsodium's source package" >&2
    exit 1
  fi
  if ! (cd "$work" && dpkg-source -x download/libsodium_*.dsc unpacked) >"$work/log" 2>&1; then
    cat "$work/log" >&2
    rm -rf "$work"
    echo "install-deps: could not unpack libsodium's source package" >&2
    exit 1
  fi
  rm -rf "$deps/libsodium"
  mv "$work/unpacked" "$deps/libsodium"
  rm -rf "$work"
}

case "$1" in
  test | web) fetch_sodium_source ;;
esac
