// One match: the arena and players are laid out, ticks run until Esc is held
// at the start of a tick, and the match is torn down again.
#pragma once

#include <cstdint>

#include "display/playfield.h"

namespace match {

// One player of a match.
struct Snake {
  display::FieldPos* segs = nullptr; // body, head first
  int16_t length = 0;
  char dir = 0;                      // heading, a direction code
  int16_t death_timer = 0;           // 0 alive, 200..1 dead
  uint32_t score = 0;                // below 1,000,000
  int16_t dead_count = 0;            // 0-9,999
  int16_t bit = 0;                   // the snake's cell class
};

// The status fields a tick printed, per slot (TickInfo::printed).
inline constexpr uint8_t PRINTED_SCORE = 1;      // the score in the top row
inline constexpr uint8_t PRINTED_DEAD_COUNT = 2; // the dead-count in the bottom row

// What a tick observer sees of a running match.
struct TickInfo {
  uint32_t tick = 0;               // 0: set-up and start delay done, no tick run yet; then 1, 2, ...
  Snake* snakes = nullptr;         // the records of slots 0 .. players - 1
  int16_t players = 0;             // N, 1-4
  int16_t tick_delay = 0;          // ms the tick is about to sleep
  int32_t speedup_countdown = 0;   // ticks left until the next speed-up
  bool item_down = false;          // an item lies on the playfield
  display::FieldPos item_pos = 0;  // its centre (the last one placed)
  uint8_t printed[4] = {};         // per slot: PRINTED_* of the fields this tick printed
};

// For tests: called once after the start delay (tick 0) and then at the end
// of every tick, after the speed schedule, the title pulse and any retry of
// the item, right before the tick's delay. It may read and change the
// records and the raster between ticks. Normal play passes none.
using TickObserver = void (*)(void* context, const TickInfo& info);

// choice: players minus one (0-3); kinds: 0 human, nonzero computer.
// Returns once Esc is found held before a tick, with the bodies freed and the
// key state cleared. If a body array cannot be had, nothing is drawn, what
// was taken is freed, the key state is cleared and it returns at once.
// An item that finds no room (place_item false) is tried again at the end of
// every later tick until one fits; there is never more than one item.
void run_match(int16_t choice, int16_t blocks_on, int16_t reverse_on, int16_t kind0, int16_t kind1, int16_t kind2,
               int16_t kind3, TickObserver observer = nullptr, void* observer_context = nullptr);

} // namespace match
