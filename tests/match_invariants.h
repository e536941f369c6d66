// The rules a running match keeps after every tick, checked from the match
// records (a TickObserver) and the raster: for the long soak runs and the
// whole-program fuzzer.
//
// After every tick, for each player:
//   - length 1 .. M - 1 (M = 30000 / N); score below 1,000,000; dead-count
//     0 .. 9,999; death timer 0 .. 199; the heading one of the four codes;
//   - consecutive body entries are equal or one step apart;
//   - the length stays, goes back to 5 (a respawn) or grows by at least the
//     growth bonus;
//   - every listed cell carries the snake's bit, except a cell that lost it
//     when the tail end left it while another entry still named it (the run
//     of copies a growth leaves, and a cell the head re-entered meanwhile).
//     The checker follows this from tick to tick: a listed cell may be dark
//     only if it is the cell this tick's move cleared, lies in a status field
//     this tick printed (a snake that wrapped round into a status row: the
//     rows are text, and a reprinted field rewrites its cells whole), or was
//     excused so before and has stayed dark since.
// And for the match:
//   - the tick delay stays within 5 .. 23 ms and falls by at most 1 a tick;
//   - the CELL_ITEM pixels inside the frame are exactly the current item's
//     shape when an item is down, and none otherwise;
//   - wall pixels inside the frame never vanish; they grow only in a tick
//     whose speed-up lowered the delay, by one W x H block (4-12 each side)
//     at a time, never more than 18 times, and never with blocks off.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/entry.h"
#include "display/playfield.h"
#include "input/keyboard.h"
#include "items/item.h"
#include "match/match.h"
#include "platform/backend.h"
#include "platform/headless/headless.h"
#include "platform/machine.h"

namespace test_support {

using display::FieldPos;

inline constexpr int MAX_BLOCKS = 18;
inline constexpr size_t MAX_REPORTS = 20;

struct SnakeWatch {
  bool seen = false;          // observed before in this match
  FieldPos head = 0;          // entry 0 at the last observation
  FieldPos tail = 0;          // entry length - 1 at the last observation
  int16_t length = 0;
  std::vector<FieldPos> dark; // listed cells that are dark with good reason
};

struct MatchWatch {
  // Settings.
  int blocks_on = -1;        // -1 unknown; 0 or 1: the option of every match watched
  uint32_t raster_every = 1; // the raster is checked on every n-th tick
  // The match under way.
  int16_t players = 0;
  SnakeWatch snakes[4];
  int16_t tick_delay = 0;    // at the last tick
  int16_t raster_delay = 0;  // at the last raster check
  int walls = 0;             // wall pixels inside the frame at the last raster check
  int blocks = 0;            // blocks seen appearing in this match
  // Totals over all matches watched.
  uint64_t matches = 0;
  uint64_t ticks = 0;
  uint64_t violations = 0;
  uint64_t dark_cells_excused = 0; // shows that the dark-cell rule was exercised
  uint64_t status_cells_excused = 0; // of them: cells of a status field printed over a body
  uint64_t growths = 0;            // ticks in which a body grew
  uint64_t deaths = 0;
  int max_blocks = 0;
  int max_length = 0;
  uint32_t max_score = 0;
  int max_dead_count = 0;
  std::vector<std::string> reports; // the first MAX_REPORTS violations
};

// Whether n pixels can be one block: W x H with both sides 4-12.
inline bool block_area(int n) {
  for (int w = 4; w <= 12; ++w) {
    if (n % w == 0 && n / w >= 4 && n / w <= 12) {
      return true;
    }
  }
  return false;
}

struct InteriorCounts {
  int item = 0; // pixels with CELL_ITEM
  int wall = 0; // pixels with CELL_WALL
};

// The sum of the eight bytes of w, each at most 255.
__attribute__((no_sanitize("address", "undefined"))) inline int byte_sum(uint64_t w) {
  constexpr uint64_t EVEN_BYTES = 0x00FF00FF00FF00FFull;
  const uint64_t pairs = (w & EVEN_BYTES) + ((w >> 8) & EVEN_BYTES); // four 16-bit sums
  return static_cast<int>((pairs * 0x0001000100010001ull) >> 48);
}

// Rows 13-187 whole: the interior, the side lines of the frame and the
// margins, where only snakes, items, blocks and the frame ever draw. It runs
// after every tick of long runs and reads only within video_ram, so a
// sanitized build leaves it uninstrumented.
__attribute__((no_sanitize("address", "undefined"))) inline InteriorCounts count_interior() {
  constexpr size_t first = static_cast<size_t>(display::INTERIOR_TOP) * display::FIELD_W;
  constexpr size_t words = static_cast<size_t>(display::INTERIOR_BOTTOM - display::INTERIOR_TOP + 1) *
                           display::FIELD_W / 8;
  static_assert(words * 8 == 175 * 320, "whole 64-bit words");
  constexpr uint64_t LOW_BITS = 0x0101010101010101ull;
  constexpr size_t CHUNK = 255; // words whose bit counts fit a byte lane
  InteriorCounts counts;
  for (size_t start = 0; start < words; start += CHUNK) {
    uint64_t items = 0;
    uint64_t walls = 0;
    const size_t end = start + CHUNK < words ? start + CHUNK : words;
    for (size_t i = start; i < end; ++i) {
      uint64_t w = 0;
      std::memcpy(&w, platform::video_ram + first + i * 8, 8);
      items += (w >> 1) & LOW_BITS;
      walls += w & LOW_BITS;
    }
    counts.item += byte_sum(items);
    counts.wall += byte_sum(walls);
  }
  return counts;
}

inline void report(MatchWatch& w, uint32_t tick, int slot, const std::string& what) {
  ++w.violations;
  if (w.reports.size() < MAX_REPORTS) {
    char head[64];
    std::snprintf(head, sizeof head, "match %llu tick %u%s", static_cast<unsigned long long>(w.matches), tick,
                  slot >= 0 ? (" player " + std::to_string(slot + 1)).c_str() : "");
    w.reports.push_back(std::string(head) + ": " + what);
  }
}

// Where each slot's status fields stand: 1-based text columns of the
// score (row 1, six characters) and the dead-count (row 25, four), 8 x 8
// pixels a character.
struct StatusFieldRow {
  int score_col;
  int count_col;
};
inline constexpr StatusFieldRow STATUS_FIELDS[4] = {
    {4, 2},   // player 1
    {14, 8},  // player 2
    {24, 29}, // player 3
    {34, 35}, // player 4
};

inline bool in_text_cells(FieldPos pos, int col, int row, int chars) {
  const int x = pos % display::FIELD_W;
  const int y = pos / display::FIELD_W;
  return y >= (row - 1) * 8 && y < row * 8 && x >= (col - 1) * 8 && x < (col - 1 + chars) * 8;
}

// Whether pos lies in a status field that this tick printed.
inline bool in_printed_field(const match::TickInfo& info, FieldPos pos) {
  for (int slot = 0; slot < info.players; ++slot) {
    const StatusFieldRow& f = STATUS_FIELDS[slot];
    if (((info.printed[slot] & match::PRINTED_SCORE) && in_text_cells(pos, f.score_col, 1, 6)) ||
        ((info.printed[slot] & match::PRINTED_DEAD_COUNT) && in_text_cells(pos, f.count_col, 25, 4))) {
      return true;
    }
  }
  return false;
}

inline bool is_heading(char dir) {
  return dir == 'y' || dir == 'o' || dir == 'a' || dir == 'v';
}

inline bool one_step(FieldPos a, FieldPos b) {
  const FieldPos d = static_cast<FieldPos>(a - b);
  return d == 0 || d == 1 || d == 0xFFFF || d == 320 || d == static_cast<FieldPos>(-320);
}

inline bool contains(const std::vector<FieldPos>& cells, FieldPos pos) {
  for (FieldPos c : cells) {
    if (c == pos) {
      return true;
    }
  }
  return false;
}

inline void check_snake(MatchWatch& w, const match::TickInfo& info, int slot) {
  const match::Snake& s = info.snakes[slot];
  SnakeWatch& sw = w.snakes[slot];
  const int capacity = 30000 / info.players;
  const int growth_bonus = 12 / info.players + 10;
  auto fail = [&](const std::string& what) { report(w, info.tick, slot, what); };

  if (s.bit != (4 << slot)) {
    fail("bit " + std::to_string(s.bit));
  }
  if (s.score >= 1000000) {
    fail("score " + std::to_string(s.score));
  }
  if (s.dead_count < 0 || s.dead_count >= 10000) {
    fail("dead-count " + std::to_string(s.dead_count));
  }
  if (s.death_timer < 0 || s.death_timer > 199) {
    fail("death timer " + std::to_string(s.death_timer));
  }
  if (!is_heading(s.dir)) {
    fail("heading byte " + std::to_string(static_cast<int>(s.dir)));
  }
  if (!s.segs || s.length < 1 || s.length >= capacity) {
    fail("length " + std::to_string(s.length) + " of capacity " + std::to_string(capacity));
    sw.seen = false;
    return;
  }
  w.max_length = s.length > w.max_length ? s.length : w.max_length;
  w.max_score = s.score > w.max_score ? s.score : w.max_score;
  w.max_dead_count = s.dead_count > w.max_dead_count ? s.dead_count : w.max_dead_count;
  w.growths += sw.seen && s.length > sw.length ? 1 : 0;
  w.deaths += s.death_timer == 199 ? 1 : 0;
  if (sw.seen && s.length != sw.length && s.length != 5 &&
      (s.length < sw.length + growth_bonus || s.length > sw.length + growth_bonus + 26)) {
    fail("length went from " + std::to_string(sw.length) + " to " + std::to_string(s.length));
  }

  // The cell that this tick's move cleared: the old tail end, or, after an
  // end-for-end turn, the old head.
  bool moved = false;
  FieldPos cleared = 0;
  if (sw.seen && s.length >= 2) {
    if (s.segs[1] == sw.head) {
      moved = true;
      cleared = sw.tail;
    } else if (s.segs[1] == sw.tail) {
      moved = true;
      cleared = sw.head;
    }
  }
  std::vector<FieldPos> dark;
  const uint8_t bit = static_cast<uint8_t>(s.bit);
  for (int i = 0; i < s.length; ++i) {
    const FieldPos pos = s.segs[i];
    if (i > 0 && !one_step(s.segs[i - 1], pos)) {
      fail("entries " + std::to_string(i - 1) + " and " + std::to_string(i) + " are not neighbours");
      break;
    }
    if ((display::cell(pos) & bit) != 0 || contains(dark, pos)) {
      continue;
    }
    const bool printed_over = !contains(sw.dark, pos) && !(moved && pos == cleared) && in_printed_field(info, pos);
    if (contains(sw.dark, pos) || (moved && pos == cleared) || printed_over) {
      dark.push_back(pos);
      if (!contains(sw.dark, pos)) {
        ++w.dark_cells_excused;
      }
      w.status_cells_excused += printed_over ? 1 : 0;
    } else {
      fail("entry " + std::to_string(i) + " (cell " + std::to_string(pos) + ") has lost its bit");
    }
  }
  sw.dark = dark;
  sw.seen = true;
  sw.head = s.segs[0];
  sw.tail = s.segs[s.length - 1];
  sw.length = s.length;
}

inline void check_raster(MatchWatch& w, const match::TickInfo& info) {
  const InteriorCounts counts = count_interior();
  auto fail = [&](const std::string& what) { report(w, info.tick, -1, what); };
  if (info.item_down) {
    const items::Item& item = items::current_item();
    if (item.centre != info.item_pos || item.type < 0 || item.type >= items::ITEM_TYPES) {
      fail("the item record does not match the item down");
    } else {
      std::vector<FieldPos> pixels;
      for (int16_t offset : items::item_shapes[item.type]) {
        const FieldPos p = static_cast<FieldPos>(item.centre + offset);
        if (!contains(pixels, p)) {
          pixels.push_back(p);
        }
        if ((display::cell(p) & display::CELL_ITEM) == 0) {
          fail("an item pixel is missing");
        }
      }
      if (counts.item != static_cast<int>(pixels.size())) {
        fail(std::to_string(counts.item) + " item pixels for an item of " + std::to_string(pixels.size()));
      }
    }
  } else if (counts.item != 0) {
    fail(std::to_string(counts.item) + " item pixels while no item is down");
  }

  if (info.tick == 0) {
    w.walls = counts.wall;
    w.raster_delay = info.tick_delay;
    return;
  }
  if (counts.wall < w.walls) {
    fail("wall pixels vanished");
  } else if (counts.wall > w.walls) {
    const int added = counts.wall - w.walls;
    ++w.blocks;
    if (!block_area(added)) {
      fail(std::to_string(added) + " new wall pixels are not one block");
    }
    if (info.tick_delay >= w.raster_delay) {
      fail("a block came without a speed-up");
    }
    if (w.blocks_on == 0) {
      fail("a block came with blocks off");
    }
    if (w.blocks > MAX_BLOCKS) {
      fail("block " + std::to_string(w.blocks));
    }
    if (w.blocks > w.max_blocks) {
      w.max_blocks = w.blocks;
    }
  }
  w.walls = counts.wall;
  w.raster_delay = info.tick_delay;
}

inline void watch_tick(MatchWatch& w, const match::TickInfo& info) {
  if (info.tick == 0) {
    ++w.matches;
    w.players = info.players;
    for (SnakeWatch& sw : w.snakes) {
      sw = SnakeWatch{};
    }
    w.blocks = 0;
    w.tick_delay = info.tick_delay;
  } else {
    ++w.ticks;
  }
  if (info.players < 1 || info.players > 4 || info.players != w.players) {
    report(w, info.tick, -1, "players " + std::to_string(info.players));
    return;
  }
  if (info.tick_delay < 5 || info.tick_delay > 23 || info.tick_delay > w.tick_delay ||
      info.tick_delay < w.tick_delay - 1) {
    report(w, info.tick, -1, "tick delay " + std::to_string(info.tick_delay) + " after " +
                                 std::to_string(w.tick_delay));
  }
  w.tick_delay = info.tick_delay;
  for (int slot = 0; slot < info.players; ++slot) {
    check_snake(w, info, slot);
  }
  if (info.tick == 0 || info.tick % w.raster_every == 0) {
    check_raster(w, info);
  }
}

// A TickObserver; the context is a MatchWatch.
inline void watch_observer(void* context, const match::TickInfo& info) {
  watch_tick(*static_cast<MatchWatch*>(context), info);
}

// ---- Soak runs ----------------------------------------------------------------------

// Computer players settle, sooner or later, into a loop in which nobody eats
// or dies any more. A soak match therefore ends, once its speed schedule has
// run out (all blocks down), after this many ticks without a growth or a
// death, and the next match begins; the soak plays matches until its ticks
// are done.
inline constexpr uint32_t QUIET_TICKS = 20000;

struct SoakRun {
  uint64_t ticks = 0;     // to play over all matches
  uint32_t last_event = 0; // the last tick of the match under way with a growth or a death
  int16_t lengths[4] = {};
  MatchWatch watch;
};

inline void soak_observer(void* context, const match::TickInfo& info) {
  SoakRun& run = *static_cast<SoakRun*>(context);
  watch_tick(run.watch, info);
  if (info.tick == 0) {
    run.last_event = 0;
  }
  for (int slot = 0; slot < info.players; ++slot) {
    if (info.snakes[slot].length != run.lengths[slot] || info.snakes[slot].death_timer == 199) {
      run.last_event = info.tick;
    }
    run.lengths[slot] = info.snakes[slot].length;
  }
  const bool schedule_done = info.tick_delay == 5 && info.speedup_countdown < 0;
  if (run.watch.ticks >= run.ticks || (schedule_done && info.tick - run.last_event >= QUIET_TICKS)) {
    input::key_down[input::KEY_ESC] = 1; // the match ends before its next tick
  }
}

// Program-start state on the headless machine: every module reset (as
// fresh_machine does) and the random generator seeded once with seed.
inline void program_start(uint32_t seed) {
  platform::headless::install({}, platform::headless::Options{});
  app::reset_program_state();
  platform::set_fixed_seed(seed);
  platform::seed_random_from_clock();
}

// The game screen as the entry makes it before each match: graphics mode,
// the game palette, the key handler installed.
inline void fresh_game_screen() {
  platform::set_video_mode(platform::MODE_GRAPHICS);
  display::load_palette();
  input::install_keys();
}

// Matches of computer players on the headless machine, from program-start
// state (every module reset, as fresh_machine does), each on a fresh game
// screen as the entry makes it, until the given number of ticks is played.
// As in the program, the random generator is seeded once and the modules'
// lasting state carries over from match to match.
inline SoakRun soak_matches(int players, int16_t blocks_on, int16_t reverse_on, uint64_t ticks, uint32_t seed) {
  program_start(seed);
  SoakRun run;
  run.ticks = ticks;
  run.watch.blocks_on = blocks_on;
  while (run.watch.ticks < ticks) {
    const uint64_t before = run.watch.ticks;
    fresh_game_screen();
    match::run_match(static_cast<int16_t>(players - 1), blocks_on, reverse_on, 1, 1, 1, 1, soak_observer, &run);
    input::remove_keys();
    if (run.watch.ticks == before) {
      report(run.watch, 0, -1, "a match ended before its first tick");
      break;
    }
  }
  return run;
}

} // namespace test_support
