// The match driver on the headless machine: crashes and the death countdown
// with its fades, two heads racing for one pixel, eating, the speed schedule,
// Esc between ticks, an item that finds no room, and bodies that cannot be
// had. A tick observer sees the records between ticks; the tests steer by
// rearranging bodies and raster there, and never hold a steering key, so the
// headings stay as set whatever the steering modules do.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "display/playfield.h"
#include "input/keyboard.h"
#include "items/item.h"
#include "match/match.h"
#include "platform/backend.h"
#include "platform/headless/headless.h"
#include "platform/machine.h"
#include "snake/body.h"
#include "test_support.h"

namespace {

using display::cell;
using display::field_pos;
using display::FieldPos;
using match::Snake;
using match::TickInfo;

using OnTick = std::function<void(const TickInfo&)>;

void forward(void* context, const TickInfo& info) {
  (*static_cast<OnTick*>(context))(info);
}

// Plays a match of choice + 1 human players; on_tick runs between ticks.
void play(int16_t choice, OnTick on_tick, int16_t blocks_on = 0) {
  match::run_match(choice, blocks_on, 0, 0, 0, 0, 0, forward, &on_tick);
}

// Esc held: the match ends before its next tick.
void hold_esc() {
  input::key_down[input::KEY_ESC] = 1;
}

struct SlotFacts {
  int16_t bit;
  char start_dir;
  int status_colour;
  int score_col; // go_to column in row 1
  int count_col; // go_to column in row 25
  uint8_t full[3];
  int mask[3];   // components that follow the fade level
  int fade_top;
};

const SlotFacts SLOTS[4] = {
    {4, 'v', 3, 4, 2, {63, 0, 0}, {1, 0, 0}, 63},
    {8, 'o', 6, 14, 8, {0, 63, 0}, {0, 1, 0}, 63},
    {16, 'a', 10, 24, 29, {63, 63, 0}, {1, 1, 0}, 63},
    {32, 'y', 11, 34, 35, {55, 60, 55}, {1, 1, 1}, 58},
};

// The virtual time at which tick k runs while the delay is still 23 ms.
uint64_t tick_ms(int k) {
  return 1500 + 23 * static_cast<uint64_t>(k - 1);
}

// Whether the raster shows text printed with go_to(col, row) in colour:
// prints it over the same cells and compares, then puts the cells back.
bool shows_text(int col, int row, const std::string& text, int colour) {
  std::vector<uint8_t> saved(platform::video_ram, platform::video_ram + 64000);
  const int attr = platform::text_attr();
  platform::go_to(col, row);
  platform::set_text_colour(colour);
  platform::print_at_cursor("%s", text.c_str());
  const bool same = std::memcmp(saved.data(), platform::video_ram, saved.size()) == 0;
  std::memcpy(platform::video_ram, saved.data(), saved.size());
  platform::set_text_attr(attr);
  return same;
}

std::string format(const char* format, unsigned long value) {
  char text[32];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// Whether the text cells from go_to(col, row) on, count of them, are empty.
bool blank_cells(int col, int row, int count) {
  for (int y = 8 * (row - 1); y < 8 * row; ++y) {
    for (int x = 8 * (col - 1); x < 8 * (col - 1 + count); ++x) {
      if (cell(field_pos(x, y)) != 0) {
        return false;
      }
    }
  }
  return true;
}

int interior_walls() {
  int n = 0;
  for (int y = display::INTERIOR_TOP; y <= display::INTERIOR_BOTTOM; ++y) {
    for (int x = display::INTERIOR_LEFT; x <= display::INTERIOR_RIGHT; ++x) {
      n += (cell(field_pos(x, y)) & display::CELL_WALL) != 0;
    }
  }
  return n;
}

// Whether every body taken by the match was given back.
bool all_memory_free() {
  platform::set_alloc_limit(60000);
  void* block = platform::alloc_zeroed(30000, 2);
  platform::free_block(block);
  platform::set_alloc_limit(0);
  return block != nullptr;
}

class MatchTest : public ::testing::Test {
protected:
  // A machine as the entry leaves it for a match: mode 19, game palette.
  void start(uint32_t seed, const std::string& palette_log = "") {
    test_support::fresh_machine();
    if (!palette_log.empty()) {
      platform::headless::Options options;
      options.palette_log = palette_log;
      platform::headless::install({}, options);
    }
    platform::set_fixed_seed(seed);
    platform::seed_random_from_clock();
    platform::set_video_mode(platform::MODE_GRAPHICS);
    display::load_palette();
  }

  // A seed whose match of choice + 1 players places the heart first, or not.
  uint32_t seed_for_first_item(int16_t choice, bool heart) {
    for (uint32_t seed = 1; seed < 1000; ++seed) {
      start(seed);
      bool is_heart = false;
      play(choice, [&](const TickInfo&) {
        is_heart = items::current_item().type == 4;
        hold_esc();
      });
      if (is_heart == heart) {
        return seed;
      }
    }
    return 0;
  }

  void TearDown() override { test_support::fresh_machine(); }
};

TEST_F(MatchTest, CrashCountdownFadeAndRespawn) {
  const std::string log = test_support::make_temp_dir() + "/palette.log";
  start(11, log);
  FieldPos obstacle[4] = {};
  uint32_t last_tick = 0;
  play(3, [&](const TickInfo& t) {
    last_tick = t.tick;
    ASSERT_EQ(t.players, 4);
    for (int s = 0; s < 4; ++s) {
      SCOPED_TRACE("slot " + std::to_string(s) + ", tick " + std::to_string(t.tick));
      const Snake& snake = t.snakes[s];
      const SlotFacts& f = SLOTS[s];
      if (t.tick == 0) {
        // A wall on the first interior cell ahead of every head.
        obstacle[s] = snake.segs[0];
        snake::step_pos(obstacle[s], snake.dir);
        cell(obstacle[s]) |= display::CELL_WALL;
        continue;
      }
      if (t.tick == 1) {
        EXPECT_EQ(snake.death_timer, 199) << "200 from the probe, lowered in the same tick";
        EXPECT_EQ(snake.segs[0], obstacle[s]) << "the crashing head ends on the obstacle";
        EXPECT_EQ(cell(obstacle[s]) & (display::CELL_WALL | f.bit), display::CELL_WALL | f.bit);
      }
      if (t.tick >= 1 && t.tick <= 199) {
        EXPECT_EQ(snake.death_timer, 200 - static_cast<int>(t.tick));
        EXPECT_EQ(snake.segs[0], obstacle[s]) << "a dead snake does not move";
        for (int i = 0; i < 5; ++i) {
          EXPECT_NE(cell(snake.segs[i]) & f.bit, 0) << "a dead snake still blocks";
        }
        EXPECT_TRUE(blank_cells(f.count_col, 25, 4)) << "no dead-count before the first death is counted";
      }
      if (t.tick == 200) {
        EXPECT_EQ(snake.death_timer, 0);
        EXPECT_EQ(snake.dead_count, 1);
        EXPECT_EQ(snake.length, 5);
        EXPECT_EQ(snake.dir, f.start_dir);
        EXPECT_EQ(cell(obstacle[s]) & f.bit, 0) << "the old body is erased";
        EXPECT_NE(cell(obstacle[s]) & display::CELL_WALL, 0);
        for (int i = 0; i < 5; ++i) {
          EXPECT_NE(cell(snake.segs[i]) & f.bit, 0) << "the new body is drawn";
        }
        const int x = snake.segs[0] % 320;
        const int y = snake.segs[0] / 320;
        const bool on_edge = s == 0   ? x == 315 && y >= 50 && y <= 149
                             : s == 1 ? x == 4 && y >= 50 && y <= 149
                             : s == 2 ? y == 12 && x >= 110 && x <= 209
                                      : y == 188 && x >= 110 && x <= 209;
        EXPECT_TRUE(on_edge) << "head at (" << x << ", " << y << ")";
        EXPECT_TRUE(shows_text(f.count_col, 25, "1   ", f.status_colour));
        EXPECT_TRUE(blank_cells(f.score_col, 1, 6)) << "no score before the first item";
      }
      if (t.tick == 201) {
        EXPECT_EQ(snake.length, 5);
        EXPECT_NE(cell(snake.segs[0]) & f.bit, 0);
        EXPECT_NE(snake.segs[0], snake.segs[1]) << "it moves again from the tick after the respawn";
      }
    }
    if (t.tick == 201) {
      hold_esc();
    }
  });
  EXPECT_EQ(last_tick, 201u);
  test_support::fresh_machine(); // closes the palette log

  // The writes of the snake entries after the palette load: the fade levels,
  // then the respawn colour, at the ticks the countdown gives.
  struct Write {
    uint64_t ms;
    int r, g, b;
  };
  std::vector<Write> seen[4];
  int title_writes = 0;
  std::istringstream lines(test_support::read_text(log));
  uint64_t ms = 0;
  int index = 0, r = 0, g = 0, b = 0;
  while (lines >> ms >> index >> r >> g >> b) {
    if (ms == 0) {
      continue; // load_palette
    }
    for (int s = 0; s < 4; ++s) {
      if (index == SLOTS[s].bit) {
        seen[s].push_back({ms, r, g, b});
      }
    }
    title_writes += index == display::TITLE_COLOUR;
  }
  for (int s = 0; s < 4; ++s) {
    SCOPED_TRACE("slot " + std::to_string(s));
    const SlotFacts& f = SLOTS[s];
    std::vector<Write> expected;
    for (int level = f.fade_top; level >= 21; --level) {
      expected.push_back({tick_ms(200 - level), level * f.mask[0], level * f.mask[1], level * f.mask[2]});
    }
    expected.push_back({tick_ms(200), f.full[0], f.full[1], f.full[2]});
    ASSERT_EQ(seen[s].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("write " + std::to_string(i));
      EXPECT_EQ(seen[s][i].ms, expected[i].ms);
      EXPECT_EQ(seen[s][i].r, expected[i].r);
      EXPECT_EQ(seen[s][i].g, expected[i].g);
      EXPECT_EQ(seen[s][i].b, expected[i].b);
    }
  }
  EXPECT_EQ(title_writes, 100) << "the title pulses once per tick, writing every second one";
}

TEST_F(MatchTest, TwoHeadsRacingForOnePixel) {
  struct Case {
    const char* name;
    int16_t choice;
    int low;  // the slot that moves first
    int high;
  };
  const Case cases[] = {
      {"players 1 and 2", 1, 0, 1},
      {"players 3 and 4 of four", 3, 2, 3},
      {"players 1 and 4 of four", 3, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(5);
    int y = 0;
    uint32_t last_tick = 0;
    play(c.choice, [&](const TickInfo& t) {
      last_tick = t.tick;
      Snake& low = t.snakes[c.low];
      Snake& high = t.snakes[c.high];
      if (t.tick == 0) {
        // A free stretch of row y, x 100-120, away from the item.
        for (y = 40; y < 170; ++y) {
          bool free = true;
          for (int x = 100; x <= 120; ++x) {
            free = free && cell(field_pos(x, y)) == 0;
          }
          if (free) {
            break;
          }
        }
        ASSERT_LT(y, 170);
        // Heads at x 111 (heading left) and x 109 (heading right).
        snake::erase_snake(low.segs, low.length, low.bit);
        snake::erase_snake(high.segs, high.length, high.bit);
        for (int i = 0; i < 5; ++i) {
          low.segs[i] = field_pos(111 + i, y);
          high.segs[i] = field_pos(109 - i, y);
        }
        low.dir = 'v';
        high.dir = 'o';
        snake::draw_snake(low.segs, 5, low.bit);
        snake::draw_snake(high.segs, 5, high.bit);
        return;
      }
      EXPECT_EQ(low.death_timer, 0) << "the lower slot moves there first";
      EXPECT_EQ(high.death_timer, 199) << "the other finds that head and dies";
      EXPECT_EQ(low.segs[0], field_pos(110, y));
      EXPECT_EQ(high.segs[0], field_pos(110, y)) << "with its head on the same pixel";
      EXPECT_EQ(cell(field_pos(110, y)), low.bit | high.bit);
      hold_esc();
    });
    EXPECT_EQ(last_tick, 1u);
  }
}

TEST_F(MatchTest, EatingPaysGrowsAndPrints) {
  struct Case {
    const char* name;
    int16_t choice;
    int16_t growth_bonus;
    bool heart;         // the item eaten
    int16_t dead_before;
    int16_t dead_after;
  };
  const Case cases[] = {
      {"one player, score wraps", 0, 22, false, 3, 3},
      {"four players, score wraps", 3, 13, false, 3, 3},
      {"the heart takes a death off", 0, 22, true, 1, 0},
      {"the heart at no deaths", 3, 13, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t seed = seed_for_first_item(c.choice, c.heart);
    ASSERT_NE(seed, 0u);
    start(seed);
    FieldPos old_tail = 0;
    uint32_t last_tick = 0;
    play(c.choice, [&](const TickInfo& t) {
      last_tick = t.tick;
      Snake& p1 = t.snakes[0];
      if (t.tick == 0) {
        // A pixel of item right ahead; eating it takes the item down.
        FieldPos ahead = p1.segs[0];
        snake::step_pos(ahead, p1.dir);
        cell(ahead) = display::CELL_ITEM;
        old_tail = p1.segs[3]; // the tail end after the move
        p1.dead_count = c.dead_before;
        p1.score = 999995;
        return;
      }
      // The score wraps modulo 1,000,000; the points are what take_item paid.
      const uint32_t points = (p1.score + 5) % 1000000;
      if (c.heart) {
        EXPECT_EQ(points, 0u);
      } else {
        EXPECT_GE(points, 4u);
        EXPECT_LE(points, 26u);
      }
      EXPECT_EQ(p1.death_timer, 0);
      EXPECT_EQ(p1.length, 5 + c.growth_bonus + static_cast<int>(points));
      for (int i = 4; i < p1.length; ++i) {
        EXPECT_EQ(p1.segs[i], old_tail) << "entry " << i;
      }
      EXPECT_EQ(p1.dead_count, c.dead_after);
      EXPECT_TRUE(shows_text(2, 25, format("%-4lu", static_cast<unsigned long>(p1.dead_count)), 3))
          << "the dead-count is printed on every eat";
      EXPECT_TRUE(shows_text(4, 1, format("%-6lu", p1.score), 3));
      EXPECT_TRUE(t.item_down);
      EXPECT_EQ(t.item_pos, items::current_item().centre) << "the next item is down";
      hold_esc();
    });
    EXPECT_EQ(last_tick, 1u);
  }
}

TEST_F(MatchTest, NoGrowthThatWouldReachTheCapacity) {
  start(3);
  play(0, [&](const TickInfo& t) {
    Snake& p1 = t.snakes[0];
    if (t.tick == 0) {
      // 29,978 + the bonus of 22 would reach M = 30,000.
      for (int i = 5; i < 29978; ++i) {
        p1.segs[i] = p1.segs[4];
      }
      p1.length = 29978;
      FieldPos ahead = p1.segs[0];
      snake::step_pos(ahead, p1.dir);
      cell(ahead) = display::CELL_ITEM;
      return;
    }
    EXPECT_EQ(p1.length, 29978);
    EXPECT_EQ(p1.segs[29978], 0) << "nothing was appended";
    EXPECT_LE(p1.score, 26u);
    EXPECT_TRUE(shows_text(4, 1, format("%-6lu", p1.score), 3)) << "the points count all the same";
    hold_esc();
  });
}

// The ticks of the speed-ups: the first in tick 3,001, each next one k + 1
// ticks after a speed-up that set the countdown to k = 40000 / delay.
std::vector<uint32_t> speedup_ticks() {
  std::vector<uint32_t> ticks = {3001};
  for (int delay = 22; delay > 5; --delay) {
    ticks.push_back(ticks.back() + static_cast<uint32_t>(40000 / delay) + 1);
  }
  return ticks;
}

TEST_F(MatchTest, SpeedSchedule) {
  const std::vector<uint32_t> expected = speedup_ticks();
  ASSERT_EQ(expected.size(), 18u);
  const uint32_t floor_expiry = expected.back() + 8000 + 1;
  for (int16_t blocks_on : {0, 1}) {
    SCOPED_TRACE(blocks_on ? "blocks on" : "blocks off");
    start(9);
    std::vector<uint32_t> seen;
    int16_t delay = 23;
    uint64_t due_ms = 1500;
    int walls_after_last = 0;
    play(0, [&](const TickInfo& t) {
      if (t.tick == 0) {
        EXPECT_EQ(t.tick_delay, 23);
        EXPECT_EQ(t.speedup_countdown, 3000);
        return;
      }
      if (platform::headless::now_ms() != due_ms) {
        ADD_FAILURE() << "tick " << t.tick << " runs at " << platform::headless::now_ms() << " ms, not " << due_ms;
        hold_esc();
        return;
      }
      due_ms += static_cast<uint64_t>(t.tick_delay);
      if (t.tick_delay != delay) {
        seen.push_back(t.tick);
        EXPECT_EQ(t.tick_delay, delay - 1) << "tick " << t.tick;
        EXPECT_EQ(t.speedup_countdown, 40000 / t.tick_delay) << "tick " << t.tick;
        delay = t.tick_delay;
      }
      // Blocks appear in speed-up ticks only, and only with blocks on.
      const bool before_speedup = std::find(expected.begin(), expected.end(), t.tick + 1) != expected.end();
      const bool speedup = std::find(expected.begin(), expected.end(), t.tick) != expected.end();
      if (before_speedup || speedup || t.tick == floor_expiry + 100) {
        const int walls = interior_walls();
        if (blocks_on == 0) {
          EXPECT_EQ(walls, 0) << "tick " << t.tick;
        } else if (speedup) {
          EXPECT_GT(walls, walls_after_last) << "a block with each speed-up, tick " << t.tick;
        } else {
          EXPECT_EQ(walls, walls_after_last) << "tick " << t.tick;
        }
        walls_after_last = walls;
      }
      if (t.tick >= floor_expiry) {
        EXPECT_EQ(t.tick_delay, 5);
        EXPECT_LT(t.speedup_countdown, 0);
      }
      if (t.tick == floor_expiry + 100) {
        hold_esc();
      }
    }, blocks_on);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(delay, 5);
  }
}

TEST_F(MatchTest, EscIsLookedAtBeforeEveryTick) {
  struct Press {
    uint64_t ms;
    bool down;
  };
  struct Case {
    const char* name;
    std::vector<Press> presses;
    uint32_t last_tick;
  };
  // Tick k sleeps from 1500 + 23 (k - 1) to 1500 + 23 k ms.
  const std::vector<Case> cases = {
      {"held when the start delay ends", {{1000, true}}, 0},
      {"pressed during tick 22", {{2000, true}}, 22},
      {"a short press inside one tick goes unseen", {{1510, true}, {1520, false}, {2000, true}}, 22},
      {"released before the check", {{1990, true}, {2005, false}, {2500, true}}, 44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(2);
    input::install_keys();
    for (const Press& p : c.presses) {
      platform::headless::ScriptEvent event;
      event.ms = p.ms;
      event.kind = p.down ? platform::headless::ScriptEvent::PRESS : platform::headless::ScriptEvent::RELEASE;
      event.key = input::KEY_ESC;
      platform::headless::push_event(event);
    }
    uint32_t last_tick = 0;
    play(0, [&](const TickInfo& t) { last_tick = t.tick; });
    EXPECT_EQ(last_tick, c.last_tick);
    EXPECT_EQ(input::key_down[input::KEY_ESC], 0) << "the key state is cleared, Esc still held or not";
    EXPECT_TRUE(all_memory_free());
    input::remove_keys();
  }
}

TEST_F(MatchTest, ItemThatFindsNoRoomIsTriedEveryTick) {
  start(4);
  bool stand_in = false;
  int y = 0;
  play(0, [&](const TickInfo& t) {
    Snake& p1 = t.snakes[0];
    if (t.tick == 0) {
      stand_in = items::current_item().centre == 0;
      if (stand_in) {
        hold_esc();
        return;
      }
      // Walls everywhere in the interior but the snake's own row, and an
      // item pixel right ahead of it: once it is eaten, no item fits.
      y = p1.segs[0] / 320;
      for (int yy = display::INTERIOR_TOP; yy <= display::INTERIOR_BOTTOM; ++yy) {
        for (int x = display::INTERIOR_LEFT; x <= display::INTERIOR_RIGHT; ++x) {
          if (yy != y) {
            cell(field_pos(x, yy)) |= display::CELL_WALL;
          }
        }
      }
      cell(field_pos(314, y)) = display::CELL_ITEM;
      return;
    }
    if (t.tick <= 2) {
      EXPECT_FALSE(t.item_down) << "tick " << t.tick;
      EXPECT_GT(p1.length, 5) << "the snake ate";
    }
    if (t.tick == 2) {
      for (int yy = display::INTERIOR_TOP; yy <= display::INTERIOR_BOTTOM; ++yy) {
        for (int x = display::INTERIOR_LEFT; x <= display::INTERIOR_RIGHT; ++x) {
          cell(field_pos(x, yy)) &= static_cast<uint8_t>(~display::CELL_WALL);
        }
      }
    }
    if (t.tick == 3) {
      EXPECT_TRUE(t.item_down) << "placed at the end of the first tick with room";
      EXPECT_EQ(t.item_pos, items::current_item().centre);
      int item_bytes = 0;
      for (int i = 0; i < 64000; ++i) {
        item_bytes += platform::video_ram[i] == display::CELL_ITEM;
      }
      EXPECT_GE(item_bytes, 13);
      EXPECT_LE(item_bytes, 17) << "one item, never two";
      hold_esc();
    }
  });
  if (stand_in) {
    GTEST_SKIP() << "items are a stand-in that never fails";
  }
}

TEST_F(MatchTest, BodiesThatCannotBeHad) {
  struct Case {
    const char* name;
    int16_t choice;
    size_t limit; // bytes that may be allocated
  };
  const Case cases[] = {
      {"player 1's body", 0, 1000},
      {"the second of two", 1, 40000},
      {"the third of four (player 3)", 3, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(1);
    platform::set_alloc_limit(c.limit);
    input::key_down[30] = 1;
    bool observed = false;
    play(c.choice, [&](const TickInfo&) { observed = true; });
    EXPECT_FALSE(observed) << "no match is played";
    EXPECT_EQ(input::key_down[30], 0) << "the key state is cleared as usual";
    bool drawn = false;
    for (int i = 0; i < platform::VIDEO_RAM_SIZE; ++i) {
      drawn = drawn || platform::video_ram[i] != 0;
    }
    EXPECT_FALSE(drawn) << "nothing is drawn";
    EXPECT_TRUE(all_memory_free()) << "what was taken is given back";
  }
}

} // namespace
