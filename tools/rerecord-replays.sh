#!/bin/sh
# Re-records the golden replays of tests/replays/ from their scripts, and
# docs/match.zrp (the recording the pictures and icons are drawn from) from
# docs/match.script. Run it when a change to the rules is meant to change
# how the recorded runs go; review the new files with git diff and commit
# them with the change.
#
#   tools/rerecord-replays.sh [BUILD_DIR]    (default: build)
#
# For each NAME.script it records NAME.zrp with zindrel-headless (options
# from the script's "# record:" line, in a fresh folder, with the key file
# of its "# key file:" line if it has one), plays NAME.zrp back, checks that
# the playback saw the same screen at every wait as the recorded run, and
# writes NAME.golden: every 500th line of the state log and its end line
# (see --state-log in zindrel-headless). replay_test plays each NAME.zrp and
# compares with NAME.golden. docs/match.zrp is checked the same way and has
# no golden file.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
case $build in
  /*) ;;
  *) build=$(pwd)/$build ;;
esac
headless=$build/zindrel-headless
if [ ! -x "$headless" ]; then
  echo "rerecord-replays: no $headless; build first" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Records the run of script ($1) as $work/$2.zrp and plays it back; the
# state logs of both are $work/recorded.log and $work/played.log. Sets
# status to the recorded run's exit status.
record() {
  script=$1
  name=$2
  args=$(sed -n 's/^# record: //p' "$script" | head -n 1)
  key_file=$(sed -n 's/^# key file: //p' "$script" | head -n 1)
  rm -rf "$work/record" "$work/play"
  mkdir "$work/record" "$work/play"
  if [ -n "$key_file" ]; then
    cp "$root/$key_file" "$work/record/zindrel.cfg"
  fi
  status=0
  # shellcheck disable=SC2086 # the options are words
  (cd "$work/record" && "$headless" $args --script "$script" --record "$work/$name.zrp" \
    --state-log "$work/recorded.log" >/dev/null 2>&1) || status=$?
  played=0
  (cd "$work/play" && "$headless" --replay "$work/$name.zrp" --state-log "$work/played.log" \
    >/dev/null 2>"$work/play.err") || played=$?
  if [ "$played" -ne "$status" ] || ! cmp -s "$work/recorded.log" "$work/played.log"; then
    echo "rerecord-replays: $name: the playback differs from the recorded run" >&2
    cat "$work/play.err" >&2
    exit 1
  fi
}

for script in "$root"/tests/replays/*.script; do
  name=$(basename "$script" .script)
  record "$script" "$name"
  {
    echo "# $name.zrp played back: every 500th wait and the end. Written by"
    echo "# tools/rerecord-replays.sh; do not edit."
    awk '$1 == "end" || $1 % 500 == 0' "$work/played.log"
  } >"$root/tests/replays/$name.golden"
  cp "$work/$name.zrp" "$root/tests/replays/$name.zrp"
  echo "$name: status $status, $(wc -l <"$work/played.log") waits, $(wc -c <"$work/$name.zrp") bytes"
done

record "$root/docs/match.script" match
cp "$work/match.zrp" "$root/docs/match.zrp"
echo "docs/match: status $status, $(wc -l <"$work/played.log") waits, $(wc -c <"$work/match.zrp") bytes"
