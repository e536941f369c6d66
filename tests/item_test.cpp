// The bonus item: its shapes on the raster, where it may land, which bytes
// reject a spot, its points, the order of its random draws, and the search
// in a crowded arena.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "display/playfield.h"
#include "items/item.h"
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

// A zeroed mode-19 raster and the random generator at a known seed.
void blank_field(uint32_t seed_value) {
  test_support::fresh_machine();
  platform::set_video_mode(platform::MODE_GRAPHICS);
  seed(seed_value);
}

void arena_field(uint32_t seed_value) {
  blank_field(seed_value);
  display::draw_arena();
  display::recolour_title();
}

// The centre of the candidate drawn after skip earlier random numbers.
FieldPos candidate_after(uint32_t seed_value, int skip) {
  seed(seed_value);
  for (int i = 0; i < skip; ++i) {
    platform::random15();
  }
  const int x = platform::random_below(300);
  const int y = platform::random_below(164);
  return static_cast<FieldPos>(x + y * 320 + 5770);
}

std::vector<FieldPos> shape_pixels(FieldPos centre, int type) {
  std::vector<FieldPos> pixels;
  for (int k = 0; k < items::ITEM_PIXELS; ++k) {
    pixels.push_back(static_cast<FieldPos>(centre + items::item_shapes[type][k]));
  }
  return pixels;
}

int count_nonzero() {
  int n = 0;
  for (int i = 0; i < platform::VIDEO_RAM_SIZE; ++i) {
    n += platform::video_ram[i] != 0;
  }
  return n;
}

// The square of side rows.size() around centre: X for a byte of exactly 2,
// . for 0, ? for anything else.
std::vector<std::string> picture_around(FieldPos centre, int side) {
  std::vector<std::string> rows;
  const int half = side / 2;
  for (int dy = -half; dy <= half; ++dy) {
    std::string row;
    for (int dx = -half; dx <= half; ++dx) {
      const uint8_t b = cell(static_cast<FieldPos>(centre + dy * 320 + dx));
      row += b == 2 ? 'X' : b == 0 ? '.' : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

struct ShapeCase {
  const char* name;
  int type;
  std::vector<std::string> picture; // centre in the middle, y growing down
};

const ShapeCase SHAPES[] = {
    {"small diamond", 0, {"..X..", ".XXX.", "XXXXX", ".XXX.", "..X.."}},
    {"square with centre dot", 1, {"XXXXX", "X...X", "X.X.X", "X...X", "XXXXX"}},
    {"large diamond with centre dot",
     2,
     {"...X...", "..XXX..", ".X...X.", "XX.X.XX", ".X...X.", "..XXX..", "...X..."}},
    {"ring with three spokes", 3, {".XXX.", "X.X.X", "XXXXX", "X...X", ".XXX."}},
    {"heart", 4, {".X.X.", "XXXXX", "XXXXX", ".XXX.", "..X.."}},
};

TEST(ItemShapes, EachTypeDrawsItsPicture) {
  for (const ShapeCase& c : SHAPES) {
    SCOPED_TRACE(c.name);
    bool drawn = false;
    for (uint32_t s = 1; s < 500 && !drawn; ++s) {
      blank_field(s);
      FieldPos item_pos = 0;
      ASSERT_TRUE(items::place_item(item_pos));
      if (items::current_item().type != c.type) {
        continue;
      }
      drawn = true;
      EXPECT_EQ(item_pos, items::current_item().centre);
      EXPECT_EQ(picture_around(item_pos, static_cast<int>(c.picture.size())), c.picture);
      int x_count = 0;
      for (const std::string& row : c.picture) {
        for (char ch : row) {
          x_count += ch == 'X';
        }
      }
      EXPECT_EQ(count_nonzero(), x_count) << "pixels outside the picture";
    }
    EXPECT_TRUE(drawn) << "type never drawn";
  }
}

TEST(ItemPlacement, TypeFollowsTheDrawTable) {
  const int TYPE_OF_DRAW[15] = {0, 0, 3, 1, 1, 1, 3, 3, 3, 2, 4, 0, 0, 0, 0};
  std::set<int> draws_seen;
  for (uint32_t s = 1; s <= 400; ++s) {
    SCOPED_TRACE(s);
    seed(s);
    const int r = platform::random_below(15);
    draws_seen.insert(r);
    blank_field(s);
    FieldPos item_pos = 0;
    ASSERT_TRUE(items::place_item(item_pos));
    EXPECT_EQ(items::current_item().type, TYPE_OF_DRAW[r]);
    // On an empty raster the first candidate fits: x and y are the second
    // and third numbers drawn.
    EXPECT_EQ(item_pos, candidate_after(s, 1));
  }
  EXPECT_EQ(draws_seen.size(), 15u);
}

// Many items in one arena per seed, each taken again: every pixel lands
// inside the interior's inner band, on bytes that were 0, and leaves nothing
// behind.
TEST(ItemPlacement, StaysInsideTheInteriorAndTakesCleanly) {
  int min_x = 320, max_x = -1, min_y = 200, max_y = -1;
  for (uint32_t s = 1; s <= 10; ++s) {
    arena_field(s);
    const std::vector<uint8_t> before(platform::video_ram, platform::video_ram + platform::VIDEO_RAM_SIZE);
    const int before_nonzero = count_nonzero();
    for (int n = 0; n < 500; ++n) {
      SCOPED_TRACE("seed " + std::to_string(s) + " item " + std::to_string(n));
      FieldPos item_pos = 0;
      ASSERT_TRUE(items::place_item(item_pos));
      const items::Item item = items::current_item();
      ASSERT_EQ(item_pos, item.centre);
      std::set<FieldPos> pixels;
      for (FieldPos p : shape_pixels(item.centre, item.type)) {
        pixels.insert(p);
        const int x = p % 320, y = p / 320;
        ASSERT_TRUE(x >= 7 && x <= 312 && y >= 15 && y <= 184) << "pixel at " << x << "," << y;
        ASSERT_EQ(before[p], 0) << "covered a byte of " << int(before[p]);
        ASSERT_EQ(cell(p), 2);
      }
      ASSERT_EQ(count_nonzero(), before_nonzero + static_cast<int>(pixels.size()));
      min_x = std::min(min_x, item.centre % 320);
      max_x = std::max(max_x, item.centre % 320);
      min_y = std::min(min_y, item.centre / 320);
      max_y = std::max(max_y, item.centre / 320);
      items::take_item();
      ASSERT_EQ(0, std::memcmp(before.data(), platform::video_ram, before.size())) << "item left pixels behind";
    }
  }
  // The centres span the whole range x 10-309, y 18-181.
  EXPECT_LE(min_x, 12);
  EXPECT_GE(max_x, 307);
  EXPECT_LE(min_y, 20);
  EXPECT_GE(max_y, 179);
}

// The first candidate touches one byte that is not 0: the next candidate is
// used, with the type drawn at the start.
TEST(ItemPlacement, OneNonzeroByteRejectsTheCandidate) {
  const uint32_t s = 7;
  blank_field(s);
  FieldPos first = 0;
  ASSERT_TRUE(items::place_item(first));
  const int type = items::current_item().type;
  const FieldPos second = candidate_after(s, 3);
  for (FieldPos p : shape_pixels(first, type)) {
    for (FieldPos q : shape_pixels(second, type)) {
      ASSERT_NE(p, q) << "pick a seed whose first two candidates do not overlap";
    }
  }
  struct Obstacle {
    const char* name;
    uint8_t value;
  };
  const Obstacle OBSTACLES[] = {{"wall", 1}, {"item", 2}, {"snake 1", 4}, {"snake 4", 32}, {"title", 64}};
  for (const Obstacle& o : OBSTACLES) {
    for (int k = 0; k < items::ITEM_PIXELS; ++k) {
      SCOPED_TRACE(std::string(o.name) + " under pixel " + std::to_string(k));
      blank_field(s);
      const FieldPos touched = static_cast<FieldPos>(first + items::item_shapes[type][k]);
      cell(touched) = o.value;
      FieldPos item_pos = 0;
      ASSERT_TRUE(items::place_item(item_pos));
      EXPECT_EQ(items::current_item().type, type);
      EXPECT_EQ(item_pos, second);
      EXPECT_EQ(cell(touched), o.value);
    }
  }
}

// The points of each type, over many items, and the random numbers taken:
// one for types 0-3, none for the heart.
TEST(ItemTaking, PointsPerTypeAndDrawsTaken) {
  struct Range {
    int low, high;
  };
  const Range RANGES[5] = {{4, 10}, {11, 17}, {20, 26}, {6, 12}, {0, 0}};
  std::map<int, std::set<int>> seen;
  for (uint32_t s = 1; s <= 3000; ++s) {
    blank_field(s);
    FieldPos item_pos = 0;
    ASSERT_TRUE(items::place_item(item_pos));
    const int type = items::current_item().type;
    const int points = items::take_item();
    const int next = platform::random15();
    SCOPED_TRACE("seed " + std::to_string(s) + " type " + std::to_string(type));
    seen[type].insert(points);
    ASSERT_GE(points, RANGES[type].low);
    ASSERT_LE(points, RANGES[type].high);

    // The same again, with the draws made by hand.
    blank_field(s);
    ASSERT_TRUE(items::place_item(item_pos));
    int expected = 0;
    if (type != 4) {
      expected = platform::random_below(7) + items::item_base_score[type] - 3;
    }
    EXPECT_EQ(points, expected);
    EXPECT_EQ(next, platform::random15());
  }
  for (int type = 0; type < 5; ++type) {
    SCOPED_TRACE(type);
    std::set<int> all;
    for (int p = RANGES[type].low; p <= RANGES[type].high; ++p) {
      all.insert(p);
    }
    EXPECT_EQ(seen[type], all);
  }
}

TEST(ItemTaking, KeepsTheEatersBit) {
  blank_field(11);
  FieldPos item_pos = 0;
  ASSERT_TRUE(items::place_item(item_pos));
  const items::Item item = items::current_item();
  const FieldPos eaten = static_cast<FieldPos>(item.centre + items::item_shapes[item.type][0]);
  cell(eaten) |= display::CELL_SNAKE3;
  items::take_item();
  EXPECT_EQ(cell(eaten), display::CELL_SNAKE3);
  EXPECT_EQ(count_nonzero(), 1);
  EXPECT_EQ(item_pos, item.centre) << "take_item must not touch the caller's position";
}

// Everything is wall except one hole the size of all five shapes together:
// the search still finds it, wherever it lies in the centre range.
TEST(ItemSearch, FindsTheOnlyFreeSpot) {
  struct Hole {
    const char* name;
    int x, y;
  };
  const Hole HOLES[] = {{"first centre", 10, 18}, {"middle", 160, 100}, {"last centre", 309, 181}};
  for (const Hole& h : HOLES) {
    for (uint32_t s = 1; s <= 12; ++s) {
      SCOPED_TRACE(std::string(h.name) + " seed " + std::to_string(s));
      blank_field(s);
      std::memset(platform::video_ram, display::CELL_WALL, platform::VIDEO_RAM_SIZE);
      const FieldPos centre = field_pos(h.x, h.y);
      std::set<FieldPos> hole;
      for (int type = 0; type < items::ITEM_TYPES; ++type) {
        for (FieldPos p : shape_pixels(centre, type)) {
          cell(p) = 0;
          hole.insert(p);
        }
      }
      FieldPos item_pos = 1;
      ASSERT_TRUE(items::place_item(item_pos));
      const items::Item item = items::current_item();
      EXPECT_EQ(item_pos, item.centre);
      for (FieldPos p : shape_pixels(item.centre, item.type)) {
        EXPECT_EQ(hole.count(p), 1u);
        EXPECT_EQ(cell(p), 2);
      }
      if (item.type == 2) {
        EXPECT_EQ(item.centre, centre) << "the large diamond fits only there";
      }
      const std::vector<FieldPos> placed = shape_pixels(item.centre, item.type);
      const std::set<FieldPos> distinct(placed.begin(), placed.end());
      EXPECT_EQ(count_nonzero(),
                platform::VIDEO_RAM_SIZE - static_cast<int>(hole.size()) + static_cast<int>(distinct.size()));
    }
  }
}

TEST(ItemSearch, GivesUpWhenNothingFits) {
  blank_field(5);
  FieldPos earlier = 0;
  ASSERT_TRUE(items::place_item(earlier));
  const items::Item before = items::current_item();
  std::memset(platform::video_ram, display::CELL_WALL, platform::VIDEO_RAM_SIZE);
  FieldPos item_pos = 4321;
  EXPECT_FALSE(items::place_item(item_pos));
  EXPECT_EQ(item_pos, 4321);
  EXPECT_EQ(items::current_item().centre, before.centre);
  EXPECT_EQ(items::current_item().type, before.type);
  for (int i = 0; i < platform::VIDEO_RAM_SIZE; ++i) {
    ASSERT_EQ(platform::video_ram[i], display::CELL_WALL);
  }
}


// The search as the rules write it, without a bound: the type, then
// candidates until one fits. Fails the test if it has not ended within a
// generator cycle.
items::Item unbounded_search() {
  const int TYPE_OF_DRAW[15] = {0, 0, 3, 1, 1, 1, 3, 3, 3, 2, 4, 0, 0, 0, 0};
  items::Item item;
  item.type = static_cast<int16_t>(TYPE_OF_DRAW[platform::random_below(15)]);
  for (uint32_t n = 0; n < (1u << 30); ++n) {
    const int x = platform::random_below(300);
    const int y = platform::random_below(164);
    item.centre = static_cast<FieldPos>(x + y * 320 + 5770);
    const std::vector<FieldPos> pixels = shape_pixels(item.centre, item.type);
    if (std::all_of(pixels.begin(), pixels.end(), [](FieldPos p) { return cell(p) == 0; })) {
      return item;
    }
  }
  ADD_FAILURE() << "the unbounded search does not end";
  return item;
}

void clear_square(int left, int top, int side) {
  for (int y = top; y < top + side; ++y) {
    for (int x = left; x < left + side; ++x) {
      cell(field_pos(x, y)) = 0;
    }
  }
}

void wall_everywhere_but_square(int left, int top, int side) {
  std::memset(platform::video_ram, display::CELL_WALL, platform::VIDEO_RAM_SIZE);
  clear_square(left, top, side);
}

// The next numbers of the generator, which tell its state.
std::vector<int> next_numbers() {
  std::vector<int> numbers;
  for (int i = 0; i < 3; ++i) {
    numbers.push_back(platform::random15());
  }
  return numbers;
}

// Everything is wall but 7 x 7 holes: nine centres for the small shapes, one
// for the large diamond in each, so many searches run past the first 10,000
// candidates. The item lands where the unbounded search puts it and leaves
// the generator where that search leaves it. Holes far apart make
// candidates between them look like hits to a quick test on the centre's
// column and row alone.
TEST(ItemSearch, HoleGetsTheItemOfTheUnboundedSearch) {
  struct Hole {
    int left, top;
  };
  struct Case {
    const char* name;
    std::vector<Hole> holes;
  };
  const Case CASES[] = {
      {"at the first centres", {{7, 15}}},
      {"in the middle", {{150, 90}}},
      {"at the last centres", {{306, 178}}},
      {"in opposite corners", {{7, 15}, {306, 178}}},
      {"in the other corners", {{306, 15}, {7, 178}}},
  };
  for (const Case& c : CASES) {
    for (uint32_t s = 1; s <= 40; ++s) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(s));
      const auto walled = [&c] {
        std::memset(platform::video_ram, display::CELL_WALL, platform::VIDEO_RAM_SIZE);
        for (const Hole& h : c.holes) {
          clear_square(h.left, h.top, 7);
        }
      };
      blank_field(s);
      walled();
      const items::Item expected = unbounded_search();
      const std::vector<int> expected_numbers = next_numbers();

      blank_field(s);
      walled();
      FieldPos item_pos = 0;
      ASSERT_TRUE(items::place_item(item_pos));
      EXPECT_EQ(next_numbers(), expected_numbers);
      EXPECT_EQ(items::current_item().type, expected.type);
      EXPECT_EQ(item_pos, expected.centre);
      for (FieldPos p : shape_pixels(expected.centre, expected.type)) {
        EXPECT_EQ(cell(p), 2);
      }
    }
  }
}

// Where the drawn shape fits at no centre nothing is placed, even if another
// shape would fit, and exactly the type and 10,000 candidates were drawn.
TEST(ItemSearch, GivesUpWhereTheDrawnShapeFitsNowhere) {
  struct Case {
    const char* name;
    int left, top, side; // the only hole
    int type;            // the type the seed must draw
  };
  const Case CASES[] = {
      {"large diamond, 5x5 hole", 150, 90, 5, 2},
      {"small diamond, 4x4 hole", 150, 90, 4, 0},
      // A 5 x 5 hole whose centre lies one pixel left of the range (x 10-309).
      {"small diamond, hole left of the range", 7, 90, 5, 0},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const int TYPE_OF_DRAW[15] = {0, 0, 3, 1, 1, 1, 3, 3, 3, 2, 4, 0, 0, 0, 0};
    uint32_t s = 1;
    for (;; ++s) {
      ASSERT_LT(s, 1000u);
      seed(s);
      if (TYPE_OF_DRAW[platform::random_below(15)] == c.type) {
        break;
      }
    }
    for (int i = 0; i < 2 * 10000; ++i) {
      platform::random15();
    }
    const std::vector<int> expected_numbers = next_numbers();

    blank_field(s);
    wall_everywhere_but_square(c.left, c.top, c.side);
    FieldPos item_pos = 4321;
    EXPECT_FALSE(items::place_item(item_pos));
    EXPECT_EQ(item_pos, 4321);
    EXPECT_EQ(next_numbers(), expected_numbers);
    for (int i = 0; i < platform::VIDEO_RAM_SIZE; ++i) {
      ASSERT_NE(platform::video_ram[i], 2);
    }
  }
}

} // namespace
