#!/bin/sh
# Writes the file of resources that make test and tools/sanitize.sh give ctest
# (see tests/CMakeLists.txt): "cpu", 100 slots a processor, "quiet", one
# slot a processor, and "alone", one slot. Prints how many tests ctest may
# run at once (its -j): four a processor, at most 32.
#
# usage: tools/ctest-resources.sh FILE [PROCESSORS, default nproc]
set -e
file=${1:?usage: ctest-resources.sh FILE [PROCESSORS]}
processors=${2:-$(nproc 2>/dev/null || echo 2)}
# The tests that run alone take two "quiet" slots: a machine has two at least.
[ "$processors" -ge 2 ] || processors=2
cat >"$file" <<RESOURCES
{
  "version": {"major": 1, "minor": 0},
  "local": [
    {
      "cpu": [{"id": "0", "slots": $((processors * 100))}],
      "quiet": [{"id": "0", "slots": $processors}],
      "alone": [{"id": "0", "slots": 1}]
    }
  ]
}
RESOURCES
jobs=$((processors * 4))
[ "$jobs" -le 32 ] || jobs=32
echo "$jobs"
