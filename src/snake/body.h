// A snake's body on the playfield: laying it out at its start side, drawing,
// erasing, probing the cell ahead, moving, growing and reversing. The body is
// an array of FieldPos owned by the match, head first; every write sets or
// clears only the snake's own bit.
#pragma once

#include <cstdint>

#include "display/playfield.h"

namespace snake {

using display::FieldPos;

// Direction codes: 'y' up (-320), 'o' right (+1), 'a' down (+320), 'v' left
// (-1). Any other byte is no heading: it moves and probes nothing.
inline constexpr char DIR_UP = 'y';
inline constexpr char DIR_RIGHT = 'o';
inline constexpr char DIR_DOWN = 'a';
inline constexpr char DIR_LEFT = 'v';

// The player slot of a snake's bit: 4 -> 0, 8 -> 1, 16 -> 2, else 3.
inline int16_t slot_of_bit(int16_t bit) {
  return bit == 4 ? 0 : bit == 8 ? 1 : bit == 16 ? 2 : 3;
}

void place_snake(FieldPos* segs, int16_t length, int16_t start_side); // draws one random number, then lays out sides 1-4
void draw_snake(const FieldPos* segs, int16_t length, int16_t bit);  // sets bit in every listed cell
void erase_snake(FieldPos* segs, int16_t length, int16_t bit);       // clears bit in every listed cell, zeroes the entries
int16_t probe_step(FieldPos head_pos, char dir);                 // 0 free, -1 item alone, 200 blocked
void step_pos(FieldPos& pos, char dir);                          // adds the heading's delta in place
void advance_body(FieldPos* segs, int16_t length, int16_t bit);      // clears the tail end's cell, shifts the body
void move_head(FieldPos* segs, char dir, int16_t bit);               // steps entry 0, sets its cell's bit
void grow_snake(FieldPos* segs, int16_t length, int16_t count);      // appends count copies of the tail end
char tail_direction(const FieldPos* segs, int16_t length);       // heading from the body away through the tail end
void reverse_snake(FieldPos* segs, int16_t length, int16_t bit);     // reverses the order, lights the new head

} // namespace snake
