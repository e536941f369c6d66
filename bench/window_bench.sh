#!/bin/sh
# How well the window keeps time, in a real X display (Xvfb):
#   1. the tick period against the tick delay (23, 14 and 5 ms) and the cost
#      of a present, with window_pacer (a match-like tick loop on the SDL backend,
#      build/bench/window_pacer);
#   2. in the real game, as it draws by default and on SDL's OpenGL renderer:
#      CPU use on the setup screen and during a four-player match, memory and
#      threads, the tick period of the match, and the time from a key press
#      (sent through XTest) to the first present of a frame that shows it;
#   3. seeking to the end of an hour-long playback (End in the player).
#
#   bench/window_bench.sh [BUILD_DIR]     (default: build; built with SDL)
#   TICKS=N (600) ticks per delay; RUNS="software:sharp ..." (renderer:scaling)
#   picks the runs of part 1.
#
# The game's waits are logged with ZINDREL_TRACE_WAITS (see the SDL backend).
# A key pressed during wait n is seen by the tick that follows it; that
# tick's picture is in video memory when wait n + 1 begins, so the first
# present in wait n + 1 or later is the first that can show the key.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd) || exit 1
TICKS=${TICKS:-600}
. "$ROOT/tests/tools/harness.sh"
fail() {
  echo "window_bench: $*" >&2
  exit 1
}
make_work bench

PACER=$BUILD/bench/window_pacer
XKEYS=$BUILD/tests/xkeys
for program in "$PACER" "$XKEYS"; do
  [ -x "$program" ] || fail "no $program (build with SDL, the tests and the benchmarks first)"
done

. "$ROOT/tests/tools/xvfb.sh"
start_xvfb /dev/null || fail "could not start Xvfb"

# present_stats TRACE: count, median, 99th percentile and maximum of the
# presents' durations in ms.
present_stats() {
  awk '$1 == "P" { print $4 - $3 }' "$1" | sort -n | awk '
    { v[NR] = $1 }
    END { if (NR == 0) { print "no presents"; exit }
          printf "%d presents: median %.2f ms, p99 %.2f ms, max %.2f ms\n", NR, v[int(NR * 0.5) + 1] / 1000,
                 v[int(NR * 0.99) + 1] / 1000, v[NR] / 1000 }'
}

# cpu_ticks PID: user + system clock ticks so far.
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

HZ=$(getconf CLK_TCK)

echo "== window_bench on $(uname -n), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), Xvfb $DISPLAY 1280x1024x24"
echo
echo "== 1. Tick loop with fixed delays (window_pacer, $TICKS ticks each, 960x720 window, four heads moving,"
echo "      title pulsing; period = from one return of delay_ms to the next; error = return - call - delay)"
for run in ${RUNS:-software:sharp software:nearest opengl:sharp}; do
  driver=${run%:*}
  scale=${run#*:}
  echo "-- renderer: $driver, scaling: $scale"
  SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=$driver ZINDREL_TRACE_WAITS="$WORK/pacer.trace" \
    "$PACER" --scale "$scale" "$TICKS" 23 14 5 || fail "window_pacer failed"
  echo "   $(present_stats "$WORK/pacer.trace")"
done
echo

# measure_game DRIVER: part 2 with SDL_RENDER_DRIVER=DRIVER (empty: not set,
# the program's own choice).
measure_game() {
rm -rf "$WORK/game"
mkdir -p "$WORK/game"
(cd "$WORK/game" && if [ -n "$1" ]; then export SDL_RENDER_DRIVER="$1"; else unset SDL_RENDER_DRIVER; fi &&
  exec env SDL_VIDEODRIVER=x11 ZINDREL_TRACE_WAITS="$WORK/game.trace" "$BUILD/zindrel" >out.txt 2>err.txt) &
GAME_PID=$!
find_window || fail "no window"
XVFB_START=$(cpu_ticks "$XVFB_PID")
sleep 1
start=$(cpu_ticks "$GAME_PID")
sleep 10
setup=$(($(cpu_ticks "$GAME_PID") - start))
echo "CPU on the setup screen: $(awk -v t="$setup" -v hz="$HZ" 'BEGIN { printf "%.2f", t / hz / 10 * 100 }')% of a core (10 s)"

# Players 2-4 by the computer, player 1 by the arrow keys; four players.
"$XKEYS" tap 68 sleep 100 tap 69 sleep 100 tap 70 sleep 100 tap 13
sleep 4 # start flash and start delay
start=$(cpu_ticks "$GAME_PID")
xstart=$(cpu_ticks "$XVFB_PID")
# Up, left, down, right in turn: each turns player 1's snake a quarter.
keys=""
i=0
while [ "$i" -lt 30 ]; do
  for k in 111 113 116 114; do
    keys="$keys tap $k sleep $((230 + (i * 37) % 97))"
  done
  i=$((i + 4))
done
"$XKEYS" -t $keys >"$WORK/sent.txt"
sleep 1
elapsed_ms=$(awk '$1 == "down" { if (!f) f = $3; l = $3 } END { print int((l - f) / 1000) + 1000 }' "$WORK/sent.txt")
match=$(($(cpu_ticks "$GAME_PID") - start))
xmatch=$(($(cpu_ticks "$XVFB_PID") - xstart))
memory=$(awk '$1 == "VmRSS:" { rss = $2 } $1 == "VmHWM:" { hwm = $2 } $1 == "Threads:" { t = $2 }
  END { printf "%.1f MB resident (peak %.1f MB), %d threads", rss / 1024, hwm / 1024, t }' "/proc/$GAME_PID/status")
echo "CPU during a four-player match: $(awk -v t="$match" -v hz="$HZ" -v ms="$elapsed_ms" \
  'BEGIN { printf "%.1f", t / hz / (ms / 1000) * 100 }')% of a core, Xvfb $(awk -v t="$xmatch" -v hz="$HZ" \
  -v ms="$elapsed_ms" 'BEGIN { printf "%.1f", t / hz / (ms / 1000) * 100 }')% ($((elapsed_ms / 1000)) s)"
echo "memory at the end of the match: $memory"

"$XKEYS" down 9 sleep 300 up 9 sleep 2500 tap 9
wait_gone "$GAME_PID"
wait "$GAME_PID" 2>/dev/null
GAME_PID=""

awk '$1 == "S" && $3 == 23 { if (last) print ($5 - last) / 1000; last = $5; next } $1 == "S" { last = 0 }' \
  "$WORK/game.trace" | sort -n | awk '
  { v[NR] = $1; s += $1 }
  END { printf "match tick period at tick_delay 23: %d ticks, mean %.3f ms, p99 %.3f ms, max %.3f ms\n",
        NR, s / NR, v[int(NR * 0.99) + 1], v[NR] }'
awk '$1 == "S" { e = ($5 - $4) / 1000 - $3; print e }' "$WORK/game.trace" | sort -n | awk '
  { v[NR] = $1; s += $1 }
  END { printf "every sleep of the run (%d): error mean %.3f ms, p99 %.3f ms, max %.3f ms\n",
        NR, s / NR, v[int(NR * 0.99) + 1], v[NR] }'
echo "presents in the match and around it: $(present_stats "$WORK/game.trace")"

# Key to picture: X keycode 111/113/116/114 are KeyCodes 200/203/208/205.
awk '
  FNR == NR { if ($1 == "down") { n++; code = ($2 == 111 ? 200 : $2 == 113 ? 203 : $2 == 116 ? 208 : 205);
                                  sent[n] = $3; want[n] = code }
              next }
  $1 == "K" && $4 == 1 { kc[++k] = $3; kt[k] = $5; kw[k] = $2 }
  $1 == "P" { pw[++p] = $2; pe[p] = $4 }
  END {
    j = 1
    for (i = 1; i <= n; i++) {
      while (j <= k && !(kc[j] == want[i] && kt[j] >= sent[i])) j++
      if (j > k) break
      q = 1
      while (q <= p && pw[q] <= kw[j]) q++
      if (q > p) break
      d = (kt[j] - sent[i]) / 1000; lat = (pe[q] - sent[i]) / 1000
      dl[++m] = d; la[m] = lat; sd += d; sl += lat
      j++
    }
    if (m == 0) { print "no key presses matched"; exit }
    for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (la[b] < la[a]) { t = la[a]; la[a] = la[b]; la[b] = t }
    printf "key press to first present showing it (%d presses): mean %.1f ms, median %.1f ms, max %.1f ms", m, sl / m,
           la[int(m / 2) + 1], la[m]
    printf " (goal: one tick + one refresh = 23 + 16.7 = 39.7 ms); X event to the machine: mean %.2f ms\n", sd / m
  }' "$WORK/sent.txt" "$WORK/game.trace"
}

echo "== 2. The real game (sharp scaling), as it draws by default here, then forced onto SDL's OpenGL renderer"
for driver in "" opengl; do
  echo "-- SDL_RENDER_DRIVER ${driver:-not set}"
  measure_game "$driver"
  echo "drawing: $(head -n 1 "$WORK/game.trace" | cut -d' ' -f2-)"
done

echo "== 3. Seeking to the end of an hour-long recording of four computer players (End in the player)"
mkdir -p "$WORK/hour"
printf '%s\n' "200 press F1" "240 release F1" "350 press F2" "390 release F2" "500 press F3" "540 release F3" \
  "650 press F4" "690 release F4" "800 press B" "840 release B" "950 press R" "990 release R" \
  "1400 press 4" "1440 release 4" >"$WORK/hour/script"
(cd "$WORK/hour" && "$BUILD/zindrel-headless" --seed 7 --script script --max-ms 3600000 --record hour.zrp \
  >/dev/null 2>&1)
[ -f "$WORK/hour/hour.zrp" ] || fail "zindrel-headless wrote no hour-long recording"
for run in 1 2 3; do
  (cd "$WORK/hour" && exec env SDL_VIDEODRIVER=x11 "$BUILD/zindrel" --replay hour.zrp >/dev/null 2>&1) &
  pid=$!
  find_window || fail "no window for the playback"
  sleep 1
  start=$(date +%s%N)
  "$WORK/xkeys" tap 115 # End
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.005
  done
  end=$(date +%s%N)
  wait "$pid"
  echo "seek $run: End to the window's end $(((end - start) / 1000000)) ms (the playback checked against the recording there)"
done
start=$(date +%s%N)
"$BUILD/zindrel-headless" --replay "$WORK/hour/hour.zrp" >/dev/null 2>&1
end=$(date +%s%N)
echo "zindrel-headless plays it back in $(((end - start) / 1000000)) ms"
