// The playfield raster: palette loading, the arena, the title and the
// dead-count mark.

#include "display/playfield.h"

#include "platform/machine.h"

namespace display {

void load_palette() {
  platform::dac_select(0);
  for (int16_t component : GAME_PALETTE) {
    platform::dac_write(component);
  }
  platform::dac_select(TITLE_COLOUR);
  platform::dac_write(0);
  platform::dac_write(0);
  platform::dac_write(63);
}

// The frame is text printed in colour 1: its glyph pixels become walls. The
// bottom line's last character scrolls the screen up one text row, which
// puts the label in row 0 and frees row 24 for the title.
void draw_arena() {
  platform::set_text_colour(3);
  platform::print_at_cursor("\n\rSc: \n\r");
  platform::set_text_colour(1);
  platform::print_at_cursor("\xDA%s\xBF", "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
                                          "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4");
  for (int i = 0; i < 21; ++i) {
    platform::print_at_cursor("\xB3%39s", "\xB3");
  }
  platform::print_at_cursor("\xC0%s\xD9", "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
                                          "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4");
  platform::print_at_cursor("             Zindrel v1.0              ");
  for (int y = 192; y < 200; ++y) {
    for (int x = 312; x < 320; ++x) {
      cell(field_pos(x, y)) = 0;
    }
  }
}

void recolour_title() {
  for (int y = 192; y < 200; ++y) {
    for (int x = 104; x < 208; ++x) {
      uint8_t& byte = cell(field_pos(x, y));
      if (byte != 0) {
        byte = CELL_TITLE;
      }
    }
  }
}

// The mark of a cell, as (x, y) within it: a cross and a colon.
inline constexpr int CROSS_PIXELS[13][2] = {
    {2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6}, // vertical stroke
    {0, 2}, {1, 2}, {3, 2}, {4, 2},                         // horizontal stroke
    {6, 2}, {6, 5},                                         // colon
};
static_assert(sizeof(CROSS_PIXELS) / sizeof(CROSS_PIXELS[0]) == 13);

void draw_cross(int cell_col, int colour) {
  const int x0 = 8 * cell_col;
  const int y0 = 192;
  for (const auto& p : CROSS_PIXELS) {
    cell(field_pos(x0 + p[0], y0 + p[1])) = static_cast<uint8_t>(colour);
  }
}

} // namespace display
