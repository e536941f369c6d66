// The snake body operations on a small raster fixture: probes per byte value,
// moves, growth and its dark tail cell, reversal, the tail's direction, the
// start layouts and the 16-bit wrap of every address.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "display/playfield.h"
#include "platform/backend.h"
#include "platform/machine.h"
#include "snake/body.h"
#include "test_support.h"

namespace {

using display::cell;
using display::field_pos;
using display::FieldPos;

// A cleared mode-19 raster; bodies are laid out by hand.
class BodyTest : public ::testing::Test {
protected:
  // Gives each test a freshly reset machine in graphics mode, so no lit cell from an earlier test
  // can change a probe or a count.
  void SetUp() override {
    test_support::fresh_machine();
    platform::set_video_mode(platform::MODE_GRAPHICS);
  }

  // A straight body along row y, head at x0, the rest to the right; drawn.
  std::vector<FieldPos> row_body(int x0, int y, int length, int16_t bit) {
    // 64 entries leave room to grow the body in place: growing 5 by 13 uses entries 0 to 17. The
    // zero fill lets a test notice a write past the new length, because no cell on the rows used
    // here has position 0.
    std::vector<FieldPos> segs(64, 0);
    for (int i = 0; i < length; ++i) {
      segs[i] = field_pos(x0 + i, y);
    }
    snake::draw_snake(segs.data(), static_cast<int16_t>(length), bit);
    return segs;
  }
};

// The random draw place_snake will make next, seen by replaying the seed.
int first_draw(uint32_t seed) {
  // Setting the seed does not restart the generator by itself; seed_random_from_clock takes the
  // fixed seed and begins its sequence. The value returned has already been drawn, so a caller
  // that wants place_snake to draw it must seed again.
  platform::set_fixed_seed(seed);
  platform::seed_random_from_clock();
  return platform::random_below(100);
}

// A seed whose first random_below(100) is r.
uint32_t seed_for(int r) {
  // Tries seeds in order and returns the first match. The search leaves the generator one draw
  // into that seed's sequence.
  for (uint32_t seed = 1; seed < 1000000; ++seed) {
    if (first_draw(seed) == r) {
      return seed;
    }
  }
  // ADD_FAILURE does not stop the test: the caller goes on with seed 0, and the failure is
  // reported along with whatever follows.
  ADD_FAILURE() << "no seed gives " << r;
  return 0;
}

TEST_F(BodyTest, SlotOfBit) {
  struct Case {
    int16_t bit;
    int16_t slot;
  };
  // Only the exact values 4, 8 and 16 lead to slots 0, 1 and 2; the rest fall to slot 3. Thus 12,
  // which is 4 and 8 together, gives 3 and not the slot of either bit.
  const Case cases[] = {{4, 0}, {8, 1}, {16, 2}, {32, 3}, {0, 3}, {1, 3}, {64, 3}, {12, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit);
    EXPECT_EQ(snake::slot_of_bit(c.bit), c.slot);
  }
}

TEST_F(BodyTest, ProbeResultPerByteValue) {
  struct Case {
    const char* name;
    uint8_t ahead;
    int16_t expected;
  };
  // The item counts only when the byte is exactly 2. Any other nonzero byte blocks with 200, even
  // with the item bit set: 2 | 1 is 3, the same byte as the status colour, and both rows expect
  // 200.
  const Case cases[] = {
      {"empty", 0, 0},
      {"item alone", 2, -1},
      {"item with a wall", 2 | 1, 200},
      {"item with snake 1", 2 | 4, 200},
      {"item with snake 4", 2 | 32, 200},
      {"wall", 1, 200},
      {"title", 64, 200},
      {"snake 1", 4, 200},
      {"snake 2", 8, 200},
      {"snake 3", 16, 200},
      {"snake 4", 32, 200},
      {"status colour 3", 3, 200},
  };
  const FieldPos head = field_pos(100, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cell(field_pos(101, 100)) = c.ahead;
    EXPECT_EQ(snake::probe_step(head, 'o'), c.expected);
  }
}

TEST_F(BodyTest, ProbeLooksOnlyAtTheCellOfTheHeading) {
  const FieldPos head = field_pos(100, 100);
  struct Case {
    char dir;
    FieldPos blocked; // the one non-empty neighbour
  };
  const Case cases[] = {
      {'y', field_pos(100, 99)},
      {'o', field_pos(101, 100)},
      {'a', field_pos(100, 101)},
      {'v', field_pos(99, 100)},
  };
  for (const Case& wall : cases) {
    // Removes the wall of the previous round. Left in place, it would block a probe that this
    // round expects to find free.
    std::memset(platform::video_ram, 0, platform::VIDEO_RAM_SIZE);
    cell(wall.blocked) = display::CELL_WALL;
    for (const Case& probe : cases) {
      SCOPED_TRACE(std::string("wall ") + wall.dir + ", probe " + probe.dir);
      EXPECT_EQ(snake::probe_step(head, probe.dir), probe.dir == wall.dir ? 200 : 0);
    }
  }
  // A byte that is no heading probes nothing, even with walls all round.
  for (const Case& c : cases) {
    cell(c.blocked) = display::CELL_WALL;
  }
  // Upper-case letters are in the list because headings are matched by exact byte: 'Y' and 'O'
  // must not act as 'y' and 'o'.
  for (char dir : {'\0', 'x', 'Y', 'O'}) {
    SCOPED_TRACE(static_cast<int>(dir));
    EXPECT_EQ(snake::probe_step(head, dir), 0);
  }
}

TEST_F(BodyTest, StepsWrapModulo65536) {
  struct Case {
    const char* name;
    FieldPos from;
    char dir;
    FieldPos expected;
  };
  // Positions are y * 320 + x in 16 bits, and a step adds or subtracts 1 or 320 with no edge
  // check. Up from (5, 0) is 5 - 320 = -315, which wraps to 65221; down from 65300 is 65620, which
  // wraps to 84. Bytes from 64000 on lie below the last row, 199.
  const Case cases[] = {
      {"right from x 319 to x 0 of the next row", field_pos(319, 10), 'o', field_pos(0, 11)},
      {"left from x 0 to x 319 of the row above", field_pos(0, 10), 'v', field_pos(319, 9)},
      {"up from row 0 into the hidden bytes", field_pos(5, 0), 'y', 65221},
      {"down from row 199 into the hidden bytes", field_pos(5, 199), 'a', 64005},
      {"down from the hidden bytes round to row 0", 65300, 'a', 84},
      {"left from 0 to the last byte", 0, 'v', 65535},
      {"right from the last byte to 0", 65535, 'o', 0},
      {"up from 0", 0, 'y', 65216},
      {"no heading", 1234, 'q', 1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldPos pos = c.from;
    snake::step_pos(pos, c.dir);
    EXPECT_EQ(pos, c.expected);
  }
}

TEST_F(BodyTest, ProbesAndMovesReachTheHiddenBytes) {
  // A head on row 199 heading down probes and enters byte 64,005.
  std::vector<FieldPos> segs = {field_pos(5, 199), field_pos(5, 198)};
  // The body has to be drawn first: the check at the end that (5, 198) is dark means something
  // only if the cell was lit before the move.
  snake::draw_snake(segs.data(), 2, 8);
  cell(64005) = display::CELL_ITEM;
  EXPECT_EQ(snake::probe_step(segs[0], 'a'), -1);
  cell(64005) = 0;
  EXPECT_EQ(snake::probe_step(segs[0], 'a'), 0);
  // One move is two calls in this order: advance_body clears the tail cell and shifts the entries,
  // then move_head steps entry 0 and lights its cell.
  snake::advance_body(segs.data(), 2, 8);
  snake::move_head(segs.data(), 'a', 8);
  EXPECT_EQ(segs[0], 64005);
  EXPECT_EQ(cell(64005), 8);
  EXPECT_EQ(cell(field_pos(5, 198)), 0);

  // From the last byte a step right lands on byte 0, the top-left pixel.
  segs = {65535, 65534};
  // This body was never drawn, so the bit found on byte 0 can only come from move_head.
  snake::advance_body(segs.data(), 2, 8);
  snake::move_head(segs.data(), 'o', 8);
  EXPECT_EQ(segs[0], 0);
  EXPECT_EQ(cell(0), 8);
}

TEST_F(BodyTest, MoveShiftsTheEntriesAndClearsOnlyTheOldTail) {
  std::vector<FieldPos> segs = row_body(100, 50, 5, 4);
  const std::vector<FieldPos> before(segs.begin(), segs.begin() + 5);
  cell(segs[4]) |= display::CELL_WALL; // the tail end lies on a wall
  cell(segs[3]) |= 8;                  // another snake shares a body cell

  // The shift copies the old head into entry 1 and leaves entry 0 alone, so both name the same
  // cell until move_head steps entry 0. Clearing takes away this snake's bit only, and from the
  // last cell only.
  snake::advance_body(segs.data(), 5, 4);
  EXPECT_EQ(segs[0], before[0]);
  EXPECT_EQ(segs[1], before[0]);
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(segs[i], before[i - 1]) << "entry " << i;
  }
  EXPECT_EQ(cell(before[4]), display::CELL_WALL) << "the old tail keeps the wall, loses the snake";
  EXPECT_EQ(cell(before[3]), 4 | 8);

  snake::move_head(segs.data(), 'v', 4);
  EXPECT_EQ(segs[0], field_pos(99, 50));
  EXPECT_EQ(cell(field_pos(99, 50)), 4);
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(segs[i], before[i - 1]) << "entry " << i;
  }

  // A byte that is no heading leaves the head where it is, lit again.
  snake::advance_body(segs.data(), 5, 4);
  snake::move_head(segs.data(), 'x', 4);
  // Without a step the head stays on the cell that advance_body copied into entry 1, so the body
  // now holds two equal entries at the front.
  EXPECT_EQ(segs[0], segs[1]);
  EXPECT_EQ(cell(segs[0]), 4);
}

TEST_F(BodyTest, LengthOneMoveOnlyClears) {
  std::vector<FieldPos> segs = row_body(100, 50, 1, 16);
  // A marker just past the body: with length 1 there is nothing to shift, so this entry must
  // survive.
  segs[1] = 777;
  snake::advance_body(segs.data(), 1, 16);
  EXPECT_EQ(cell(field_pos(100, 50)), 0);
  EXPECT_EQ(segs[0], field_pos(100, 50));
  EXPECT_EQ(segs[1], 777);
}

TEST_F(BodyTest, HeadIntoItsOwnLeavingTailIsBlocked) {
  // A ring of four: the head's next cell is the tail end, still lit when
  // the probe looks.
  std::vector<FieldPos> segs = {field_pos(10, 10), field_pos(11, 10), field_pos(11, 11), field_pos(10, 11)};
  snake::draw_snake(segs.data(), 4, 4);
  // Down from (10, 10) is (10, 11), the last entry. A move would clear that cell, but the probe
  // comes before advance_body and sees the snake's own bit.
  EXPECT_EQ(snake::probe_step(segs[0], 'a'), 200);
}

TEST_F(BodyTest, GrowthLeavesADarkTailCell) {
  std::vector<FieldPos> segs = row_body(100, 50, 5, 4);
  const FieldPos tail = segs[4];
  std::vector<uint8_t> raster(platform::video_ram, platform::video_ram + platform::VIDEO_RAM_SIZE);

  // Growth only appends copies of the last position: 5 + 13 = 18 entries, of which 4 to 17 all
  // name (104, 50).
  snake::grow_snake(segs.data(), 5, 13);
  for (int i = 4; i < 18; ++i) {
    EXPECT_EQ(segs[i], tail) << "entry " << i;
  }
  EXPECT_EQ(segs[18], 0) << "nothing written past the new length";
  EXPECT_EQ(std::memcmp(raster.data(), platform::video_ram, raster.size()), 0) << "growth draws nothing";

  int16_t length = 18;
  snake::advance_body(segs.data(), length, 4);
  snake::move_head(segs.data(), 'v', 4);
  // advance_body clears the cell of the last entry although 13 entries, 5 to 17, still name it.
  // The body therefore lists a cell that is not lit.
  EXPECT_EQ(cell(tail), 0) << "the tail cell is dark";
  for (int i = 5; i < 18; ++i) {
    EXPECT_EQ(segs[i], tail) << "entry " << i;
  }
  EXPECT_EQ(segs[4], field_pos(103, 50));
  // The dark cell reads as free, to this snake and any other.
  EXPECT_EQ(snake::probe_step(field_pos(104, 51), 'y'), 0);

  // The visible snake grows by one pixel per move; the copies drain away.
  for (int move = 2; move <= 13; ++move) {
    snake::advance_body(segs.data(), length, 4);
    snake::move_head(segs.data(), 'v', 4);
  }
  EXPECT_EQ(segs[17], tail) << "the last copy is used up by the 14th move";
  EXPECT_EQ(segs[16], field_pos(103, 50));
  snake::advance_body(segs.data(), length, 4);
  snake::move_head(segs.data(), 'v', 4);
  EXPECT_EQ(segs[17], field_pos(103, 50));
  // After 14 moves left the head is at x 86, so the lit cells should run from 86 to 103, which
  // makes 18.
  int lit = 0;
  for (int x = 0; x < 320; ++x) {
    lit += (cell(field_pos(x, 50)) & 4) != 0;
  }
  EXPECT_EQ(lit, 18) << "every one of the 18 entries names its own lit cell again";
  EXPECT_EQ(cell(tail), 0);

  // A count of zero or less adds nothing.
  segs[18] = 999;
  snake::grow_snake(segs.data(), length, 0);
  snake::grow_snake(segs.data(), length, -3);
  EXPECT_EQ(segs[18], 999);
}

TEST_F(BodyTest, ReversalOfOddAndEvenLengths) {
  struct Case {
    const char* name;
    int16_t length;
    std::vector<int> order; // old index of each new entry
  };
  const std::vector<Case> cases = {
      {"length 5 keeps its middle", 5, {4, 3, 2, 1, 0}},
      {"length 4", 4, {3, 2, 1, 0}},
      {"length 2", 2, {1, 0}},
      {"length 1 exchanges nothing", 1, {0}},
      // four entries at a time from both ends, the rest one by one
      {"length 8: two words", 8, {7, 6, 5, 4, 3, 2, 1, 0}},
      {"length 11: a word from each end, three in the middle", 11, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"length 17: two words from each end, one in the middle", 17,
       {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bodies here are never drawn, so on a cleared raster the lit new head can only be the
    // work of reverse_snake.
    std::memset(platform::video_ram, 0, platform::VIDEO_RAM_SIZE);
    // Three spare entries hold a marker; the first of them shows whether the exchange ran past the
    // length.
    std::vector<FieldPos> segs(c.length + 3, 4321);
    for (int i = 0; i < c.length; ++i) {
      segs[i] = field_pos(50 + i, 60);
    }
    const std::vector<FieldPos> before = segs;
    snake::reverse_snake(segs.data(), c.length, 16);
    for (int i = 0; i < c.length; ++i) {
      EXPECT_EQ(segs[i], before[c.order[i]]) << "entry " << i;
    }
    EXPECT_EQ(segs[c.length], 4321) << "nothing past the length";
    EXPECT_EQ(cell(segs[0]), 16) << "the new head is lit";
  }
}

TEST_F(BodyTest, ReversalLightsTheDarkTailCell) {
  std::vector<FieldPos> segs = row_body(100, 50, 5, 4);
  const FieldPos tail = segs[4];
  snake::grow_snake(segs.data(), 5, 13);
  snake::advance_body(segs.data(), 18, 4);
  snake::move_head(segs.data(), 'v', 4);
  ASSERT_EQ(cell(tail), 0);
  // The copies from growth now stand at the front, entries 0 to 12, and the old head at x 99 is
  // the last entry, after x 100. That is why the tail direction is left.
  snake::reverse_snake(segs.data(), 18, 4);
  EXPECT_EQ(segs[0], tail);
  EXPECT_EQ(cell(tail), 4);
  EXPECT_EQ(snake::tail_direction(segs.data(), 18), 'v') << "the old head ran left";
}

TEST_F(BodyTest, TailDirectionSkipsTheRunOfCopies) {
  struct Case {
    const char* name;
    std::vector<FieldPos> segs;
    char expected;
  };
  const FieldPos b = field_pos(100, 100);
  const FieldPos below = field_pos(100, 101);
  const FieldPos right = field_pos(101, 100);
  // The direction leads from the last entry that differs from the tail to the tail itself, as a
  // 16-bit difference: +1 is 'o', -1 is 'v', -320 is 'y'. The row with a difference of 2 shows
  // that 'a' also serves as the fallback, not just for +320. From 65535 to 0 the difference wraps
  // to +1.
  const std::vector<Case> cases = {
      {"tail below, with copies", {field_pos(100, 98), field_pos(100, 99), b, below, below, below}, 'a'},
      {"tail to the right, with copies", {field_pos(98, 100), field_pos(99, 100), b, right, right, right}, 'o'},
      {"tail to the left", {field_pos(102, 100), field_pos(101, 100), b, field_pos(99, 100)}, 'v'},
      {"tail above", {field_pos(100, 102), field_pos(100, 101), b, field_pos(100, 99)}, 'y'},
      {"a difference of 2 gives down", {b, field_pos(102, 100)}, 'a'},
      {"two entries, no copies", {b, right}, 'o'},
      {"across the wrap: 65535 then 0", {65534, 65535, 0, 0}, 'o'},
      {"across the wrap: 0 then 65535", {1, 0, 65535}, 'v'},
      {"up from row 0 into the hidden bytes", {field_pos(7, 1), field_pos(7, 0), 65223}, 'y'},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snake::tail_direction(c.segs.data(), static_cast<int16_t>(c.segs.size())), c.expected);
  }
}

TEST_F(BodyTest, PlaceSnakeOnEachSide) {
  struct Case {
    int16_t side;
    int r;
    FieldPos expected[5];
  };
  // The draw r moves the start along its side. Sides 1 and 2 use row 50 + r: 16315 is 50 * 320 +
  // 315, with the body running to x 319. Sides 3 and 4 use column 110 + r: 3950 is 12 * 320 + 110,
  // with the body running up to row 8. The head is the entry farthest from the edge.
  const Case cases[] = {
      {1, 0, {16315, 16316, 16317, 16318, 16319}},
      {1, 99, {47995, 47996, 47997, 47998, 47999}},
      {2, 0, {16004, 16003, 16002, 16001, 16000}},
      {2, 99, {47684, 47683, 47682, 47681, 47680}},
      {3, 0, {3950, 3630, 3310, 2990, 2670}},
      {3, 99, {4049, 3729, 3409, 3089, 2769}},
      {4, 0, {60270, 60590, 60910, 61230, 61550}},
      {4, 99, {60369, 60689, 61009, 61329, 61649}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("side " + std::to_string(c.side) + ", r " + std::to_string(c.r));
    const uint32_t seed = seed_for(c.r);
    platform::set_fixed_seed(seed);
    platform::seed_random_from_clock();
    platform::random15();
    const int second = platform::random15();
    // Seeding again rewinds to the same sequence, so place_snake gets the first number. If it
    // draws once, the next number is the one kept in second.
    platform::seed_random_from_clock();

    std::vector<FieldPos> segs(6, 1111);
    snake::place_snake(segs.data(), 5, c.side);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(segs[i], c.expected[i]) << "entry " << i;
    }
    EXPECT_EQ(segs[5], 1111);
    EXPECT_EQ(platform::random15(), second) << "exactly one draw";
    EXPECT_EQ(platform::video_ram[c.expected[0]], 0) << "placing draws nothing";
  }
}

TEST_F(BodyTest, PlaceSnakeOnAnotherSideStillDraws) {
  for (int16_t side : {0, 5, -1}) {
    SCOPED_TRACE(side);
    platform::set_fixed_seed(42);
    platform::seed_random_from_clock();
    platform::random15();
    const int second = platform::random15();
    platform::seed_random_from_clock();
    std::vector<FieldPos> segs(5, 2222);
    snake::place_snake(segs.data(), 5, side);
    // A side outside 1 to 4 writes no entry, yet it still uses up one number, so later draws do
    // not depend on whether the side was valid.
    EXPECT_EQ(segs, std::vector<FieldPos>(5, 2222));
    EXPECT_EQ(platform::random15(), second);
  }
}

TEST_F(BodyTest, DrawAndEraseTouchOnlyTheirBit) {
  std::vector<FieldPos> segs = {field_pos(20, 20), field_pos(21, 20), field_pos(22, 20)};
  cell(segs[0]) = display::CELL_WALL;
  cell(segs[1]) = 8;
  cell(segs[2]) = display::CELL_TITLE;
  snake::draw_snake(segs.data(), 3, 32);
  EXPECT_EQ(cell(segs[0]), 1 | 32);
  EXPECT_EQ(cell(segs[1]), 8 | 32);
  EXPECT_EQ(cell(segs[2]), 64 | 32);

  // erase_snake sets the entries to 0 as well as clearing the bits, so the positions must be
  // copied first to look at the cells afterwards.
  const std::vector<FieldPos> where = segs;
  snake::erase_snake(segs.data(), 3, 32);
  EXPECT_EQ(cell(where[0]), display::CELL_WALL);
  EXPECT_EQ(cell(where[1]), 8);
  EXPECT_EQ(cell(where[2]), display::CELL_TITLE);
  EXPECT_EQ(segs, std::vector<FieldPos>(3, 0));

  // Nothing happens for an empty body.
  snake::draw_snake(where.data(), 0, 4);
  EXPECT_EQ(cell(where[0]), display::CELL_WALL);
}

} // namespace
