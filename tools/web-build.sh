#!/bin/sh
# Builds the web page with Debian's Emscripten: index.html, index.js and
# index.wasm, with a gzipped copy of each beside it (index.html.gz, ...), in
# the output folder, which holds the site and nothing else. CMake's own tree
# (cache, objects, local paths) goes in a folder beside it, OUTPUT-cmake.
#
# usage: tools/web-build.sh [output folder, default build-web] [ON|OFF: warnings as errors]
# environment: JOBS (build jobs, default the number of cores)
set -e

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-build-web}
case "$out" in
  /*) ;;
  *) out="$root/$out" ;;
esac
out=${out%/}
tree="$out-cmake"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Debian's emcc runs its JavaScript tools with the node on PATH; one that is
# not Debian's own finds Debian's modules (acorn) only through NODE_PATH.
# Its system libraries come prebuilt in its own cache: EM_CACHE stays unset.
NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
export NODE_PATH
unset EM_CACHE

# The page compiles libsodium from Debian's source package, which
# tools/install-deps.sh web fetches into build-deps/ (or ZINDREL_DEPS_DIR).
sodium="${ZINDREL_DEPS_DIR:-$root/build-deps}/libsodium"
if [ ! -f "$sodium/src/libsodium/include/sodium.h" ]; then
  echo "web-build: libsodium's source is not in $sodium; the page is built with it." >&2
  echo "web-build: run tools/install-deps.sh web to fetch Debian's source package." >&2
  exit 1
fi

# An older build kept CMake's tree inside the site.
rm -rf "$out/.cmake"
mkdir -p "$out"

# Optimised for speed (a seek runs the recording from its start as fast as
# it can; -Os made it a third slower for 10% less gzipped wasm).
# WEB_BUILD_TYPE picks another CMake build type.
emcmake cmake -S "$root" -B "$tree" -DZINDREL_WEB_OUTPUT="$out" -DZINDREL_LTO=OFF -DCMAKE_BUILD_TYPE=${WEB_BUILD_TYPE:-Release} \
  -DZINDREL_WERROR="${2:-OFF}" -DZINDREL_SODIUM_SOURCE="$sodium" >/dev/null
cmake --build "$tree" -j "$jobs"

# The page's help links to the README, which the site carries as plain text.
cp "$root/README.md" "$out/README.txt"

# Compressed copies for servers that hand out a file's .gz to browsers that
# accept gzip (tools/web_serve.py does); kept only while up to date.
for name in index.html index.js index.wasm; do
  if [ ! -e "$out/$name.gz" ] || [ "$out/$name" -nt "$out/$name.gz" ]; then
    gzip -9 -n -c "$out/$name" > "$out/$name.gz.tmp"
    mv "$out/$name.gz.tmp" "$out/$name.gz"
  fi
done
