// A snake's body on the playfield: laying it out at its start side, drawing,
// erasing, probing the cell ahead, moving, growing and reversing. The body is
// an array of FieldPos owned by the match, head first; every write sets or
// clears only the snake's own bit.
#pragma once

#include <cstdint>

#include "display/playfield.h"

namespace snake {

using display::FieldPos;

// Direction codes. Any other byte is no heading: it moves and probes nothing.
inline constexpr char DIR_UP = 'y';
inline constexpr char DIR_RIGHT = 'o';
inline constexpr char DIR_DOWN = 'a';
inline constexpr char DIR_LEFT = 'v';

struct Heading {
  char code;     // direction code
  int16_t delta; // FieldPos step, added modulo 65,536
  char opposite; // the heading straight back
};

// The four headings in the order up, right, down, left: the order of a
// player's direction keys and of the rows of a steering goal block. Every
// other table of headings is made from this one.
inline constexpr Heading HEADINGS[4] = {
    {DIR_UP, -320, DIR_DOWN},  // 0 up
    {DIR_RIGHT, 1, DIR_LEFT},  // 1 right
    {DIR_DOWN, 320, DIR_UP},   // 2 down
    {DIR_LEFT, -1, DIR_RIGHT}, // 3 left
};
static_assert(sizeof(HEADINGS) / sizeof(HEADINGS[0]) == 4);

// The place of a code in HEADINGS; 3 (left) for a byte that is no heading.
constexpr int heading_index(char code) {
  for (int i = 0; i < 3; ++i) {
    if (HEADINGS[i].code == code) {
      return i;
    }
  }
  return 3;
}

constexpr bool opposites_step_back() {
  for (const Heading& h : HEADINGS) {
    const Heading& back = HEADINGS[heading_index(h.opposite)];
    if (back.code != h.opposite || back.delta != -h.delta || back.opposite != h.code) {
      return false;
    }
  }
  return true;
}
static_assert(opposites_step_back(), "each heading's opposite must undo its step");

// What probe_step finds ahead. The match stores it as the snake's death
// timer, so each value is also what the timer means from then on.
inline constexpr int16_t PROBE_FREE = 0;      // free: the timer stays 0, the snake lives
inline constexpr int16_t PROBE_ITEM = -1;     // the item alone: the snake eats it this tick
inline constexpr int16_t PROBE_BLOCKED = 200; // anything else: the snake dies, 200 ticks to its return

// The player slot of a snake's bit: 4 -> 0, 8 -> 1, 16 -> 2, else 3.
inline int16_t slot_of_bit(int16_t bit) {
  return bit == 4 ? 0 : bit == 8 ? 1 : bit == 16 ? 2 : 3;
}

void place_snake(FieldPos* segs, int16_t length, int16_t start_side); // draws one random number, then lays out sides 1-4
void draw_snake(const FieldPos* segs, int16_t length, int16_t bit);  // sets bit in every listed cell
void erase_snake(FieldPos* segs, int16_t length, int16_t bit);       // clears bit in every listed cell, zeroes the entries
int16_t probe_step(FieldPos head_pos, char dir);                 // PROBE_FREE, PROBE_ITEM or PROBE_BLOCKED
void step_pos(FieldPos& pos, char dir);                          // adds the heading's delta in place
void advance_body(FieldPos* segs, int16_t length, int16_t bit);      // clears the tail end's cell, shifts the body
void move_head(FieldPos* segs, char dir, int16_t bit);               // steps entry 0, sets its cell's bit
void grow_snake(FieldPos* segs, int16_t length, int16_t count);      // appends count copies of the tail end
char tail_direction(const FieldPos* segs, int16_t length);       // heading from the body away through the tail end
void reverse_snake(FieldPos* segs, int16_t length, int16_t bit);     // reverses the order, lights the new head

} // namespace snake
