// Obstacle blocks: the size table, where blocks land, which bytes reject a
// draw, the search in a crowded arena, and the blocks of a whole match.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "block_count.h"
#include "display/playfield.h"
#include "input/keyboard.h"
#include "items/block.h"
#include "match/match.h"
#include "platform/headless/headless.h"
#include "platform/backend.h"
#include "platform/machine.h"
#include "test_support.h"

namespace {

using display::cell;
using display::field_pos;
using display::FieldPos;

void seed(uint32_t value) {
  platform::set_fixed_seed(value);
  platform::seed_random_from_clock();
}

void blank_field(uint32_t seed_value) {
  test_support::fresh_machine();
  platform::set_video_mode(platform::MODE_GRAPHICS);
  seed(seed_value);
}

// First and last column (or row) of a block side, relative to its centre.
struct SideSpan {
  int size, first, last;
};
const SideSpan SIDE_SPANS[] = {
    {4, -2, 1}, {5, -3, 1}, {6, -3, 2}, {7, -4, 2}, {8, -4, 3}, {9, -5, 3}, {10, -5, 4}, {11, -6, 4}, {12, -6, 5},
};

const SideSpan& span_of(int size) {
  return SIDE_SPANS[size - 4];
}

// One draw of size and centre, made by hand from the generator.
struct Draw {
  int width, height, cx, cy;
};

Draw next_draw() {
  Draw d;
  d.width = platform::random_below(9) + 4;
  d.height = platform::random_below(9) + 4;
  d.cx = 20 + platform::random_below(280);
  d.cy = 20 + platform::random_below(160);
  return d;
}

// The draw after skip earlier numbers.
Draw draw_after(uint32_t seed_value, int skip) {
  seed(seed_value);
  for (int i = 0; i < skip; ++i) {
    platform::random15();
  }
  return next_draw();
}

std::vector<FieldPos> rect_pixels(const Draw& d) {
  std::vector<FieldPos> pixels;
  for (int y = d.cy + span_of(d.height).first; y <= d.cy + span_of(d.height).last; ++y) {
    for (int x = d.cx + span_of(d.width).first; x <= d.cx + span_of(d.width).last; ++x) {
      pixels.push_back(field_pos(x, y));
    }
  }
  return pixels;
}

struct Box {
  int min_x = 320, max_x = -1, min_y = 200, max_y = -1, count = 0;
};

// Where the bytes differ from before, and how many do.
Box changed_box(const std::vector<uint8_t>& before) {
  Box b;
  for (int p = 0; p < platform::VIDEO_RAM_SIZE; ++p) {
    if (platform::video_ram[p] != before[p]) {
      ++b.count;
      b.min_x = std::min(b.min_x, p % 320);
      b.max_x = std::max(b.max_x, p % 320);
      b.min_y = std::min(b.min_y, p / 320);
      b.max_y = std::max(b.max_y, p / 320);
    }
  }
  return b;
}

std::vector<uint8_t> snapshot() {
  return std::vector<uint8_t>(platform::video_ram, platform::video_ram + platform::VIDEO_RAM_SIZE);
}

// On an empty raster the first draw fits: the block's extent relative to the
// centre follows the size table for every width and height.
TEST(BlockPlacement, SizeTableOnAnEmptyField) {
  std::set<int> widths, heights;
  for (uint32_t s = 1; s <= 300; ++s) {
    const Draw d = draw_after(s, 0);
    blank_field(s);
    const std::vector<uint8_t> before = snapshot();
    ASSERT_TRUE(items::place_block());
    const Box b = changed_box(before);
    SCOPED_TRACE("seed " + std::to_string(s) + ": " + std::to_string(d.width) + "x" + std::to_string(d.height));
    EXPECT_EQ(b.min_x - d.cx, span_of(d.width).first);
    EXPECT_EQ(b.max_x - d.cx, span_of(d.width).last);
    EXPECT_EQ(b.min_y - d.cy, span_of(d.height).first);
    EXPECT_EQ(b.max_y - d.cy, span_of(d.height).last);
    EXPECT_EQ(b.count, d.width * d.height);
    for (FieldPos p : rect_pixels(d)) {
      ASSERT_EQ(cell(p), display::CELL_WALL);
    }
    widths.insert(d.width);
    heights.insert(d.height);
  }
  EXPECT_EQ(widths.size(), 9u);
  EXPECT_EQ(heights.size(), 9u);
}

// Eighteen blocks per arena, as a match with blocks on gets at most: each is a
// full rectangle of 4-12 by 4-12 bytes of 1 on bytes that were 0, within
// x 14-304, y 14-184.
TEST(BlockPlacement, StaysInsideTheInterior) {
  for (uint32_t s = 1; s <= 40; ++s) {
    blank_field(s);
    display::draw_arena();
    display::recolour_title();
    for (int n = 0; n < 18; ++n) {
      SCOPED_TRACE("seed " + std::to_string(s) + " block " + std::to_string(n));
      const std::vector<uint8_t> before = snapshot();
      ASSERT_TRUE(items::place_block());
      const Box b = changed_box(before);
      const int w = b.max_x - b.min_x + 1, h = b.max_y - b.min_y + 1;
      EXPECT_EQ(b.count, w * h);
      EXPECT_TRUE(w >= 4 && w <= 12 && h >= 4 && h <= 12) << w << "x" << h;
      EXPECT_TRUE(b.min_x >= 14 && b.max_x <= 304 && b.min_y >= 14 && b.max_y <= 184)
          << "x " << b.min_x << "-" << b.max_x << ", y " << b.min_y << "-" << b.max_y;
      for (int y = b.min_y; y <= b.max_y; ++y) {
        for (int x = b.min_x; x <= b.max_x; ++x) {
          ASSERT_EQ(before[field_pos(x, y)], 0);
          ASSERT_EQ(cell(field_pos(x, y)), display::CELL_WALL);
        }
      }
    }
  }
}

// One byte that is not 0 anywhere in the first draw's rectangle: the block
// comes from the second draw, with its own size.
TEST(BlockPlacement, OneNonzeroByteRejectsTheDraw) {
  uint32_t s = 1;
  Draw first, second;
  for (;; ++s) {
    ASSERT_LT(s, 1000u);
    first = draw_after(s, 0);
    second = draw_after(s, 4);
    const std::vector<FieldPos> a = rect_pixels(first), b = rect_pixels(second);
    const std::set<FieldPos> in_a(a.begin(), a.end());
    bool apart = true;
    for (FieldPos p : b) {
      apart = apart && in_a.count(p) == 0;
    }
    if (apart && (first.width != second.width || first.height != second.height)) {
      break;
    }
  }
  const std::vector<FieldPos> first_pixels = rect_pixels(first);
  struct Spot {
    const char* name;
    FieldPos pos;
  };
  const Spot SPOTS[] = {{"top left", first_pixels.front()},
                        {"middle", first_pixels[first_pixels.size() / 2]},
                        {"bottom right", first_pixels.back()}};
  const uint8_t VALUES[] = {display::CELL_WALL, display::CELL_ITEM, display::CELL_SNAKE1, display::CELL_TITLE};
  for (const Spot& spot : SPOTS) {
    for (uint8_t value : VALUES) {
      SCOPED_TRACE(std::string(spot.name) + " holding " + std::to_string(value));
      blank_field(s);
      cell(spot.pos) = value;
      const std::vector<uint8_t> before = snapshot();
      ASSERT_TRUE(items::place_block());
      const Box b = changed_box(before);
      EXPECT_EQ(b.count, second.width * second.height);
      EXPECT_EQ(b.min_x, second.cx + span_of(second.width).first);
      EXPECT_EQ(b.min_y, second.cy + span_of(second.height).first);
      EXPECT_EQ(cell(spot.pos), value);
    }
  }
}

// Only the rectangle's own bytes are tested: a ring of obstacles right
// around it, corners included, does not keep the block away.
TEST(BlockPlacement, MayTouchWhatSurroundsIt) {
  const uint32_t s = 3;
  const Draw d = draw_after(s, 0);
  blank_field(s);
  const int x0 = d.cx + span_of(d.width).first - 1, x1 = d.cx + span_of(d.width).last + 1;
  const int y0 = d.cy + span_of(d.height).first - 1, y1 = d.cy + span_of(d.height).last + 1;
  for (int x = x0; x <= x1; ++x) {
    cell(field_pos(x, y0)) = display::CELL_SNAKE2;
    cell(field_pos(x, y1)) = display::CELL_ITEM;
  }
  for (int y = y0 + 1; y < y1; ++y) {
    cell(field_pos(x0, y)) = display::CELL_WALL;
    cell(field_pos(x1, y)) = display::CELL_TITLE;
  }
  const std::vector<uint8_t> before = snapshot();
  ASSERT_TRUE(items::place_block());
  const Box b = changed_box(before);
  EXPECT_EQ(b.count, d.width * d.height);
  EXPECT_EQ(b.min_x, x0 + 1);
  EXPECT_EQ(b.max_y, y1 - 1);
}

bool is_free(const Draw& d) {
  for (int y = d.cy + span_of(d.height).first; y <= d.cy + span_of(d.height).last; ++y) {
    for (int x = d.cx + span_of(d.width).first; x <= d.cx + span_of(d.width).last; ++x) {
      if (cell(field_pos(x, y)) != 0) {
        return false;
      }
    }
  }
  return true;
}

// The search as the rules write it, without a bound: draws until one fits
// and returns it. Fails the test if it has not ended within a generator cycle.
Draw unbounded_search() {
  for (uint32_t n = 0; n < (1u << 29); ++n) {
    const Draw d = next_draw();
    if (is_free(d)) {
      return d;
    }
  }
  ADD_FAILURE() << "the unbounded search does not end";
  return Draw{};
}

void wall_everywhere_but(const std::vector<Draw>& holes) {
  std::memset(platform::video_ram, display::CELL_WALL, platform::VIDEO_RAM_SIZE);
  for (const Draw& hole : holes) {
    for (FieldPos p : rect_pixels(hole)) {
      cell(p) = 0;
    }
  }
}

// The next numbers of the generator, which tell its state.
std::vector<int> next_numbers() {
  std::vector<int> numbers;
  for (int i = 0; i < 3; ++i) {
    numbers.push_back(platform::random15());
  }
  return numbers;
}

// Everything is wall but square holes: the block lands where the unbounded
// search puts it, with the same size, and leaves the generator where that
// search leaves it. A 4 x 4 hole takes millions of draws, far past the first
// 10,000; holes far apart make draws between them look like hits to a quick
// test on the centre's column and row alone.
TEST(BlockSearch, HoleGetsTheBlockOfTheUnboundedSearch) {
  struct Hole {
    int side, cx, cy;
  };
  struct Case {
    const char* name;
    std::vector<Hole> holes;
    uint32_t seeds;
  };
  const Case CASES[] = {
      {"4x4 in the middle", {{4, 150, 100}}, 3},
      {"6x6 at the first centre", {{6, 20, 20}}, 12},
      {"6x6 at the last centre", {{6, 299, 179}}, 12},
      {"8x8 in the middle", {{8, 160, 90}}, 12},
      {"4x4 in opposite corners", {{4, 20, 20}, {4, 299, 179}}, 3},
      {"5x5 on a diagonal, 6x6 apart", {{5, 40, 30}, {5, 120, 90}, {6, 200, 150}}, 6},
  };
  for (const Case& c : CASES) {
    std::vector<Draw> holes;
    for (const Hole& h : c.holes) {
      holes.push_back(Draw{h.side, h.side, h.cx, h.cy});
    }
    for (uint32_t s = 1; s <= c.seeds; ++s) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(s));
      blank_field(s);
      wall_everywhere_but(holes);
      const Draw expected = unbounded_search();
      const std::vector<int> expected_numbers = next_numbers();

      blank_field(s);
      wall_everywhere_but(holes);
      const std::vector<uint8_t> before = snapshot();
      ASSERT_TRUE(items::place_block());
      EXPECT_EQ(next_numbers(), expected_numbers);
      const Box b = changed_box(before);
      EXPECT_EQ(b.count, expected.width * expected.height);
      EXPECT_EQ(b.min_x, expected.cx + span_of(expected.width).first);
      EXPECT_EQ(b.max_x, expected.cx + span_of(expected.width).last);
      EXPECT_EQ(b.min_y, expected.cy + span_of(expected.height).first);
      EXPECT_EQ(b.max_y, expected.cy + span_of(expected.height).last);
    }
  }
}

// No block comes where not even a 4 x 4 fits at a centre of the range: the
// raster is left as it was and exactly the 10,000 draws were taken.
TEST(BlockSearch, GivesUpWhereNothingFits) {
  struct Opening {
    int left, top, width, height;
  };
  struct Case {
    const char* name;
    std::vector<Opening> holes; // all else is wall
  };
  const Case CASES[] = {
      {"all wall", {}},
      {"3x12 and 12x3 slits", {{100, 50, 3, 12}, {150, 120, 12, 3}}},
      {"a 3x3 hole and an 11x3 one", {{150, 100, 3, 3}, {60, 60, 11, 3}}},
      // Free 4 x 4 squares whose centres lie one pixel outside the range
      // (x 20-299, y 20-179).
      {"4x4 left of the range", {{17, 98, 4, 4}}},
      {"4x4 right of the range", {{298, 98, 4, 4}}},
      {"4x4 above the range", {{148, 17, 4, 4}}},
      {"4x4 below the range", {{148, 178, 4, 4}}},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    seed(11);
    for (int i = 0; i < 4 * 10000; ++i) {
      platform::random15();
    }
    const std::vector<int> expected_numbers = next_numbers();

    blank_field(11);
    std::memset(platform::video_ram, display::CELL_WALL, platform::VIDEO_RAM_SIZE);
    for (const Opening& hole : c.holes) {
      for (int y = hole.top; y < hole.top + hole.height; ++y) {
        for (int x = hole.left; x < hole.left + hole.width; ++x) {
          cell(field_pos(x, y)) = 0;
        }
      }
    }
    const std::vector<uint8_t> before = snapshot();
    EXPECT_FALSE(items::place_block());
    EXPECT_EQ(changed_box(before).count, 0);
    EXPECT_EQ(next_numbers(), expected_numbers);
  }
}

// A whole match of four computer players over an hour of match time: all
// eighteen speed-ups come, and with blocks on each drops one block.
TEST(BlocksInAMatch, AtMostEighteen) {
  struct Case {
    const char* name;
    int16_t blocks_on;
    int min_groups, max_groups;
  };
  const Case CASES[] = {{"blocks off", 0, 0, 0}, {"blocks on", 1, 1, 18}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    test_support::fresh_machine();
    seed(42);
    platform::set_video_mode(platform::MODE_GRAPHICS);
    display::load_palette();
    input::install_keys();
    platform::headless::ScriptEvent esc;
    esc.ms = 1500 + 60 * 60 * 1000;
    esc.kind = platform::headless::ScriptEvent::PRESS;
    esc.key = input::KEY_ESC;
    platform::headless::push_event(esc);
    match::run_match(3, c.blocks_on, 0, 1, 1, 1, 1);
    input::remove_keys();
    EXPECT_GE(platform::headless::now_ms(), esc.ms);
    const test_support::BlockCount blocks = test_support::count_blocks(platform::video_ram);
    EXPECT_GE(blocks.groups, c.min_groups);
    EXPECT_LE(blocks.groups, c.max_groups);
    EXPECT_LE(blocks.pixels, c.max_groups * 144);
  }
}

} // namespace
