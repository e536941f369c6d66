// Reading the icon's text picture, and setting it on a square of the size
// asked for.

#include "platform/sdl/icon_drawing.h"

#include <cstdlib>
#include <sstream>
#include <utility>

namespace platform::sdl {

namespace {

// "ff0000" as 0xFFFF0000; false unless six hex digits.
bool parse_colour(const std::string& text, uint32_t& colour) {
  // Both tests are needed because strtoul alone would accept a sign, leading spaces or a 0x
  // prefix, and would stop quietly at a bad character.
  if (text.size() != 6 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  colour = 0xFF000000u | static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
  return true;
}

} // namespace

// Works in one pass, so a colour must be named above the first row that uses it. The drawing is
// written only on success; a failure leaves it as it was.
bool read_icon_drawing(const std::string& text, IconDrawing& drawing, std::string& error) {
  // Kept apart from the colours because 0 is a valid entry there: transparent.
  bool named[256] = {};
  uint32_t colours[256] = {};
  std::vector<uint32_t> pixels;
  int width = 0;
  int rows = 0;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    const std::string at = "line " + std::to_string(number) + ": ";
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (line[0] == '|') {
      if (line.size() < 3 || line.back() != '|') {
        error = at + "a row stands between two bars";
        return false;
      }
      const int w = static_cast<int>(line.size()) - 2;
      if (rows > 0 && w != width) {
        error = at + "a row of " + std::to_string(w) + " pixels, not " + std::to_string(width);
        return false;
      }
      width = w;
      for (int x = 1; x <= w; ++x) {
        // The unsigned cast keeps bytes above 127 from becoming negative indexes.
        const auto c = static_cast<unsigned char>(line[static_cast<size_t>(x)]);
        if (!named[c]) {
          error = at + "the character '" + std::string(1, static_cast<char>(c)) + "' has no colour";
          return false;
        }
        // The colour is looked up now, so naming a character again changes only later rows.
        pixels.push_back(colours[c]);
      }
      ++rows;
      continue;
    }
    std::istringstream words(line);
    std::string keyword, character, value;
    // Missing words stay empty and fail the test below; words after the third are ignored.
    words >> keyword >> character >> value;
    const bool none = value == "none";
    uint32_t colour = 0;
    if (keyword != "colour" || character.size() != 1 || character[0] == '|' || (!none && !parse_colour(value, colour))) {
      error = at + "expected \"colour C RRGGBB\", \"colour C none\", a row between bars or a # comment";
      return false;
    }
    const auto c = static_cast<unsigned char>(character[0]);
    named[c] = true;
    colours[c] = none ? 0 : colour;
  }
  if (rows == 0) {
    error = "no rows of pixels";
    return false;
  }
  // With rows equal to width, pixels holds exactly size * size entries.
  if (rows != width) {
    error = std::to_string(rows) + " rows of " + std::to_string(width) + " pixels: an icon is square";
    return false;
  }
  drawing.size = width;
  drawing.pixels = std::move(pixels);
  return true;
}

bool icon_at_size(const IconDrawing& drawing, int size, std::vector<uint32_t>& pixels) {
  if (drawing.size <= 0 || drawing.size > size) {
    return false;
  }
  // A 16-pixel drawing at size 35 gets factor 2 and offset (35 - 32) / 2 = 1; the odd pixel left
  // over falls at the right and bottom.
  const int factor = size / drawing.size;
  const int offset = (size - factor * drawing.size) / 2;
  pixels.assign(static_cast<size_t>(size) * static_cast<size_t>(size), 0);
  for (int y = 0; y < drawing.size * factor; ++y) {
    for (int x = 0; x < drawing.size * factor; ++x) {
      // Dividing by factor repeats each source pixel: for 16 at size 40 (factor 2, offset 4), x =
      // 3, y = 5 writes index 367 from source index 33.
      pixels[static_cast<size_t>((offset + y) * size + offset + x)] =
          drawing.pixels[static_cast<size_t>((y / factor) * drawing.size + x / factor)];
    }
  }
  return true;
}

} // namespace platform::sdl
