// The icon's text pictures: what the reader takes and refuses, the picture
// set on a larger square, and the drawings in dist/icon/ themselves (square,
// of the size their name gives, on a transparent background).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sdl/icon_drawing.h"

namespace {

using platform::sdl::IconDrawing;

// Each text goes through the reader once. A case with no error must give the exact pixels, any
// other must fail with the message named for it.
TEST(IconDrawing, ReadsColoursAndRowsAndRefusesWhatIsMalformed) {
  struct Case {
    const char* name;
    const char* text;
    const char* error; // nullptr: read
  };
  const Case CASES[] = {
      {"two by two", "# a comment\ncolour . none\ncolour R ff0000\n\n|R.|\r\n|.R|\n", nullptr},
      {"no rows", "colour . none\n", "no rows of pixels"},
      {"not square", "colour . none\n|...|\n|...|\n", "2 rows of 3 pixels: an icon is square"},
      {"uneven rows", "colour . none\n|..|\n|...|\n", "line 3: a row of 3 pixels, not 2"},
      {"unnamed character", "colour . none\n|.x|\n|..|\n", "line 2: the character 'x' has no colour"},
      {"open row", "colour . none\n|..\n", "line 2: a row stands between two bars"},
      {"short colour", "colour R f00\n|R|\n", "line 1: expected"},
      {"not hex", "colour R ff00zz\n|R|\n", "line 1: expected"},
      {"bar as a character", "colour | none\n", "line 1: expected"},
      {"unknown line", "color R ff0000\n", "line 1: expected"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    IconDrawing drawing;
    std::string error;
    const bool read = platform::sdl::read_icon_drawing(c.text, drawing, error);
    if (!c.error) {
      ASSERT_TRUE(read) << error;
      EXPECT_EQ(drawing.size, 2);
      // Pixels run row by row with alpha in the top byte: a named colour ff0000 becomes the opaque
      // 0xFFFF0000, and "none" becomes 0. So the rows R. and .R give red, 0, 0, red.
      EXPECT_EQ(drawing.pixels, (std::vector<uint32_t>{0xFFFF0000u, 0, 0, 0xFFFF0000u}));
    } else {
      EXPECT_FALSE(read);
      // rfind from position 0 can match only at the very start, so the expected text is a prefix
      // and a case may leave out the end of a long message.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
  }
}

TEST(IconDrawing, ALargerSquareShowsItAtAWholeMultipleCentred) {
  const IconDrawing drawing{2, {1, 2, 3, 4}};
  struct Case {
    const char* name;
    int size;
    std::vector<uint32_t> expected;
  };
  // The multiple is the whole part of size / 2, and pixels left over stay 0. At 5 each pixel
  // becomes a 2 by 2 block, covering 4; the odd one left over falls after the drawing, so the last
  // column and row are clear.
  const Case CASES[] = {
      {"its own size", 2, {1, 2, 3, 4}},
      {"twice", 4, {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}},
      {"once in three", 3, {1, 2, 0, 3, 4, 0, 0, 0, 0}},
      {"twice in five", 5, {1, 1, 2, 2, 0, 1, 1, 2, 2, 0, 3, 3, 4, 4, 0, 3, 3, 4, 4, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> pixels;
    ASSERT_TRUE(platform::sdl::icon_at_size(drawing, c.size, pixels));
    EXPECT_EQ(pixels, c.expected);
  }
  std::vector<uint32_t> pixels;
  EXPECT_FALSE(platform::sdl::icon_at_size(drawing, 1, pixels)) << "a drawing larger than the square";
}

TEST(IconDrawing, TheDrawingsAreSquareOfTheirSizeOnATransparentBackground) {
  for (int size : {16, 32, 48, 64}) {
    SCOPED_TRACE(size);
    std::ifstream file(std::string(ZINDREL_TEST_DATA) + "/../../dist/icon/icon-" + std::to_string(size) + ".txt");
    std::ostringstream text;
    // A file that can't be opened leaves the text empty; the reader's result below is what is
    // checked.
    text << file.rdbuf();
    IconDrawing drawing;
    std::string error;
    ASSERT_TRUE(platform::sdl::read_icon_drawing(text.str(), drawing, error)) << error;
    EXPECT_EQ(drawing.size, size);
    int clear = 0;
    for (uint32_t p : drawing.pixels) {
      clear += (p >> 24) == 0;
    }
    // The four corners as row-by-row indices: for 16 they are 0, 15, 240 and 255.
    for (int at : {0, size - 1, size * (size - 1), size * size - 1}) {
      EXPECT_EQ(drawing.pixels[static_cast<size_t>(at)], 0u) << "corner " << at << " is not transparent";
    }
    // Whole-number bounds: of the 256 pixels at size 16, from 52 to 203 must be clear.
    EXPECT_GT(clear, size * size / 5) << "too little background shows";
    EXPECT_LT(clear, size * size * 4 / 5) << "too little is drawn";
  }
}

} // namespace
