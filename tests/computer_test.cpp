// Computer steering: the axis choice and its locks, the preference rows, the
// free test of the neighbouring cells, the reversal, and the table itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/playfield.h"
#include "platform/machine.h"
#include "snake/body.h"
#include "snake/computer.h"
#include "test_support.h"

namespace {

using display::cell;
using display::field_pos;
using display::FieldPos;

char reverse_of(char dir) {
  switch (dir) {
  case 'y':
    return 'a';
  case 'a':
    return 'y';
  case 'o':
    return 'v';
  default:
    return 'o';
  }
}

FieldPos neighbour(FieldPos pos, char dir) {
  const int dx = dir == 'o' ? 1 : dir == 'v' ? -1 : 0;
  const int dy = dir == 'a' ? 1 : dir == 'y' ? -1 : 0;
  return static_cast<FieldPos>(pos + dy * 320 + dx);
}

// A straight 5-entry body on an empty raster, head at (x, y), running back
// from the head against its heading, drawn with its bit.
std::vector<FieldPos> lay_body(int x, int y, char dir, int16_t bit) {
  std::vector<FieldPos> segs(8, 0);
  segs[0] = field_pos(x, y);
  for (int i = 1; i < 5; ++i) {
    segs[i] = neighbour(segs[i - 1], reverse_of(dir));
  }
  for (int i = 0; i < 5; ++i) {
    cell(segs[i]) |= static_cast<uint8_t>(bit);
  }
  return segs;
}

struct SteerCase {
  const char* name;
  int head_x, head_y;
  int item_x, item_y;
  char dir;
  int16_t bit;
  int16_t lock_before;
  const char* blocked;   // headings whose neighbouring cell gets block_value
  uint8_t block_value;
  int wall_x, wall_y;    // one more wall pixel, or -1
  char expected_dir;
  int16_t expected_lock;
};

const SteerCase STEER_CASES[] = {
    // name                                        head      item      dir  bit lock blocked value  wall     dir  lock
    {"item straight above: lock cleared, vertical", 100, 100, 100, 90, 'y', 4, 2, "", 0, -1, -1, 'y', 1},
    {"heading down, item above: voay takes v", 100, 100, 103, 80, 'a', 4, 1, "", 0, -1, -1, 'v', 1},
    {"voay: v blocked, takes o", 100, 100, 103, 80, 'a', 4, 1, "v", 1, -1, -1, 'o', 1},
    {"voay: v and o blocked, takes a", 100, 100, 103, 80, 'a', 4, 1, "vo", 1, -1, -1, 'a', 1},
    {"voay: all three blocked, no reverse: y", 100, 100, 103, 80, 'a', 4, 1, "voa", 1, -1, -1, 'y', 1},
    {"vertical lock holds against column distance 40", 100, 100, 140, 95, 'o', 8, 1, "", 0, -1, -1, 'y', 1},
    {"horizontal lock yields to a larger row distance", 100, 100, 95, 110, 'o', 16, 2, "", 0, -1, -1, 'a', 1},
    {"horizontal lock settles equal distances", 100, 100, 93, 107, 'y', 32, 2, "", 0, -1, -1, 'v', 2},
    {"row distance 1 clears the vertical lock", 100, 100, 130, 99, 'y', 4, 1, "", 0, -1, -1, 'o', 2},
    {"column distance 0 clears the horizontal lock", 100, 100, 100, 150, 'v', 8, 2, "", 0, -1, -1, 'a', 1},
    {"no lock, row distance larger: vertical", 100, 100, 90, 120, 'v', 4, 0, "", 0, -1, -1, 'a', 1},
    {"no lock, column distance larger: horizontal", 100, 100, 130, 90, 'a', 4, 0, "", 0, -1, -1, 'o', 2},
    {"item pixel ahead counts as free", 100, 100, 100, 90, 'y', 4, 0, "y", 2, -1, -1, 'y', 1},
    {"item pixel with a snake bit is blocked", 100, 100, 100, 90, 'y', 4, 0, "y", 2 | 8, -1, -1, 'o', 1},
    {"own bit ahead is blocked", 100, 100, 100, 90, 'y', 4, 0, "y", 4, -1, -1, 'o', 1},
    {"title pixel ahead is blocked", 100, 100, 100, 90, 'y', 4, 0, "y", 64, -1, -1, 'o', 1},
    {"wall ahead and right: third choice", 100, 100, 100, 90, 'y', 4, 0, "yo", 1, -1, -1, 'v', 1},
    // Left of column 0 is column 319 of the row above.
    {"left from column 0 looks at 319 of the row above", 0, 50, 50, 50, 'y', 4, 0, "oy", 1, 319, 50, 'v', 2},
    {"left from column 0 blocked in the row above", 0, 50, 50, 50, 'y', 4, 0, "oy", 1, 319, 49, 'a', 2},
    // Equal distances without a lock: the block along the heading's axis.
    {"tie, heading up, item above: up", 100, 100, 95, 95, 'y', 4, 0, "", 0, -1, -1, 'y', 0},
    {"tie, heading up, item below: below block", 100, 100, 95, 105, 'y', 4, 0, "", 0, -1, -1, 'o', 0},
    {"tie, heading right, item left: left block", 100, 100, 95, 95, 'o', 4, 0, "", 0, -1, -1, 'y', 0},
    {"tie, heading down, item below: down", 100, 100, 105, 105, 'a', 4, 0, "", 0, -1, -1, 'a', 0},
    {"tie, heading left, item right: right block", 100, 100, 105, 95, 'v', 4, 0, "", 0, -1, -1, 'a', 0},
    {"diagonal neighbour clears the lock: heading's axis", 100, 100, 101, 101, 'v', 4, 1, "", 0, -1, -1, 'a', 0},
    {"head on the centre, heading right: straight on", 100, 100, 100, 100, 'o', 4, 2, "", 0, -1, -1, 'o', 0},
    {"head on the centre, heading left: straight on", 100, 100, 100, 100, 'v', 4, 0, "", 0, -1, -1, 'v', 0},
};

TEST(ComputerSteering, Cases) {
  for (const SteerCase& c : STEER_CASES) {
    SCOPED_TRACE(c.name);
    test_support::fresh_machine();
    platform::set_video_mode(platform::MODE_GRAPHICS);
    std::vector<FieldPos> segs = lay_body(c.head_x, c.head_y, c.dir, c.bit);
    const std::vector<FieldPos> body = segs;
    for (const char* d = c.blocked; *d; ++d) {
      cell(neighbour(segs[0], *d)) = c.block_value;
    }
    if (c.wall_x >= 0) {
      cell(field_pos(c.wall_x, c.wall_y)) = display::CELL_WALL;
    }
    const int slot = snake::slot_of_bit(c.bit);
    const int16_t others = 2;
    for (int s = 0; s < 4; ++s) {
      snake::axis_lock[s] = s == slot ? c.lock_before : others;
    }
    char dir = c.dir;
    snake::steer_computer(segs.data(), 0, dir, field_pos(c.item_x, c.item_y), 5, c.bit);
    EXPECT_EQ(dir, c.expected_dir);
    EXPECT_EQ(snake::axis_lock[slot], c.expected_lock);
    for (int s = 0; s < 4; ++s) {
      if (s != slot) {
        EXPECT_EQ(snake::axis_lock[s], others) << "slot " << s << " touched";
      }
    }
    EXPECT_EQ(segs, body) << "the body changed without a reversal";
  }
}

// Boxed in with the reverse option: the body turns end for end and the new
// heading carries on away from the old tail.
TEST(ComputerSteering, BoxedInWithReverseTurnsTheSnake) {
  test_support::fresh_machine();
  platform::set_video_mode(platform::MODE_GRAPHICS);
  // Heading down, the body above the head; the old tail end is (100, 96).
  std::vector<FieldPos> segs = lay_body(100, 100, 'a', 4);
  for (char d : {'v', 'o', 'a'}) {
    cell(neighbour(segs[0], d)) = display::CELL_WALL;
  }
  cell(segs[4]) = 0; // a tail end left dark by a growth is lit again
  snake::axis_lock[0] = 1;
  char dir = 'a';
  snake::steer_computer(segs.data(), 1, dir, field_pos(103, 80), 5, 4);
  EXPECT_EQ(dir, 'y');
  const std::vector<FieldPos> reversed = {field_pos(100, 96), field_pos(100, 97), field_pos(100, 98),
                                          field_pos(100, 99), field_pos(100, 100)};
  EXPECT_EQ(std::vector<FieldPos>(segs.begin(), segs.begin() + 5), reversed);
  EXPECT_EQ(cell(field_pos(100, 96)), 4);
}

// The picking rule on its own, with the same body boxed in both ways.
TEST(ComputerSteering, PickFreeDirectionFallsBackToTheFourthLetter) {
  test_support::fresh_machine();
  platform::set_video_mode(platform::MODE_GRAPHICS);
  std::vector<FieldPos> segs = lay_body(200, 60, 'o', 16);
  const std::vector<FieldPos> body = segs;
  for (char d : {'y', 'o', 'a'}) {
    cell(neighbour(segs[0], d)) = display::CELL_SNAKE1;
  }
  EXPECT_EQ(snake::pick_free_direction(segs.data(), "yoav", 5, 0, 16), 'v');
  EXPECT_EQ(segs, body);
  EXPECT_EQ(cell(neighbour(segs[0], 'v')), 16) << "the fourth letter leads into the body";
  cell(neighbour(segs[0], 'a')) = display::CELL_ITEM;
  EXPECT_EQ(snake::pick_free_direction(segs.data(), "yoav", 5, 0, 16), 'a');
}

// Rows of four: the three headings that keep the snake going in order of
// preference, the reverse last; and the first letter heads for the goal
// whenever that is not the reverse.
TEST(SteerPreferences, RowsHoldTheThreeForwardHeadingsThenTheReverse) {
  const std::string table = snake::STEER_PREFERENCES;
  ASSERT_EQ(table.size(), 64u);
  const char HEADINGS[4] = {'y', 'o', 'a', 'v'};
  const char GOALS[4] = {'y', 'a', 'v', 'o'}; // blocks: item above, below, left, right
  for (int block = 0; block < 4; ++block) {
    for (int h = 0; h < 4; ++h) {
      const std::string row = table.substr(block * 16 + h * 4, 4);
      SCOPED_TRACE("block " + std::to_string(block * 16) + " heading " + HEADINGS[h] + ": " + row);
      EXPECT_EQ(row[3], reverse_of(HEADINGS[h]));
      std::string forward = row.substr(0, 3);
      std::sort(forward.begin(), forward.end());
      std::string expected;
      for (char d : HEADINGS) {
        if (d != reverse_of(HEADINGS[h])) {
          expected += d;
        }
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(forward, expected);
      if (GOALS[block] != reverse_of(HEADINGS[h])) {
        EXPECT_EQ(row[0], GOALS[block]);
      }
    }
  }
  for (char d : HEADINGS) {
    EXPECT_EQ(neighbour(1000, d), static_cast<FieldPos>(1000 + snake::HEADINGS[snake::heading_index(d)].delta));
  }
  EXPECT_EQ(snake::heading_index('x'), 3);
  EXPECT_EQ(snake::heading_index(0), 3);
}

} // namespace
