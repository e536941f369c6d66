// The tick checker of the soak and the program fuzzer (match_invariants.h):
// a body cell that a status field printed over in this tick is the game's
// rule, not a fault, and only those cells are excused.

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "app/entry.h"
#include "display/playfield.h"
#include "match_invariants.h"
#include "test_support.h"

namespace {

using platform::headless::ScriptEvent;
using test_support::MatchWatch;

ScriptEvent key(uint64_t ms, bool down, int code) {
  ScriptEvent e;
  e.ms = ms;
  e.kind = down ? ScriptEvent::PRESS : ScriptEvent::RELEASE;
  e.key = code;
  return e;
}

// The whole program in this process, from program start, every tick
// watched; the run ends with Esc held at end_ms and Esc on the setup screen.
MatchWatch watch_program(uint32_t seed, std::vector<ScriptEvent> events, uint64_t end_ms) {
  const std::string dir = test_support::make_temp_dir();
  EXPECT_EQ(::chdir(dir.c_str()), 0);
  for (int code = 1; code <= 254; ++code) {
    events.push_back(key(end_ms, false, code));
  }
  events.push_back(key(end_ms, true, 1));
  events.push_back(key(end_ms + 200, false, 1));
  events.push_back(key(end_ms + 3000, true, 1));
  platform::headless::Options options;
  options.max_ms = end_ms + 20000;
  platform::headless::install(events, options);
  platform::set_fixed_seed(seed);
  app::reset_program_state();
  MatchWatch watch;
  app::set_match_observer(test_support::watch_observer, &watch);
  const int status = app::zindrel_main();
  app::set_match_observer(nullptr, nullptr);
  EXPECT_EQ(status, 0);
  return watch;
}

TEST(MatchWatch, AStatusFieldPrintedOverABodyIsTheRule) {
  const struct {
    const char* name;
    uint32_t seed;
    std::vector<ScriptEvent> events;
    uint64_t end_ms;
  } CASES[] = {
      // The program fuzzer's input f2 14 00 04 73 06 73 05 0b 84 0b: R, then
      // 4 (four human players), player 3's up key held from 240 ms. Player 3
      // reverses off its start edge, wraps round into the bottom status row,
      // and at 15,340 ms a dead-count is printed over a cell of its body.
      {"a dead-count over player 3 in the bottom row", 193202949,
       {key(100, true, 19), key(120, false, 19), key(220, true, 5), key(240, false, 5), key(240, true, 23)}, 16000},
      // Players 1-3 computers, R, 4, player 4's down key held: it reverses
      // off the bottom edge, wraps round into the top status row and dies
      // there; a computer player eats and its score is printed over it.
      {"a score over player 4 in the top row", 10,
       {key(100, true, 59), key(120, false, 59), key(200, true, 60), key(220, false, 60), key(300, true, 61),
        key(320, false, 61), key(400, true, 19), key(420, false, 19), key(500, true, 5), key(520, false, 5),
        key(520, true, 76)},
       40000},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    const MatchWatch watch = watch_program(c.seed, c.events, c.end_ms);
    for (const std::string& line : watch.reports) {
      ADD_FAILURE() << line;
    }
    EXPECT_EQ(watch.violations, 0u);
    EXPECT_GT(watch.status_cells_excused, 0u) << "the run no longer prints over a body";
  }
}

TEST(MatchWatch, OnlyCellsOfAFieldPrintedThisTickAreExcused) {
  // One snake of length 2 at tick 1 whose second cell has lost its bit.
  const struct {
    const char* name;
    int x, y;              // the dark cell
    int slot;              // whose fields the tick printed (-1: none)
    uint8_t printed;
    bool excused;
  } CASES[] = {
      {"nothing printed", 200, 195, -1, 0, false},
      {"inside player 1's dead-count", 10, 195, 0, match::PRINTED_DEAD_COUNT, true},
      {"left of it", 7, 195, 0, match::PRINTED_DEAD_COUNT, false},
      {"right of it", 40, 195, 0, match::PRINTED_DEAD_COUNT, false},
      {"above it", 10, 191, 0, match::PRINTED_DEAD_COUNT, false},
      {"inside player 4's score", 270, 3, 3, match::PRINTED_SCORE, true},
      {"player 4's dead-count printed, not its score", 270, 3, 3, match::PRINTED_DEAD_COUNT, false},
      {"the last score cell", 311, 7, 3, match::PRINTED_SCORE, true},
      {"past the score", 312, 7, 3, match::PRINTED_SCORE, false},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    test_support::fresh_machine();
    display::FieldPos segs[2] = {display::field_pos(c.x + 1, c.y), display::field_pos(c.x, c.y)};
    display::cell(segs[0]) = 4;
    match::Snake snakes[4];
    snakes[0].segs = segs;
    snakes[0].length = 2;
    snakes[0].bit = 4;
    snakes[0].dir = 'a';
    for (int slot = 1; slot < 4; ++slot) {
      snakes[slot] = snakes[0];
      snakes[slot].bit = static_cast<int16_t>(4 << slot);
      snakes[slot].segs = nullptr; // not checked: one player
    }
    match::TickInfo info;
    info.tick = 1;
    info.snakes = snakes;
    info.players = 4;
    info.tick_delay = 23;
    if (c.slot >= 0) {
      info.printed[c.slot] = c.printed;
    }
    MatchWatch watch;
    watch.players = 4;
    watch.tick_delay = 23;
    test_support::check_snake(watch, info, 0);
    EXPECT_EQ(watch.violations == 0, c.excused);
  }
}

} // namespace
