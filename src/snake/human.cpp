// Human steering: once per tick the player's four bound keys are sampled in
// the key state, and the first held one in the order up, right, down, left
// decides. A key straight back against the heading cannot turn the snake;
// with the reverse option it turns the snake end for end instead.

#include "snake/human.h"

#include "input/bindings.h"
#include "input/keyboard.h"

namespace snake {

namespace {

// What each direction key of a player asks for, in the order the keys are
// looked at; the index is also the key's place in the player's bindings.
struct Turn {
  char target;   // the heading the key asks for
  char opposite; // the heading it cannot turn from
};

inline constexpr Turn TURNS[] = {
    {DIR_UP, DIR_DOWN},    // up
    {DIR_RIGHT, DIR_LEFT}, // right
    {DIR_DOWN, DIR_UP},    // down
    {DIR_LEFT, DIR_RIGHT}, // left
};
static_assert(sizeof(TURNS) / sizeof(TURNS[0]) == 4, "one turn per direction key");

// A KeyCode beyond the key state (255, possible from a key file) is a key
// that is never held.
bool held(input::KeyCode key) {
  return key < input::KEY_STATE_SIZE && input::key_down[key] != 0;
}

} // namespace

void steer_human(FieldPos* segs, int16_t length, char& dir, int16_t reverse_on, int16_t bit) {
  const int slot = slot_of_bit(bit);
  const input::KeyCode* keys = &input::key_bindings.keys[4 * slot];
  for (int d = 0; d < 4; ++d) {
    if (!held(keys[d])) {
      continue;
    }
    const Turn& turn = TURNS[d];
    if (dir != turn.opposite) {
      dir = turn.target;
      return;
    }
    // Straight back: ignored, and the keys below this one are not looked at.
    if (reverse_on != 0) {
      dir = tail_direction(segs, length);
      reverse_snake(segs, length, bit);
    }
    return;
  }
}

} // namespace snake
