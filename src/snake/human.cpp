// Human steering: once per tick the player's four bound keys are sampled in
// the key state, and the first held one in the order up, right, down, left
// decides. A key straight back against the heading cannot turn the snake;
// with the reverse option it turns the snake end for end instead.

#include "snake/human.h"

#include "input/bindings.h"
#include "input/keyboard.h"

namespace snake {

namespace {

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
    // The keys are bound in the order of HEADINGS.
    const Heading& turn = HEADINGS[d];
    if (dir != turn.opposite) {
      dir = turn.code;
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
