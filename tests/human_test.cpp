// Human steering: the first held bound key decides; a key straight back does
// nothing, or with the reverse option turns the snake end for end.

#include "snake/human.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display/playfield.h"
#include "input/bindings.h"
#include "input/keyboard.h"
#include "platform/machine.h"
#include "snake/body.h"
#include "test_support.h"

namespace {

using display::FieldPos;
using Body = std::vector<FieldPos>;

constexpr int16_t BIT1 = 4; // player 1, slot 0

// Player 1's built-in keys.
constexpr input::KeyCode UP = 200;
constexpr input::KeyCode RIGHT = 205;
constexpr input::KeyCode DOWN = 208;
constexpr input::KeyCode LEFT = 203;

constexpr FieldPos at(int x, int y) {
  return static_cast<FieldPos>(y * 320 + x);
}

// Head at (100, 100), the body running to the right: the tail end is its
// neighbour + 1, so the heading away through the tail is 'o'.
const Body TAIL_RIGHT = {at(100, 100), at(101, 100), at(102, 100), at(103, 100), at(104, 100)};

Body reversed(Body body) {
  return Body(body.rbegin(), body.rend());
}

// Lays the body on the raster with the snake's bit in every listed cell.
void lay(const Body& body, int16_t bit) {
  for (FieldPos p : body) {
    platform::video_ram[p] |= static_cast<uint8_t>(bit);
  }
}

void hold(std::initializer_list<input::KeyCode> keys) {
  for (input::KeyCode k : keys) {
    input::key_down[k] = 1;
  }
}

struct SteerCase {
  const char* name;
  std::vector<input::KeyCode> held;
  char dir;
  int16_t reverse_on;
  char expected_dir;
  bool reverses;
};

TEST(SteerHuman, DecisionTable) {
  const SteerCase cases[] = {
      {"up turns from right", {UP}, 'o', 0, 'y', false},
      {"up keeps up", {UP}, 'y', 0, 'y', false},
      {"up turns from left, reverse on", {UP}, 'v', 1, 'y', false},
      {"up against down is ignored", {UP}, 'a', 0, 'a', false},
      {"up against down reverses", {UP}, 'a', 1, 'o', true},
      {"right turns from up", {RIGHT}, 'y', 0, 'o', false},
      {"right against left is ignored", {RIGHT}, 'v', 0, 'v', false},
      {"right against left reverses", {RIGHT}, 'v', 1, 'o', true},
      {"down turns from right", {DOWN}, 'o', 0, 'a', false},
      {"down against up is ignored", {DOWN}, 'y', 0, 'y', false},
      {"down against up reverses", {DOWN}, 'y', 2, 'o', true},
      {"left turns from down", {LEFT}, 'a', 0, 'v', false},
      {"left against right is ignored", {LEFT}, 'o', 0, 'o', false},
      {"left against right reverses", {LEFT}, 'o', 1, 'o', true},
      {"nothing held", {}, 'a', 1, 'a', false},
      {"a byte that is no heading takes any key", {DOWN}, 'x', 1, 'a', false},
      // Priority: the first held key in the order up, right, down, left.
      {"up before right", {UP, RIGHT}, 'o', 0, 'y', false},
      {"right before left", {RIGHT, LEFT}, 'a', 0, 'o', false},
      {"down before left", {DOWN, LEFT}, 'o', 0, 'a', false},
      {"an ignored up hides left", {UP, LEFT}, 'a', 0, 'a', false},
      {"an ignored right hides down", {RIGHT, DOWN}, 'v', 0, 'v', false},
      {"a reversing down hides left", {DOWN, LEFT}, 'y', 1, 'o', true},
      {"all four held", {UP, RIGHT, DOWN, LEFT}, 'v', 0, 'y', false},
      // Another player's keys do not steer player 1.
      {"player 2's up", {17}, 'o', 0, 'o', false},
  };
  for (const SteerCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::fresh_machine();
    Body body = TAIL_RIGHT;
    lay(body, BIT1);
    for (input::KeyCode k : c.held) {
      input::key_down[k] = 1;
    }
    char dir = c.dir;
    snake::steer_human(body.data(), static_cast<int16_t>(body.size()), dir, c.reverse_on, BIT1);
    EXPECT_EQ(dir, c.expected_dir);
    EXPECT_EQ(body, c.reverses ? reversed(TAIL_RIGHT) : TAIL_RIGHT);
  }
}

TEST(SteerHuman, EachSlotUsesItsOwnRowOfBindings) {
  struct SlotCase {
    int16_t bit;
    input::KeyCode own_up;
    input::KeyCode own_left;
  };
  const SlotCase cases[] = {
      {4, 200, 203}, {8, 17, 30}, {16, 23, 36}, {32, 72, 75},
      {0, 72, 75}, // any bit but 4, 8, 16 is the last slot
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.bit);
    test_support::fresh_machine();
    Body body = TAIL_RIGHT;
    char dir = 'a';
    for (const SlotCase& other : cases) {
      if (other.own_up != c.own_up) {
        input::key_down[other.own_up] = 1; // every other player's up
      }
    }
    snake::steer_human(body.data(), 5, dir, 0, c.bit);
    EXPECT_EQ(dir, 'a');
    input::key_down[c.own_left] = 1;
    snake::steer_human(body.data(), 5, dir, 0, c.bit);
    EXPECT_EQ(dir, 'v');
  }
}

TEST(SteerHuman, ReboundKeysSteer) {
  test_support::fresh_machine();
  input::key_bindings.keys[0] = 57; // player 1 up on Space
  Body body = TAIL_RIGHT;
  char dir = 'o';
  hold({UP});
  snake::steer_human(body.data(), 5, dir, 0, BIT1);
  EXPECT_EQ(dir, 'o');
  hold({57});
  snake::steer_human(body.data(), 5, dir, 0, BIT1);
  EXPECT_EQ(dir, 'y');
}

// KeyCode 255 has no key state entry: it counts as never held, so it
// neither turns the snake nor hides the keys after it.
TEST(SteerHuman, KeyCode255IsNeverHeld) {
  test_support::fresh_machine();
  for (int i = 0; i < 4; ++i) {
    input::key_bindings.keys[i] = 255;
  }
  for (uint8_t& k : input::key_down) {
    k = 1;
  }
  Body body = TAIL_RIGHT;
  char dir = 'a';
  snake::steer_human(body.data(), 5, dir, 1, BIT1);
  EXPECT_EQ(dir, 'a');
  EXPECT_EQ(body, TAIL_RIGHT);

  input::key_bindings.keys[1] = RIGHT;
  snake::steer_human(body.data(), 5, dir, 1, BIT1);
  EXPECT_EQ(dir, 'o');
}

// After a growth the tail end is a run of copies of one cell, dark after the
// first move. Reversing skips the copies for the heading and lights the cell.
TEST(SteerHuman, ReversalOverARunOfTailCopies) {
  test_support::fresh_machine();
  const FieldPos t = at(103, 100);
  Body body = {at(100, 100), at(101, 100), at(102, 100), t, t, t};
  lay({at(100, 100), at(101, 100), at(102, 100)}, BIT1);
  platform::video_ram[t] = 1; // a wall pixel under the dark tail cell
  hold({UP});
  char dir = 'a';
  snake::steer_human(body.data(), 6, dir, 1, BIT1);
  EXPECT_EQ(dir, 'o');
  EXPECT_EQ(body, (Body{t, t, t, at(102, 100), at(101, 100), at(100, 100)}));
  EXPECT_EQ(platform::video_ram[t], 1 | BIT1);
}

// A U-shaped body whose two ends point the same way: the tail's heading is
// again opposite to the held key, so the snake flips on every tick.
TEST(SteerHuman, UShapedBodyFlipsEveryTickWhileTheKeyIsHeld) {
  test_support::fresh_machine();
  const Body u = {at(10, 12), at(10, 11), at(10, 10), at(11, 10), at(12, 10), at(12, 11), at(12, 12)};
  Body body = u;
  lay(body, BIT1);
  hold({UP});
  char dir = 'a';
  snake::steer_human(body.data(), 7, dir, 1, BIT1);
  EXPECT_EQ(dir, 'a');
  EXPECT_EQ(body, reversed(u));
  snake::steer_human(body.data(), 7, dir, 1, BIT1);
  EXPECT_EQ(dir, 'a');
  EXPECT_EQ(body, u);
}

// A snake just laid out at the right edge (heading left, body to the right)
// reversed at once heads right from x = 319.
TEST(SteerHuman, ReversalRightAfterPlacingAtTheRightEdge) {
  test_support::fresh_machine();
  Body body(5, 0);
  snake::place_snake(body.data(), 5, 1);
  snake::draw_snake(body.data(), 5, BIT1);
  const int row = body[0] / 320;
  hold({RIGHT});
  char dir = 'v';
  snake::steer_human(body.data(), 5, dir, 1, BIT1);
  EXPECT_EQ(dir, 'o');
  EXPECT_EQ(body[0], at(319, row));
  EXPECT_EQ(body[4], at(315, row));
}

} // namespace
