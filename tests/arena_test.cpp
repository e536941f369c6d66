// The playfield right after the arena is laid out, the palette load and the
// dead-count mark.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "display/playfield.h"
#include "platform/backend.h"
#include "platform/machine/font.h"
#include "platform/machine.h"
#include "test_support.h"

namespace {

using display::cell;
using display::field_pos;

// The raster the arena must leave, built independently from the geometry:
// "Sc:" in colour 3 in cells 0-2 of row 0, the closed frame of 1s, the title
// glyphs as 64 in cells 13-24 of row 24, 0 everywhere else.
std::vector<uint8_t> expected_arena() {
  // Zeroed over all of video memory, so the comparison also catches a stray write outside the
  // label, the frame and the title.
  std::vector<uint8_t> raster(platform::VIDEO_RAM_SIZE, 0);
  const char* label = "Sc:";
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        // Bit 7 of a glyph byte is its leftmost pixel: 0x80 >> 0 tests x 0, 0x80 >> 7 tests x 7.
        if (platform::FONT_8X8[static_cast<uint8_t>(label[c])][y] & (0x80 >> x)) {
          raster[y * 320 + c * 8 + x] = 3;
        }
      }
    }
  }
  // The horizontal sides are one pixel thick and run over the full outer width, corners included.
  for (int x = 3; x <= 316; ++x) {
    raster[12 * 320 + x] = 1;
    raster[188 * 320 + x] = 1;
  }
  for (int y = 12; y <= 188; ++y) {
    // The vertical sides are two pixels thick; where they cross rows 12 and 188 the same 1 is
    // written twice.
    for (int x : {3, 4, 315, 316}) {
      raster[y * 320 + x] = 1;
    }
  }
  const char* title = "Zindrel v1.0";
  for (int c = 0; c < 12; ++c) {
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        if (platform::FONT_8X8[static_cast<uint8_t>(title[c])][y] & (0x80 >> x)) {
          // Text row 24 starts at pixel row 24 * 8 = 192, and the twelve letters cover x 104 (13 *
          // 8) to 199 (24 * 8 + 7).
          raster[(192 + y) * 320 + (13 + c) * 8 + x] = 64;
        }
      }
    }
  }
  return raster;
}

TEST(Arena, RasterAfterDrawArenaAndRecolourTitleIsExact) {
  test_support::fresh_machine();
  platform::set_video_mode(platform::MODE_GRAPHICS);
  display::draw_arena();
  display::recolour_title();
  const std::vector<uint8_t> expected = expected_arena();
  int wrong = 0;
  // Stops after ten wrong bytes, so a shifted arena does not print thousands of failures.
  for (int i = 0; i < platform::VIDEO_RAM_SIZE && wrong < 10; ++i) {
    if (platform::video_ram[i] != expected[i]) {
      ADD_FAILURE() << "byte " << i << " (x " << i % 320 << ", y " << i / 320 << "): "
                    << int(platform::video_ram[i]) << ", expected " << int(expected[i]);
      ++wrong;
    }
  }
  // Column 39 of row 24 is the last text cell of the 40 by 25 screen.
  EXPECT_EQ(platform::cursor_col(), 39);
  EXPECT_EQ(platform::cursor_row(), 24);
}

TEST(Arena, LoadPaletteWritesTheGameColoursAndTheTitle) {
  test_support::fresh_machine();
  platform::set_video_mode(platform::MODE_GRAPHICS);
  display::load_palette();
  // Entries 0-33 are checked against the flat table, three components each: entry 33 is read from
  // indices 99-101.
  for (int i = 0; i < 34; ++i) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(platform::dac[i][c], display::GAME_PALETTE[i * 3 + c]) << "entry " << i;
    }
  }
  EXPECT_EQ(platform::dac[64][0], 0);
  EXPECT_EQ(platform::dac[64][1], 0);
  EXPECT_EQ(platform::dac[64][2], 63);
  // Entries the game never writes keep the standard colours.
  EXPECT_EQ(platform::dac[34][0], 31);
  // Entries 34 and 65 lie just beyond the two written places, so a load that runs one entry too
  // far fails here.
  EXPECT_EQ(platform::dac[34][2], 63);
  EXPECT_EQ(platform::dac[65][1], 39);
}

TEST(Arena, DrawCrossSetsItsThirteenPixelsOnly) {
  test_support::fresh_machine();
  platform::set_video_mode(platform::MODE_GRAPHICS);
  // The cell is filled with 77 first, so that a pixel wrongly cleared to 0 shows up as well as one
  // wrongly set.
  for (int y = 192; y < 200; ++y) {
    for (int x = 48; x < 56; ++x) {
      cell(field_pos(x, y)) = 77;
    }
  }
  display::draw_cross(6, 6);
  const char* picture[8] = {
      "..X.....", "..X.....", "XXXXX.X.", "..X.....", "..X.....", "..X...X.", "..X.....", "........",
  };
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      EXPECT_EQ(cell(field_pos(48 + x, 192 + y)), picture[y][x] == 'X' ? 6 : 77) << x << "," << y;
    }
  }
}

} // namespace
