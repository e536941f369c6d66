#!/bin/sh
# Builds the web page with Debian's Emscripten: index.html, index.js and
# index.wasm in the output folder (the CMake tree goes in its .cmake folder).
#
# usage: tools/web-build.sh [output folder, default build-web] [ON|OFF: warnings as errors]
set -e

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-build-web}
case "$out" in
  /*) ;;
  *) out="$root/$out" ;;
esac
jobs=$(nproc 2>/dev/null || echo 2)

# Debian's emcc runs its JavaScript tools with the node on PATH; one that is
# not Debian's own finds Debian's modules (acorn) only through NODE_PATH.
# Its system libraries come prebuilt in its own cache: EM_CACHE stays unset.
NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
export NODE_PATH
unset EM_CACHE

# The page travels over the network: optimised for size (the game's tick is
# far from the browser's limits either way).
emcmake cmake -S "$root" -B "$out/.cmake" -DZINDREL_WEB_OUTPUT="$out" -DZINDREL_LTO=OFF -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DZINDREL_WERROR="${2:-OFF}" >/dev/null
cmake --build "$out/.cmake" -j "$jobs"
