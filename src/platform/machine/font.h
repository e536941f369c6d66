// Bitmap fonts of code page 437 for the emulated screens.
#pragma once
#include <cstdint>
namespace platform {
// 8x8 glyphs, used for text printed on the 320x200 screen. One byte per pixel row,
// top row first; bit 7 is the leftmost pixel.
extern const uint8_t FONT_8X8[256][8];
// 8x16 glyphs for the 80x25 text screen, same bit order.
extern const uint8_t FONT_8X16[256][16];
}
