#!/bin/sh
# Builds the Debian package from debian/ (debhelper, dpkg-buildpackage -b)
# in a copy of the source tree, so that neither the tree nor its parent
# folder gets the build's files:
#
#   tools/build-deb.sh [OUT folder, default build/deb]
#
# Leaves OUT/zindrel_VERSION_ARCH.deb with its .buildinfo and .changes.
# The package's own build skips the tests (DEB_BUILD_OPTIONS=nocheck) and
# the debug-symbol package; set DEB_BUILD_OPTIONS to build otherwise.
set -e

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
src=$out/zindrel-$version
rm -rf "$src"
mkdir -p "$src"

# The source files: git's list where there is one (committed and new files,
# not the ignored ones), else everything but the build folders.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -co --exclude-standard | while IFS= read -r f; do [ -e "$f" ] && printf '%s\n' "$f"; done) \
    >"$out/files"
  tar -C "$root" -cf - -T "$out/files" | tar -C "$src" -xf -
  rm -f "$out/files"
else
  tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$src" -xf -
fi

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
(cd "$src" && DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-nocheck noddebs parallel=$jobs}" \
  dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1 || {
  tail -n 40 "$out/build.log" >&2
  echo "build-deb: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
rm -rf "$src"
ls "$out"/zindrel_"$version"_*.deb
