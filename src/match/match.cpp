// The match driver: the set-up of a match, its tick loop and its teardown.
// It decides the order of everything and keeps every per-match number; the
// bodies, the steering, the items, the blocks and the colours belong to
// their own modules.
//
// [SECTION] Per-slot rules
// [SECTION] Match values
// [SECTION] The player step
// [SECTION] Set-up, tick loop, teardown

#include "match/match.h"

#include <cassert>

#include "display/colour.h"
#include "display/playfield.h"
#include "input/keyboard.h"
#include "items/block.h"
#include "items/item.h"
#include "platform/machine.h"
#include "snake/body.h"
#include "snake/computer.h"
#include "snake/human.h"

namespace match {

using display::FieldPos;

// ---------------------------------------------------------------------------
// [SECTION] Per-slot rules
// ---------------------------------------------------------------------------

namespace {

inline constexpr int MAX_PLAYERS = 4;
inline constexpr int16_t START_LENGTH = 5;
inline constexpr int START_DELAY_MS = 1500;
inline constexpr int32_t FIRST_COUNTDOWN = 3000;
inline constexpr int16_t FIRST_TICK_DELAY = 23;
inline constexpr int16_t MIN_TICK_DELAY = 5;
inline constexpr int32_t SPEEDUP_TICKS_TIMES_DELAY = 40000; // countdown after a speed-up = this / new delay
inline constexpr int16_t FADE_BOTTOM = 21;                  // lowest fade level; 20-1 keep it
inline constexpr uint32_t SCORE_MODULUS = 1000000;          // fits "%-6lu"
inline constexpr int16_t DEAD_COUNT_MODULUS = 10000;        // fits "%-4d"

// Everything that differs between the four player slots. Columns and rows are
// the 1-based go_to positions on the status rows; the mark is a text cell of
// the bottom row.
struct SlotRules {
  int16_t bit;            // cell class of the snake, also its palette entry
  int16_t start_side;     // where place_snake lays it out
  char start_dir;         // heading at the start and after a respawn
  int16_t status_colour;  // text colour of the label and numbers, byte of the mark
  int label_col;          // "Sc:" in row 1 (player 1's comes with the arena)
  int score_col;          // score in row 1
  int mark_cell;          // draw_cross cell in row 24 (0-based)
  int count_col;          // dead-count in row 25
  int16_t full[3];        // colour written back at the respawn
  int16_t fade_mask[3];   // which components follow the fade level
  int16_t fade_top;       // first fade level of the countdown
};

inline constexpr SlotRules SLOT_RULES[MAX_PLAYERS] = {
    {4, 1, 'v', 3, 1, 4, 0, 2, {63, 0, 0}, {1, 0, 0}, 63},       // player 1: right edge, red
    {8, 2, 'o', 6, 11, 14, 6, 8, {0, 63, 0}, {0, 1, 0}, 63},     // player 2: left edge, green
    {16, 3, 'a', 10, 21, 24, 27, 29, {63, 63, 0}, {1, 1, 0}, 63}, // player 3: top edge, yellow
    {32, 4, 'y', 11, 31, 34, 33, 35, {55, 60, 55}, {1, 1, 1}, 58}, // player 4: bottom edge, grey fade from 58
};
static_assert(sizeof(SLOT_RULES) / sizeof(SLOT_RULES[0]) == MAX_PLAYERS);

// ---------------------------------------------------------------------------
// [SECTION] Match values
// ---------------------------------------------------------------------------

// The numbers of one match; they live in run_match and end with it.
struct MatchValues {
  int16_t players = 1;                          // N
  int16_t capacity = 30000;                     // M = 30000 / N body entries per snake
  int16_t growth_bonus = 22;                    // 12 / N + 10 segments on top of an item's points
  int16_t blocks_on = 0;
  int16_t reverse_on = 0;
  int16_t kind[MAX_PLAYERS] = {0, 0, 0, 0};     // 0 human, nonzero computer
  int32_t speedup_countdown = FIRST_COUNTDOWN;  // ticks until the next speed-up
  int16_t tick_delay = FIRST_TICK_DELAY;        // ms slept at the end of a tick
  FieldPos item_pos = 0;                        // centre of the current item
  bool item_down = false;                       // false while no spot fitted the next item
  Snake snakes[MAX_PLAYERS];
  uint8_t printed[MAX_PLAYERS] = {0, 0, 0, 0};  // status fields printed since the observer last saw them
};

void print_dead_count(const Snake& snake, const SlotRules& rules, uint8_t& printed) {
  printed |= PRINTED_DEAD_COUNT;
  platform::go_to(rules.count_col, 25);
  platform::set_text_colour(rules.status_colour);
  platform::print_at_cursor("%-4d", static_cast<int>(snake.dead_count));
}

void set_snake_colour(const SlotRules& rules, const int16_t (&rgb)[3]) {
  display::set_colour(rules.bit, rgb[0], rgb[1], rgb[2]);
}

// ---------------------------------------------------------------------------
// [SECTION] The player step
// ---------------------------------------------------------------------------

void eat(Snake& snake, const SlotRules& rules, MatchValues& m, uint8_t& printed) {
  // A lone item byte exists only while an item is down.
  assert(m.item_down && "a snake found an item byte while no item was down");
  const int16_t points = m.item_down ? items::take_item() : 0;
  m.item_down = false;
  if (points == 0 && snake.dead_count > 0) {
    --snake.dead_count;
  }
  print_dead_count(snake, rules, printed);
  m.item_down = items::place_item(m.item_pos);
  snake.death_timer = 0;
  const int16_t growth = static_cast<int16_t>(m.growth_bonus + points);
  if (m.capacity > snake.length + growth) {
    snake::grow_snake(snake.segs, snake.length, growth);
    snake.length = static_cast<int16_t>(snake.length + growth);
  }
  snake.score = (snake.score + static_cast<uint32_t>(points)) % SCORE_MODULUS;
  printed |= PRINTED_SCORE;
  platform::go_to(rules.score_col, 1);
  platform::print_at_cursor("%-6lu", static_cast<unsigned long>(snake.score));
}

// A dead snake lies still, blocking everyone, while its colour fades; the
// tick that brings the timer to 0 lays it out afresh at its edge.
void count_down(Snake& snake, const SlotRules& rules, uint8_t& printed) {
  --snake.death_timer;
  if (snake.death_timer == 0) {
    set_snake_colour(rules, rules.full);
    snake::erase_snake(snake.segs, snake.length, snake.bit);
    snake.length = START_LENGTH;
    snake.dir = rules.start_dir;
    snake::place_snake(snake.segs, START_LENGTH, rules.start_side);
    snake::draw_snake(snake.segs, START_LENGTH, snake.bit);
    snake.dead_count = static_cast<int16_t>((snake.dead_count + 1) % DEAD_COUNT_MODULUS);
    print_dead_count(snake, rules, printed);
    return;
  }
  const int16_t t = snake.death_timer;
  if (t <= rules.fade_top && t >= FADE_BOTTOM) {
    const int16_t faded[3] = {
        static_cast<int16_t>(t * rules.fade_mask[0]),
        static_cast<int16_t>(t * rules.fade_mask[1]),
        static_cast<int16_t>(t * rules.fade_mask[2]),
    };
    set_snake_colour(rules, faded);
  }
}

// Steer (also while dead), then, while alive, probe and move; the move is
// made whatever the probe found, so a crashing head ends on the obstacle.
void player_step(int slot, MatchValues& m) {
  Snake& snake = m.snakes[slot];
  const SlotRules& rules = SLOT_RULES[slot];
  // The step works on copies of the record's fields: the raster and body
  // writes in between would otherwise make every field be read again.
  FieldPos* const segs = snake.segs;
  const int16_t length = snake.length;
  const int16_t bit = snake.bit;
  char dir = snake.dir;
  if (m.kind[slot] != 0) {
    snake::steer_computer(segs, m.reverse_on, dir, m.item_pos, length, bit);
  } else {
    snake::steer_human(segs, length, dir, m.reverse_on, bit);
  }
  snake.dir = dir;
  if (snake.death_timer == 0) {
    // What lies ahead becomes the timer: PROBE_FREE leaves it at 0,
    // PROBE_ITEM has the snake eat below, PROBE_BLOCKED starts its dying.
    snake.death_timer = snake::probe_step(segs[0], dir);
    snake::advance_body(segs, length, bit);
    snake::move_head(segs, dir, bit);
  }
  if (snake.death_timer == snake::PROBE_ITEM) {
    eat(snake, rules, m, m.printed[slot]);
  }
  if (snake.death_timer != 0) {
    count_down(snake, rules, m.printed[slot]);
  }
}

// Every speed-up shortens the delay by 1 ms down to 5 ms and, with blocks on,
// drops a block. Once the floor is reached the countdown stays below zero
// (it is not lowered any further) and nothing changes any more.
void speed_schedule(MatchValues& m) {
  if (m.speedup_countdown >= 0) {
    --m.speedup_countdown;
  }
  if (m.speedup_countdown >= 0) {
    return;
  }
  --m.tick_delay;
  if (m.tick_delay < MIN_TICK_DELAY) {
    m.tick_delay = MIN_TICK_DELAY;
    return;
  }
  m.speedup_countdown = SPEEDUP_TICKS_TIMES_DELAY / m.tick_delay;
  if (m.blocks_on != 0) {
    items::place_block(); // a block that finds no room is simply not dropped
  }
}

// ---------------------------------------------------------------------------
// [SECTION] Set-up, tick loop, teardown
// ---------------------------------------------------------------------------

// Bodies are taken for player 1 first, then 4, 3, 2, and given back in the
// same order.
inline constexpr int BODY_ORDER[MAX_PLAYERS] = {0, 3, 2, 1};
static_assert(sizeof(BODY_ORDER) / sizeof(BODY_ORDER[0]) == MAX_PLAYERS);

void free_bodies(MatchValues& m) {
  for (int slot : BODY_ORDER) {
    if (slot < m.players && m.snakes[slot].segs) {
      platform::free_block(m.snakes[slot].segs);
      m.snakes[slot].segs = nullptr;
    }
  }
}

// Gives the bodies back however run_match is left, also when a wait throws
// Shutdown (window closed, stop signal) in the middle of the match.
struct BodiesHeld {
  MatchValues& m;
  ~BodiesHeld() { free_bodies(m); }
};

bool take_bodies(MatchValues& m) {
  for (int slot : BODY_ORDER) {
    if (slot >= m.players) {
      continue;
    }
    m.snakes[slot].segs = static_cast<FieldPos*>(platform::alloc_zeroed(static_cast<size_t>(m.capacity), 2));
    if (!m.snakes[slot].segs) {
      return false;
    }
  }
  return true;
}

void lay_out(int slot, MatchValues& m) {
  Snake& snake = m.snakes[slot];
  snake::place_snake(snake.segs, START_LENGTH, SLOT_RULES[slot].start_side);
  snake::draw_snake(snake.segs, START_LENGTH, snake.bit);
}

void observe(TickObserver observer, void* context, uint32_t tick, MatchValues& m) {
  if (!observer) {
    return;
  }
  TickInfo info;
  info.tick = tick;
  info.snakes = m.snakes;
  info.players = m.players;
  info.tick_delay = m.tick_delay;
  info.speedup_countdown = m.speedup_countdown;
  info.item_down = m.item_down;
  info.item_pos = m.item_pos;
  for (int slot = 0; slot < MAX_PLAYERS; ++slot) {
    info.printed[slot] = m.printed[slot];
    m.printed[slot] = 0;
  }
  observer(context, info);
}

// The match on its laid-out field, until Esc. Kept out of run_match's
// body: there every call that may throw lies in the scope of the bodies'
// guard, and on the web such a call goes out to JavaScript and back.
[[gnu::noinline]] void play_match(MatchValues& m, TickObserver observer, void* observer_context) {
  display::draw_arena();
  display::recolour_title();
  for (int slot = m.players - 1; slot >= 1; --slot) {
    const SlotRules& rules = SLOT_RULES[slot];
    platform::go_to(rules.label_col, 1);
    platform::set_text_colour(rules.status_colour);
    platform::print_at_cursor("Sc:");
    display::draw_cross(rules.mark_cell, rules.status_colour);
    lay_out(slot, m);
  }
  display::draw_cross(SLOT_RULES[0].mark_cell, SLOT_RULES[0].status_colour);
  // The first item goes down while players 2-4 stand and player 1 does not.
  m.item_down = items::place_item(m.item_pos);
  lay_out(0, m);
  platform::delay_ms(START_DELAY_MS);
  observe(observer, observer_context, 0, m);

  for (uint32_t tick = 1; !input::key_down[input::KEY_ESC]; ++tick) {
    for (int slot = 0; slot < m.players; ++slot) {
      player_step(slot, m);
    }
    speed_schedule(m);
    display::pulse_title();
    if (!m.item_down) {
      m.item_down = items::place_item(m.item_pos);
    }
    observe(observer, observer_context, tick, m);
    platform::delay_ms(m.tick_delay);
  }
}

} // namespace

void run_match(int16_t choice, int16_t blocks_on, int16_t reverse_on, int16_t kind0, int16_t kind1, int16_t kind2,
               int16_t kind3, TickObserver observer, void* observer_context) {
  assert(choice >= 0 && choice < MAX_PLAYERS && "choice is the number of players minus one, 0-3");
  MatchValues m;
  m.players = static_cast<int16_t>(choice + 1);
  m.capacity = static_cast<int16_t>(30000 / m.players);
  m.growth_bonus = static_cast<int16_t>(12 / m.players + 10);
  m.blocks_on = blocks_on;
  m.reverse_on = reverse_on;
  m.kind[0] = kind0;
  m.kind[1] = kind1;
  m.kind[2] = kind2;
  m.kind[3] = kind3;
  for (int slot = 0; slot < MAX_PLAYERS; ++slot) {
    Snake& snake = m.snakes[slot];
    snake.length = START_LENGTH;
    snake.dir = SLOT_RULES[slot].start_dir;
    snake.bit = SLOT_RULES[slot].bit;
  }

  // All bodies are taken before anything is drawn: a match that cannot have
  // them does not begin, and the screen stays empty.
  if (!take_bodies(m)) {
    free_bodies(m);
    input::clear_key_state();
    return;
  }
  const BodiesHeld held{m};
  play_match(m, observer, observer_context);

  free_bodies(m);
  input::clear_key_state();
}

} // namespace match
