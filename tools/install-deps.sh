#!/bin/sh
# Installs the Debian packages that the build (and, with "test", the tests)
# need, as far as they are missing. Uses sudo when not run as root.
set -e

BUILD_PACKAGES="g++ make cmake pkg-config libsdl2-dev libx11-dev libpng-dev libgif-dev libgtest-dev libenet-dev libsodium-dev libwebsockets-dev libwebsockets-evlib-uv libuv1-dev zlib1g-dev"
TEST_PACKAGES="$BUILD_PACKAGES xvfb xdotool x11-xserver-utils x11-utils imagemagick libxtst-dev"
# The window test's OpenGL run: Mesa's rasterisers for Xvfb.
TEST_PACKAGES="$TEST_PACKAGES libgl1-mesa-dri"

FUZZ_PACKAGES="clang libclang-rt-14-dev"
# make deb, and the tests of the installation and the package.
PACKAGE_PACKAGES="build-essential debhelper dpkg-dev fakeroot lintian desktop-file-utils appstream man-db bsdextrautils"
TEST_PACKAGES="$TEST_PACKAGES $PACKAGE_PACKAGES"
WEB_PACKAGES="emscripten cmake make"
# The web page's tests: the page built, served and driven in Chromium.
TEST_PACKAGES="$TEST_PACKAGES emscripten chromium chromium-driver python3-selenium python3-pil firefox-esr"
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
[ -z "$missing" ] && exit 0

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
