// Text output on both screens: cursor movement, wrap, scroll, control bytes,
// formats, and the 8x8 glyph cells of the 320x200 screen.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/backend.h"
#include "platform/machine/font.h"
#include "platform/machine.h"
#include "test_support.h"

namespace {

using platform::text_screen;
using platform::video_ram;

std::string text_row(int row) {
  std::string s;
  for (int col = 0; col < platform::TEXT_COLS; ++col) {
    s += static_cast<char>(text_screen[row][col].ch);
  }
  while (!s.empty() && s.back() == ' ') {
    s.pop_back();
  }
  return s;
}

struct CursorCase {
  const char* name;
  int start_col, start_row;  // 0-based
  const char* text;
  int end_col, end_row;      // expected cursor afterwards
};

TEST(TextOutput, CursorRulesOnTheTextScreen) {
  const CursorCase cases[] = {
      {"plain characters advance", 0, 0, "AB", 2, 0},
      {"past the last column wraps to the next row", 79, 0, "XY", 1, 1},
      {"the last cell of the last row scrolls", 79, 24, "Z", 0, 24},
      {"line feed goes down without return", 5, 3, "\n", 5, 4},
      {"carriage return goes to column 1", 5, 3, "\r", 0, 3},
      {"line feed on the last row scrolls", 3, 24, "\n", 3, 24},
      {"the DOS newline pair", 7, 2, "\n\r", 0, 3},
  };
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::fresh_machine();
    platform::set_cursor(c.start_col, c.start_row);
    platform::print_at_cursor("%s", c.text);
    EXPECT_EQ(platform::cursor_col(), c.end_col);
    EXPECT_EQ(platform::cursor_row(), c.end_row);
  }
}

TEST(TextOutput, WrapAndScrollMoveTheText) {
  test_support::fresh_machine();
  platform::set_cursor(0, 24);
  platform::print_at_cursor("last");
  platform::set_cursor(78, 0);
  platform::print_at_cursor("wrap");
  EXPECT_EQ(text_screen[0][78].ch, 'w');
  EXPECT_EQ(text_screen[0][79].ch, 'r');
  EXPECT_EQ(text_row(1), "ap");

  // Filling the very last cell scrolls everything up by one row.
  platform::set_cursor(79, 24);
  platform::print_at_cursor("!");
  EXPECT_EQ(text_row(0), "ap");
  EXPECT_EQ(text_row(23).substr(0, 4), "last");
  EXPECT_EQ(text_screen[23][79].ch, '!');
  EXPECT_EQ(text_row(24), "");
}

TEST(TextOutput, ColoursAndAttributes) {
  test_support::fresh_machine();
  platform::set_text_attr(0x1F);
  platform::set_text_colour(4); // keeps the background
  platform::go_to(3, 2);        // 1-based
  platform::print_at_cursor("%-4d|%c", 7, 4);
  EXPECT_EQ(text_row(1), "  7   |\x04");
  EXPECT_EQ(text_screen[1][2].attr, 0x14);
  EXPECT_EQ(text_screen[1][7].attr, 0x14);
  EXPECT_EQ(text_screen[1][1].attr, 0x07); // untouched
}

TEST(TextOutput, ClearScreenUsesTheCurrentAttribute) {
  test_support::fresh_machine();
  platform::print_at_cursor("junk");
  platform::set_text_attr(0x70);
  platform::clear_screen();
  EXPECT_EQ(text_row(0), "");
  EXPECT_EQ(text_screen[10][40].attr, 0x70);
  EXPECT_EQ(platform::cursor_col(), 0);
  EXPECT_EQ(platform::cursor_row(), 0);
}

// The 8x8 cell of a glyph at text cell (col, row) of the 320x200 screen.
bool cell_is_glyph(int col, int row, uint8_t ch, uint8_t colour) {
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool on = platform::FONT_8X8[ch][y] & (0x80 >> x);
      if (video_ram[(row * 8 + y) * 320 + col * 8 + x] != (on ? colour : 0)) {
        return false;
      }
    }
  }
  return true;
}

TEST(TextOutput, GlyphCellsOnTheGraphicsScreen) {
  test_support::fresh_machine();
  platform::set_video_mode(platform::MODE_GRAPHICS);
  std::memset(video_ram, 0x55, 64000); // every pixel of a written cell is rewritten
  platform::set_text_colour(3);
  platform::go_to(2, 1);
  platform::print_at_cursor("A\xB3");
  EXPECT_TRUE(cell_is_glyph(1, 0, 'A', 3));
  EXPECT_TRUE(cell_is_glyph(2, 0, 0xB3, 3));
  EXPECT_EQ(video_ram[8 * 3 + 7], 0x55); // cell 3 untouched

  // 40 columns: past column 39 the cursor wraps to the next row.
  platform::set_cursor(39, 5);
  platform::print_at_cursor("XY");
  EXPECT_TRUE(cell_is_glyph(39, 5, 'X', 3));
  EXPECT_TRUE(cell_is_glyph(0, 6, 'Y', 3));
  EXPECT_EQ(platform::cursor_col(), 1);
  EXPECT_EQ(platform::cursor_row(), 6);
}

TEST(TextOutput, ScrollOnTheGraphicsScreenMovesEightPixelRows) {
  test_support::fresh_machine();
  platform::set_video_mode(platform::MODE_GRAPHICS);
  video_ram[8 * 320 + 17] = 9;   // row 8 -> row 0
  video_ram[199 * 320 + 5] = 7;  // last row: blanked by the scroll
  video_ram[64000] = 42;         // not shown: never touched
  platform::set_cursor(39, 24);
  platform::print_at_cursor("Z");
  EXPECT_EQ(video_ram[17], 9);
  EXPECT_TRUE(cell_is_glyph(39, 23, 'Z', 7));
  for (int i = 192 * 320; i < 64000; ++i) {
    ASSERT_EQ(video_ram[i], 0) << "pixel " << i;
  }
  EXPECT_EQ(video_ram[64000], 42);
}

TEST(TextOutput, ModeSwitchClearsAllVideoMemory) {
  test_support::fresh_machine();
  std::memset(video_ram, 0xAA, sizeof(video_ram));
  platform::set_video_mode(platform::MODE_GRAPHICS);
  for (int i = 0; i < platform::VIDEO_RAM_SIZE; ++i) {
    ASSERT_EQ(video_ram[i], 0) << "byte " << i;
  }
  // The standard VGA colours stand in the entries the game never writes.
  EXPECT_EQ(platform::dac[1][2], 42);
  EXPECT_EQ(platform::dac[32][2], 63);
  EXPECT_EQ(platform::dac[40][0], 63);
  EXPECT_EQ(platform::dac[255][0], 0);
}

} // namespace
