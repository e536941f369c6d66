#!/bin/sh
# The whole test suite built with AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer, every report fatal: a report in a test program
# or in a zindrel-headless run it starts ends that process with status 86,
# which fails the test. Leaks inside the system's window libraries are
# suppressed (tools/lsan-system.supp); SANITIZE_SDL=OFF leaves the window
# program and its tests out altogether.
#
# usage: tools/sanitize.sh [BUILD folder, default build-asan] [ctest arguments ...]
# BUILD_ONLY=1 builds the suite and runs nothing.
set -e

build=${1:-build-asan}
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S "$root" -B "$build" -DZINDREL_SANITIZE=ON -DZINDREL_WERROR="${WERROR:-OFF}" -DZINDREL_BENCH=OFF \
  -DZINDREL_SDL="${SANITIZE_SDL:-ON}" >/dev/null
cmake --build "$build" -j "$jobs"
[ "${BUILD_ONLY:-0}" = 1 ] && exit 0

ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}exitcode=86:detect_leaks=1:check_initialization_order=1:strict_string_checks=1"
UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}exitcode=86:halt_on_error=1:print_stacktrace=1"
LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$root/tools/lsan-system.supp:print_suppressions=0"
export ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
# The web page's tests (label web) run a browser on a page built with
# Emscripten, the package tests (label package) build and install the
# Debian package, and the tests labelled unsanitized run only code that the
# sanitized suite runs elsewhere: nothing there for the sanitizers to see.
# Up to four tests a processor, as much as each keeps the processors busy
# (tools/ctest-resources.sh, tests/CMakeLists.txt).
tests=$("$root/tools/ctest-resources.sh" "$build/ctest-resources.json" "$jobs")
cd "$build" && ctest --output-on-failure -j "$tests" --resource-spec-file ctest-resources.json \
  -LE 'web|package|unsanitized' "$@"
