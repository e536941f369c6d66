// The playfield: the mode-19 raster as the game's world model. Every pixel
// byte is a set of cell classes; collisions are read from it and the palette
// gives each combination of bits its colour. Also the arena (frame, first
// score label, title) and the dead-count mark.
//
// Geometry after draw_arena and recolour_title, relied on by the other
// subsystems:
//   frame (bytes of 1): top line y 12 and bottom line y 188, x 3-316; left
//     double line x 3-4 and right double line x 315-316, y 12-188; closed.
//   interior: x 5-314, y 13-187, all 0 at the start of a match.
//   margins outside the frame in text rows 1-23 are 0.
//   top status row: text row 0 (y 0-7), scores; bottom status row: text row
//     24 (y 192-199), dead-count marks, dead-counts and the title (cells
//     13-24, bytes of 64).
#pragma once

#include <cstdint>

#include "platform/machine.h"

namespace display {

// A raster address y * 320 + x. All arithmetic on it wraps modulo 65,536, so
// every value names a byte of video memory (64,000 and up are never shown).
using FieldPos = uint16_t;

inline constexpr uint8_t CELL_WALL = 1;
inline constexpr uint8_t CELL_ITEM = 2;
inline constexpr uint8_t CELL_SNAKE1 = 4;
inline constexpr uint8_t CELL_SNAKE2 = 8;
inline constexpr uint8_t CELL_SNAKE3 = 16;
inline constexpr uint8_t CELL_SNAKE4 = 32;
inline constexpr uint8_t CELL_TITLE = 64;

inline constexpr int FIELD_W = 320;

// Interior of the frame, inclusive.
inline constexpr int INTERIOR_LEFT = 5;
inline constexpr int INTERIOR_RIGHT = 314;
inline constexpr int INTERIOR_TOP = 13;
inline constexpr int INTERIOR_BOTTOM = 187;

// The byte at a FieldPos.
inline uint8_t& cell(FieldPos pos) {
  return platform::video_ram[pos];
}

inline FieldPos field_pos(int x, int y) {
  return static_cast<FieldPos>(y * FIELD_W + x);
}

// Colours of the pixel values 0-33, 6-bit red, green, blue each.
inline constexpr int16_t GAME_PALETTE[102] = {
    0,  0,  0,   // 0  background
    0,  0,  63,  // 1  wall: frame, blocks
    63, 0,  63,  // 2  item
    63, 0,  0,   // 3  player 1's status colour
    63, 0,  0,   // 4  snake 1
    63, 0,  0,   // 5  snake 1 on a wall
    0,  63, 0,   // 6  player 2's status colour
    0,  0,  63,  // 7  wall + item + snake 1
    0,  63, 0,   // 8  snake 2
    0,  63, 0,   // 9  snake 2 on a wall
    63, 63, 0,   // 10 player 3's status colour
    55, 60, 55,  // 11 player 4's status colour
    0,  0,  63,  // 12 snakes 1 and 2
    0,  0,  0,   // 13
    0,  0,  0,   // 14
    0,  0,  0,   // 15
    63, 63, 0,   // 16 snake 3
    63, 63, 0,   // 17 snake 3 on a wall
    0,  0,  0,   // 18
    0,  0,  0,   // 19
    0,  0,  0,   // 20
    0,  0,  0,   // 21
    0,  0,  0,   // 22
    0,  0,  0,   // 23
    0,  0,  0,   // 24
    0,  0,  0,   // 25
    0,  0,  0,   // 26
    0,  0,  0,   // 27
    0,  0,  0,   // 28
    0,  0,  0,   // 29
    0,  0,  0,   // 30
    0,  0,  0,   // 31
    55, 60, 55,  // 32 snake 4
    55, 60, 55,  // 33 snake 4 on a wall
};
static_assert(sizeof(GAME_PALETTE) / sizeof(GAME_PALETTE[0]) == 102);

// The palette entry of CELL_TITLE pixels; (0, 0, 63) when loaded.
inline constexpr int TITLE_COLOUR = 64;

void load_palette();                          // entries 0-33 and 64; before each match
void draw_arena();                            // frame, "Sc:" of player 1, title line; on a fresh mode-19 screen
void recolour_title();                        // title glyph pixels become CELL_TITLE; right after draw_arena
void draw_cross(int cell_col, int colour);    // the dead-count mark in a cell of row 24

} // namespace display
