#!/bin/sh
# Builds the libFuzzer harnesses of tests/fuzz with clang, AddressSanitizer
# and UBSan, and runs each of them for SECONDS seconds (default 30), as
# many at once as there are processors:
#   keyfile_fuzz   the key file loader on arbitrary bytes
#   script_fuzz    the headless runner's script reader on arbitrary text
#   program_fuzz   the whole program on arbitrary key input, every match tick checked
#   net_fuzz       the network messages' checks and decoders on arbitrary bytes
# Each runs in an empty temporary folder (they write zindrel.cfg there). The
# corpus each one builds up is kept in BUILD/fuzz-corpus/<harness> and grows
# from run to run; an input that breaks a rule is saved as
# BUILD/fuzz-artifacts/<harness>-crash-... and the script ends with status 1.
# Replay one with: BUILD/tests/fuzz/<harness>_fuzz FILE (PROGRAM_FUZZ_STATS=1
# makes program_fuzz say what the input did).
#
# usage: tools/fuzz.sh [SECONDS] [BUILD folder, default build-fuzz] [harness ...]
# BUILD_ONLY=1 builds the harnesses and runs none; FUZZ_JOBS=N runs N at a
# time (default: one a processor); FUZZ_CLOCK=cpu counts SECONDS of
# processor time, not of the wall clock. Each says how much processor time
# it had.
# Needs the Debian packages clang and libclang-rt-14-dev.
set -e

seconds=${1:-30}
build=${2:-build-fuzz}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift
harnesses=${*:-keyfile script program net}

root=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac

CXX=${FUZZ_CXX:-clang++} cmake -S "$root" -B "$build" -DZINDREL_FUZZ=ON -DZINDREL_SANITIZE=ON \
  -DZINDREL_TESTS=OFF -DZINDREL_BENCH=OFF -DZINDREL_SDL=OFF >/dev/null
targets=""
for harness in $harnesses; do
  targets="$targets ${harness}_fuzz"
done
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target $targets
[ "${BUILD_ONLY:-0}" = 1 ] && exit 0

work=$(mktemp -d "${TMPDIR:-/tmp}/zindrel-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/fuzz-artifacts"

# One harness for $seconds seconds; its report is $work/$harness.log, its
# exit status $work/$harness.status.
fuzz_one() {
  harness=$1
  case "$harness" in
    keyfile) seeds="$root/tests/data" ;;
    *) seeds="$root/tests/fuzz/seeds/$harness" ;;
  esac
  corpus="$build/fuzz-corpus/$harness"
  mkdir -p "$corpus" "$work/$harness"
  # On the processor clock (FUZZ_CLOCK=cpu) it runs again on its corpus
  # until it has had its seconds of processor time: at a low priority it
  # gets only what other work leaves.
  status=0
  had=0
  : >"$work/$harness.log"
  while [ "$status" = 0 ] && [ "$had" -lt "$seconds" ]; do
    if (cd "$work/$harness" &&
        "$build/tests/fuzz/${harness}_fuzz" -max_total_time="$((seconds - had))" -timeout=60 -print_final_stats=1 \
          -artifact_prefix="$build/fuzz-artifacts/$harness-" "$corpus" "$seeds" >>"$work/$harness.log" 2>&1); then
      :
    else
      status=1
    fi
    # The processor time of the harness (its runs are this subshell's only
    # children), whole seconds.
    times >"$work/$harness.times"
    [ "${FUZZ_CLOCK:-wall}" = cpu ] || break
    had=$(tail -n 1 "$work/$harness.times" | awk '{
      t = 0
      for (i = 1; i <= 2; ++i) { split($i, p, "m"); t += p[1] * 60 + p[2] }
      print int(t) }')
  done
  echo "$status" >"$work/$harness.status"
}

# As many harnesses at once as there are processors (a fuzzer runs on one),
# each still for its whole time.
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
running=0
for harness in $harnesses; do
  echo "fuzz: $harness for $seconds s"
  fuzz_one "$harness" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait
    running=0
  fi
done
wait

failed=""
for harness in $harnesses; do
  if [ "$(cat "$work/$harness.status" 2>/dev/null)" = 0 ]; then
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$harness.log" |
      sed "s/^/$harness: /" || true
    echo "$harness: processor time (user, system): $(tail -n 1 "$work/$harness.times")"
  else
    tail -n 60 "$work/$harness.log"
    failed="$failed $harness"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzz:$failed found a fault; the input is in $build/fuzz-artifacts/" >&2
  exit 1
fi
echo "fuzz: no faults found"
