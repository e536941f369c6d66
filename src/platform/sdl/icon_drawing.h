// The program's icon as drawn in dist/icon/: a text picture, one character a
// pixel, with the colour of each character named above it:
//
//   # a comment
//   colour . none          (transparent)
//   colour R ff0000        (0xRRGGBB, opaque)
//   |..RR..|               (one row of pixels between bars; as many rows
//   |.RRRR.|                as the row is wide)
//
// Read by the build's icon maker (the PNGs) and by the window (its icon).
// Plain C++: no SDL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::sdl {

struct IconDrawing {
  int size = 0;                 // pixels per side
  std::vector<uint32_t> pixels; // size * size, row by row, 0xAARRGGBB
};

// Reads a drawing. Returns false with a reason (and its line number) on a
// malformed line, an unnamed character, rows of uneven width or a drawing
// that is not square.
bool read_icon_drawing(const std::string& text, IconDrawing& drawing, std::string& error);

// The drawing on a size x size square: each pixel the largest whole number
// of pixels that fits, the picture centred, the rest transparent. False if
// the drawing is larger than size.
bool icon_at_size(const IconDrawing& drawing, int size, std::vector<uint32_t>& pixels);

} // namespace platform::sdl
