// Match speed: whole matches of computer players on the headless machine,
// with no real waiting, in ticks per second of wall time; beside them the
// floor, the time that shifting the same bodies by one entry per move takes
// alone (a memmove of each moving body's length, every tick).
//
// usage: match_bench [minutes of match time, default 60] [seed, default 1]
//                    [setting 1-4, default all: for profiling one of them]
//
// One and four players, with reverse off and on, blocks on. Each setting is
// played twice from the same seed: once timed, and once with a tick observer
// that writes down, every tick, how many entries each moving snake's body
// shifted (its length at the start of the tick, minus one); the two runs must
// agree on the tick count. The floor then replays those shifts as plain
// memmoves on arrays of the same capacity, each starting at the same place
// within its memory page as the match's body array. "mean shift" is the entries
// shifted per tick, all snakes together; "ratio" is match time over floor.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/match_invariants.h"
#include "input/keyboard.h"
#include "match/match.h"
#include "platform/backend.h"
#include "platform/headless/headless.h"
#include "platform/machine.h"

namespace {

using Clock = std::chrono::steady_clock;

inline constexpr uint64_t START_DELAY_MS = 1500;
inline constexpr int REPEATS = 9; // timings are the best of this many runs
inline constexpr uintptr_t PAGE = 4096;

struct Setting {
  int players = 1;
  int16_t blocks_on = 1;
  int16_t reverse_on = 0;
};

// ---- The recording observer ----------------------------------------------------

struct Recording {
  int16_t length_before[4] = {};  // each snake's length at the start of the tick
  int16_t timer_before[4] = {};   // and its death timer: it moves in the tick only if 0
  std::vector<uint16_t> shifted;  // per tick and player: entries moved, 0 if it did not move
  uintptr_t page_offset[4] = {};  // where in its 4 KiB page each body array begins
  uint64_t ticks = 0;
};

void record_tick(void* context, const match::TickInfo& info) {
  Recording& r = *static_cast<Recording*>(context);
  for (int s = 0; s < info.players; ++s) {
    if (info.tick > 0) {
      r.shifted.push_back(r.timer_before[s] == 0 ? static_cast<uint16_t>(r.length_before[s] - 1) : 0);
    }
    r.length_before[s] = info.snakes[s].length;
    r.timer_before[s] = info.snakes[s].death_timer;
    if (info.tick == 0) {
      r.page_offset[s] = reinterpret_cast<uintptr_t>(info.snakes[s].segs) % PAGE;
    }
  }
  r.ticks = info.tick;
}

// ---- Playing one match ----------------------------------------------------------

// Program-start state for every module, the generator at the seed, a fresh
// game screen with the handler installed, as the entry leaves it.
void prepare(uint32_t seed) {
  test_support::program_start(seed);
  test_support::fresh_game_screen();
}

void play(const Setting& setting, match::TickObserver observer = nullptr, void* context = nullptr) {
  match::run_match(static_cast<int16_t>(setting.players - 1), setting.blocks_on, setting.reverse_on, 1, 1, 1, 1,
                   observer, context);
  input::remove_keys();
}

void push_esc(uint64_t match_ms) {
  platform::headless::ScriptEvent esc;
  esc.ms = START_DELAY_MS + match_ms;
  esc.kind = platform::headless::ScriptEvent::PRESS;
  esc.key = input::KEY_ESC;
  platform::headless::push_event(esc);
}

struct Timed {
  uint64_t ticks = 0;
  double seconds = 0;
};

Timed timed_match(const Setting& setting, uint64_t match_ms, uint32_t seed) {
  prepare(seed);
  push_esc(match_ms);
  const uint64_t waits = platform::wait_count();
  const Clock::time_point start = Clock::now();
  play(setting);
  Timed t;
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.ticks = platform::wait_count() - waits - 1; // one wait per tick, plus the start delay
  return t;
}

// The same match with the recording observer.
void recorded_match(const Setting& setting, uint64_t match_ms, uint32_t seed, Recording& recording) {
  prepare(seed);
  push_esc(match_ms);
  play(setting, record_tick, &recording);
}

// The floor: every recorded move as one memmove of the body's entries.
double floor_seconds(const Setting& setting, const Recording& recording, uint64_t& entries_moved) {
  const size_t capacity = static_cast<size_t>(30000 / setting.players);
  // Each array begins at the same place in its page as the match's body did:
  // that decides which cache sets the copies use and which of them seem to
  // overlap the copies just before, and so how fast back-to-back copies run.
  const size_t stride = (capacity * sizeof(uint16_t) / PAGE + 2) * PAGE;
  std::vector<unsigned char> memory(static_cast<size_t>(setting.players) * stride + PAGE, 0);
  const uintptr_t base = (reinterpret_cast<uintptr_t>(memory.data()) + PAGE - 1) / PAGE * PAGE;
  std::vector<uint16_t*> bodies;
  for (int s = 0; s < setting.players; ++s) {
    bodies.push_back(reinterpret_cast<uint16_t*>(base + static_cast<size_t>(s) * stride + recording.page_offset[s]));
  }
  entries_moved = 0;
  const Clock::time_point start = Clock::now();
  size_t slot = 0; // the shifts go player by player, tick by tick
  for (size_t i = 0; i < recording.shifted.size(); ++i) {
    const size_t n = recording.shifted[i];
    uint16_t* body = bodies[slot];
    std::memmove(body + 1, body, n * sizeof(uint16_t));
    body[0] = static_cast<uint16_t>(i);
    entries_moved += n;
    slot = slot + 1 == bodies.size() ? 0 : slot + 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  uint32_t sink = 0;
  for (uint16_t* body : bodies) {
    for (size_t e = 0; e < capacity; ++e) {
      sink += body[e];
    }
  }
  if (sink == 0xFFFFFFFFu) {
    std::printf("\n"); // keeps the moves from being optimised away
  }
  return seconds;
}

} // namespace

int main(int argc, char** argv) {
  const long minutes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60;
  const long seed = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1;
  const long only = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 0;
  if (minutes <= 0 || seed < 0 || only < 0 || only > 4) {
    std::fprintf(stderr, "usage: match_bench [minutes > 0] [seed >= 0] [setting 1-4]\n");
    return 2;
  }
  const uint64_t match_ms = static_cast<uint64_t>(minutes) * 60 * 1000;

  std::printf("match_bench: computer players, blocks on, %ld min of match time, seed %ld, best of %d\n", minutes, seed,
              REPEATS);
  std::printf("%-8s %-8s %10s %10s %12s %14s %10s %12s %8s\n", "players", "reverse", "ticks", "match s", "ticks/s",
              "mean shift", "floor s", "floor t/s", "ratio");
  // Reversing instead of crashing keeps the snakes alive and long.
  const Setting SETTINGS[] = {{1, 1, 0}, {4, 1, 0}, {1, 1, 1}, {4, 1, 1}};
  for (int index = 1; index <= 4; ++index) {
    if (only != 0 && index != only) {
      continue;
    }
    const Setting& setting = SETTINGS[index - 1];
    Timed t = timed_match(setting, match_ms, static_cast<uint32_t>(seed));
    for (int r = 1; r < REPEATS; ++r) {
      const Timed again = timed_match(setting, match_ms, static_cast<uint32_t>(seed));
      t.seconds = std::min(t.seconds, again.seconds);
    }
    Recording recording;
    recorded_match(setting, match_ms, static_cast<uint32_t>(seed), recording);
    const uint64_t recorded_ticks = recording.ticks;
    if (recorded_ticks != t.ticks) {
      std::fprintf(stderr, "match_bench: the two runs differ (%llu and %llu ticks)\n",
                   static_cast<unsigned long long>(t.ticks), static_cast<unsigned long long>(recorded_ticks));
      return 1;
    }
    uint64_t entries = 0;
    double floor_s = floor_seconds(setting, recording, entries);
    for (int r = 1; r < REPEATS; ++r) {
      floor_s = std::min(floor_s, floor_seconds(setting, recording, entries));
    }
    const double ticks = static_cast<double>(t.ticks);
    std::printf("%-8d %-8s %10llu %10.3f %12.0f %14.0f %10.3f %12.0f %8.2f\n", setting.players,
                setting.reverse_on ? "on" : "off", static_cast<unsigned long long>(t.ticks), t.seconds,
                ticks / t.seconds, static_cast<double>(entries) / ticks, floor_s, ticks / floor_s, t.seconds / floor_s);
  }
  return 0;
}
