// The bonus item: one at a time on the playfield, five shapes, each with its
// base score. Placing draws a type and a free spot; taking removes it and
// pays its points.
#pragma once

#include <cstdint>

#include "display/playfield.h"

namespace items {

using display::FieldPos;

struct Item {
  FieldPos centre = 0; // centre pixel of the current item
  int16_t type = 0;    // 0-4
};

inline constexpr int ITEM_TYPES = 5;
inline constexpr int ITEM_PIXELS = 17;

// Offsets (dy * 320 + dx) from the centre; short shapes repeat the centre.
inline constexpr int16_t item_shapes[ITEM_TYPES][ITEM_PIXELS] = {
    {-640, -319, -320, -321, -2, -1, 0, 1, 2, 319, 320, 321, 640, 0, 0, 0, 0},            // 0 small diamond
    {-642, -641, -640, -639, -638, -322, -318, -2, 0, 2, 318, 322, 638, 639, 640, 641, 642}, // 1 square
    {-960, -639, -640, -641, -318, -322, 2, 3, -2, -3, 318, 322, 639, 640, 641, 960, 0},  // 2 large diamond
    {-639, -640, -641, -318, -322, 2, -2, 318, 322, 639, 640, 641, 0, -320, 1, -1, 0},    // 3 ring with spokes
    {-641, -639, -322, -321, -320, -319, -318, -2, -1, 0, 1, 2, 319, 320, 321, 640, 0},   // 4 heart
};
static_assert(sizeof(item_shapes) == ITEM_TYPES * ITEM_PIXELS * sizeof(int16_t));

inline constexpr int16_t item_base_score[ITEM_TYPES] = {7, 14, 23, 9, 0};
static_assert(sizeof(item_base_score) / sizeof(item_base_score[0]) == ITEM_TYPES);

// Places a new item and writes its centre into item_pos. Returns false, with
// nothing placed, item_pos unchanged and 10,000 candidates drawn, only when
// no spot in the whole arena fits the drawn shape.
bool place_item(FieldPos& item_pos);
// Removes the current item and returns its points (0 only for the heart).
int16_t take_item();
const Item& current_item();
void reset_items(); // the record back to program start (tests)

} // namespace items
