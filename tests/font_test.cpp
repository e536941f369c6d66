// Checks of the code page 437 fonts: the box-drawing strokes that walls are built
// from, the cells that must be blank or filled, and that every printable character
// shows something.

#include "platform/machine/font.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct Font {
  const char* name;
  const uint8_t* (*glyph)(int code);
  int height;
  int line_row;        // the row of a single horizontal line
  int double_rows[2];  // the rows of a double horizontal line

  bool Lit(int code, int x, int y) const { return (glyph(code)[y] >> (7 - x)) & 1; }
};

const Font kFonts[] = {
    {"8x8", [](int code) -> const uint8_t* { return platform::FONT_8X8[code]; }, 8, 4, {3, 5}},
    {"8x16", [](int code) -> const uint8_t* { return platform::FONT_8X16[code]; }, 16, 8, {7, 9}},
};

// Which edges of the cell a box-drawing glyph runs to: up, down, left, right, each
// '0' (none), '1' (single line) or '2' (double line).
struct Box {
  int code;
  const char* arms;
};

const Box kBoxes[] = {
    {0xB3, "1100"}, {0xB4, "1110"}, {0xB5, "1120"}, {0xB6, "2210"}, {0xB7, "0210"}, {0xB8, "0120"},
    {0xB9, "2220"}, {0xBA, "2200"}, {0xBB, "0220"}, {0xBC, "2020"}, {0xBD, "2010"}, {0xBE, "1020"},
    {0xBF, "0110"}, {0xC0, "1001"}, {0xC1, "1011"}, {0xC2, "0111"}, {0xC3, "1101"}, {0xC4, "0011"},
    {0xC5, "1111"}, {0xC6, "1102"}, {0xC7, "2201"}, {0xC8, "2002"}, {0xC9, "0202"}, {0xCA, "2022"},
    {0xCB, "0222"}, {0xCC, "2202"}, {0xCD, "0022"}, {0xCE, "2222"}, {0xCF, "1022"}, {0xD0, "2011"},
    {0xD1, "0122"}, {0xD2, "0211"}, {0xD3, "2001"}, {0xD4, "1002"}, {0xD5, "0102"}, {0xD6, "0201"},
    {0xD7, "2211"}, {0xD8, "1122"}, {0xD9, "1010"}, {0xDA, "0101"},
};

bool IsSingleLine(const Box& box) {
  for (int i = 0; i < 4; ++i) {
    if (box.arms[i] == '2') return false;
  }
  return true;
}

// Single-line glyphs (│ ─ ┌ ┐ └ ┘ ├ ┤ ┬ ┴ ┼) are exactly a vertical stroke in
// columns 3-4 and a one-pixel horizontal stroke in the line row, meeting there.
TEST(Font, SingleLineBoxGlyphsAreExactStrokes) {
  for (const Font& font : kFonts) {
    for (const Box& box : kBoxes) {
      if (!IsSingleLine(box)) continue;
      const bool up = box.arms[0] == '1', down = box.arms[1] == '1';
      const bool left = box.arms[2] == '1', right = box.arms[3] == '1';
      for (int y = 0; y < font.height; ++y) {
        for (int x = 0; x < 8; ++x) {
          const bool horizontal = y == font.line_row && ((left && x <= 4) || (right && x >= 3));
          const bool vertical =
              (x == 3 || x == 4) && ((up && y <= font.line_row) || (down && y >= font.line_row));
          EXPECT_EQ(font.Lit(box.code, x, y), horizontal || vertical)
              << font.name << " glyph 0x" << std::hex << box.code << std::dec << " pixel " << x
              << "," << y;
        }
      }
    }
  }
}

// Every box-drawing glyph meets its neighbours: where it has an arm, the strokes
// reach the cell edge at the shared positions (single vertical columns 3-4, double
// columns 2 and 5, single and double horizontal rows of the font); elsewhere the
// edge stays dark.
TEST(Font, BoxGlyphsJoinTheirNeighboursAtEveryEdge) {
  for (const Font& font : kFonts) {
    const auto top_or_bottom = [](char arm) {
      return arm == '1' ? 0x18 : arm == '2' ? 0x24 : 0x00;
    };
    const auto side_row = [&font](char arm, int y) {
      if (arm == '1') return y == font.line_row;
      if (arm == '2') return y == font.double_rows[0] || y == font.double_rows[1];
      return false;
    };
    for (const Box& box : kBoxes) {
      const uint8_t* rows = font.glyph(box.code);
      EXPECT_EQ(int{rows[0]}, top_or_bottom(box.arms[0]))
          << font.name << " top edge of 0x" << std::hex << box.code;
      EXPECT_EQ(int{rows[font.height - 1]}, top_or_bottom(box.arms[1]))
          << font.name << " bottom edge of 0x" << std::hex << box.code;
      for (int y = 0; y < font.height; ++y) {
        EXPECT_EQ(font.Lit(box.code, 0, y), side_row(box.arms[2], y))
            << font.name << " left edge of 0x" << std::hex << box.code << std::dec << " row " << y;
        EXPECT_EQ(font.Lit(box.code, 7, y), side_row(box.arms[3], y))
            << font.name << " right edge of 0x" << std::hex << box.code << std::dec << " row " << y;
      }
    }
  }
}

struct Fill {
  int code;
  bool (*lit)(int x, int y, int height);
};

const Fill kFills[] = {
    {0x00, [](int, int, int) { return false; }},
    {0x20, [](int, int, int) { return false; }},
    {0xFF, [](int, int, int) { return false; }},
    {0xDB, [](int, int, int) { return true; }},
    {0xDC, [](int, int y, int height) { return y >= height / 2; }},
    {0xDD, [](int x, int, int) { return x < 4; }},
    {0xDE, [](int x, int, int) { return x >= 4; }},
    {0xDF, [](int, int y, int height) { return y < height / 2; }},
};

TEST(Font, BlankAndBlockGlyphsFillTheirShare) {
  for (const Font& font : kFonts) {
    for (const Fill& fill : kFills) {
      for (int y = 0; y < font.height; ++y) {
        for (int x = 0; x < 8; ++x) {
          EXPECT_EQ(font.Lit(fill.code, x, y), fill.lit(x, y, font.height))
              << font.name << " glyph 0x" << std::hex << fill.code << std::dec << " pixel " << x
              << "," << y;
        }
      }
    }
  }
}

TEST(Font, EveryPrintableAsciiCharacterShows) {
  for (const Font& font : kFonts) {
    for (int code = 33; code <= 126; ++code) {
      int lit = 0;
      for (int y = 0; y < font.height; ++y) lit += font.glyph(code)[y] != 0;
      EXPECT_GT(lit, 0) << font.name << " '" << static_cast<char>(code) << "'";
    }
  }
}

}  // namespace
